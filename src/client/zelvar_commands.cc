/*
 * Carries out the subcommands of the command-line client, from burning discs and writing images to
 * projects, accounts and server status. A burn or an image first goes through prepare(), which
 * plans the paths, picks a server, logs in, uploads and sends the disc options; a JobConversation
 * then runs the job on the same connection. Blanking and copying share simpleJob(), which needs no
 * session, and commands that only print a reply share listing(). These paths run inside guarded(),
 * which turns exceptions into exit statuses, so their helpers can simply throw. The status command
 * fetches from each server in turn, without a login.
 */
#include "client/zelvar_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "client/argument_encoding.h"
#include "client/connection.h"
#include "client/credentials.h"
#include "client/disc_checks.h"
#include "client/interrupts.h"
#include "client/job_conversation.h"
#include "client/json_sink.h"
#include "client/server_choice.h"
#include "client/status_fetch.h"
#include "client/tcp_transport.h"
#include "client/terminal_sink.h"
#include "client/upload_plan.h"
#include "client/uploader.h"
#include "status_summary.h"

namespace diduvuvir::client {

namespace {

namespace fs = std::filesystem;

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<EventSink> makeSink(const GlobalOptions& g) {
  if (g.json) return std::make_unique<JsonSink>(std::cout, g.verbose);
  return std::make_unique<TerminalSink>(std::cout, ::isatty(STDOUT_FILENO) == 1, g.quiet,
                                        g.verbose);
}

// Failures of the client itself (not the server's answers) go to standard error, and
// as an event too when a program reads the JSON lines.
int fail(const GlobalOptions& g, EventSink& sink, int status, const std::string& message) {
  if (g.json) {
    sink.onEvent(JobEvent::of(JobEvent::kResult).setText(message).setOk(false));
  }
  std::cerr << "zelvar: " << message << "\n";
  return status;
}

// Empty items are dropped, so "a,,b" gives a and b, and blanks are not trimmed. An empty list
// throws std::invalid_argument, which guarded() turns into a usage error.
std::vector<std::string> serverList(const GlobalOptions& g) {
  std::vector<std::string> list;
  std::stringstream s(g.servers);
  for (std::string item; std::getline(s, item, ',');) {
    if (!item.empty()) list.push_back(item);
  }
  if (list.empty()) throw std::invalid_argument("no server named");
  return list;
}

// The server for a job that needs a writer for `medium`: the only one named, or the
// best of several by their status.
ServerAddress serverForJob(const GlobalOptions& g, EventSink& sink, const std::string& medium,
                           bool needsWriter) {
  const std::vector<std::string> list = serverList(g);
  // A single server is taken without asking for its status, so one that is down is noticed only
  // when connecting.
  if (list.size() == 1) return parseServerAddress(list[0]);
  std::vector<ServerStatus> statuses;
  for (const std::string& s : list) {
    ServerStatus status{s, std::nullopt, ""};
    // A server that cannot be reached or has a malformed address is recorded with its problem
    // instead of ending the search. Each name adds exactly one entry, in list order, which is what
    // makes choice.index usable in list further down.
    try {
      status.status = fetchStatus(parseServerAddress(s));
    } catch (const std::exception& e) {
      status.problem = e.what();
    }
    statuses.push_back(std::move(status));
  }
  // Without a writer to look for, the first server that answered will do; when none did, the
  // choice below still has the collected problems to work with.
  if (!needsWriter) {
    for (const ServerStatus& s : statuses) {
      if (s.status) return parseServerAddress(s.server);
    }
  }
  const ServerChoice choice = chooseServer(statuses, medium);
  sink.onEvent(JobEvent::of(JobEvent::kMessage)
                   .setText("chose " + list[choice.index] + " (" + choice.reason + ")"));
  return parseServerAddress(list[choice.index]);
}

// A greeted connection at protocol 4, logged in when a user is named.
std::unique_ptr<Connection> connectTo(const GlobalOptions& g, EventSink& sink,
                                      const ServerAddress& address) {
  auto connection = std::make_unique<Connection>(TcpTransport::connect(address));
  const Greeting greeting = connection->greet();
  sink.onEvent(JobEvent::of(JobEvent::kMessage)
                   .setText("connected to " + address.text() + " (" + greeting.banner + ")"));
  connection->require("setProtocol " + std::to_string(kProtocol));
  // The password is looked for only now, after the server has answered, so nobody is asked to type
  // one for a server that is not there.
  if (!g.user.empty()) {
    const std::string secret =
        password(g.passwordFile, "ZELVAR_PASSWORD", "password for " + g.user + ": ");
    connection->require(commandLine("login", {g.user, secret}));
  }
  return connection;
}

// Asks at the terminal when the flags do not already accept a check.
class TerminalPolicy : public DiscCheckPolicy {
 public:
  TerminalPolicy(FlagPolicy flags, bool interactive) : flags_(flags), interactive_(interactive) {}
  // The flags decide first, so a check they accept raises no question; without a terminal, the
  // rest are refused.
  bool accept(const DiscCheck& check) override {
    if (flags_.accept(check)) return true;
    if (!interactive_) return false;
    const std::optional<std::string> answer =
        ask("The server says: " + check.message + "\nWrite this disc anyway? [y/N] ");
    // Only the first character counts: y, Y and yes accept, while an empty line, no answer or a
    // leading blank refuses.
    return answer && !answer->empty() && (answer->front() == 'y' || answer->front() == 'Y');
  }

