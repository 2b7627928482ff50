// Tests of FileCache: unchanged files come from the cache, every kind of change is read
// again, files too fresh to judge are never kept.
#include "web/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "web/localized_file.h"
#include "web/web_dir_fixture.h"

namespace diduvuvir {
namespace {

// The wall clock the cache under test sees.
timespec fakeNow{};
timespec fakeClock() { return fakeNow; }

// A moment long after every file time the tests set or the system gives.
constexpr timespec kFarFuture{4'000'000'000, 0};
// The time the tests give a file: some second in the past, not on a whole second.
constexpr timespec kOld{1'000'000'000, 500};

void setModified(const std::string& path, timespec modified) {
  const timespec times[2] = {modified, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string textOf(const std::shared_ptr<const std::string>& text) {
  return text ? *text : std::string("<none>");
}

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { fakeNow = kFarFuture; }

  WebDirFixture web_;
  FileCache cache_{&fakeClock};
};

TEST_F(FileCacheTest, AnUnchangedFileIsReadOnce) {
  web_.write("page.html", "alpha");
  setModified(web_.path("page.html"), kOld);
  EXPECT_EQ(textOf(cache_.read(web_.path("page.html"))), "alpha");
  EXPECT_EQ(textOf(cache_.read(web_.path("page.html"))), "alpha");
  EXPECT_EQ(textOf(cache_.read(web_.path("page.html"))), "alpha");
  EXPECT_EQ(cache_.counts().reads, 1);
  EXPECT_EQ(cache_.counts().hits, 2);
}

// Each change leaves as much of the file's state as it can as it was: only the field
// named in the case differs from the cached version.
TEST_F(FileCacheTest, AChangedFileIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const WebDirFixture&, const std::string&)> change;
  };
  const Case cases[] = {
      {"rewritten with the same size in the same second",
       [](const WebDirFixture& web, const std::string& path) {
         web.write("page.html", "bravo");
         setModified(path, timespec{kOld.tv_sec, kOld.tv_nsec + 1});
       }},
      {"replaced by another file of the same size and times",
       [](const WebDirFixture& web, const std::string& path) {
         web.write("new.html", "bravo");
         setModified(web.path("new.html"), kOld);
         ASSERT_EQ(std::rename(web.path("new.html").c_str(), path.c_str()), 0);
       }},
      {"grown, with its time put back",
       [](const WebDirFixture& web, const std::string& path) {
         web.write("page.html", "bravo!");
         setModified(path, kOld);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = web_.path("page.html");
    web_.write("page.html", "alpha");
    setModified(path, kOld);
    ASSERT_EQ(textOf(cache_.read(path)), "alpha");
    ASSERT_EQ(textOf(cache_.read(path)), "alpha");  // now from the cache
    const long long reads = cache_.counts().reads;
    c.change(web_, path);
    EXPECT_EQ(textOf(cache_.read(path)).substr(0, 5), "bravo");
    EXPECT_EQ(cache_.counts().reads, reads + 1);
  }
}

TEST_F(FileCacheTest, AFileTooFreshToJudgeIsReadEachTimeUntilItSettles) {
  const std::string path = web_.path("page.html");
  web_.write("page.html", "alpha");
  setModified(path, kOld);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The status-change time is the time of the last change, which no one can set: a
  // write in the same clock tick after the read could leave every time as it was.
  fakeNow = status.st_ctim;
  fakeNow.tv_sec += FileCache::kSettleTime.count() - 1;
  EXPECT_EQ(textOf(cache_.read(path)), "alpha");
  EXPECT_EQ(textOf(cache_.read(path)), "alpha");
  EXPECT_EQ(cache_.counts().reads, 2);
  EXPECT_EQ(cache_.counts().hits, 0);

  fakeNow.tv_sec += 1;
  EXPECT_EQ(textOf(cache_.read(path)), "alpha");
  EXPECT_EQ(textOf(cache_.read(path)), "alpha");
  EXPECT_EQ(cache_.counts().reads, 3);
  EXPECT_EQ(cache_.counts().hits, 1);
}

TEST_F(FileCacheTest, WhatCannotBeReadGivesNothingAndLargeFilesAreNotKept) {
  EXPECT_EQ(cache_.read(web_.path("missing.html")), nullptr);
  web_.write("dir/inside", "x");
  EXPECT_EQ(cache_.read(web_.path("dir")), nullptr);

  // Cached, then removed: the cached text is not given out for a file that is gone.
  web_.write("gone.html", "alpha");
  setModified(web_.path("gone.html"), kOld);
  ASSERT_EQ(textOf(cache_.read(web_.path("gone.html"))), "alpha");
  ASSERT_EQ(std::remove(web_.path("gone.html").c_str()), 0);
  EXPECT_EQ(cache_.read(web_.path("gone.html")), nullptr);

  const std::string large(FileCache::kMaxFileBytes + 1, 'x');
  web_.write("large.html", large);
  setModified(web_.path("large.html"), kOld);
  const long long reads = cache_.counts().reads;
  EXPECT_EQ(textOf(cache_.read(web_.path("large.html"))), large);
  EXPECT_EQ(textOf(cache_.read(web_.path("large.html"))), large);
  EXPECT_EQ(cache_.counts().reads, reads + 2);
}

// The pages read through the process's cache with the real clock: an edit made right
// after a read is served at the next one.
TEST(WebFilesTest, AnEditIsServedAtTheNextRead) {
  WebDirFixture web;
  web.write("page.html", "alpha");
  EXPECT_EQ(readWholeFile(String(web.path("page.html"))).str(), "alpha");
  web.write("page.html", "bravo");
  EXPECT_EQ(readWholeFile(String(web.path("page.html"))).str(), "bravo");
}

}  // namespace
}  // namespace diduvuvir
