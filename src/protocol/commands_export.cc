// Handlers of the export-directory commands: linking files and tracks that lie on the
// server into the session, browsing the export directory and sizing what is in it.
//
// Confinement: a client names files in the export directory by relative paths. Every
// path passes checkName (no ".." component) and is then resolved with realpath; only
// paths that resolve inside the export directory are used, so a symbolic link in there
// cannot hand out the rest of the server. A path that resolves outside is treated as
// one that does not exist. Links into the session point at the resolved path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/audio_info.h"
#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "protocol/command_args.h"
#include "protocol/md5_digest.h"
#include "protocol/server.h"
#include "spool/path.h"
#include "spool/session.h"

namespace diduvuvir {

using command_args::requireArgs;

namespace {

constexpr const char* kVerifierJar = "MD5Verify.jar";
// Bytes read per piece for a digest.
constexpr std::size_t kDigestPiece = 65536;
// Directories deeper than this are not counted by the tree size.
constexpr int kMaxTreeDepth = 9;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// realpath of `path`; empty when it cannot be resolved.
std::string resolved(const String& path) {
  const std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
  return real ? std::string(real.get()) : std::string();
}

bool isWithin(const std::string& real, const std::string& root) {
  if (real.empty() || root.empty()) return false;
  if (real == root || root == "/") return true;
  return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
         real[root.size()] == '/';
}

// The export directory (configuration item exportDir) and a client path in it.
struct ExportPath {
  String root;
  String path;  // root joined with the client's path
  ExportPath(const String& exportDir, const String& clientPath)
      : root(exportDir), path(Path(exportDir).join(clientPath).text()) {}

  // The resolved path when it lies inside the export directory; empty otherwise (also
  // when it does not exist).
  std::string confined() const {
    const std::string real = resolved(path);
    return isWithin(real, resolved(root)) ? real : std::string();
  }
};

bool endsWithEither(const String& name, const char* lower, const char* upper) {
  return name.endsWith(lower) || name.endsWith(upper);
}

// The playing-time note of a listing line for an audio file named by its suffix;
// empty for other names and for files the reader does not accept.
String audioNote(const String& path, const String& name) {
  try {
    if (endsWithEither(name, ".mp3", ".MP3")) {
      MP3Info info;
      readMP3Info(info, path);
      return " MP3 " + String() + (info.byteRate > 0 ? info.size / info.byteRate : 0LL);
    }
    if (endsWithEither(name, ".ogg", ".OGG")) {
      OggInfo info;
      readOggInfo(info, path);
      const long long seconds =
          info.sampleRate < 1 ? 0LL : static_cast<long long>(info.granule / info.sampleRate);
      return " OGG " + String() + seconds;
    }
    if (endsWithEither(name, ".wav", ".WAV")) {
      WAVInfo info;
      readWAVInfo(info, path);
      return " WAV " + String() + (info.byteRate != 0 ? info.dataSize / info.byteRate : 0LL);
    }
  } catch (const Exception&) {
    // Not in the format its name suggests: no note.
  }
  return String();
}

// "d" or "f", a blank and the size in bytes (0 when stat fails).
String entryHead(const String& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "f 0";
  return String(S_ISDIR(st.st_mode) ? "d " : "f ") + static_cast<long long>(st.st_size);
}

// KB of all files below `path` (each rounded up), counting them in `files`. Entries
// whose links lead out of `root` (the resolved export directory) are not counted: the
// export directory is all a client may learn about.
long long treeSizeKB(const String& path, long long& files, int depth, const std::string& root) {
  if (depth > kMaxTreeDepth) return 0;
  if (!isWithin(resolved(path), root)) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    ++files;
    return (static_cast<long long>(st.st_size) + 1023) / 1024;
  }
  long long total = 0;
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    total += treeSizeKB(path + "/" + String(name), files, depth + 1, root);
  }
  return total;
}

