// The start-file slot with a clock of the test's own.
#include "web/start_arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace diduvuvir {
namespace {

// Time moves only when a test sets it or the slot sleeps. Each sleep advances `now` by one second,
// so the waiting loop in take() ends without real delay. The callbacks hold `this`, so the object
// must stay where it was built.
struct FakeTime {
  std::time_t now = 1000;
  int sleeps = 0;
  StartArguments slot{[this] { return now; },
                      [this] {
                        ++sleeps;
                        ++now;
                      }};
};

TEST(StartArgumentsTest, ArgumentsReachTheStartFilesOfTheirClientFor19Seconds) {
  FakeTime time;
  String uri = "/Korvex/start.jnlp?myhost&12345";
  time.slot.take("10.0.0.7", uri);
  EXPECT_EQ(uri, "/Korvex/start.jnlp");
  const std::string file = "<a><argument>x</argument></a>";
  const std::string withArguments =
      "<a><argument>myhost</argument>\n\t\t<argument>12345</argument>\n\t\t"
      "<argument>x</argument></a>";
  struct Case {
    int after;
    const char* client;
    const char* page;
    std::string expected;
  };
  // The slot is filled at 1000. An age of 19 is still valid, as only more than kValidSeconds is
  // refused; 20 is the first age that fails.
  const Case cases[] = {
      {0, "10.0.0.7", file.c_str(), withArguments},
      // Serving does not empty the slot.
      {19, "10.0.0.7", file.c_str(), withArguments},
      {19, "10.0.0.8", file.c_str(), file},
      {20, "10.0.0.7", file.c_str(), file},
      {0, "10.0.0.7", "<a>no argument element</a>", "<a>no argument element</a>"},
  };
  for (const Case& c : cases) {
    time.now = 1000 + c.after;
    StringBuffer page(c.page);
    time.slot.insertInto(page, c.client);
    EXPECT_EQ(page.view(), c.expected) << c.after << " " << c.client;
  }
}

TEST(StartArgumentsTest, URIsWithoutArgumentsLeaveTheSlotAlone) {
  FakeTime time;
  // The last one contains ".jnlp" but not directly followed by "?", so it does not count as a
  // start file with arguments.
  for (const char* text : {"/Korvex/start.jnlp", "/status.html?x", "/a.jnlpx?y"}) {
    String uri = text;
    time.slot.take("c", uri);
    EXPECT_EQ(uri, text);
  }
  StringBuffer page("<argument>");
  // Nothing was parked, so even the matching client gets nothing.
  EXPECT_FALSE(time.slot.insertInto(page, "c"));
  // Arguments are escaped: the start file is XML.
  String uri = "/s.jnlp?<x>&&";
  time.slot.take("c", uri);
  EXPECT_TRUE(time.slot.insertInto(page, "c"));
  // Two "&" separate three parts, and the two empty ones become empty elements.
  EXPECT_EQ(page.view(),
            "<argument>&lt;x&gt;</argument>\n\t\t<argument></argument>\n\t\t"
            "<argument></argument>\n\t\t<argument>");
}

TEST(StartArgumentsTest, AFilledSlotIsWaitedForUntilItIsOlderThanTenSeconds) {
  FakeTime time;
  String first = "/s.jnlp?one";
  time.slot.take("a", first);
  time.now += 3;
  String second = "/s.jnlp?two";
  time.slot.take("b", second);
  // Slept until the first filling was more than ten seconds old.
  EXPECT_EQ(time.sleeps, 8);
  StringBuffer page("<argument>");
  // The second filling replaced the first together with its client, so "a" no longer matches.
  EXPECT_FALSE(time.slot.insertInto(page, "a"));
  EXPECT_TRUE(time.slot.insertInto(page, "b"));
  EXPECT_EQ(page.view(), "<argument>two</argument>\n\t\t<argument>");
}

}  // namespace
}  // namespace diduvuvir
