// The export directory as a hostile client meets it, against the real daemon over real
// sockets: linked trees that hold links out of the export directory (absolute, relative,
// chained, planted deep, behind a loop, dangling, to a sibling whose name only starts
// like the export directory's), trees whose links stay inside, link loops and very deep
// trees under "linkFile ... md5" and "stat", FIFOs, the verifier fallback outside the
// active export directory, and a writer number that is not the connection's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::LineClient;
using testing::PrivateRoot;
using testing::RunningDaemon;
using Lines = std::vector<std::string>;

std::unique_ptr<LineClient> connect(const RunningDaemon& daemon) {
  auto client = std::make_unique<LineClient>(daemon.port());
  EXPECT_EQ(client->greet().back(), "OK connected");
  return client;
}

// Reads a reply, but at most `cap` lines: a walk or a wait that does not end shows up as
// a reply cut off at the cap instead of a test that never ends. The writer report (199)
// of a waiting client is left out and counts against the cap.
Lines cappedReply(LineClient& client, std::size_t cap) {
  Lines lines;
  for (std::size_t read = 0; read < cap; ++read) {
    std::string line = client.readLine();
    if (line.starts_with("199 ")) continue;
    lines.push_back(std::move(line));
    if (lines.back().starts_with("OK ") || lines.back().starts_with("ERR ")) break;
  }
  return lines;
}

Lines cappedCommand(LineClient& client, const std::string& line, std::size_t cap) {
  client.send(line);
  return cappedReply(client, cap);
}

// `depth` nested directories "d" below `top`; returns the deepest.
std::string nest(const std::string& top, int depth) {
  std::string path = top;
  for (int i = 0; i < depth; ++i) path += "/d";
  fs::create_directories(path);
  return path;
}

class ExportHardening : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside());
    testing::writeFile(outside() + "/secret", "secret");
  }
  std::string exportDir() const { return root_.exportDir(); }
  // A directory of the test's private root beside the export directory.
  std::string outside() const { return root_.dir() + "/outside"; }
  std::string track() const { return root_.spoolEntry(":unknown-0001/track001"); }
  bool inTrack(const std::string& name) const {
    return fs::exists(fs::symlink_status(track() + "/" + name));
  }

  PrivateRoot root_;
};

