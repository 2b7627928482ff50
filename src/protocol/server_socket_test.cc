// The listening socket's queue of connections not yet accepted.
#include "protocol/server_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

}  // namespace
}  // namespace diduvuvir
