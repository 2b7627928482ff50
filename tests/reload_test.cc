// A configuration reload asked for while command connections are open waits for the
// last of them to close; the handler that closes last asks again. The reload replaces
// the store and the accounts behind the bundle the connections hold.
#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "private_root.h"
#include "services/connection_state.h"
#include "services/services.h"
#include "spool/store.h"

namespace diduvuvir {
namespace {

using testing::PrivateRoot;

// What a closing command handler does: one connection fewer, and the pending reload
// asked for again.
void closeOneConnection(SharedObjects& shared) {
  ConnectionState& state = shared.connections();
  bool pending;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    --state.openConnections;
    pending = state.reloadPending;
  }
  if (pending) shared.services().requestReload();
}

TEST(DeferredReload, TakesEffectWhenTheLastConnectionCloses) {
  PrivateRoot root;
  root.writeConfig({"maxOpenConnections = 10"});
  root.writeRootConfig();
  root.exportEnvironment();
  Config config;
  config.load(String());
  config.reload();
  ASSERT_EQ(config.problem().level(), 0) << config.problem().snapshot().text.str();
  SharedObjects shared(config);

  shared.connections().openConnections = 2;
  root.writeConfig({"maxOpenConnections = 7"});
  shared.services().requestReload();
  EXPECT_TRUE(shared.connections().reloadPending);
  EXPECT_EQ(config.getActiveInt("maxOpenConnections"), 10);

  closeOneConnection(shared);
  EXPECT_TRUE(shared.connections().reloadPending);
  EXPECT_EQ(config.getActiveInt("maxOpenConnections"), 10);

  closeOneConnection(shared);
  EXPECT_FALSE(shared.connections().reloadPending);
  EXPECT_EQ(config.getActiveInt("maxOpenConnections"), 7);
}

TEST(DeferredReload, TheBundleReachesTheRebuiltStore) {
  PrivateRoot root;
  root.writeConfig({"maxOpenSessions = 3"});
  root.writeRootConfig();
  root.exportEnvironment();
  Config config;
  config.load(String());
  config.reload();
  ASSERT_EQ(config.problem().level(), 0) << config.problem().snapshot().text.str();
  SharedObjects shared(config);
  const Services& services = shared.services();
  EXPECT_EQ(&services.config, &config);
  EXPECT_EQ(services.store.get().settings().maxOpenSessions, 3);

  root.writeConfig({"maxOpenSessions = 5"});
  services.requestReload();
  EXPECT_EQ(services.store.get().settings().maxOpenSessions, 5);
  EXPECT_EQ(services.accounts.get().path(), config.accountsFile);
}

}  // namespace
}  // namespace diduvuvir