 private:
  FlagPolicy flags_;
  bool interactive_;
};

bool interactive(const GlobalOptions& g) {
  // Standard output is not looked at, so redirecting it still allows questions; JSON mode asks
  // none, as a program is reading.
  return !g.json && ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

std::string tallyText(const UploadTally& t) {
  std::ostringstream s;
  s << t.files << " files, " << t.directories << " directories, " << t.tracks << " tracks";
  char mb[32];
  std::snprintf(mb, sizeof mb, " (%.1f MB)", static_cast<double>(t.bytes) / (1024.0 * 1024.0));
  s << mb;
  if (t.linked > 0) s << ", " << t.linked << " linked from this host";
  return s.str();
}

// What a failed job leaves the user to know: where it stood.
std::string whereItStood(const JobOutcome& o, const UploadTally& tally) {
  std::string text = o.message + "; uploaded before: " + tallyText(tally);
  if (!o.lastStage.empty()) {
    text += "; last stage: " + o.lastStage;
    // A negative percentage means the stage had no figure, and the text then ends with the stage
    // name.
    if (o.lastPercent >= 0) {
      char p[32];
      std::snprintf(p, sizeof p, " at %.0f%%", o.lastPercent);
      text += p;
    }
  }
  return text;
}

// Lives in the caller, outside the body guarded() runs: the tally must still be there when an
// exception has left prepare(), and the connection must outlast the job that uses it.
struct Prepared {
  std::unique_ptr<Connection> connection;
  double megabytes = 0;
  UploadTally tally;
};

// Plans, connects, opens the session and uploads: what "burn" and "image" share.
// Returns the exit status of a failure, or nothing when the session is ready.
std::optional<int> prepare(const GlobalOptions& g, EventSink& sink, const BurnRequest& r,
                           bool needsWriter, Prepared& out) {
  DataPlan data;
  std::vector<AudioTrack> tracks;
  std::int64_t bytes = 0;
  // All planning is done before a connection is opened, so a wrong path costs no server work.
  // Errors here become usage errors, even the PlanError that guarded() would give status 1.
  try {
    if (r.image) {
      if (r.paths.size() != 1) return fail(g, sink, kUsageError, "--image takes exactly one file");
      bytes = static_cast<std::int64_t>(fs::file_size(r.paths[0]));
    } else if (r.audio) {
      tracks = planAudio(r.paths);
      for (const AudioTrack& t : tracks) bytes += t.size;
    } else {
      data = planData(r.paths);
      bytes = data.bytes;
      // Every name must fit a command line before the first byte goes out.
      for (const PlannedEntry& e : data.entries) {
        // Called for its exception only; the line is thrown away. 7777 is the largest mode the
        // uploader can print and the time has eleven digits, one more than present-day times, so
        // the real line should not come out longer than the one tested.
        commandLine("putFile", {e.name, std::to_string(e.size), "7777", "99999999999"});
      }
    }
  } catch (const std::exception& e) {
    return fail(g, sink, kUsageError, e.what());
  }
  if (!r.session.empty() && g.user.empty()) {
    return fail(g, sink, kUsageError,
                "--session needs --user: the server keeps named "
                "sessions only for users who logged in");
  }
  out.megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);

  const ServerAddress address = serverForJob(g, sink, r.disc.medium, needsWriter);
  out.connection = connectTo(g, sink, address);
  Connection& c = *out.connection;
  bool upload = true;
  if (r.session.empty()) {
    c.require("newSession");
  } else {
    const Reply reply = c.require(commandLine("openSession", {r.session}));
    int files = 0;
    int held = 0;
    for (const ReplyLine& l : reply.lines) {
      // Either count marks a filled session, and both are added up: hints of "files 12" and
      // "tracks 2" give 14. sscanf returns 1 when the word matched and a number followed.
      if (l.kind == ReplyLine::kTagged && l.tag == "HINT" &&
          (std::sscanf(l.text.c_str(), "files %d", &files) == 1 ||
           std::sscanf(l.text.c_str(), "tracks %d", &files) == 1)) {
        held += files;
      }
    }
    // One held item is enough to skip the upload, so the job runs on what the session holds and
    // the tally stays at zero.
    if (held > 0) {
      upload = false;
      sink.onEvent(JobEvent::of(JobEvent::kMessage)
                       .setText("session " + r.session +
                                " already holds its files; not uploading "
                                "them again"));
    }
  }
  if (upload) {
    Uploader uploader(c, sink, &InterruptGuard::count, steadySeconds);
    try {
      if (r.image) {
        uploader.uploadImage(r.paths[0]);
      } else if (r.audio) {
        uploader.uploadAudio(tracks, r.title, r.performer);
      } else {
        uploader.uploadData(data, r.localLink);
      }
    } catch (...) {
      // The uploader dies with this block, so its counts are copied out before the exception goes
      // on; guarded() can then put them into its message.
      out.tally = uploader.tally();
      throw;
    }
    out.tally = uploader.tally();
    sink.onEvent(JobEvent::of(JobEvent::kMessage).setText("uploaded " + tallyText(out.tally)));
  }
  // The options are sent after the upload, and also when the upload was skipped, so they are in
  // place when the caller sends the job command.
  for (const std::string& line : optionCommands(r.disc)) c.require(line);
  return std::nullopt;
}

FlagPolicy flagsOf(const BurnRequest& r) {
  FlagPolicy flags;
  flags.acceptMedium = r.acceptMedium;
  flags.acceptBlank = r.acceptBlank;
  flags.acceptAnyKey = r.acceptAnyKey;
  return flags;
}

// "; uploaded before: ..." when anything was uploaded, for a failure's message.
std::string uploadedBefore(const UploadTally* tally) {
  // Null stands for jobs that upload nothing. Bytes are not asked, since a file or track counts
  // only when finished: an interrupt in the middle of the very first one adds no text.
  if (tally == nullptr || tally->files + tally->directories + tally->tracks == 0) return "";
  return "; uploaded before: " + tallyText(*tally);
}

// Runs `body`, turning the client's own failures into exit statuses.
template <typename Body>
int guarded(const GlobalOptions& g, EventSink& sink, const UploadTally* tally, Body body) {
  // The first matching handler wins, so the handlers for particular errors have to stay above the
  // one for std::exception, their base; moved below it, an interrupt would exit with 1 instead of
  // 130, the status shells give for SIGINT (128 + 2).
  try {
    return body();
  } catch (const Interrupted&) {
    return fail(g, sink, 130,
                "interrupted during the upload; nothing was written" + uploadedBefore(tally));
  } catch (const ServerError& e) {
    return fail(g, sink, 1, "the server refused " + e.command + ": " + e.what());
  } catch (const ConnectionLost& e) {
    return fail(g, sink, 4, std::string(e.what()) + uploadedBefore(tally));
  } catch (const NoServer& e) {
    return fail(g, sink, 4, e.what());
  } catch (const CredentialError& e) {
    return fail(g, sink, kUsageError, e.what());
  } catch (const EncodingError& e) {
    return fail(g, sink, kUsageError, e.what());
  } catch (const PlanError& e) {
    return fail(g, sink, 1, e.what());
  } catch (const std::invalid_argument& e) {
    return fail(g, sink, kUsageError, e.what());
  } catch (const std::exception& e) {
    return fail(g, sink, 1, e.what());
  }
}

// A job on a connection that needs no session: options, then the command.
int simpleJob(const GlobalOptions& g, const std::string& medium,
              const std::vector<std::string>& options, const std::string& command) {
  auto sink = makeSink(g);
  InterruptGuard interrupts;
  return guarded(g, *sink, nullptr, [&] {
    auto connection = connectTo(g, *sink, serverForJob(g, *sink, medium, true));
    for (const std::string& line : options) connection->require(line);
    TerminalPolicy policy(FlagPolicy{}, interactive(g));
    JobConversation job(*connection, *sink, policy, &InterruptGuard::count, steadySeconds);
    const JobOutcome outcome = job.run(command);
    // A job the server fails comes back as an outcome, not as an exception, so guarded() does not
    // report it and it is done here.
    if (outcome.kind != JobOutcome::kOk && !g.json) {
      std::cerr << "zelvar: " << outcome.message << "\n";
    }
    return exitStatus(outcome);
  });
}

// A command whose reply lines are printed, for the listing subcommands.
template <typename Print>
int listing(const GlobalOptions& g, const std::string& line, Print print) {
  auto sink = makeSink(g);
  return guarded(g, *sink, nullptr, [&] {
    // Takes the connection messages instead of the real sink, so standard output is left to the
    // listing; failures still go to the real one through guarded().
    TerminalSink silent(std::cerr, false, true, false);
    auto connection = connectTo(g, silent, parseServerAddress(serverList(g)[0]));
    const Reply reply = connection->require(line);
    return print(*connection, reply);
  });
}

std::vector<std::string> hints(const Reply& reply) {
  std::vector<std::string> texts;
  for (const ReplyLine& l : reply.lines) {
    if (l.kind == ReplyLine::kTagged && l.tag == "HINT") texts.push_back(l.text);
  }
  return texts;
}

}  // namespace

int runBurn(const GlobalOptions& g, const BurnRequest& r) {
  auto sink = makeSink(g);
  InterruptGuard interrupts;
  Prepared prepared;
  return guarded(g, *sink, &prepared.tally, [&] {
    if (const std::optional<int> failed = prepare(g, *sink, r, true, prepared)) return *failed;
    TerminalPolicy policy(flagsOf(r), interactive(g));
    JobConversation job(*prepared.connection, *sink, policy, &InterruptGuard::count, steadySeconds,
                        prepared.megabytes);
    const JobOutcome outcome = job.run(burnCommand(r.disc));
    if (outcome.kind != JobOutcome::kOk && !g.json) {
      std::cerr << "zelvar: " << whereItStood(outcome, prepared.tally) << "\n";
    }
    return exitStatus(outcome);
  });
}

int runImage(const GlobalOptions& g, const BurnRequest& r, const std::string& output) {
  auto sink = makeSink(g);
  InterruptGuard interrupts;
  Prepared prepared;
  return guarded(g, *sink, &prepared.tally, [&] {
    if (const std::optional<int> failed = prepare(g, *sink, r, false, prepared)) return *failed;
    // The image is written beside its final name and renamed only when it is whole, so
    // a failed or interrupted stream never leaves a file that looks like an image. The
    // partial file is made new under a name of its own (mkstemp: O_EXCL), never opened
    // through a name someone else may have planted, such as a link in /tmp to a file of
    // the user's.
    std::string partial = output + ".part.XXXXXX";
    // mkstemp writes the chosen name into partial, which the later open, rename and removal rely
    // on.
    const int fd = ::mkstemp(partial.data());
    if (fd < 0) return fail(g, *sink, 1, "cannot write " + output + ".part");
    // The mode a new file gets under the user's umask, not mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) return fail(g, *sink, 1, "cannot write " + partial);
    FlagPolicy none;
    JobConversation job(*prepared.connection, *sink, none, &InterruptGuard::count, steadySeconds,
                        prepared.megabytes);
    JobOutcome outcome = job.run("createImage", &file);
    // Buffered bytes may be written only in close(), so a full disk can show up there. The stream
    // is therefore tested afterwards, and a bad one turns a job the server finished into a failed
    // one.
    file.close();
    if (outcome.kind == JobOutcome::kOk && !file) {
      outcome.kind = JobOutcome::kFailed;
      outcome.message = "cannot write " + partial;
    }
    if (outcome.kind != JobOutcome::kOk) {
      std::error_code ignored;
      // The error_code form does not throw, so a failed removal cannot take the place of the job's
      // own message.
      fs::remove(partial, ignored);
      if (!g.json) std::cerr << "zelvar: " << whereItStood(outcome, prepared.tally) << "\n";
      return exitStatus(outcome);
    }
    // Both names are in the same directory, so this is one step that replaces an older image; a
    // failure throws and ends in guarded() with status 1.
    fs::rename(partial, output);
    char mb[64];
    std::snprintf(mb, sizeof mb, " (%.1f MB)", static_cast<double>(outcome.imageBytes) / 1048576.0);
    sink->onEvent(JobEvent::of(JobEvent::kMessage).setText("image written to " + output + mb));
    if (!outcome.dummies.empty()) {
      sink->onEvent(JobEvent::of(JobEvent::kMessage)
                        .setText(std::to_string(outcome.dummies.size()) +
                                 " dummy file(s) are placeholders in the image"));
    }
    return 0;
  });
}

int runBlank(const GlobalOptions& g, const std::string& mode, const std::string& medium) {
  std::vector<std::string> options;
  if (!medium.empty()) options.push_back(commandLine("setMedium", {medium}));
  return simpleJob(g, medium, options, "blank " + mode);
}

int runCopy(const GlobalOptions& g, int copies, bool verify, const std::string& medium) {
  std::vector<std::string> options;
  if (!medium.empty()) options.push_back(commandLine("setMedium", {medium}));
  if (copies > 0) options.push_back("setCopies " + std::to_string(copies));
  if (verify) options.push_back("setVerify");
  return simpleJob(g, medium, options, "burnCopy");
}

int runSessions(const GlobalOptions& g) {
  return listing(g, "listSessions", [&](Connection& c, const Reply& reply) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& id : hints(reply)) {
      // A second request per session on the same connection; this works because the listing's
      // reply was read to its end first.
      const Reply info = c.require(commandLine("getSessionInfo", {id}));
      int files = 0;
      int tracks = 0;
      for (const std::string& h : hints(info)) {
        // Both patterns are tried on each hint; one that does not match leaves its variable alone,
        // so a missing count stays 0.
        std::sscanf(h.c_str(), "files %d", &files);
        std::sscanf(h.c_str(), "tracks %d", &tracks);
      }
      if (g.json) {
        list.push_back({{"session", id}, {"files", files}, {"tracks", tracks}});
      } else {
        std::cout << id << "  files " << files << "  tracks " << tracks << "\n";
      }
    }
    // One array on a single line for all sessions. The replace handler puts a substitute character
    // for invalid UTF-8, on which dump() would otherwise throw.
    if (g.json)
      std::cout << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  });
}

