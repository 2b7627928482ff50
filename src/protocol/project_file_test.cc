// Recording a project: the stored project changes only when the recording ends.
#include "protocol/project_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/atomic_file.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::readFile;
using testing::TempDir;

// Sorted, because a directory is listed in no fixed order.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Expects the old text while lines are being recorded, then the new text and no temporary file
// once the object is gone.
TEST(ProjectFile, TheOldProjectStaysWholeUntilTheNewOneIsComplete) {
  TempDir dir;
  const std::string path = dir.file("p");
  testing::writeFile(path, "add old\n");
  auto project = std::make_unique<ProjectFile>(String(path));
  project->append("add a");
  project->append("mkdir b");
  EXPECT_EQ(readFile(path), "add old\n");
  const std::vector<std::string> during = namesIn(dir.path());
  // The project and the temporary file beside it; the latter sorts first, since '.' comes before
  // 'p'.
  ASSERT_EQ(during.size(), 2u);
  EXPECT_TRUE(isAtomicTemporaryName(during[0])) << during[0];
  // Destroying the object ends the recording and renames the file.
  project.reset();
  EXPECT_EQ(readFile(path), "add a\nmkdir b\n");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"p"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // mkostemp creates files with mode 0600, so this holds only because the constructor changes the
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The directory "missing" is not created, so mkostemp fails and the constructor throws.
TEST(ProjectFile, ADirectoryThatCannotTakeItIsReported) {
  TempDir dir;
  const std::string path = dir.file("missing/p");
  EXPECT_THROW_MESSAGE(ProjectFile{String(path)}, "Cannot open " + path);
}

}  // namespace
}  // namespace diduvuvir
