// Program entry. One program file, three programs chosen by the name it is started
// under: the password tools ZLVpasswd and ZLVuseradd, and the daemon.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/open_for_owner.h"
#include "base/string_buffer.h"
#include "base/thread.h"
#include "config/accounts.h"
#include "config/config.h"
#include "config/config_syntax.h"
#include "daemon/daemon.h"
#include "daemon/signals.h"
#include "net/server_socket.h"

namespace diduvuvir {
namespace {

constexpr const char* kDefaultPidFile = "/var/run/DIDuvuvir.pid";
// The password tools read at most this many characters of the password.
constexpr int kMaxPasswordLength = 19;

struct Options {
  String configFile;
  bool foreground = false;
  bool toStdout = false;
};

void printUsage(const char* startedAs) {
  std::printf("%s%s %s\n", kProgramName, kProgramEdition, kProgramVersion);
  std::printf("Usage: %s [options]\n", startedAs);
  std::printf("\t--config=FILE\tthe configuration file to use\n");
  std::printf("\t--fg\t\tdo not go to the background\n");
  std::printf("\t--stdout\twrite the log to stdout\n");
  std::printf("\n");
}

// False when the usage text was printed instead.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--config=")) {
      options.configFile = String(arg.substr(9));
    } else if (arg == "--fg") {
      options.foreground = true;
    } else if (arg == "--stdout") {
      options.toStdout = true;
    } else {
      printUsage(argv[0]);
      return false;
    }
  }
  return true;
}

// The accounts file the password tools work on. They read no configuration; like the
// daemon they honour DIDuvuvirConfig, so that a tool and a daemon started with the same
// environment share one accounts file.
String toolAccountsFile() {
  const Config defaults;
  if (const char* variable = std::getenv("DIDuvuvirConfig")) {
    String file, dir;
    deriveConfigPaths(variable, file, dir);
    return dir.equals("/") ? String("/accounts") : dir + "/accounts";
  }
  return defaults.accountsFile;
}

int passwordTool(bool add, int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage: %s <userid>\n", argv[0]);
    return 1;
  }
  const String id(argv[1]);
  if (add) {
    std::printf("Enter password for %s: ", id.c_str());
  } else {
    std::printf("Enter new password for %s: ", id.c_str());
  }
  std::fflush(stdout);
  char line[kMaxPasswordLength + 1] = "";
  // End of input before a line counts as the empty password.
  if (std::fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';
  if (char* feed = std::strchr(line, '\n')) *feed = '\0';
  try {
    Accounts accounts(toolAccountsFile());
    const String hash = passwordHash(String(line));
    if (add) {
      accounts.add(id, hash, String());
    } else {
      accounts.changePassword(id, hash);
    }
  } catch (const Exception& e) {
    std::printf("%s\n", e.message.c_str());
    return 1;
  }
  return 0;
}

// Written as root, maybe in a directory others can write: a link or a file of another
// user under the name is left alone, and the daemon runs without a pid file.
void writePidFile() {
  const char* path = std::getenv("pidFile");
  if (path == nullptr) path = kDefaultPidFile;
  if (UniqueFd fd = openForOwner(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    writeAll(fd.get(), std::to_string(getpid()) + "\n");
  }
}

// The run user must be able to go on writing the logs that root may have created. The
// run user can write the log directory, so what is found there may be a link planted
// to a file of root's: only a regular file with one link is handed over, through its
// descriptor. Missing files are fine (the run user creates them); refused ones are
// reported, since the log of that name will then stay silent.
void handOverLogFiles(const Config& c) {
  const String logDir = settings::logDir(c);
  for (const char* name : {"/connects", "/log"}) {
    const String path = logDir + name;
    UniqueFd fd =
        openForOwner(path.str(), O_RDONLY, 0, static_cast<uid_t>(c.uid), static_cast<gid_t>(c.gid));
    if (!fd && errno != ENOENT) {
      std::fprintf(stderr, "%s: %s not handed over to the run user: %s\n", kProgramName,
                   path.c_str(), std::strerror(errno));
    }
  }
}

// The local date and time as YYYY-MM-DD hh:mm.
String startTime() {
  std::time_t now = std::time(nullptr);
  std::tm when{};
  localtime_r(&now, &when);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &when);
  return String(text);
}

int daemonMain(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) return 0;
  // A hang-up or termination request that arrives during start-up waits for the
  // signal thread instead of ending the process with the default action.
  blockDaemonSignals();

  // Never destroyed, as the shared objects below: detached connection threads may still
  // use them while the process exits.
  Config& c = *new Config;  // NOLINT: deliberately immortal
  c.load(options.configFile);
  StringBuffer::setStatisticsLog(&theLog());

  if (!options.foreground) {
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid > 0) std::exit(0);
    Thread::forked(static_cast<int>(getpid()));
  }
  writePidFile();
  handOverLogFiles(c);

  const int port = settings::portNo(c) % 65536;
  // Opened while the process may still bind a privileged port.
  ServerSocket serverSocket(port);
  StatusPort statusPort(c);

  if (setgid(static_cast<gid_t>(c.gid)) == 0 && getuid() == 0) {
    // Leave root's supplementary groups behind with root itself.
    setgroups(0, nullptr);
  }
  int ignored = setuid(static_cast<uid_t>(c.uid));
  (void)ignored;
  umask(077);
  unsetenv("HOME");

  theLog().open(options.toStdout);
  theLog().log(1, String("*** ") + kProgramName + kProgramEdition + " " + kProgramVersion + ", " +
                      startTime());
  theLog().log(
      1, String("uid = ") + static_cast<int>(getuid()) + ", euid = " + static_cast<int>(geteuid()) +
             ", gid = " + static_cast<int>(getgid()) + ", egid = " + static_cast<int>(getegid()));

  c.reload();
  SharedObjects& shared = *new SharedObjects(c);  // NOLINT: deliberately immortal
  statusPort.start(c);

  installSignalHandlers();
  acceptForever(serverSocket, shared);
}

}  // namespace
}  // namespace diduvuvir

int main(int argc, char** argv) {
  using namespace diduvuvir;
  const std::string_view name = argc > 0 ? argv[0] : "";
  if (name.ends_with("ZLVpasswd")) return passwordTool(false, argc, argv);
  if (name.ends_with("ZLVuseradd")) return passwordTool(true, argc, argv);
  try {
    return daemonMain(argc, argv);
  } catch (const Exception& e) {
    // Nothing catches these in the daemon: a port that cannot be opened, a failing
    // accept. The process ends and says why.
    theLog().log(1, String("Exception: ") + e.message);
    std::fprintf(stderr, "%s: %s\n", kProgramName, e.message.c_str());
    return 1;
  }
}
