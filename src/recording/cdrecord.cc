/*
 * Feeds each line of the child's output to the parser before returning it, turning announced
 * failures into exceptions.
 */
#include "recording/cdrecord.h"

#include "base/exception.h"

namespace diduvuvir {

namespace {

const WriterRecord& writerRecord(const Config& config, int writer) {
  // Checked before the cast, which would turn -1 into a huge index.
  if (writer < 0 || writer >= Config::kMaxWriters) throw Exception("invalid writer index");
  return config.writers[static_cast<std::size_t>(writer)];
}

}  // namespace

Cdrecord::Cdrecord(const Config& config, int writer, WriterState* medium)
    : Cdrecord(settings::toolPath(config, settings::Tool::kCdrecord),
               writerRecord(config, writer).device, medium) {}

Cdrecord::Cdrecord(const String& program, const String& device, WriterState* medium)
    : Process(program), parser_(medium) {
  addArg("dev=%s", device.c_str());
}

const char* Cdrecord::nextLine(int timeout) {
  // Cleared first, so a timeout or the end of output leaves no earlier line's request behind.
  lastLine_ = CdrecordLine();
  const char* line = Process::nextLine(timeout);
  if (line == nullptr) return nullptr;
  lastLine_ = parser_.onLine(line);
  if (lastLine_.failure) {
    if (lastLine_.stop) terminate();
    // A restart line also has its failure set, so it must be tested before the general throw.
    if (lastLine_.restartWithoutMulti) throw RestartWithoutMulti();
    throw Exception(*lastLine_.failure);
  }
  return line;
}

}  // namespace diduvuvir
