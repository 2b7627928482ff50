// The life cycle of the command handler: construction and destruction, the greeting and
// admission, the command loop, and the operations the subclasses change.
#include "protocol/server.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/accounts.h"
#include "config/config.h"
#include "recording/drive_control.h"
#include "recording/dvd_media.h"
#include "recording/mkisofs.h"
#include "services/connection_state.h"
#include "spool/session.h"
#include "spool/store.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

constexpr const char* kServerName = "DIDuvuvir";
constexpr const char* kServerVersion = "2.6.7";

// Counts a new connection and gives it its number, and the peer's name when there is a
// client.
ClientIdentity openConnection(const Services& services, const ByteTransport* transport) {
  const std::time_t startTime = std::time(nullptr);
  theLog().log(2, "Server::Server started " + dateTimeText(startTime));
  int number;
  {
    ConnectionState& state = services.connections;
    std::lock_guard guard(state.lock);
    ++state.openConnections;
    number = state.nextConnectionNumber++;
  }
  ClientIdentity identity(number, startTime);
  if (transport != nullptr) identity.setPeerName(transport->peerName());
  return identity;
}

}  // namespace

// ---- Life cycle ----

Server::Server(const Services& services, std::unique_ptr<ByteTransport> transport)
    : services_(services),
      hasClient_(transport != nullptr),
      identity_(openConnection(services, transport.get())),
      logs_(services, identity_, slot_, options_),
      connection_(std::move(transport), services.writerStates, options_, identity_.holderToken(),
                  identity_.connectionNumber(), services.timing.sendTimeout, logs_, *this) {}

Server::~Server() {
  connection_.flushReplies();
  // The session goes first: completing an open audio track still talks to the
  // converter, which was fed from the connection's input.
  slot_.close();
  // The store is made at its first use: a connection that never opened a session must
  // not make it now.
  if (!slot_.temporaryName().isEmpty()) slot_.removeTemporary(store());
  slot_.closeProject();
  if (hasClient_) logs_.writeConnectsLog();
  bool reloadPending;
  {
    ConnectionState& state = services_.connections;
    std::lock_guard guard(state.lock);
    --state.openConnections;
    if (admitted_) --state.admittedConnections;
    reloadPending = state.reloadPending;
  }
  // The requester takes the connection lock itself; it reloads when this was the last.
  if (reloadPending) {
    try {
      requestReload();
    } catch (const Exception& e) {
      theLog().log(1, "Server::~Server: reload: " + e.message);
    } catch (const std::exception& e) {
      theLog().log(1, String("Server::~Server: reload: ") + e.what());
    }
  }
  theLog().log(2, "Server::~Server terminated " + dateTimeText(std::time(nullptr)));
}

Config& Server::config() const { return services_.config; }
Store& Server::store() const { return services_.store.get(); }

void Server::requestReload() const {
  if (services_.requestReload) services_.requestReload();
}

CommandScope Server::scope() {
  return CommandScope{.server = *this,
                      .connection = connection_,
                      .identity = identity_,
                      .slot = slot_,
                      .options = options_,
                      .logs = logs_,
                      .services = services_,
                      .reloadBeforeVerify = reloadBeforeVerify_};
}

void Server::run() {
  greet();
  // A client that took nothing of its greeting would get no reply to its first line.
  if (connection_.outputFailed()) done_ = true;
  while (!done_) serveOneCommand();
  connection_.flushReplies();
}

// ---- Greeting and admission ----

