/*
 * Checks the choice of a server against status documents built in memory, without a connection.
 * The status helper makes the documents, a table of cases pairs lists of servers with the index
 * expected, and a last test reads the message thrown when no server fits. The media matching that
 * the choice rests on is tested by itself first.
 */
#include "client/server_choice.h"

#include <gtest/gtest.h>

namespace diduvuvir::client {
namespace {

using nlohmann::json;

// A status document with writers given as (media, activity code, queue length).
json status(std::initializer_list<std::tuple<const char*, int, int>> writers) {
  json list = json::array();
  for (const auto& [media, activity, queued] : writers) {
    json queue = json::array();
    // Each inner pair starts with a string, so the JSON library builds an object such as {"rank":
    // 0, "job": 100} and not nested arrays.
    for (int i = 0; i < queued; ++i) queue.push_back({{"rank", i}, {"job", 100 + i}});
    list.push_back({{"media", media}, {"activityCode", activity}, {"queue", queue}});
  }
  return {{"writers", list}};
}

TEST(WritesMedium, ReadsTheWritersMediaList) {
  EXPECT_TRUE(writesMedium("CD-R, CD-RW", ""));
  EXPECT_TRUE(writesMedium("CD-R, CD-RW", "CD-RW"));
  EXPECT_FALSE(writesMedium("CD-R, CD-RW", "DVD+R"));
  // "DVD" is met by the third item, "DVD-R", through the kind's prefix; the CD items before it do
  // not count.
  EXPECT_TRUE(writesMedium("CD-R, CD-RW, DVD-R, DVD+RW", "DVD"));
  EXPECT_TRUE(writesMedium("CD-R", "CD"));
  EXPECT_FALSE(writesMedium("CD-RW", "CD-R"));  // whole items only
  EXPECT_FALSE(writesMedium("", "CD-R"));
}

TEST(ChooseServer, PrefersAFreeWriterThenTheShortestQueue) {
  const json busy = status({{"CD-R, CD-RW", 4, 1}});
  const json free = status({{"CD-R, CD-RW", 0, 0}});
  const json queued = status({{"CD-R, CD-RW", 4, 3}});
  const json dvdOnly = status({{"DVD+R, DVD+RW", 0, 0}});
  // The two writers have 2 and 0 jobs ahead. The server counts with its best, 0, and so beats
  // `busy` with 1.
  const json mixed = status({{"CD-R", 4, 2}, {"CD-R, CD-RW", 0, 0}});
  // Active with an empty queue, this writer is counted as 1 job ahead. Against `busy`, also 1,
  // that is a tie, and the earlier server wins.
  const json writingAlone = status({{"CD-R", 4, 0}});
  const struct {
    const char* name;
    std::vector<ServerStatus> servers;
    std::string medium;
    std::size_t chosen;
  } kCases[] = {
      {"the free one, wherever it stands", {{"a", busy, ""}, {"b", free, ""}}, "", 1},
      {"the first of two free ones", {{"a", free, ""}, {"b", free, ""}}, "CD-R", 0},
      {"the shorter queue when all are busy", {{"a", queued, ""}, {"b", busy, ""}}, "", 1},
      {"a busy writer with no queue still has its own job",
       {{"a", writingAlone, ""}, {"b", busy, ""}},
       "",
       0},
      {"one server's best writer counts", {{"a", busy, ""}, {"b", mixed, ""}}, "", 1},
      {"only servers that write the medium", {{"a", dvdOnly, ""}, {"b", busy, ""}}, "CD-RW", 1},
      {"a DVD job skips the CD servers", {{"a", free, ""}, {"b", dvdOnly, ""}}, "DVD+R", 1},
      {"an unreachable server is skipped",
       {{"a", std::nullopt, "connection refused"}, {"b", queued, ""}},
       "",
       1},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ carries on after a failure, so the remaining rows still run and the printed name
    // tells which one failed.
    EXPECT_EQ(chooseServer(c.servers, c.medium).index, c.chosen) << c.name;
  }
}

TEST(ChooseServer, SaysWhyNoServerCanTakeTheJob) {
  try {
    // The three servers fail in different ways: no status at all, a writer for another medium, and
    // a document without "writers". The last two end in the same "no writer" text.
    chooseServer({{"a", std::nullopt, "connection refused"},
                  {"b", status({{"CD-R", 0, 0}}), ""},
                  {"c", json::object(), ""}},
                 "DVD-R");
    FAIL() << "no server writes DVD-R";
  } catch (const NoServer& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("a: connection refused"), std::string::npos) << text;
    EXPECT_NE(text.find("b: no writer for DVD-R"), std::string::npos) << text;
    EXPECT_NE(text.find("c: no writer for DVD-R"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace diduvuvir::client
