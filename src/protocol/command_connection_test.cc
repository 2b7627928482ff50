// The command connection over a transport that is no socket: everything it reads (the
// command lines and the bytes of an upload) and everything it sends goes through the
// ByteTransport it was given, so another transport can carry the same dialogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/byte_transport.h"
#include "protocol/server.h"
#include "protocol/server_test_fixture.h"

namespace diduvuvir::servertest {
namespace {

// Hands out the scripted input at most `piece` bytes a read (a stream socket may split
// anything anywhere) and records every send as one string.
class ScriptedTransport : public ByteTransport {
 public:
  // `atEnd` (when given) runs once, at the first read that finds the script used up.
  ScriptedTransport(std::string input, std::size_t piece, std::vector<std::string>& sends,
                    std::function<void()> atEnd = {})
      : input_(std::move(input)), piece_(piece), sends_(sends), atEnd_(std::move(atEnd)) {}

  std::size_t read(char* data, std::size_t size) override {
    if (pos_ == input_.size() && atEnd_) std::exchange(atEnd_, {})();
    const std::size_t n = std::min({size, piece_, input_.size() - pos_});
    std::memcpy(data, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool readable(int) override { return true; }  // all of it has arrived, or the end
  std::size_t held() const override { return input_.size() - pos_; }
  bool holdsLine() const override { return input_.find('\n', pos_) != std::string::npos; }
  ssize_t send(const iovec* pieces, const PieceKind*, int count) override {
    std::string bytes;
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    sends_.push_back(bytes);
    return static_cast<ssize_t>(bytes.size());
  }
  bool waitWritable(std::chrono::milliseconds) override { return true; }
  String peerName() const override { return "scripted"; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t piece_;
  std::vector<std::string>& sends_;
  std::function<void()> atEnd_;
};

// Runs a whole connection over the script on the test's thread; returns its sends.
std::vector<std::string> serve(const std::string& script, std::size_t piece,
                               std::function<void()> atEnd = {}) {
  std::vector<std::string> sends;
  ServerPro server(testServices(),
                   std::make_unique<ScriptedTransport>(script, piece, sends, std::move(atEnd)));
  server.run();
  return sends;
}

TEST_F(ServerTest, LinesThatArriveTogetherAreAnsweredInOneSend) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    const std::vector<std::string> sends = serve("system a b\nnoop\n", piece);
    ASSERT_EQ(sends.size(), 1u) << "piece " << piece;
    EXPECT_TRUE(sends[0].starts_with("INFO DIDuvuvir Pro ")) << sends[0];
    EXPECT_TRUE(sends[0].ends_with("\nOK connected\nOK \nOK \n")) << sends[0];
  }
}

TEST_F(ServerTest, AnUploadReadsItsBytesThroughTheTransport) {
  const fs::path spool = dir_ / "spool";
  fs::create_directories(spool);
  set("spoolDir", spool.string());
  set("anonymousUse", "on");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    // The bytes hold a line feed and what looks like a command: they are the file's, and
    // the line after them is the next command.
    const std::vector<std::string> sends =
        serve("newSession\nputFile a.txt 8 644 0\nab\nquit\nnoop\n", piece);
    std::string all;
    for (const std::string& s : sends) all += s;
    EXPECT_TRUE(all.ends_with("\nOK connected\nOK \nOK file stored\nOK \n")) << all;
  }
}

// An upload's bytes come first out of what the line stream read along with the command
// line, then straight from the transport into the upload's buffer: however the reads cut
// them, the file holds exactly the announced bytes and the command after them runs. The
// content is larger than the line stream's buffer and than an upload's write piece, and
// holds line feeds and command words.
TEST_F(ServerTest, AnUploadStoresExactlyItsBytesHoweverTheReadsCutThem) {
  const fs::path spool = dir_ / "spool";
  fs::create_directories(spool);
  set("spoolDir", spool.string());
  set("anonymousUse", "on");
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 131 + i / 251);
  for (std::size_t i = 0; i + 6 < content.size(); i += 9973) content.replace(i, 6, "\nquit\n");
  const std::string script = "newSession\nputFile a.bin " + std::to_string(content.size()) +
                             " 644 0\n" + content + "noop\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1023},
                                  std::size_t{4096}, std::size_t{65537}, script.size()}) {
    // The temporary session goes with the connection: its file is read when the script
    // has been used up, after the upload and the command behind it.
    std::string stored;
    const std::vector<std::string> sends = serve(script, piece, [&] {
      for (const auto& entry : fs::recursive_directory_iterator(spool)) {
        if (entry.path().filename() != "a.bin") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        stored.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    });
    std::string all;
    for (const std::string& s : sends) all += s;
    EXPECT_TRUE(all.ends_with("\nOK connected\nOK \nOK file stored\nOK \n")) << "piece " << piece;
    EXPECT_EQ(stored.size(), content.size()) << "piece " << piece;
    EXPECT_TRUE(stored == content) << "piece " << piece;
  }
}

}  // namespace
}  // namespace diduvuvir::servertest
