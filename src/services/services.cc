#include "services/services.h"

#include "config/config.h"
#include "spool/store.h"
#include "writers/writer_state.h"

namespace diduvuvir {

std::unique_ptr<Store> newStore(const Config& config, AudioConversion* audio,
                                const WriterStates& writers) {
  StoreSettings settings = StoreSettings::fromConfig(config);
  settings.audio = audio;
  // The writers the store was built for: a reload that changes them builds a new store.
  const int configured = static_cast<int>(settings.imageFiles.size());
  settings.writerRunningShort = [&writers, configured] {
    return writers.writerRunningShort(configured);
  };
  return std::make_unique<Store>(std::move(settings));
}

}  // namespace diduvuvir
