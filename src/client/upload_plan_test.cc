/*
 * Runs the planning against real files, since it works from what the file system reports. The
 * fixture gives each test a fresh temporary directory and removes it afterwards; its file helper
 * creates files along with their parent directories, and names reduces a plan to short strings
 * that show kind, name and order. The text for a track needs no files and is tested without the
 * fixture.
 */
#include "client/upload_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace diduvuvir::client {
namespace {

namespace fs = std::filesystem;

class UploadPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "zelvar-plan-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& bytes = "x") {
    const fs::path path = fs::path(dir_) / name;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a plan reads its size.
    std::ofstream(path) << bytes;
    return path.string();
  }
  std::vector<std::string> names(const DataPlan& plan) {
    std::vector<std::string> out;
    for (const PlannedEntry& e : plan.entries) {
      out.push_back((e.kind == PlannedEntry::kDirectory ? "d " : "f ") + e.name);
    }
    return out;
  }
  std::string dir_;
};

TEST_F(UploadPlan, DirectoriesComeBeforeWhatTheyHoldAndATrailingSlashMeansTheContents) {
  file("tree/b.txt", "bb");
  file("tree/a/inner.txt", "iii");
  file("single.txt", "s");
  ::chmod((dir_ + "/tree/a").c_str(), 0750);
  const DataPlan named = planData({dir_ + "/tree", dir_ + "/single.txt"});
  // Children are sorted, so "a" with its contents comes before "b.txt", while the two arguments
  // keep the order given.
  EXPECT_EQ(names(named), (std::vector<std::string>{"d tree", "d tree/a", "f tree/a/inner.txt",
                                                    "f tree/b.txt", "f single.txt"}));
  // 2 bytes of "bb", 3 of "iii" and 1 of "s".
  EXPECT_EQ(named.bytes, 6);
  EXPECT_EQ(named.files, 3);
  EXPECT_EQ(named.directories, 2);
  // Entry 1 is "tree/a", the directory whose mode was changed above.
  EXPECT_EQ(named.entries[1].mode, 0750u);

  const DataPlan contents = planData({dir_ + "/tree/"});
  EXPECT_EQ(names(contents), (std::vector<std::string>{"d a", "f a/inner.txt", "f b.txt"}));
}

TEST_F(UploadPlan, RefusesCollidingNamesAndMissingPathsAndSkipsLinkLoops) {
  file("one/x.txt");
  file("two/x.txt");
  // The trailing slashes put both files into the root as "x.txt"; without them the names would be
  // "one/x.txt" and "two/x.txt".
  EXPECT_THROW(planData({dir_ + "/one/", dir_ + "/two/"}), PlanError);
  EXPECT_THROW(planData({dir_ + "/missing"}), PlanError);
  // The target "." is resolved from the link's own directory, so "one/up" has the same device and
  // inode as "one", which is open when the link is met.
  fs::create_directory_symlink(".", dir_ + "/one/up");
  const DataPlan plan = planData({dir_ + "/one"});
  EXPECT_EQ(names(plan), (std::vector<std::string>{"d one", "f one/x.txt"}));
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(plan.skipped.size(), 1u);
  EXPECT_NE(plan.skipped[0].find("one/up"), std::string::npos);
}

TEST_F(UploadPlan, AudioTracksKeepTheirOrderAndFindTheirInformationFiles) {
  // The capital letters show that the ending is compared in lower case, and passing b before a
  // shows that tracks are not sorted.
  const std::string b = file("b.MP3");
  const std::string a = file("a.wav");
  file("a.inf", "Tracktitle=\t'A'\n");
  const std::string c = file("c.ogg");
  const std::vector<AudioTrack> tracks = planAudio({b, a, c});
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].type, "mp3");
  EXPECT_EQ(tracks[1].type, "wav");
  EXPECT_EQ(tracks[1].infLocal, dir_ + "/a.inf");
  EXPECT_EQ(tracks[2].infLocal, "");
  EXPECT_THROW(planAudio({file("notes.txt")}), PlanError);
}

TEST(TrackInfo, IsInTheFormTheRecordingToolReads) {
  EXPECT_EQ(trackInfo("Album", "Band", "Song", 2),
            "#created by zelvar\nAlbumperformer=\t'Band'\nPerformer=\t'Band'\n"
            "Albumtitle=\t'Album'\nTracktitle=\t'Song'\nTracknumber=\t2\n");
}

}  // namespace
}  // namespace diduvuvir::client
