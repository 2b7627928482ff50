/*
 * Checks when a slot runs its factory and what it holds after the factory throws, with objects
 * numbered by build so that a replacement can be told from the object before it.
 */
#include "base/replaceable.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

// Objects that know which build of the factory made them.
struct Built {
  explicit Built(int n) : number(n) {}
  int number;
};

TEST(Replaceable, BuildsAtFirstUseAndKeepsTheObjectUntilRebuilt) {
  int builds = 0;
  Replaceable<Built> slot([&builds] { return std::make_unique<Built>(++builds); });
  EXPECT_EQ(builds, 0) << "nothing is built before it is needed";
  Built& first = slot.get();
  EXPECT_EQ(&slot.get(), &first);
  EXPECT_EQ(builds, 1);
  // Destroys the object `first` refers to, so the checks below go through get() again.
  slot.rebuild();
  EXPECT_EQ(slot.get().number, 2);
  EXPECT_EQ(builds, 2);
}

TEST(Replaceable, AFailedBuildLeavesWhatWasThere) {
  bool fail = true;
  int builds = 0;
  Replaceable<Built> slot([&] {
    // Throws before `builds` is raised, so a failed attempt uses up no number.
    if (fail) throw Exception("spoolDir does not exist");
    return std::make_unique<Built>(++builds);
  });
  EXPECT_THROW_MESSAGE(slot.get(), "spoolDir does not exist");
  fail = false;
  EXPECT_EQ(slot.get().number, 1) << "an empty slot tries again at the next use";
  fail = true;
  EXPECT_THROW_MESSAGE(slot.rebuild(), "spoolDir does not exist");
  EXPECT_EQ(slot.get().number, 1) << "the old object stays when its successor cannot be built";
}

}  // namespace
}  // namespace diduvuvir
