// The job commands: "burnSession", "burnCopy", "blank" and "createImage". Each builds the
// job's context from this connection and runs the job of the recording library; the
// job sends its own progress and final OK, and its failure becomes the command's ERR.
#include <strings.h>

#include <cstring>
#include <memory>

#include "base/exception.h"
#include "config/config.h"
#include "protocol/connection_channel.h"
#include "protocol/server.h"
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

JobContext Server::jobContext(ConnectionChannel& channel) {
  return JobContext{
      .config = config(),
      .writers = writerStates(),
      .queues = services().queues.get(),
      .channel = channel,
      .options = options_,
      .session = session_.get(),
      .connectionNumber = connectionNumber_,
      .user = user_,
      // The name the client gave, as the sessions history shows it, not the user ID
      // formed from it.
      .holder = holderToken_,
      .reservedBy = clientUserName_ + "@" + peerName_,
      .connectionOpened = startTime_,
      .makePreparer = [this](const String& text) { return makePreparer(text); },
      .onBurnStart = [&channel](std::time_t when) { channel.setBurnStartTime(when); },
      .makeDrive = {},
      .verify = Verification::hook(config(), reloadBeforeVerify),
      .writeDVD = {},
      .blankDVD = {},
      .sharedLock = &optionsLock_,
      .timing = services().timing,
  };
}

void Server::installHooks(JobContext& context) {
  // Every disc this connection writes goes through the medium identity checks.
  context.makeDrive = [&context](int writerIndex, WriterState& writer) {
    return std::make_unique<MediumIdentity>(context.config, writerIndex, writer, context.channel,
                                            context.options, context.sharedLock);
  };
  // growisofs reloads the tray itself after a write: the verification need not.
  DvdHooks dvd = DvdWrite::hooks(context, [this] { reloadBeforeVerify = false; });
  context.writeDVD = std::move(dvd.writeDVD);
  context.blankDVD = std::move(dvd.blankDVD);
}

String Server::makePreparer(const String& text) const { return text; }

String ServerPro::makePreparer(const String& text) const {
  return Mkisofs::makePreparer(text, options().writeProtection);
}

void Server::cmdBurnSession(const Command& c) {
  requireSession();
  // Links planted in the export directory since "linkFile" would be followed into the
  // image: the linked trees are checked again before anything is written.
  recheckLinks();
  if (std::strstr(lineBuffer_, "multi") != nullptr) options_.closeCD = false;
  if (std::strstr(lineBuffer_, "offline") != nullptr) options_.burnOffline = true;
  if (c.args() == 1 && c.word[1].equalsIgnoreCase("--reserveWriterOffline")) {
    sendOK("reserving and burning offline");
    offline_ = true;
    options_.burnOffline = true;
  }
  // The burn tells the channel when it started (onBurnStart).
  ConnectionChannel channel(*this);
  JobContext context = jobContext(channel);
  installHooks(context);
  BurnJob(context).burnSession();
  closeSession();
}

void Server::cmdBurnCopy(const Command& /*c*/) {
  if (!config().getActiveBoolean("copySupport") || !config().canReadCD)
    throw Exception("not supported");
  ConnectionChannel channel(*this);
  channel.setBurnStartTime(std::time(nullptr));
  channel.setWithoutSession();
  JobContext context = jobContext(channel);
  installHooks(context);
  CopyJob(context).burnCopy();
}

void Server::cmdBlank(const Command& /*c*/) {
  ConnectionChannel channel(*this);
  JobContext context = jobContext(channel);
  installHooks(context);
  BlankJob(context).blankDisc(String(lineBuffer_));
}

void Server::cmdCreateImage(const Command& /*c*/) {
  requireSession();
  recheckLinks();
  ConnectionChannel channel(*this);
  JobContext context = jobContext(channel);
  installHooks(context);
  const MkisofsRequest request = imageRequest(context, -1, nullptr);
  options_.volumeID = ImageStream::createISOImage(
      config().getToolPath("mkisofs"), request, config().getActiveInt("transferLimitMB"), channel,
      services().timing.imageToolSilence);
  closeSession();
}

}  // namespace diduvuvir
