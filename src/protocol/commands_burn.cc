// The job commands: "burnSession", "burnCopy", "blank" and "createImage". Each builds the
// job's context from this connection and runs the job of the recording library; the
// job sends its own progress and final OK, and its failure becomes the command's ERR.
#include <strings.h>

#include <cstring>
#include <memory>

#include "base/exception.h"
#include "config/config.h"
#include "protocol/client_identity.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/option_set.h"
#include "protocol/server.h"
#include "protocol/session_slot.h"
#include "recording/burn_jobs.h"
#include "recording/drive_control.h"
#include "recording/dvd_write.h"
#include "recording/image_stream.h"
#include "recording/job_requests.h"
#include "recording/medium_identity.h"
#include "recording/mkisofs.h"
#include "recording/verification.h"
#include "spool/session.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {

JobContext jobContext(CommandScope& s) {
  const ClientIdentity& identity = s.identity;
  Server& server = s.server;
  CommandConnection& channel = s.connection;
  return JobContext{
      .config = s.config(),
      .writers = s.services.writerStates,
      .queues = s.services.queues.get(),
      .channel = channel,
      .options = s.values(),
      .session = s.slot.session(),
      .connectionNumber = identity.connectionNumber(),
      .user = identity.user(),
      .holder = identity.holderToken(),
      // The name the client gave, as the sessions history shows it, not the user ID
      // formed from it.
      .reservedBy = identity.clientUserName() + "@" + identity.peerName(),
      .connectionOpened = identity.startTime(),
      .makePreparer = [&server](const String& text) { return server.makePreparer(text); },
      .onBurnStart = [&channel](std::time_t when) { channel.setBurnStartTime(when); },
      .makeDrive = {},
      .verify = Verification::hook(s.config(), s.reloadBeforeVerify),
      .writeDVD = {},
      .blankDVD = {},
      .sharedLock = &s.options.lock(),
      .timing = s.services.timing,
      .counters = &s.services.recordingCounters,
  };
}

void installHooks(CommandScope& s, JobContext& context) {
  // Every disc this connection writes goes through the medium identity checks.
  context.makeDrive = [&context](int writerIndex, WriterState& writer) {
    return std::make_unique<MediumIdentity>(context.config, writerIndex, writer, context.channel,
                                            context.options, context.sharedLock);
  };
  // growisofs reloads the tray itself after a write: the verification need not.
  std::atomic<bool>& reload = s.reloadBeforeVerify;
  DvdHooks dvd = DvdWrite::hooks(context, [&reload] { reload = false; });
  context.writeDVD = std::move(dvd.writeDVD);
  context.blankDVD = std::move(dvd.blankDVD);
}

void cmdBurnSession(CommandScope& s, const Command& c) {
  s.slot.requireSession();
  // Links planted in the export directory since "linkFile" would be followed into the
  // image: the linked trees are checked again before anything is written.
  recheckLinks(s);
  if (std::strstr(s.line(), "multi") != nullptr) s.values().closeCD = false;
  if (std::strstr(s.line(), "offline") != nullptr) s.values().burnOffline = true;
  if (c.args() == 1 && c.word[1].equalsIgnoreCase("--reserveWriterOffline")) {
    s.connection.sendOK("reserving and burning offline");
    s.connection.goOfflineSilently();
    s.values().burnOffline = true;
  }
  // The burn tells the connection when it started (onBurnStart).
  s.connection.beginJob();
  JobContext context = jobContext(s);
  installHooks(s, context);
  BurnJob(context).burnSession();
  s.slot.close();
}

void cmdBurnCopy(CommandScope& s, const Command& /*c*/) {
  if (!settings::copySupport(s.config()) || !s.config().canReadCD) throw Exception("not supported");
  s.connection.beginJob(std::time(nullptr), true);
  JobContext context = jobContext(s);
  installHooks(s, context);
  CopyJob(context).burnCopy();
}

void cmdBlank(CommandScope& s, const Command& /*c*/) {
  s.connection.beginJob();
  JobContext context = jobContext(s);
  installHooks(s, context);
  BlankJob(context).blankDisc(String(s.line()));
}

void cmdCreateImage(CommandScope& s, const Command& /*c*/) {
  s.slot.requireSession();
  recheckLinks(s);
  s.connection.beginJob();
  JobContext context = jobContext(s);
  installHooks(s, context);
  const MkisofsRequest request = imageRequest(context, -1, nullptr);
  s.values().volumeID = ImageStream::createISOImage(
      settings::toolPath(s.config(), settings::Tool::kMkisofs), request,
      settings::transferLimitMB(s.config()), s.connection, s.services.timing.imageToolSilence);
  s.slot.close();
}

}  // namespace diduvuvir
