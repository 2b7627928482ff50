// The confinement test of resolved paths and the walks over linked trees, on small trees
// made in a temporary directory.
#include "protocol/export_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace diduvuvir::export_tree {
namespace {

namespace fs = std::filesystem;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::writeFile;

TEST(ExportTree, IsWithinComparesWholeComponents) {
  const struct {
    const char* real;
    const char* root;
    bool within;
  } cases[] = {
      {"/srv/export", "/srv/export", true},
      {"/srv/export/a", "/srv/export", true},
      {"/srv/export/a/b", "/srv/export/a", true},
      {"/srv/export2", "/srv/export", false},
      {"/srv/export2/a", "/srv/export", false},
      {"/srv/export/ab", "/srv/export/a", false},
      {"/srv/exp", "/srv/export", false},
      {"/srv", "/srv/export", false},
      {"/", "/srv/export", false},
      {"/anything", "/", true},
      {"/", "/", true},
      {"", "/srv/export", false},
      {"/srv/export", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWithin(c.real, c.root), c.within) << c.real << " in " << c.root;
  }
}

// Levels d0 ... d29, each with two links to the next: 2^30 paths lead to the last file.
// Each walk must see every directory once.
TEST(ExportTree, WalksEnterEachDirectoryOnce) {
  TempDir dir;
  const std::string root = resolved(dir.path());
  constexpr int kLevels = 30;
  for (int i = 0; i < kLevels; ++i) fs::create_directory(root + "/d" + std::to_string(i));
  for (int i = 0; i + 1 < kLevels; ++i) {
    const std::string next = "../d" + std::to_string(i + 1);
    fs::create_directory_symlink(next, root + "/d" + std::to_string(i) + "/a");
    fs::create_directory_symlink(next, root + "/d" + std::to_string(i) + "/b");
  }
  writeFile(root + "/d29/f", "x");

  EXPECT_NO_THROW(checkTree(root + "/d0", root));
  std::vector<std::string> names;
  forEachFile(root + "/d0", "n", root, [&](const std::string& path, const std::string& name) {
    EXPECT_EQ(path, root + "/d29/f");
    names.push_back(name);
  });
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), std::string("n").size() + 2 * (kLevels - 1) + 2);
  long long files = 0;
  // Unlimited in depth here, to show that the visits alone bound the walk.
  EXPECT_EQ(treeSizeKB(root + "/d0", root, 1000, files), 1);
  EXPECT_EQ(files, 1);

  // The same shape with a way out at the bottom is found however it is reached.
  fs::create_symlink("/etc/passwd", root + "/d29/out");
  EXPECT_THROW_MESSAGE(checkTree(root + "/d0", root), "file name contains link");
}

}  // namespace
}  // namespace diduvuvir::export_tree
