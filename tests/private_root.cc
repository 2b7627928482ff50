#include "private_root.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace diduvuvir::testing {

namespace fs = std::filesystem;

namespace {

void link(const fs::path& target, const fs::path& name) {
  if (fs::exists(target)) fs::create_symlink(target, name);
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string run(const std::vector<std::string>& argv, int* status) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string output;
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  }
  close(pipeFds[0]);
  int wstatus = 0;
  if (rc == 0) waitpid(pid, &wstatus, 0);
  if (status) *status = rc != 0 ? 127 : (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128);
  return output;
}

PrivateRoot::PrivateRoot(int writers) {
  char pattern[] = "/tmp/diduvuvir-rootXXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Readable for the unprivileged user a root-started daemon drops to.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const std::string& d : {configDir(), binDir(), toolsDir(), logDir(), spoolDir(),
                               projectsDir(), exportDir(), httpDir(), vdriveDir()})
    fs::create_directories(d);

  // The server runs mkisofs, readcd, cdrecord and cdrdao from its own copies. Its mkisofs
  // is the virtual drive's wrapper of genisoimage, which reads a virtual disc's earlier
  // session where a real drive's device would be named.
  link(DIDUVUVIR_MKISOFS_WRAPPER_BIN, toolsDir() + "/mkisofs");
  link("/usr/bin/readom", toolsDir() + "/readcd");
  link("/usr/bin/wodim", toolsDir() + "/cdrecord");
  link("/usr/bin/cdrdao", toolsDir() + "/cdrdao");

  // The virtual drive under all its names, the companions, and the real audio tools.
  const fs::path vdriveBin = DIDUVUVIR_VDRIVE_BIN;
  // dvd+rw-mediainfo has no simulation item of its own and no Debian package: the
  // virtual drive stands in for it too.
  for (const char* name : {"vdrive", "cdrecord-dummy", "growisofs-dummy", "dvd+rw-format-dummy",
                           "cdrdao-dummy", "dvd+rw-mediainfo"})
    fs::create_symlink(vdriveBin, binDir() + "/" + name);
  link(DIDUVUVIR_ROOTGATE_BIN, binDir() + "/ZLVrootGate");
  link(DIDUVUVIR_SETSCHEDULER_BIN, binDir() + "/setScheduler");
  // The verifier reads virtual discs as it reads real ones, so simulation verifies too.
  link(DIDUVUVIR_VERIFY_BIN, binDir() + "/DIDazozod");
  link(DIDUVUVIR_VERIFY_BIN, binDir() + "/DIDazozod-dummy");
  for (const char* tool : {"sox", "mpg123", "ogg123", "dvd+rw-format", "growisofs", "mkisofs",
                           "readcd", "cdrecord", "cdrdao"})
    link(fs::path("/usr/bin") / tool, binDir() + "/" + tool);

  // The accounts file is checked at every reload; an installation ships it empty.
  writeFile(configDir() + "/accounts", "");

  for (int i = 0; i < writers; ++i) vdrive({"add"});
}

PrivateRoot::~PrivateRoot() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void PrivateRoot::writeConfig(const std::vector<std::string>& extra) const {
  // An item may be set once per file, so a test's own "simulation" or "verify" line
  // replaces the default instead of following it.
  const auto own = [&extra](const char* item) {
    return std::any_of(extra.begin(), extra.end(), [item](const std::string& line) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos) return false;
      const std::size_t end = line.find_first_of(" \t=", start);
      return strcasecmp(line.substr(start, end - start).c_str(), item) == 0;
    });
  };
  std::string text = "# test configuration\n";
  if (!own("simulation")) text += "simulation = on\n";
  if (!own("verify")) text += "verify = off\n";
  for (const std::string& line : extra) text += line + "\n";
  writeFile(configFile(), text);
}

void PrivateRoot::writeRootConfig(const std::vector<std::string>& extra) const {
  std::string text;
  if (const passwd* user = getpwuid(geteuid()))
    text += std::string("user = ") + user->pw_name + "\n";
  if (const group* grp = getgrgid(getegid())) text += std::string("group = ") + grp->gr_name + "\n";
  for (const std::string& line : extra) text += line + "\n";
  writeFile(configFile() + "-root", text);
}

std::map<std::string, std::string> PrivateRoot::environment() const {
  return {
      {"BINDIR", binDir()},       {"TOOLSDIR", toolsDir()},    {"LOGDIR", logDir()},
      {"SPOOLDIR", spoolDir()},   {"HTTPDIR", httpDir()},      {"PROJECTSDIR", projectsDir()},
      {"EXPORTDIR", exportDir()}, {"VDRIVE_DIR", vdriveDir()}, {"DIDuvuvirConfig", configFile()}};
}

void PrivateRoot::exportEnvironment() const {
  for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
}

std::string PrivateRoot::vdrive(const std::vector<std::string>& args) const {
  setenv("VDRIVE_DIR", vdriveDir().c_str(), 1);
  std::vector<std::string> argv{binDir() + "/vdrive"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  std::string out = run(argv, &status);
  if (status != 0) throw std::runtime_error("vdrive failed: " + out);
  return out;
}

std::string PrivateRoot::spoolEntry(const std::string& name) const {
  namespace fs = std::filesystem;
  const std::size_t slash = name.find('/');
  std::string session = name.substr(0, slash);
  if (!fs::exists(spoolDir() + "/" + session) && fs::is_directory(spoolDir())) {
    for (const auto& entry : fs::directory_iterator(spoolDir())) {
      const std::string found = entry.path().filename().string();
      if (found.rfind(session + "-", 0) == 0) session = found;
    }
  }
  return spoolDir() + "/" + session + (slash == std::string::npos ? "" : name.substr(slash));
}

}  // namespace diduvuvir::testing