bool exists(const String& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void Server::cmdLinkFile(const Command& c) {
  if (c.args() != 2 && c.args() != 3) throw Exception("error in command");
  requireSession();
  const String& clientSource = c.word[1];
  const String& name = c.word[2];
  checkName(clientSource);
  checkName(name);

  const Config& cfg = config();
  const ExportPath source(cfg.getActiveValue("exportDir"), clientSource);
  String target(source.confined());
  if (target.isEmpty()) {
    if (!Path(clientSource).name().equals(kVerifierJar)) {
      throw Exception("The file " + clientSource + " does not exist on the server");
    }
    // The verifier the browser client offers for download, wherever the installation
    // keeps it.
    target = Path(cfg.getDefaultValue("exportDir")).join(clientSource).text();
    if (!exists(target)) {
      target = Path(cfg.getDefaultValue("binDir")).join(kVerifierJar).text();
      if (!exists(target)) throw Exception("The file " + target + " does not exist on the server");
    }
  }
  session_->linkFile(name, target);
  if (c.word[3].equalsIgnoreCase("md5")) {
    // Inside the export directory the digests follow links only where they stay in it;
    // the verifier fallback is a single file the server chose.
    const std::string root = resolved(cfg.getActiveValue("exportDir"));
    sendDigests(target, name, isWithin(resolved(target), root) ? root : resolved(target));
  }
  sendOK("file linked");
}

void Server::sendDigests(const String& path, const String& name, const std::string& root) {
  if (!isWithin(resolved(path), root)) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    UniqueDir dir(::opendir(path.c_str()));
    if (!dir) throw Exception("Cannot read the directory " + path + " on the server");
    while (const dirent* entry = ::readdir(dir.get())) {
      const String entryName(entry->d_name);
      if (entryName == "." || entryName == "..") continue;
      sendDigests(path + "/" + entryName, name + "/" + entryName, root);
    }
    return;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.isOpen()) throw Exception("Cannot read " + path + " on the server");
  Md5Digest digest;
  std::vector<char> piece(kDigestPiece);
  long long kb = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception("Cannot read " + path + " on the server");
    if (n == 0) break;
    digest.update(piece.data(), static_cast<std::size_t>(n));
    kb += (n + 1023) / 1024;
    if (kb > 1023) {
      sendCodeLine(711, String() + kb + " KB", 10);
      kb = 0;
    }
  }
  sendCodeLine(711, String() + kb + " KB", 10);
  const String hex = digest.hex();
  const String shown = name.startsWith("/") ? name.substring(1) : name;
  theLog().log(5, hex + "  " + shown);
  sendCodeLine(710, hex + "  " + encodeText(shown.c_str()), 10);
}

void Server::cmdLinkTrack(const Command& c) {
  requireArgs(c, 2);
  requireSession();
  checkName(c.word[1]);
  const ExportPath source(config().getActiveValue("exportDir"), c.word[1]);
  const String target(source.confined());
  if (target.isEmpty()) throw Exception("Track " + c.word[1] + " does not exist on the server");
  session_->linkTrack(target, c.word[2]);
  sendOK("track linked");
}

void Server::cmdList(const Command& c) {
  requireArgs(c, 1);
  checkName(c.word[1]);
  const ExportPath dirPath(config().getActiveValue("exportDir"), c.word[1]);
  const String real(dirPath.confined());
  if (real.isEmpty()) throw Exception("not a directory");
  UniqueDir dir(::opendir(real.c_str()));
  if (!dir) throw Exception("not a directory");
  const std::string root = resolved(dirPath.root);
  while (const dirent* entry = ::readdir(dir.get())) {
    const String name(entry->d_name);
    if (name == "." || name == "..") continue;
    const String path = real + "/" + name;
    // A link that leads out of the export directory is not shown; a dangling one is.
    const std::string target = resolved(path);
    if (!target.empty() && !isWithin(target, root)) continue;
    sendLine("HINT", entryHead(path) + " " + encodeText(name.c_str()) + audioNote(path, name));
  }
  sendOK("list done");
}

void Server::cmdStat(const Command& c) {
  requireArgs(c, 1);
  checkName(c.word[1]);
  const ExportPath statPath(config().getActiveValue("exportDir"), c.word[1]);
  const String real(statPath.confined());
  struct stat st;
  if (real.isEmpty() || ::stat(real.c_str(), &st) != 0) throw Exception("does not exist");
  String note;
  if (S_ISDIR(st.st_mode)) {
    long long files = 0;
    const long long kb = treeSizeKB(real, files, 0, resolved(statPath.root));
    note = " treeSizeKB " + String() + files + (1000000000LL + kb);
  } else {
    note = audioNote(real, Path(statPath.path).name());
  }
  sendLine("HINT", entryHead(real) + note);
  sendOK(String::EMPTY);
}

}  // namespace diduvuvir
