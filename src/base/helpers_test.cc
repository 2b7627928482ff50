// Tests of the stream and file helpers.
#include "base/helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exception.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

TEST(HelpersTest, ParseBoolean) {
  struct Case {
    const char* text;
    bool value;
  };
  for (const Case& c : std::vector<Case>{{" \tOn\t ", true},
                                         {"1", true},
                                         {"true", true},
                                         {"TRUE", true},
                                         {"on", true},
                                         {"FALSE", false},
                                         {"0", false},
                                         {"off", false},
                                         {"\tOff", false}}) {
    EXPECT_EQ(parseBoolean(c.text), c.value) << '"' << c.text << '"';
  }
  // The empty string, the lone blank and the null pointer all reach the comparison as an empty
  // word. "on\n" is refused because only blanks and tabs are stripped, not line feeds.
  for (const char* bad :
       std::vector<const char*>{"yes", "", " ", "o n", "2", "truee", "on\n", nullptr}) {
    try {
      parseBoolean(bad);
      // Reached only when parseBoolean returned without throwing; the failure is recorded and the
      // loop goes on to the next text.
      ADD_FAILURE() << "accepted \"" << (bad ? bad : "(null)") << '"';
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, "invalid boolean");
    }
  }
}

// Gives each test its own new directory and removes it with everything in it afterwards, so no
// test sees directories another one made.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; dir_ then takes the
    // resulting name.
    char pattern[] = "/tmp/helperstestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(TempDirTest, MkParentDirsCreatesEveryParentButNotTheLast) {
  mkParentDirs((dir_ + "/var/spool/x/file").c_str());
  for (const char* sub : {"/var", "/var/spool", "/var/spool/x"}) {
    EXPECT_TRUE(fs::is_directory(dir_ + sub)) << sub;
    // Compares all the permission bits, so any group or other access fails as well as a missing
    // owner bit.
    EXPECT_EQ(fs::status(dir_ + sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/var/spool/x/file"));

  // Existing directories are fine; a trailing '/' makes the last one too.
  mkParentDirs((dir_ + "/var/spool/y/").c_str());
  EXPECT_TRUE(fs::is_directory(dir_ + "/var/spool/y"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/var/spool/x"));
}

// A temporary file of `size` bytes whose byte i is i % 251.
std::FILE* patternFile(int size) {
  std::FILE* f = std::tmpfile();
  // 251 does not divide the 16384-byte chunk of skipBytes, so the byte after one full chunk is 69,
  // not the 0 found at the start. With a period of 256 both would be 0, and a skip that was a
  // whole chunk off would go unnoticed.
  for (int i = 0; i < size; ++i) std::fputc(i % 251, f);
  std::rewind(f);
  return f;
}

TEST(HelpersTest, SkipBytes) {
  struct Case {
    int size;
    long long skip;
    int next;  // the byte read after skipping, EOF at the end
  };
  // The sizes lie around the edges: nothing to skip, one byte before the end, exactly the end,
  // past it, exactly one chunk (next byte 69), one byte more (next byte 70), and an empty file.
  for (const Case& c : std::vector<Case>{{100, 0, 0},
                                         {100, 10, 10},
                                         {100, 99, 99 % 251},
                                         {100, 100, EOF},
                                         {100, 5000, EOF},
                                         {40000, 16384, 16384 % 251},
                                         {40000, 16385, 16385 % 251},
                                         {40000, 39999, 39999 % 251},
                                         {40000, 100000, EOF},
                                         {0, 1, EOF}}) {
    std::FILE* f = patternFile(c.size);
    ASSERT_NE(f, nullptr);
    skipBytes(f, c.skip);
    EXPECT_EQ(std::fgetc(f), c.next) << c.size << " bytes, skip " << c.skip;
    std::fclose(f);
  }
}

TEST(HelpersTest, SkipBytesOnAPipeReadsWhatIsThere) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(20000, 'a');
  // Nobody reads yet, so everything written must fit in the pipe's buffer or this write would
  // block; Linux holds 65536 bytes by default.
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(write(fds[1], "z", 1), 1);
  // With the write end left open, the last skip would wait for more data instead of meeting end of
  // file.
  close(fds[1]);
  std::FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  // Takes two rounds, 16384 and then 3616 bytes; asking for a full chunk in the second would
  // swallow the 'z'.
  skipBytes(in, 20000);
  EXPECT_EQ(std::fgetc(in), 'z');
  skipBytes(in, 10);
  EXPECT_EQ(std::fgetc(in), EOF);
  std::fclose(in);
}

TEST(HelpersTest, SetCloseOnExec) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // pipe sets no close-on-exec flag, so finding it set later is the work of setCloseOnExec.
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(setCloseOnExec(fds[0]), fds[0]);
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(setCloseOnExec(-1), -1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace diduvuvir