TEST_F(ExportHardening, LinkedTreesThatLeadOutAreRefused) {
  const std::string e = exportDir();
  // Each tree hides one way out; the session must get none of them.
  fs::create_directories(e + "/absolute/sub");
  fs::create_symlink("/etc/passwd", e + "/absolute/sub/passwd");
  fs::create_directories(e + "/relative/sub");
  fs::create_symlink("../../../outside/secret", e + "/relative/sub/secret");
  fs::create_directories(e + "/parent");
  fs::create_directory_symlink("../..", e + "/parent/up");  // the export directory's parent
  fs::create_directories(e + "/chain");
  fs::create_symlink("../hop", e + "/chain/first");  // a link to a link that leads out
  fs::create_symlink(outside() + "/secret", e + "/hop");
  fs::create_directories(root_.dir() + "/export2");
  testing::writeFile(root_.dir() + "/export2/file", "beside");
  fs::create_directories(e + "/sibling");
  fs::create_symlink(root_.dir() + "/export2/file", e + "/sibling/file");
  // Through a link to a directory that is inside but holds a link out.
  fs::create_directories(e + "/hidden");
  fs::create_directory_symlink("/etc", e + "/hidden/etc");
  fs::create_directories(e + "/via");
  fs::create_directory_symlink("../hidden", e + "/via/inside");
  // Deeper than the tree size looks.
  fs::create_symlink("/etc/passwd", nest(e + "/deep", 20) + "/passwd");
  // Behind a loop, which must not end the walk early.
  fs::create_directories(e + "/loop/sub");
  fs::create_directory_symlink(".", e + "/loop/a");
  fs::create_directory_symlink("..", e + "/loop/sub/back");
  fs::create_symlink("/etc/passwd", e + "/loop/sub/passwd");
  // Dangling now; whoever can create the target later decides where it leads.
  fs::create_directories(e + "/dangling");
  fs::create_symlink(outside() + "/later", e + "/dangling/later");

  RunningDaemon daemon(root_);
  auto client = connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  const char* const trees[] = {"absolute", "relative", "parent", "chain", "sibling",
                               "via",      "hidden",   "deep",   "loop",  "dangling"};
  for (const char* tree : trees) {
    const std::string name = std::string("x_") + tree;
    EXPECT_EQ(client->command("linkFile " + std::string(tree) + " " + name),
              Lines{"ERR file name contains link"})
        << tree;
    EXPECT_EQ(client->command("linkFile " + std::string(tree) + " " + name + "_md5 md5"),
              Lines{"ERR file name contains link"})
        << tree;
    EXPECT_FALSE(inTrack(name)) << tree;
    EXPECT_FALSE(inTrack(name + "_md5")) << tree;
  }
  // The same trees under other spellings, from inside, and as a whole track.
  const struct {
    const char* line;
    const char* reply;
  } spellings[] = {
      {"linkFile absolute/. a", "ERR file name contains link"},
      {"linkFile ./absolute b", "ERR file name contains link"},
      {"linkFile absolute/sub c", "ERR file name contains link"},
      {"linkFile deep/d/d/d d", "ERR file name contains link"},
      {"linkFile . e", "ERR file name contains link"},
      {"linkFile absolute/../relative f", "ERR file name contains /../"},
      {"linkFile absolute/sub/passwd g",
       "ERR The file absolute/sub/passwd does not exist on the server"},
      {"linkFile parent/up h", "ERR The file parent/up does not exist on the server"},
      {"linkFile dangling/later i", "ERR The file dangling/later does not exist on the server"},
      {"linkTrack absolute data", "ERR file name contains link"},
      {"linkTrack loop data", "ERR file name contains link"},
  };
  for (const auto& s : spellings) EXPECT_EQ(client->command(s.line), Lines{s.reply}) << s.line;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    EXPECT_FALSE(inTrack(name)) << name;
  }
  // No track was linked either.
  for (const auto& entry : fs::directory_iterator(root_.spoolEntry(":unknown-0001"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("track002")) << entry.path();
  }
}

TEST_F(ExportHardening, LinkedTreesWhoseLinksStayInsideAreAccepted) {
  const std::string e = exportDir();
  fs::create_directories(e + "/tree/sub");
  testing::writeFile(e + "/tree/file", "file\n");
  testing::writeFile(e + "/tree/sub/two", "two\n");
  fs::create_symlink("file", e + "/tree/same");
  fs::create_symlink(e + "/tree/sub/two", e + "/tree/absolute");
  fs::create_symlink("../chain", e + "/tree/chained");  // a link to a link to a file
  fs::create_symlink("tree/file", e + "/chain");
  fs::create_directory_symlink(".", e + "/tree/self");
  fs::create_directory_symlink("..", e + "/tree/top");  // the export directory itself
  fs::create_directories(e + "/other");
  testing::writeFile(e + "/other/three", "three\n");
  fs::create_directory_symlink("../other", e + "/tree/other");

  RunningDaemon daemon(root_);
  auto client = connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  EXPECT_EQ(client->command("linkFile tree linked"), Lines{"OK file linked"});
  EXPECT_EQ(fs::read_symlink(track() + "/linked"), fs::canonical(e + "/tree"));
  EXPECT_EQ(client->command("linkFile . everything"), Lines{"OK file linked"});

  // Every directory is walked once, however many ways lead to it: the files of tree
  // (file, same, absolute, chained, sub/two) and, through "top" or "other", other/three
  // and chain; tree itself is not entered again through "self" or "top/tree".
  const Lines digests = cappedCommand(*client, "linkFile tree digested md5", 100);
  ASSERT_EQ(digests.back(), "OK file linked") << ::testing::PrintToString(digests);
  int files = 0;
  for (const std::string& line : digests) {
    if (line.starts_with("710 ")) ++files;
  }
  EXPECT_EQ(files, 7) << ::testing::PrintToString(digests);
  EXPECT_EQ(digests.size(), 2u * 7 + 1) << ::testing::PrintToString(digests);
  // A digest names the file by the client's path, whichever link led to it; "three" is
  // reached through "other" or "top/other", whichever the directory lists first.
  const auto has = [&](const std::string& line) {
    for (const std::string& l : digests) {
      if (l == line) return true;
    }
    return false;
  };
  const std::string file = "bbe02f946d5455d74616fc9777557c22",
                    two = "c193497a1a06b2c72230e6146ff47080";
  for (const std::string& line :
       {"710 " + file + "  digested/file", "710 " + file + "  digested/same",
        "710 " + file + "  digested/chained", "710 " + file + "  digested/top/chain",
        "710 " + two + "  digested/absolute", "710 " + two + "  digested/sub/two"}) {
    EXPECT_TRUE(has(line)) << line << " in " << ::testing::PrintToString(digests);
  }
  const std::string three = "710 febe6995bad457991331348f7b9c85fa  digested/";
  EXPECT_TRUE(has(three + "other/three") != has(three + "top/other/three"))
      << ::testing::PrintToString(digests);
}

