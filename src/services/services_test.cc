// The store the bundle's slot builds: wired to the writer records it was given and to
// the configured writers only.
#include "services/services.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "spool/store.h"
#include "spool/track_converter.h"
#include "testing/test_support.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

class NoConversion : public AudioConversion {
 public:
  std::unique_ptr<TrackConverter> makeConverter(const String&) override { return nullptr; }
  bool isCDFormatWAV(const String&) override { return false; }
};

TEST(NewStore, AsksTheGivenWriterRecordsAboutTheConfiguredWriters) {
  testing::TempDir spool;
  Config config;
  config.createItems();
  config.item("spoolDir").setFileValue(spool.path().c_str());
  config.item("spoolDir").activate();
  config.writerCount = 1;
  config.writers[0].imageFile = spool.file("cdimage0.iso").c_str();
  WriterStates writers;
  NoConversion audio;

  const std::unique_ptr<Store> store = newStore(config, &audio, writers);
  const StoreSettings& settings = store->settings();
  EXPECT_EQ(settings.audio, &audio);
  ASSERT_TRUE(settings.writerRunningShort);
  EXPECT_FALSE(settings.writerRunningShort());

  writers.at(0).activity = WriterState::kWriting;
  writers.at(0).fifo = 40;
  EXPECT_TRUE(settings.writerRunningShort());

  // A record beyond the configured writers is no writer of this store.
  writers.at(0).reset();
  writers.at(1).activity = WriterState::kWriting;
  writers.at(1).fifo = 40;
  EXPECT_FALSE(settings.writerRunningShort());
}

}  // namespace
}  // namespace diduvuvir
