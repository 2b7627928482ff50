// The image sectors of "createImage" as the connection sends them: many numbered lines,
// each followed by its raw bytes, handed over as one run. Whatever pieces the socket
// takes at a time, the client must get every line right before its own bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/server_test_fixture.h"
#include "recording/job_channel.h"

namespace diduvuvir::servertest {
namespace {

constexpr std::size_t kSector = 2048;

std::string sectorBytes(int n) {
  std::string bytes(kSector, static_cast<char>('A' + n % 26));
  bytes.replace(0, 10, std::to_string(1000000000 + n));
  return bytes;
}

class ServerSectorsTest : public ServerTest {};

TEST_F(ServerSectorsTest, ARunOfSectorsArrivesWholeWhateverTheSocketTakes) {
  // Far more than a socket buffer holds, so that the sends stop part way through pieces.
  constexpr int kSectors = 700;
  Client client([](TestServer& s, Outcome&) {
    std::vector<std::string> data;
    for (int i = 1; i <= kSectors; ++i) data.push_back(sectorBytes(i));
    std::vector<JobChannel::CodeWithData> run;
    for (int i = 1; i <= kSectors; ++i) {
      run.push_back(
          {701, "sector " + String() + i, data[static_cast<std::size_t>(i - 1)].data(), kSector});
    }
    // A line without bytes in between, as for a dummy file.
    run.insert(run.begin() + 350, JobChannel::CodeWithData{702, "5000 dummy", nullptr, 0});
    s.connection().sendCodesWithData(run);
    s.connection().sendLine("HINT", String("done"));
  });
  for (int i = 1; i <= kSectors; ++i) {
    if (i == 351) {
      ASSERT_EQ(client.line(), "702 5000 dummy");
    }
    ASSERT_EQ(client.line(), "701 sector " + std::to_string(i));
    const std::string got = client.bytes(kSector);
    ASSERT_TRUE(got == sectorBytes(i)) << "sector " << i << ": " << got.substr(0, 40);
    // A slow reader: the handler's sends end part way through lines and sectors.
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(client.line(), "HINT done");
}

// A worker of a parallel burn that reaches its disc wait first must not answer the
// command: only the connection's own job goes offline with "OK burning offline".
TEST_F(ServerSectorsTest, OnlyTheConnectionsOwnThreadGoesOffline) {
  Client client([](TestServer& s, Outcome&) {
    s.connection().countCommand();
    std::thread([&s] { s.connection().goOffline(); }).join();
    s.connection().sendLine("HINT", String("still online"));
    s.connection().goOffline();
    s.connection().sendLine("HINT", String("never sent"));
  });
  EXPECT_EQ(client.line(), "HINT still online");
  EXPECT_EQ(client.line(), "OK burning offline");
  EXPECT_EQ(client.line(), "<eof>");
}

}  // namespace
}  // namespace diduvuvir::servertest