TEST_F(ExportHardening, LinkLoopsAndDeepTreesEnd) {
  const std::string e = exportDir();
  // Two links to "." make 2^n paths of n components.
  fs::create_directories(e + "/loop");
  testing::writeFile(e + "/loop/f", "hello\n");
  fs::create_directory_symlink(".", e + "/loop/a");
  fs::create_directory_symlink(".", e + "/loop/b");
  // Many links to "." in one directory: the tree size would count hundreds of millions.
  fs::create_directories(e + "/wide");
  testing::writeFile(e + "/wide/f", "x");
  for (int i = 0; i < 12; ++i) fs::create_directory_symlink(".", e + "/wide/l" + std::to_string(i));
  // Nested as deep as the walk goes, and one level deeper.
  testing::writeFile(nest(e + "/deep64", 64) + "/f", "bottom");
  testing::writeFile(nest(e + "/deep65", 65) + "/f", "bottom");

  RunningDaemon daemon(root_);
  auto client = connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  EXPECT_EQ(cappedCommand(*client, "linkFile loop x md5", 100),
            (Lines{"711 1 KB", "710 b1946ac92492d2347c6235b4d2611184  x/f", "OK file linked"}));
  EXPECT_EQ(cappedCommand(*client, "linkFile wide w md5", 100),
            (Lines{"711 1 KB", "710 9dd4e461268c8034f5c8564e155c67a6  w/f", "OK file linked"}));
  const Lines size = cappedCommand(*client, "stat wide", 10);
  ASSERT_EQ(size.size(), 2u);
  EXPECT_TRUE(size[0].ends_with(" treeSizeKB 11000000001")) << size[0];

  std::string bottom = "y";
  for (int i = 0; i < 64; ++i) bottom += "/d";
  const Lines deep = cappedCommand(*client, "linkFile deep64 y md5", 10);
  ASSERT_EQ(deep.size(), 3u) << ::testing::PrintToString(deep);
  EXPECT_EQ(deep[1], "710 71f262d796bed1ab30e8a2d5a8ddee6f  " + bottom + "/f");
  EXPECT_EQ(client->command("linkFile deep65 z"), Lines{"ERR directory nested too deeply"});
  EXPECT_FALSE(inTrack("z"));
}