void Server::greet() {
  // The greeting's lines go out in one send, with its OK or ERR.
  connection_.holdLines(true);
  connection_.sendLine("INFO", "%s", (String(kServerName) + " Pro" + " " + kServerVersion).c_str());
  sendHints();

  Config& c = config();
  if (std::FILE* greeting = std::fopen(c.greetingFile.c_str(), "re")) {
    char line[1024];
    while (std::fgets(line, sizeof line, greeting) != nullptr)
      connection_.sendLine("INFO", "%s", line);
    std::fclose(greeting);
  }

  connection_.holdLines(false);
  connection_.countCommand();
  if (c.problem().isError()) {
    char host[256] = "localhost";
    if (::gethostname(host, sizeof host) != 0) std::strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    connection_.sendError("Server Configuration Error - see http://%s:%d/ for details", host,
                          settings::portNo(c));
    done_ = true;
    return;
  }
  const int maxConnections = settings::maxOpenConnections(c);
  {
    // Checked and taken in one step under the lock, so that two clients arriving together
    // cannot both pass the limit; only admitted handlers count, so neither can a burst of
    // refused ones keep out clients that fit.
    ConnectionState& state = services_.connections;
    std::lock_guard guard(state.lock);
    admitted_ = state.admittedConnections < maxConnections;
    if (admitted_) ++state.admittedConnections;
  }
  if (admitted_) {
    connection_.sendOK("connected");
  } else {
    connection_.sendError("%d users (the maximum) are already connected", maxConnections);
    done_ = true;
  }
}

void Server::sendHints() {
  const Config& c = config();
  const auto hintIf = [this, &c](settings::Setting<bool> item, const char* hint) {
    if (item(c)) connection_.sendLine("HINT", "%s", hint);
  };
  hintIf(settings::anonymousUse, "anonymousUse");
  hintIf(settings::askForProjectInfo, "askForProjectInfo");
  hintIf(settings::audioCDSupport, "audioCDSupport");
  hintIf(settings::cdrdao, "cdrdao");
  if (settings::copySupport(c) && c.canReadCD) connection_.sendLine("HINT", "%s", "copySupport");
  connection_.sendLine("HINT", "defaultSpeed %d %d %d", settings::defaultSpeed(c),
                       settings::defaultSpeedAudio(c), settings::defaultSpeedCDRW(c));
  hintIf(settings::PAM, "managedAccounts");
  if (c.maxCopies > 1) connection_.sendLine("HINT", "maxCopies %d", c.maxCopies);
  connection_.sendLine("HINT", "maxSpeed %d", c.maxSpeedOfAll);
  connection_.sendLine("HINT", "maxMBTransferPerProject %d", settings::maxMBytesPerSession(c));
  hintIf(settings::MP3decoding, "mp3");
  hintIf(settings::oggDecoding, "ogg");
  hintIf(settings::overburnSupport, "overburnSupport");
  hintIf(settings::verify, "verify");
}

// ---- The command loop ----

void Server::serveOneCommand() {
  CommandInput& input = connection_.input();
  if (input.pending()) {
    input.setPending(false);
  } else if (!input.readLine()) {
    theLog().log(3, "fgets(..., inStream) == NULL");
    done_ = true;
    return;
  }
  char* line = input.line();
  line[std::strcspn(line, "\n\r")] = '\0';
  for (const char* p = line; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 1 && byte <= 31) {
      connection_.countCommand();
      connection_.sendError("command contains control-characters");
      done_ = true;
      return;
    }
  }
  try {
    dispatch();
  } catch (const Exception& e) {
    connection_.sendError("%s", e.message.c_str());
    theLog().log(1, "exception: " + e.message);
  } catch (const std::exception& e) {
    connection_.sendError("%s", e.what());
    theLog().log(1, String("exception: ") + e.what());
  }
  // Nothing reaches the client any more: its next lines would get no reply.
  if (connection_.outputFailed()) done_ = true;
}

void Server::loadTray(WriterState& writer) {
  // A tray that will not close leaves the wait to notice that no disc came.
  try {
    DriveControl drive(config(), writer.index(), writer, connection_);
    drive.setTiming(services().timing);
    drive.loadTray();
  } catch (const Exception& e) {
    theLog().log(2, String("Server::loadTray: ") + e.message);
  }
}

void Server::reportWriters() {}

