// The uploads against a scripted spool: which commands go out, in which order, with
// which bytes after them, and what an ERR or a local link does to the rest.
#include "client/uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "client/argument_encoding.h"
#include "client/scripted_server.h"

namespace diduvuvir::client {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::ScriptedServer;

// The server's side of the upload commands, keeping what arrived under each name.
class Spool {
 public:
  explicit Spool(ScriptedServer& server) : server_(server) {
    // The handler captures this, so the spool has to stay at one address and live as long as the
    // server may still pass lines to it.
    server.respond = [this](const std::string& line) { onLine(line); };
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> tracks;  // "type:bytes" per putTrack
  std::string refuse;               // a name whose putFile gets an ERR
  bool localCopies = false;         // putFileStart with a local path compares and links

 private:
  // Answers one command line. Only a command and its first two arguments are read, so for putFile
  // the mode and time after the size are ignored; replies that follow data are queued from the
  // data callback.
  void onLine(const std::string& line) {
    std::istringstream words(line);
    std::string command, a, b;
    words >> command >> a >> b;
    // Names arrive escaped; the spool keeps them as the disc will.
    a = decodeText(a);
    if (command == "mkdir") {
      server_.queue("OK directory created\n");
    } else if (command == "putFile") {
      server_.expectData(std::stoul(b), [this, a](const std::string& bytes) {
        // The file is kept even when it is refused, because the ERR comes after the announced
        // bytes have been taken in.
        files[a] = bytes;
        server_.queue(a == refuse ? "ERR out of disk space\n" : "OK file stored\n");
      });
    } else if (command == "putFileStart") {
      current_ = a;
      // Linking needs both the switch and a local path; if one is missing, the pieces are answered
      // as plain ones.
      linking_ = localCopies && !b.empty();
      // Making the entry here lets a file with no pieces exist, and sending the same name twice
      // starts it afresh.
      files[a].clear();
      server_.queue("OK file created\n");
    } else if (command == "putFileContinue") {
      server_.expectData(std::stoul(a), [this](const std::string& bytes) {
        files[current_] += bytes;
        // The link is announced once a whole piece has gathered: a first piece of 1048576 bytes
        // gets "file linked" at once, a 5-byte file gets "file continued".
        const bool linked = linking_ && files[current_].size() >= Uploader::kPiece;
        server_.queue(linked ? "OK file linked\n" : "OK file continued\n");
      });
    } else if (command == "putFileEnd") {
      server_.queue("OK file closed\n");
    } else if (command == "putTrack") {
      server_.expectData(std::stoul(b), [this, a](const std::string& bytes) {
        tracks.push_back(a + ":" + bytes);
        server_.queue("OK file stored\n");
      });
    } else {
      server_.queue("ERR unknown command\n");
    }
  }
  ScriptedServer& server_;
  std::string current_;
  bool linking_ = false;
};

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() {
    auto owned = std::make_unique<ScriptedServer>();
    // The raw pointer is taken before ownership moves into the connection, and is good only while
    // the connection lives.
    server = owned.get();
    connection = std::make_unique<Connection>(std::move(owned));
    spool = std::make_unique<Spool>(*server);
    // mkdtemp overwrites the six X in place, so it needs this writable string, which then holds
    // the real directory name.
    std::string name = (fs::temp_directory_path() / "zelvar-upload-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) dir = name;
  }
  ~UploaderTest() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path path = fs::path(dir) / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  Uploader uploader() {
    // Each look at the clock moves it on by 0.5 s, more than the 0.2 s between progress events, so
    // no event is held back for coming too soon.
    return Uploader(
        *connection, sink, [] { return 0; }, [this] { return clock += 0.5; });
  }
  ScriptedServer* server;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<Spool> spool;
  RecordingSink sink;
  std::string dir;
  double clock = 0;
  int interrupts = 0;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats every 256 bytes and would make all full pieces alike; the second term
  // shifts it, so byte 0 is 0 and byte 1048576 is 255 as an unsigned value. Swapped pieces
  // therefore show up in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
  return bytes;
}

TEST_F(UploaderTest, ATreeGoesOutAsDirectoriesAndWholeFilesWithTheirBytes) {
  const std::string big = pattern(2 * Uploader::kPiece + 5);
  file("t/with blank/b.bin", big);
  file("t/empty", "");
  ::chmod((dir + "/t/with blank").c_str(), 0750);
  ::chmod((dir + "/t/empty").c_str(), 0600);
  const DataPlan plan = planData({dir + "/t/"});
  Uploader up = uploader();
  up.uploadData(plan, false);
  ASSERT_EQ(server->received.size(), 3u);
  EXPECT_EQ(server->received[0].rfind("putFile empty 0 600 ", 0), 0u) << server->received[0];
  EXPECT_EQ(server->received[1].rfind("mkdir with%20blank 750 ", 0), 0u) << server->received[1];
  // One command for the whole file, however many pieces its bytes are sent in.
  EXPECT_EQ(server->received[2].rfind(
                "putFile with%20blank/b.bin " + std::to_string(big.size()) + " ", 0),
            0u)
      << server->received[2];
  EXPECT_TRUE(spool->files.at("with blank/b.bin") == big);
  EXPECT_EQ(spool->files.at("empty"), "");
  EXPECT_EQ(up.tally().files, 2);
  EXPECT_EQ(up.tally().directories, 1);
  EXPECT_EQ(up.tally().bytes, static_cast<std::int64_t>(big.size()));
  ASSERT_FALSE(sink.events.empty());
  // The last piece already reports the full amount; the closing progress call in uploadData
  // repeats that figure and is dropped.
  EXPECT_DOUBLE_EQ(sink.events.back().progress.percent, 100);
}

TEST_F(UploaderTest, AnErrStopsTheUploadWithTheNameAndTheServersWords) {
  file("t/a.txt", "a");
  file("t/b.txt", "b");
  file("t/c.txt", "c");
  spool->refuse = "b.txt";
  Uploader up = uploader();
  try {
    up.uploadData(planData({dir + "/t/"}), false);
    FAIL() << "the ERR must end the upload";
  } catch (const ServerError& e) {
    EXPECT_STREQ(e.what(), "b.txt: out of disk space");
  }
  EXPECT_EQ(server->received.size(), 2u);  // nothing after the refused file
  // The tally goes up after an OK reply, so only a.txt counts.
  EXPECT_EQ(up.tally().files, 1);
}

TEST_F(UploaderTest, AnInterruptStopsTheUploadEvenInsideAFile) {
  file("t/a.txt", "a");
  file("t/b.bin", pattern(3 * Uploader::kPiece));
  file("t/c.txt", "c");
  Uploader up = uploader();
  // The interrupt arrives once a.txt is stored and b.bin's first piece is out.
  sink.events.clear();
  std::size_t pieces = 0;
  // inner is a copy of the spool's handler, taken before respond is replaced, so the spool still
  // answers while the wrapper watches for b.bin's command line and raises the flag.
  server->respond = [&, inner = server->respond](const std::string& line) {
    inner(line);
    if (line.rfind("putFile b.bin", 0) == 0) pieces = 1;
  };
  Uploader counting(
      *connection, sink, [&] { return pieces > 0 ? 1 : 0; }, [] { return 0.0; });
  EXPECT_THROW(counting.uploadData(planData({dir + "/t/"}), false), Interrupted);
  ASSERT_EQ(server->received.size(), 2u);
  EXPECT_EQ(server->received[1].rfind("putFile b.bin ", 0), 0u);
  EXPECT_EQ(counting.tally().files, 1);
  EXPECT_EQ(spool->files.count("b.bin"), 0u);  // its data never came to an end
}

TEST_F(UploaderTest, ALocalLinkStillSendsEveryByteForTheServerToCompare) {
  const std::string big = pattern(3 * Uploader::kPiece);
  file("l/big.bin", big);
  spool->localCopies = true;
  Uploader up = uploader();
  up.uploadData(planData({dir + "/l/"}), true);
  ASSERT_EQ(server->received.size(), 5u);
  EXPECT_EQ(server->received[0], "putFileStart big.bin " + dir + "/l/big.bin");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(server->received[i], "putFileContinue " + std::to_string(Uploader::kPiece));
  }
  EXPECT_EQ(server->received[4].rfind("putFileEnd 644 ", 0), 0u) << server->received[4];
  EXPECT_TRUE(spool->files.at("big.bin") == big);
  // All three replies say "file linked", yet the file counts once.
  EXPECT_EQ(up.tally().linked, 1);
}

TEST_F(UploaderTest, TracksGoInPiecesWithTheirInformationFileRightBehind) {
  // putTrack sends up to four pieces' worth per command, so one byte more forces a second command,
  // "putTrack continue 1".
  const std::string long_ = pattern(4 * Uploader::kPiece + 1);
  const std::string a = file("a.wav", long_);
  const std::string b = file("b.ogg", "ogg");
  file("b.inf", "Tracktitle=\t'Own'\n");
  Uploader up = uploader();
  // The title alone is enough for generated information on a.wav, while b.ogg has its own .inf,
  // whose 18 bytes go out unchanged.
  up.uploadAudio(planAudio({a, b}), "Album", "");
  EXPECT_EQ(server->received,
            (std::vector<std::string>{
                "putTrack wav " + std::to_string(4 * Uploader::kPiece), "putTrack continue 1",
                "putTrack inf " + std::to_string(trackInfo("Album", "", "a", 1).size()),
                "putTrack ogg 3", "putTrack inf 18"}));
  ASSERT_EQ(spool->tracks.size(), 5u);
  EXPECT_EQ(spool->tracks[2], "inf:" + trackInfo("Album", "", "a", 1));
  EXPECT_EQ(spool->tracks[4], "inf:Tracktitle=\t'Own'\n");
  EXPECT_EQ(up.tally().tracks, 2);
}

}  // namespace
}  // namespace diduvuvir::client