int runProjectSave(const GlobalOptions& g, const std::string& name, const std::string& file) {
  // The lines are all read and checked before connecting, so a bad line cannot leave a project
  // half recorded on the server.
  std::vector<std::string> lines;
  {
    std::ifstream in;
    std::istream* source = &std::cin;
    if (!file.empty() && file != "-") {
      in.open(file);
      if (!in) {
        std::cerr << "zelvar: cannot read " << file << "\n";
        return kUsageError;
      }
      source = &in;
    }
    // Only these lines are recorded; any other command would end the recording.
    static const char* const kWords[] = {"add", "boot", "medium", "mkdir", "mv", "rm", "type"};
    for (std::string line; std::getline(*source, line);) {
      if (line.empty()) continue;
      const std::string word = line.substr(0, line.find(' '));
      bool known = false;
      for (const char* w : kWords) known = known || word == w;
      if (!known || line.size() > kMaxCommandLine) {
        std::cerr << "zelvar: not a project line: " << line << "\n";
        return kUsageError;
      }
      lines.push_back(line);
    }
  }
  return listing(g, commandLine("saveProject", {name}), [&](Connection& c, const Reply&) {
    // The recording opened by saveProject is running now; each line needs its OK before the next
    // goes out.
    for (const std::string& line : lines) c.require(line);
    // Any other command ends the recording.
    c.require("noop");
    if (!g.quiet && !g.json)
      std::cout << "project " << name << " saved (" << lines.size() << " lines)\n";
    return 0;
  });
}