void Server::putFileStart(const String& name, const String& /*argument*/) {
  slot_.session()->putFileStart(name);
}

void Server::putFileContinue(ByteSource& input, long long count) {
  slot_.session()->putFileContinue(input, count);
  connection_.sendOK("file continued");
}

void Server::putFileEnd(int mode, std::time_t time) { slot_.session()->putFileEnd(mode, time); }

String Server::makePreparer(const String& text) const { return text; }

void Server::checkFeature(const String& name) {
  throw Exception("No " + name + " writer available!");
}

void DVDplusRW::checkFeature(const String& name) { DvdMedia::checkFeature(config(), name); }

ServerPro::~ServerPro() { theLog().log(5, "~ServerPro()"); }

void ServerPro::putFileStart(const String& name, const String& argument) {
  localLink_.reset();
  if (!argument.isEmpty() && identity().peerName().equals(kLocalPeer) &&
      localLink_.start(*slot().session(), name, argument)) {
    return;
  }
  Server::putFileStart(name, argument);
}

void ServerPro::putFileContinue(ByteSource& input, long long count) {
  if (!localLink_.owns(*slot().session())) {
    Server::putFileContinue(input, count);
    return;
  }
  const LocalLink::Reply reply = localLink_.proceed(*slot().session(), input, count);
  connection().sendOK("%s", reply == LocalLink::Reply::kLinked ? "file linked" : "file continued");
}

void ServerPro::putFileEnd(int mode, std::time_t time) {
  if (!localLink_.owns(*slot().session())) {
    Server::putFileEnd(mode, time);
    return;
  }
  localLink_.finish(*slot().session(), mode, time);
}

String ServerPro::makePreparer(const String& text) const {
  return Mkisofs::makePreparer(text, options().values().writeProtection);
}

void ServerPro::sendHints() {
  Server::sendHints();
  const Config& c = config();
  if (settings::DVDSupport(c)) {
    const String media = DvdMedia::getSupportedMedia(c);
    if (!media.isEmpty()) connection().sendLine("HINT", media);
  }
  if (settings::managedAccounts(c)) connection().sendLine("HINT", "%s", "managedAccounts");
  if (settings::saveImageAs(c)) connection().sendLine("HINT", "%s", "saveImageAs");
  if (settings::writeProtection(c)) connection().sendLine("HINT", "%s", "writeProtection");
}

void ServerPro::reportWriters() {
  const Config& c = config();
  const bool showUsers = settings::showUsers(c);
  static const char* const kActivities[] = {"free",    "reserved", "blanking",  "creating image",
                                            "writing", "fixating", "verifying", "reading"};
  for (int i = 0; i < c.writerCount && i < Config::kMaxWriters; ++i) {
    const WriterState& w = services().writerStates.at(i);
    const int activity = w.activity.load();
    String text = String() + (i + 1) + " " + c.writers[static_cast<std::size_t>(i)].name + " ";
    if (activity == WriterState::kReserved) {
      text += "reserved";
      // The holder is another connection, which may end at any moment: only the text
      // recorded with its reservation is read. It is that client's text, so its control
      // bytes (a carriage return, an escape) cannot reach this client's line.
      const String holder = showUsers ? logLineText(w.reservedBy()) : String();
      if (!holder.isEmpty()) text += " by " + holder;
      long long left = static_cast<long long>(w.deadline.load() - std::time(nullptr));
      if (left < 0) left = 0;
      char clock[32];
      std::snprintf(clock, sizeof clock, " %02lld:%02lld:%02lld", left / 3600, left / 60 % 60,
                    left % 60);
      text += clock;
    } else if (activity > WriterState::kReserved && activity <= WriterState::kReading) {
      text += String(kActivities[activity]) + " " + w.percent.load() + "%";
    } else {
      text += "free";
    }
    connection().sendCodeLine(199, text, 10);
  }
}

}  // namespace diduvuvir
