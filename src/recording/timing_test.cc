/*
 * Runs the environment reader on a map instead of the process environment. One test sets each
 * table row's variable alone and compares all fields with the defaults, which exposes a row that
 * points at the wrong field; the other probes the accepted range through a single variable.
 */
#include "recording/timing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace diduvuvir {
namespace {

using std::chrono::seconds;

Timing withEnvironment(const std::map<std::string, std::string>& environment) {
  // The returned pointer refers to text inside the map, which outlives the call.
  return Timing::fromEnvironment([&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(Timing, EachVariableLowersItsOwnLimitOnly) {
  const Timing defaults;
  std::set<std::string> names;
  for (const Timing::Variable& variable : Timing::variables()) {
    SCOPED_TRACE(variable.name);
    EXPECT_TRUE(names.insert(variable.name).second) << "named twice";
    const Timing lowered = withEnvironment({{variable.name, "7"}});
    for (const Timing::Variable& other : Timing::variables()) {
      // Comparing addresses works because variables() hands out the same static table on every
      // call.
      const bool same = &other == &variable;
      if (other.limit != nullptr) {
        EXPECT_EQ(lowered.*other.limit, same ? seconds(7) : defaults.*other.limit) << other.name;
      } else {
        EXPECT_EQ(lowered.*other.millis, same ? seconds(7) : defaults.*other.millis) << other.name;
      }
    }
  }
  // One variable per field, and every field a limit the environment can set.
  EXPECT_EQ(names.size(), sizeof(Timing) / sizeof(seconds));
}

TEST(Timing, OnlyWholeSecondsFromOneToADayAreTaken) {
  struct Case {
    const char* text;
    seconds expected;
  };
  // Differs from both accepted values below, so a refusal cannot pass for an acceptance.
  const seconds fallback = Timing().queryTimeout;
  const Case cases[] = {
      {"1", seconds(1)},   {"86400", seconds(86400)}, {"0", fallback},
      {"86401", fallback}, {"-5", fallback},          {"2s", fallback},
      {"", fallback},      {" 3", fallback},          {"99999999999", fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withEnvironment({{"DIDuvuvirQueryTimeout", c.text}}).queryTimeout, c.expected)
        << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace diduvuvir