int runProjectLoad(const GlobalOptions& g, const std::string& name) {
  return listing(g, commandLine("loadProject", {name}), [&](Connection&, const Reply& reply) {
    for (const std::string& line : hints(reply)) std::cout << line << "\n";
    return 0;
  });
}

int runProjectList(const GlobalOptions& g) {
  return listing(g, "listProjects", [&](Connection&, const Reply& reply) {
    for (const std::string& h : hints(reply)) {
      // %1023s leaves room for the closing zero in 1024 bytes. The name arrives escaped, without
      // blanks, so it is decoded only after the fields are split.
      char name[1024];
      long long files = 0, tracks = 0, kb = 0, time = 0;
      // All five fields must be there, or the hint is passed over.
      if (std::sscanf(h.c_str(), "%1023s %lld %lld %lld %lld", name, &files, &tracks, &kb, &time) !=
          5) {
        continue;
      }
      if (g.json) {
        std::cout << nlohmann::json{{"project", decodeText(name)},
                                    {"files", files},
                                    {"tracks", tracks},
                                    {"kilobytes", kb},
                                    {"modified", time}}
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
      } else {
        std::cout << decodeText(name) << "  files " << files << "  tracks " << tracks << "  " << kb
                  << " KB\n";
      }
    }
    return 0;
  });
}

