// What the integration tests do again and again around a job on a running daemon: upload
// files, look through reply lines, run a job command with the daemon's log in the failure
// message, and read what the job left behind (the virtual disc, the sessions log).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir::testing {

// The lines of a reply (the OK or ERR line last), or of a file.
using Lines = std::vector<std::string>;

// How long a job (a write, a copy, a blank) may take on the virtual drives.
constexpr int kJobMs = 120000;

// How much of the daemon's log a failure message shows by default: its end, where the
// fault is, and never so much that the test's output drowns in it.
constexpr std::size_t kLogTailBytes = 4000;

// The environment of virtual drives that run without pauses.
inline const std::map<std::string, std::string> kFastDrives{{"VDRIVE_SPEED", "0"}};

// `config` with "logLevel = 5" in front: the jobs log their steps, so a failing test
// shows them in the daemon's log.
std::vector<std::string> withLog(std::vector<std::string> config);

// Sends the command `line` followed directly by `bytes`, and returns the reply.
Lines upload(LineClient& client, const std::string& line, const std::string& bytes);

// Stores `bytes` as the file `name` of the current session with "putFile" and the file
// mode `mode`; returns the reply.
Lines putFile(LineClient& client, const std::string& name, const std::string& bytes,
              const std::string& mode = "644");

// A client with a fresh temporary session holding `files` (name, bytes); failed steps
// fail the test.
std::unique_ptr<LineClient> sessionWith(
    const RunningDaemon& daemon, const std::vector<std::pair<std::string, std::string>>& files,
    Framing framing = Framing::kLines);

// True when one of `lines` is `line`.
bool contains(const Lines& lines, const std::string& line);

// True when one of `lines` begins with `prefix`.
bool anyStartsWith(const Lines& lines, const std::string& prefix);

// `lines` each with a line feed, for failure messages.
std::string joined(const Lines& lines);

// The end of the daemon's log, at most `most` bytes of it, for failure messages.
std::string logTail(const RunningDaemon& daemon, std::size_t most = kLogTailBytes);

// Runs the job command `line` and returns its reply. A client-side failure (a time-out, a
// closed connection) fails the test with the line, the error and the last `tailBytes` of
// the daemon's log, and gives a reply of one empty line.
Lines job(LineClient& client, const RunningDaemon& daemon, const std::string& line, int ms = kJobMs,
          std::size_t tailBytes = kLogTailBytes);

// Runs "isoinfo ARGS..." and returns its output.
std::string isoinfo(const std::vector<std::string>& args);

// The image file of the disc in virtual drive `drive`.
std::string medium(const PrivateRoot& root, int drive);

// The lines of the sessions log, oldest first.
Lines sessionsLog(const PrivateRoot& root);

// The processes whose parent is `pid`, each as "PID STATE NAME" (a zombie has the
// state Z): after a job's reply the daemon has none left, neither running nor
// uncollected.
Lines childrenOf(pid_t pid);

// The processes other than `except` whose command line mentions `text` (a private
// root's directory: every tool of a job runs from it or on files in it), each as
// "PID COMMAND-LINE" with blanks between the arguments.
Lines processesMentioning(const std::string& text, pid_t except);

// The "writers" part of the daemon's /status.json, fetched over HTTP on its port.
std::string writersStatus(const RunningDaemon& daemon);

// Whether /status.json shows every writer free with an empty queue.
bool writersIdle(const RunningDaemon& daemon);

// Reads `client`'s lines into `seen` up to the first that begins with `prefix`; a reply
// (OK or ERR) before it, a time-out or a closed connection fails the test with the lines
// and the daemon's log, and the result is false.
bool readUntil(LineClient& client, const RunningDaemon& daemon, const std::string& prefix,
               Lines& seen, int ms = kJobMs);

// Puts a master disc into virtual drive `drive`: a closed ISO 9660 volume named MASTER
// (Rock Ridge) holding /master.txt ("the master's file") and `files` (name, bytes).
void insertMasterDisc(const PrivateRoot& root, int drive,
                      const std::vector<std::pair<std::string, std::string>>& files = {});

// Replaces the writing tool of `root` by the virtual drive's own with one fault: the tray
// of virtual drive `drive` will not open once a disc in it is written ("-eject" exits
// 255), as a sticking tray does after a good write.
void makeTrayStickOnceWritten(const PrivateRoot& root, int drive);

}  // namespace diduvuvir::testing