// A FIFO planted in the export directory would make every reader wait for a writer:
// nothing opens one, neither the listing's audio notes nor the digests nor the tracks.
TEST_F(ExportHardening, FifosStallNothing) {
  const std::string e = exportDir();
  fs::create_directories(e + "/tree");
  testing::writeFile(e + "/tree/f", "x");
  for (const std::string& fifo : {e + "/pipe.wav", e + "/pipe.mp3", e + "/tree/pipe.ogg"}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  RunningDaemon daemon(root_);
  auto client = connect(daemon);
  const Lines listing = cappedCommand(*client, "list .", 10);
  EXPECT_EQ(listing.size(), 4u) << ::testing::PrintToString(listing);
  EXPECT_EQ(listing.back(), "OK list done");
  EXPECT_EQ(cappedCommand(*client, "stat pipe.wav", 10), (Lines{"HINT f 0", "OK "}));
  EXPECT_EQ(cappedCommand(*client, "list tree", 10).back(), "OK list done");
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  EXPECT_EQ(cappedCommand(*client, "linkTrack pipe.wav wav", 10),
            Lines{"ERR Track pipe.wav does not exist on the server"});
  EXPECT_EQ(cappedCommand(*client, "linkTrack pipe.mp3 mp3", 10),
            Lines{"ERR Track pipe.mp3 does not exist on the server"});
  EXPECT_EQ(cappedCommand(*client, "linkFile pipe.wav p md5", 10),
            Lines{"ERR The file pipe.wav does not exist on the server"});
  EXPECT_EQ(cappedCommand(*client, "linkFile tree t md5", 10),
            (Lines{"711 1 KB", "710 9dd4e461268c8034f5c8564e155c67a6  t/f", "OK file linked"}));
}

// The verifier of the browser client is looked for outside the active export directory
// too; those places are confined just as the export directory is.
TEST_F(ExportHardening, VerifierFallbackIsConfined) {
  const std::string active = root_.dir() + "/active";
  fs::create_directories(active);
  const std::string e = exportDir();  // the default export directory
  const std::string bin = root_.binDir();
  fs::create_symlink("/etc/passwd", e + "/MD5Verify.jar");
  fs::create_directory_symlink(outside(), e + "/out");
  testing::writeFile(outside() + "/MD5Verify.jar", "outside");
  fs::create_symlink(outside() + "/secret", bin + "/MD5Verify.jar");

  RunningDaemon daemon(root_, {"exportDir = " + active});
  auto client = connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  const std::string missing = "ERR The file " + bin + "/MD5Verify.jar does not exist on the server";
  EXPECT_EQ(client->command("linkFile MD5Verify.jar v1"), Lines{missing});
  EXPECT_EQ(client->command("linkFile out/MD5Verify.jar v2 md5"), Lines{missing});
  EXPECT_FALSE(inTrack("v1"));
  EXPECT_FALSE(inTrack("v2"));

  // Real files in either place serve.
  fs::remove(bin + "/MD5Verify.jar");
  testing::writeFile(bin + "/MD5Verify.jar", "jar");
  EXPECT_EQ(client->command("linkFile out/MD5Verify.jar v3"), Lines{"OK file linked"});
  EXPECT_EQ(fs::read_symlink(track() + "/v3"), fs::canonical(bin + "/MD5Verify.jar"));
  fs::remove(e + "/MD5Verify.jar");
  testing::writeFile(e + "/MD5Verify.jar", "export");
  EXPECT_EQ(client->command("linkFile MD5Verify.jar v4"), Lines{"OK file linked"});
  EXPECT_EQ(fs::read_symlink(track() + "/v4"), fs::canonical(e + "/MD5Verify.jar"));
}

// A client may address only its own writers with "W<n>"; the text must not reach a
// writer of anyone else. Reached here while the client waits for a place among the
// sessions, when it holds no writer at all.
TEST(ExportHardeningWriters, AnotherWritersNumberIsRefused) {
  PrivateRoot root;
  RunningDaemon daemon(root, {"maxOpenSessions = 1"});
  auto holder = connect(daemon);
  auto waiter = connect(daemon);
  ASSERT_EQ(holder->command("newSession"), Lines{"OK "});
  waiter->send("newSession");
  EXPECT_EQ(waiter->readLine(), "HINT rank 1");
  waiter->send("W1 setAcceptEmptyCD");
  // The wait goes on until the holder closes, so a text taken for forwarding would leave
  // the waiter without a reply here.
  EXPECT_EQ(cappedReply(*waiter, 20), Lines{"ERR Has no writer W1"});
  // The connection stays in step.
  EXPECT_EQ(waiter->command("noop"), Lines{"OK "});
  EXPECT_EQ(holder->command("closeSession"), Lines{"OK "});
  EXPECT_EQ(waiter->command("newSession"), Lines{"OK "});
}

}  // namespace
}  // namespace diduvuvir