int runAccountNew(const GlobalOptions& g, const std::string& id, const std::string& email) {
  GlobalOptions anonymous = g;
  // With no user connectTo() skips the login, which could not succeed for an account that does not
  // exist yet.
  anonymous.user.clear();
  return listing(anonymous, commandLine("newAccount", {id, email}),
                 [&](Connection&, const Reply& r) {
                   if (!g.quiet)
                     std::cout << (r.text.empty() ? "account " + id + " made" : r.text) << "\n";
                   return 0;
                 });
}

int runAccountPassword(const GlobalOptions& g, const std::string& newPasswordFile) {
  if (g.user.empty()) {
    std::cerr << "zelvar: account password needs --user\n";
    return kUsageError;
  }
  std::string secret;
  try {
    // Typed passwords are asked twice because they are not shown, and must match; one from a file
    // or the environment is asked for only once.
    if (newPasswordFile.empty() && std::getenv("ZELVAR_NEW_PASSWORD") == nullptr) {
      const std::optional<std::string> first = askHidden("new password: ");
      const std::optional<std::string> again = askHidden("new password again: ");
      if (!first || !again) throw CredentialError("no terminal to ask for the new password");
      if (*first != *again) throw CredentialError("the two passwords differ");
      secret = *first;
    } else {
      secret = password(newPasswordFile, "ZELVAR_NEW_PASSWORD", "");
    }
  } catch (const CredentialError& e) {
    std::cerr << "zelvar: " << e.what() << "\n";
    return kUsageError;
  }
  // listing() logs in with the current password first, then sends the new one.
  return listing(g, commandLine("changePassword", {secret}), [&](Connection&, const Reply&) {
    if (!g.quiet) std::cout << "password changed\n";
    return 0;
  });
}

int runStatus(const GlobalOptions& g) {
  int status = 0;
  std::vector<std::string> list;
  try {
    list = serverList(g);
  } catch (const std::exception& e) {
    std::cerr << "zelvar: " << e.what() << "\n";
    return kUsageError;
  }
  for (const std::string& server : list) {
    // Each server is tried on its own: one that fails is reported and the loop goes on, but the
    // exit status stays 4 even if a later one answers.
    try {
      const nlohmann::json doc = fetchStatus(parseServerAddress(server));
      if (g.json) {
        std::cout << nlohmann::json{{"server", server}, {"status", doc}}.dump() << "\n";
      } else {
        if (list.size() > 1) std::cout << "== " << server << "\n";
        std::cout << summarize(doc);
      }
    } catch (const std::exception& e) {
      std::cerr << "zelvar: " << server << ": " << e.what() << "\n";
      status = 4;
    }
  }
  return status;
}

}  // namespace diduvuvir::client
