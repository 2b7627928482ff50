// The cost of logging: a message whose level is filtered out must cost next to
// nothing (no lock, no allocation), and a written line one formatted write.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log.h"

namespace diduvuvir {
namespace {

class TempLog {
 public:
  TempLog() {
    char pattern[] = "/tmp/logbenchXXXXXX";
    dir_ = mkdtemp(pattern);
    log.setLogDir(String(dir_));
    log.setSupportForm(false);
    log.setLogLevel(1);
    log.open(false);
  }
  ~TempLog() { std::filesystem::remove_all(dir_); }
  Log log;

 private:
  std::string dir_;
};

void BM_FilteredMessage(benchmark::State& state) {
  TempLog t;
  for (auto _ : state) t.log.log(4, "a detail nobody asked for");
}
BENCHMARK(BM_FilteredMessage);

void BM_FilteredFormattedMessage(benchmark::State& state) {
  TempLog t;
  int n = 0;
  for (auto _ : state) t.log.logf(4, "command %d took %s", ++n, "long");
}
BENCHMARK(BM_FilteredFormattedMessage);

void BM_FilteredDebugCategory(benchmark::State& state) {
  TempLog t;
  t.log.setDebug("threads Process");
  for (auto _ : state) t.log.debug("HTTPRequest", "%s", "GET /");
}
BENCHMARK(BM_FilteredDebugCategory);

void BM_WrittenLine(benchmark::State& state) {
  TempLog t;
  const char* lines[] = {"connection from 127.0.0.1 accepted", "session 42 opened"};
  int i = 0;
  for (auto _ : state) t.log.log(1, lines[i++ & 1]);  // alternate so nothing folds
}
BENCHMARK(BM_WrittenLine);

void BM_WrittenLineWithMemoryCopy(benchmark::State& state) {
  TempLog t;
  t.log.setSupportForm(true);
  const char* lines[] = {"connection from 127.0.0.1 accepted", "session 42 opened"};
  int i = 0;
  for (auto _ : state) t.log.log(1, lines[i++ & 1]);
}
BENCHMARK(BM_WrittenLineWithMemoryCopy);

}  // namespace
}  // namespace diduvuvir
