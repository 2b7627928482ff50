/*
 * Shared steps for tests that drive a running daemon: open a session, send it files, run a job
 * line, then examine the reply and what lies under the private root. File data goes through
 * putFile into upload, which sends header and bytes as one message. Job lines go through job,
 * which turns exceptions from the client into test failures.
 */
#include "job_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>

#include "daemon_clients.h"

namespace diduvuvir::testing {

std::vector<std::string> withLog(std::vector<std::string> config) {
  config.insert(config.begin(), "logLevel = 5");
  return config;
}

Lines upload(LineClient& client, const std::string& line, const std::string& bytes) {
  // sendRaw adds no line feed after the data, so the count in `line` must equal bytes.size():
  // "abc" goes out as "putFile x 3 644 1000000000", a line feed, then abc.
  client.sendRaw(line + "\n" + bytes);
  return client.readReply(60000);
}

Lines putFile(LineClient& client, const std::string& name, const std::string& bytes,
              const std::string& mode) {
  return upload(client,
                "putFile " + name + " " + std::to_string(bytes.size()) + " " + mode + " 1000000000",
                bytes);
}

std::unique_ptr<LineClient> sessionWith(
    const RunningDaemon& daemon, const std::vector<std::pair<std::string, std::string>>& files) {
  auto client = connect(daemon);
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
  // The size check keeps the unsigned subtraction from wrapping. With 5000 bytes and `most` 4000
  // the tail starts at 1000.
  return out.size() > most ? out.substr(out.size() - most) : out;
}

Lines job(LineClient& client, const RunningDaemon& daemon, const std::string& line, int ms,
          std::size_t tailBytes) {
  try {
    return client.command(line, ms);
  } catch (const std::exception& e) {
    ADD_FAILURE() << line << ": " << e.what() << "\n" << logTail(daemon, tailBytes);
    // One empty line instead of none, so that callers can still use back() on the reply.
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
  // Text after the last line feed is left out.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace diduvuvir::testing
