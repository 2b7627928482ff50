// The listening socket: its queue of connections not yet accepted, and what it sets on
// the connections it hands out.
#include "net/server_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace diduvuvir {
namespace {

// The system's cap on any listen backlog.
int systemBacklogCap() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int cap = SOMAXCONN;
  in >> cap;
  return cap;
}

TEST(ServerSocketBacklog, QueuesAsManyConnectionsAsTheSystemAllows) {
  // A short queue drops the connections of clients that arrive together (the system
  // ignores their SYN and they retry a second later, or give up).
  ServerSocket listener(0);
  tcp_info info{};
  socklen_t length = sizeof info;
  ASSERT_EQ(::getsockopt(listener.getFd(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  // For a listening socket the system reports the backlog in force as tcpi_sacked.
  EXPECT_EQ(static_cast<int>(info.tcpi_sacked), std::min(SOMAXCONN, systemBacklogCap()));
}

// Without TCP_NODELAY the second of two small replies in a row waits for the client's
// delayed acknowledgement, about 40 ms a burst of pipelined commands.
TEST(ServerSocketAccept, AcceptedConnectionsSendSmallRepliesAtOnce) {
  ServerSocket listener(0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listener.getLocalPort()));
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::unique_ptr<Socket> accepted = listener.accept();
  accepted->setDrainTimes(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted->getFd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  ::close(client);
}

}  // namespace
}  // namespace diduvuvir
