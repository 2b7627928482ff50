// A configuration reload asked for while command connections are open waits for the
// last of them to close; the handler that closes last asks again.
#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "private_root.h"
#include "protocol/connection_state.h"

namespace diduvuvir {
namespace {

using testing::PrivateRoot;

// What a closing command handler does: one connection fewer, and the pending reload
// asked for again.
void closeOneConnection() {
  bool pending;
  {
    std::lock_guard<std::mutex> guard(connectionState().lock);
    --connectionState().openConnections;
    pending = connectionState().reloadPending;
  }
  if (pending) requestReload();
}

TEST(DeferredReload, TakesEffectWhenTheLastConnectionCloses) {
  PrivateRoot root;
  root.writeConfig({"maxOpenConnections = 10"});
  root.writeRootConfig();
  root.exportEnvironment();
  config().load(String());
  config().reload();
  ASSERT_EQ(config().problemLevel, 0) << config().problemText.str();
  setReloadRequester(&reloadWhenIdle);

  connectionState().openConnections = 2;
  root.writeConfig({"maxOpenConnections = 7"});
  requestReload();
  EXPECT_TRUE(connectionState().reloadPending);
  EXPECT_EQ(config().getActiveInt("maxOpenConnections"), 10);

  closeOneConnection();
  EXPECT_TRUE(connectionState().reloadPending);
  EXPECT_EQ(config().getActiveInt("maxOpenConnections"), 10);

  closeOneConnection();
  EXPECT_FALSE(connectionState().reloadPending);
  EXPECT_EQ(config().getActiveInt("maxOpenConnections"), 7);
  setReloadRequester(nullptr);
}

}  // namespace
}  // namespace diduvuvir
