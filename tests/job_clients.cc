/*
 * Helpers for tests that drive a daemon through a LineClient and then inspect what it left behind.
 * A command goes out as one text line, for an upload with raw bytes behind it, and comes back as a
 * list of lines ending in OK or ERR. Later checks look outside that connection: at /proc, the
 * sessions log, the disc image and the HTTP status page. Failed checks are non-fatal gtest ones,
 * so callers still get a value and run on.
 */
#include "job_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "daemon_clients.h"

namespace diduvuvir::testing {

std::vector<std::string> withLog(std::vector<std::string> config) {
  config.insert(config.begin(), "logLevel = 5");
  return config;
}

Lines upload(LineClient& client, const std::string& line, const std::string& bytes) {
  client.sendWithData(line, bytes);
  // The limit holds for each reply line, not for the whole reply.
  return client.readReply(60000);
}

Lines putFile(LineClient& client, const std::string& name, const std::string& bytes,
              const std::string& mode) {
  // On a plain connection the byte count is the only sign of where the data ends: storing "hello"
  // as a.txt sends "putFile a.txt 5 644 1000000000", a line feed and the five bytes.
  return upload(client,
                "putFile " + name + " " + std::to_string(bytes.size()) + " " + mode + " 1000000000",
                bytes);
}

std::unique_ptr<LineClient> sessionWith(
    const RunningDaemon& daemon, const std::vector<std::pair<std::string, std::string>>& files,
    Framing framing) {
  auto client = connect(daemon, "", "", framing);
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(putFile(*client, name, bytes), Lines{"OK file stored"}) << name;
  }
  return client;
}

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool anyStartsWith(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string logTail(const RunningDaemon& daemon, std::size_t most) {
  const std::string out = daemon.output();
  return out.size() > most ? out.substr(out.size() - most) : out;
}

Lines job(LineClient& client, const RunningDaemon& daemon, const std::string& line, int ms,
          std::size_t tailBytes) {
  try {
    return client.command(line, ms);
  } catch (const std::exception& e) {
    ADD_FAILURE() << line << ": " << e.what() << "\n" << logTail(daemon, tailBytes);
    // One empty line rather than no lines, so a caller may take front() or back() of the result
    // unchecked.
    return Lines{""};
  }
}

std::string isoinfo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"isoinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string medium(const PrivateRoot& root, int drive) {
  return root.vdriveDir() + "/" + std::to_string(drive) + "/medium.img";
}

Lines sessionsLog(const PrivateRoot& root) {
  Lines lines;
  const std::string text = readFile(root.logDir() + "/sessions");
  // Only text closed by a line feed counts: "a\nb" gives "a" alone, so a last line without its
  // line feed is left out.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

Lines childrenOf(pid_t pid) {
  Lines children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;  // gone meanwhile
    // "PID (NAME) STATE PPID ...", where the name may hold blanks and parentheses.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // In "42 (a (b)) S 7 ..." the last closing parenthesis leaves " S 7 ...", so the state is S
    // and the parent 7; for pid 7 the entry becomes "42 S a (b)".
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent != pid) continue;
    children.push_back(name + " " + state + " " + stat.substr(open + 1, close - open - 1));
  }
  return children;
}

Lines processesMentioning(const std::string& text, pid_t except) {
  Lines found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(name) == static_cast<long>(except)) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The arguments in cmdline each end in a NUL; as blanks they let text match across arguments.
    // A zombie's cmdline is empty and so matches no non-empty text.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(name + " " + line);
  }
  return found;
}

std::string writersStatus(const RunningDaemon& daemon) {
  LineClient web(daemon.port());
  web.sendRaw("GET /status.json HTTP/1.0\r\n\r\n");
  const std::string answer = web.readUntilClosed();
  const std::size_t writers = answer.find("\"writers\":");
  // Everything from the key to the end of the answer. Without the key the whole answer comes back,
  // which writersIdle tells apart by its missing prefix.
  return writers == std::string::npos ? answer : answer.substr(writers);
}

bool writersIdle(const RunningDaemon& daemon) {
  const std::string writers = writersStatus(daemon);
  if (writers.rfind("\"writers\":", 0) != 0) return false;
  // Every writer's activity code is 0 (free) and no queue holds a job.
  for (std::size_t at = 0; (at = writers.find("\"activityCode\":", at)) != std::string::npos;) {
    // Past the 15 characters of the quoted key and its colon, at the value's first digit: 0
    // followed by a comma passes, 3 or 01 does not.
    at += 15;
    if (writers.compare(at, 1, "0") != 0 ||
        std::isdigit(static_cast<unsigned char>(writers[at + 1])))
      return false;
  }
  return writers.find("\"rank\"") == std::string::npos;
}

bool readUntil(LineClient& client, const RunningDaemon& daemon, const std::string& prefix,
               Lines& seen, int ms) {
  try {
    for (;;) {
      seen.push_back(client.readLine(ms));
      const std::string& line = seen.back();
      // Tested before the end of the reply, so a prefix of "OK" or "ERR" can itself be waited for.
      if (line.rfind(prefix, 0) == 0) return true;
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) break;
    }
  } catch (const std::exception& e) {
    seen.push_back(std::string("(") + e.what() + ")");
  }
  ADD_FAILURE() << "no line beginning with \"" << prefix << "\"\n"
                << joined(seen) << logTail(daemon);
  return false;
}

void insertMasterDisc(const PrivateRoot& root, int drive,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string tree = root.dir() + "/master";
  // An existing tree is kept, so files from an earlier call on the same root end up on the new
  // disc too.
  std::filesystem::create_directories(tree);
  writeFile(tree + "/master.txt", "the master's file");
  for (const auto& [name, bytes] : files) writeFile(tree + "/" + name, bytes);
  const std::string master = root.dir() + "/master.iso";
  run({"genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", master, tree});
  root.vdrive({"insert", std::to_string(drive), "CD-ROM", "--image", master, "--closed"});
}

void makeTrayStickOnceWritten(const PrivateRoot& root, int drive) {
  const std::string n = std::to_string(drive);
  const std::string tool = root.binDir() + "/cdrecord-dummy";
  std::filesystem::remove(tool);
  // The script compares whole arguments: for drive 1 it exits 255 only if "dev=0,1,0" and "-eject"
  // are both present and medium.img exists. Otherwise exec hands all arguments to vdrive, with
  // cdrecord-dummy as its argv[0]. The drive number is fixed when the script is written, while
  // VDRIVE_DIR comes from the environment at each run.
  writeFile(tool,
            "#!/bin/bash\n"
            "dev= eject=\n"
            "for a; do case \"$a\" in dev=0," +
                n +
                ",0) dev=1;; -eject) eject=1;; esac; done\n"
                "[ \"$dev$eject\" = 11 ] && [ -e \"$VDRIVE_DIR/" +
                n +
                "/medium.img\" ] && exit 255\n"
                "exec -a cdrecord-dummy " +
                root.binDir() + "/vdrive \"$@\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
}

}  // namespace diduvuvir::testing
