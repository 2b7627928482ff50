/*
 * Builds a record of time limits by walking a table that pairs a variable name with a pointer to
 * the field it sets. The caller supplies the lookup, so the same path serves the real environment
 * and a test's map. A usable number goes through the row's pointer, and a refused one leaves that
 * field's default.
 */
#include "recording/timing.h"

#include <optional>

#include "base/log.h"
#include "base/number.h"

namespace diduvuvir {

const std::vector<Timing::Variable>& Timing::variables() {
  // A row sets one of its two member pointers and leaves the other null, because the fields differ
  // in type; fromEnvironment picks its branch by that null.
  static const std::vector<Variable> kVariables{
      {"DIDuvuvirImageToolSilence", &Timing::imageToolSilence, nullptr},
      {"DIDuvuvirImageToolEnd", &Timing::imageToolEnd, nullptr},
      {"DIDuvuvirCdrecordSilence", &Timing::cdrecordSilence, nullptr},
      {"DIDuvuvirFixationLimit", &Timing::fixationLimit, nullptr},
      {"DIDuvuvirGrowisofsSilence", &Timing::growisofsSilence, nullptr},
      {"DIDuvuvirGrowisofsFixationSilence", &Timing::growisofsFixationSilence, nullptr},
      {"DIDuvuvirReadcdSilence", &Timing::readcdSilence, nullptr},
      {"DIDuvuvirQueryTimeout", &Timing::queryTimeout, nullptr},
      {"DIDuvuvirDiscPoll", &Timing::discPoll, nullptr},
      {"DIDuvuvirBecomingReadyPause", &Timing::becomingReadyPause, nullptr},
      {"DIDuvuvirSendTimeout", nullptr, &Timing::sendTimeout},
  };
  return kVariables;
}

Timing Timing::fromEnvironment(const std::function<const char*(const char* name)>& lookup) {
  Timing timing;
  for (const Variable& variable : variables()) {
    const char* text = lookup(variable.name);
    if (text == nullptr) continue;
    const std::optional<int> value = parseNumber<int>(text, Minus::kRefused);
    // The empty check must come first, since dereferencing an empty optional is undefined.
    if (!value || *value < 1 || *value > 24 * 3600) {
      theLog().log(1, String(variable.name) + " ignored: " + text);
      continue;
    }
    const std::chrono::seconds limit(*value);
    if (variable.limit != nullptr) {
      timing.*variable.limit = limit;
    } else {
      // Seconds widen to milliseconds without loss: "7" is stored as 7000 ms.
      timing.*variable.millis = limit;
    }
  }
  return timing;
}

}  // namespace diduvuvir
