#include "base/public_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::TempDir;
using testing::writeFile;

// A directory every user can walk through, with a public file, a private file and the
// things a hostile user plants beside them. The test's own directory is private as
// mkdtemp makes it; it is opened up here.
class PublicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    writeFile(dir.file("public"), "anyone may read this");
    ::chmod(dir.file("public").c_str(), 0644);
    writeFile(dir.file("secret"), "root only");
    ::chmod(dir.file("secret").c_str(), 0600);
    ::mkdir(dir.file("closed").c_str(), 0700);
    writeFile(dir.file("closed/inside"), "public file in a private directory");
    ::chmod(dir.file("closed/inside").c_str(), 0644);
    ::mkdir(dir.file("open").c_str(), 0755);
    writeFile(dir.file("open/file"), "x");
    ::chmod(dir.file("open/file").c_str(), 0644);
    ::symlink(dir.file("secret").c_str(), dir.file("toSecret").c_str());
    ::symlink(dir.file("public").c_str(), dir.file("toPublic").c_str());
    ::symlink(dir.file("open").c_str(), dir.file("linkedDir").c_str());
    ::mkfifo(dir.file("fifo").c_str(), 0666);
  }
  TempDir dir;
};

TEST_F(PublicFileTest, OpensOnlyWhatEveryLocalUserCouldRead) {
  struct Case {
    std::string path;
    bool opens;
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {d + "/public", true},
      {d + "//open///file", true},     // empty components do not matter
      {d + "/secret", false},          // mode 0600: whoever asks may not be its owner
      {d + "/closed/inside", false},   // behind a directory others cannot search
      {d + "/toSecret", false},        // a link is never followed ...
      {d + "/toPublic", false},        // ... not even to a public file
      {d + "/linkedDir/file", false},  // nor a link to a directory on the way
      {d + "/fifo", false},            // refused without waiting for a writer
      {d + "/open", false},            // a directory
      {d + "/open/../public", false},  // ".." would look into the directory before it
      {d + "/./public", false},
      {d + "/missing", false},
      {"public", false},  // relative: to what?
      {"", false},
      {"/", false},
      {"/proc/self/status", false},  // modes on /proc say nothing about who may read
      {"/dev/null", false},          // a device is not even opened
  };
  for (const Case& c : cases) {
    const auto file = openPublicFile(c.path);
    EXPECT_EQ(file.has_value(), c.opens) << c.path;
  }
  const auto file = openPublicFile(d + "//open///file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, d + "/open/file");
  EXPECT_TRUE(S_ISREG(file->st.st_mode));
  char byte = 0;
  EXPECT_EQ(::read(file->fd.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace diduvuvir
