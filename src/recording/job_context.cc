#include "recording/job_context.h"

#include "base/exception.h"
#include "base/log.h"
#include "recording/cdrecord.h"
#include "recording/cdrecord_blank.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/job_requests.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

constexpr const char* kNoDVDWriter = "No DVD writer available!";

}  // namespace

std::unique_ptr<DriveControl> JobHooks::drive(const JobContext& context, int writerIndex,
                                              WriterState& writer) {
  std::unique_ptr<DriveControl> drive =
      context.makeDrive
          ? context.makeDrive(writerIndex, writer)
          : std::make_unique<DriveControl>(context.config, writerIndex, writer, context.channel);
  drive->setTiming(context.timing);
  return drive;
}

void JobHooks::verify(const JobContext& context, DriveControl& drive) {
  if (!context.verify) {
    theLog().log(2, "setVerify: no verifier installed, the disc is not verified");
    return;
  }
  context.verify(context, drive);
}

void JobHooks::writeDVD(const JobContext& context, DriveControl& drive) {
  if (!context.writeDVD) throw Exception(kNoDVDWriter);
  context.writeDVD(drive);
}

void JobHooks::blank(const JobContext& context, DriveControl& drive, const String& mode) {
  const String& medium = context.options.medium;
  if (medium.equals("DVD-RW") || medium.equals("DVD+RW")) {
    if (!context.blankDVD) throw Exception(kNoDVDWriter);
    context.blankDVD(drive, mode);
    return;
  }
  WriterState& writer = drive.writer();
  Cdrecord cdrecord(context.config, drive.writerIndex(), &writer);
  cdrecord.setLogFile(context.channel.nextToolLogName());
  CdrecordBlank::blankCD(cdrecord, driveRequest(context, drive.writerIndex(), writer), mode, writer,
                         sink(context));
}

SessionOptions JobHooks::options(const JobContext& context) {
  // A guard without a mutex locks nothing. The returned copy is built before the guard is
  // destroyed, so the lock covers the whole copy.
  std::unique_lock<std::mutex> guard;
  if (context.sharedLock != nullptr) guard = std::unique_lock(*context.sharedLock);
  return context.options;
}

TaggedLineSink JobHooks::sink(const JobContext& context) {
  JobChannel& channel = context.channel;
  // Captures the channel rather than the context, so the sink may outlive the context but not the
  // channel.
  return [&channel](const char* tag, const String& text) { channel.sendLine(tag, text); };
}

}  // namespace diduvuvir
