// Handlers of the export-directory commands: linking files and tracks that lie on the
// server into the session, browsing the export directory and sizing what is in it.
//
// Confinement: a client names files in the export directory by relative paths. Every
// path passes checkName (no ".." component) and is then resolved with realpath; only
// paths that resolve inside the export directory are used, so a symbolic link in there
// cannot hand out the rest of the server. A path that resolves outside is treated as
// one that does not exist, and so is, for the link commands, anything but a regular file
// or a directory (a FIFO would stall the connection); nothing but a regular file is ever
// opened for reading. Links into the session point at the resolved path. A linked
// directory goes on a disc with every link in it followed, so it is linked only when
// nothing at any depth below it leads out (export_tree.h). No session link may lead out:
// the local link of an upload (LocalLink) is a hard link or a copy, not a link by name.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/audio_info.h"
#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "protocol/command_args.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/export_tree.h"
#include "protocol/md5_digest.h"
#include "protocol/session_slot.h"
#include "spool/path.h"
#include "spool/session.h"

namespace diduvuvir {

using command_args::requireArgs;
using export_tree::isWithin;
using export_tree::resolved;

namespace {

constexpr const char* kVerifierJar = "MD5Verify.jar";
// Directories deeper than this are not counted by the tree size.
constexpr int kMaxTreeDepth = 9;

// The export directory (configuration item exportDir) and a client path in it.
struct ExportPath {
  String root;
  String path;  // root joined with the client's path
  ExportPath(const String& exportDir, const String& clientPath)
      : root(exportDir), path(Path(exportDir).join(clientPath).text()) {}

  // The resolved path when it lies inside the export directory; empty otherwise (also
  // when it does not exist).
  std::string confined() const {
    const std::string real = resolved(path.str());
    return isWithin(real, resolved(root.str())) ? real : std::string();
  }

  // As confined, but only for a regular file or a directory: what may be linked into a
  // session (a FIFO would stall whoever reads it).
  std::string linkable() const {
    const std::string real = confined();
    struct stat st;
    if (real.empty() || ::stat(real.c_str(), &st) != 0) return {};
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? real : std::string();
  }
};

// The verifier at `path`, resolved, when it is a regular file within the resolved
// `root`; empty otherwise.
std::string verifierAt(const String& path, const std::string& root) {
  const std::string real = resolved(path.str());
  struct stat st;
  if (!isWithin(real, root) || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return real;
}

// Refuses a target whose tree leads out of `root` (see export_tree::checkTree); a file
// passes.
void checkLinkedTree(const std::string& target, const std::string& root) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    export_tree::checkTree(target, root);
  }
}

bool endsWithEither(const String& name, const char* lower, const char* upper) {
  return name.endsWith(lower) || name.endsWith(upper);
}

// The playing-time note of a listing line for an audio file named by its suffix;
// empty for other names and for files the reader does not accept.
String audioNote(const String& path, const String& name) {
  // Only a regular file is opened: a FIFO would wait for a writer for ever.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return String();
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

}  // namespace

namespace {

// Sends the digest lines (711 progress, 710 digest) of `path` under `name`; a directory
// is walked as export_tree::forEachFile walks it (each directory once, only what
// resolves within `root`, a bounded depth).
void sendDigests(CommandScope& s, const String& path, const String& name, const std::string& root) {
  export_tree::forEachFile(
      path.str(), name.str(), root, [&s](const std::string& file, const std::string& shown) {
        long long kb = 0;
        const String hex = Md5Digest::ofFile(file, [&s, &kb](std::size_t piece) {
          kb += static_cast<long long>((piece + 1023) / 1024);
          if (kb > 1023) {
            s.connection.sendCodeLine(711, String() + kb + " KB", 10);
            kb = 0;
          }
        });
        s.connection.sendCodeLine(711, String() + kb + " KB", 10);
        const String fileName = shown.starts_with('/') ? String(shown.substr(1)) : String(shown);
        theLog().log(5, hex + "  " + fileName);
        s.connection.sendCodeLine(710, hex + "  " + encodeText(fileName.c_str()), 10);
      });
}

}  // namespace

void cmdLinkFile(CommandScope& s, const Command& c) {
  if (c.args() != 2 && c.args() != 3) throw Exception("error in command");
  s.slot.requireSession();
  const String& clientSource = c.word[1];
  const String& name = c.word[2];
  checkName(clientSource);
  checkName(name);

  const Config& cfg = s.config();
  const ExportPath source(settings::exportDir(cfg), clientSource);
  std::string target = source.linkable();
  // What the target must stay within, its links included.
  std::string root = resolved(source.root.str());
  if (target.empty()) {
    if (!Path(clientSource).name().equals(kVerifierJar)) {
      throw Exception("The file " + clientSource + " does not exist on the server");
    }
    // The verifier the browser client offers for download, wherever the installation
    // keeps it; each place is confined like the export directory.
    const String defaultExport = settings::exportDir.defaultValue(cfg);
    root = resolved(defaultExport.str());
    target = verifierAt(Path(defaultExport).join(clientSource).text(), root);
    if (target.empty()) {
      const String binDir = settings::binDir.defaultValue(cfg);
      const String path = Path(binDir).join(kVerifierJar).text();
      root = resolved(binDir.str());
      target = verifierAt(path, root);
      if (target.empty()) throw Exception("The file " + path + " does not exist on the server");
    }
  }
  checkLinkedTree(target, root);
  s.slot.session()->linkFile(name, target);
  if (c.word[3].equalsIgnoreCase("md5")) sendDigests(s, target, name, root);
  s.connection.sendOK("file linked");
}

void cmdLinkTrack(CommandScope& s, const Command& c) {
  requireArgs(c, 2);
  s.slot.requireSession();
  checkName(c.word[1]);
  const ExportPath source(settings::exportDir(s.config()), c.word[1]);
  const std::string target = source.linkable();
  if (target.empty()) throw Exception("Track " + c.word[1] + " does not exist on the server");
  // A directory track goes on the disc as the tree below it.
  checkLinkedTree(target, resolved(source.root.str()));
  s.slot.session()->linkTrack(target, c.word[2]);
  s.connection.sendOK("track linked");
}

void cmdList(CommandScope& s, const Command& c) {
  requireArgs(c, 1);
  checkName(c.word[1]);
  const ExportPath dirPath(settings::exportDir(s.config()), c.word[1]);
  const String real(dirPath.confined());
  if (real.isEmpty()) throw Exception("not a directory");
  std::vector<std::string> names;
  try {
    names = export_tree::entriesOf(real.str());
  } catch (const Exception&) {
    throw Exception("not a directory");
  }
  const std::string root = resolved(dirPath.root.str());
  for (const std::string& entry : names) {
    const String name(entry);
    const String path = real + "/" + name;
    // A link that leads out of the export directory is not shown; a dangling one is.
    const std::string target = resolved(path.str());
    if (!target.empty() && !isWithin(target, root)) continue;
    s.connection.sendLine("HINT",
                          entryHead(path) + " " + encodeText(name.c_str()) + audioNote(path, name));
  }
  s.connection.sendOK("list done");
}

void cmdStat(CommandScope& s, const Command& c) {
  requireArgs(c, 1);
  checkName(c.word[1]);
  const ExportPath statPath(settings::exportDir(s.config()), c.word[1]);
  const String real(statPath.confined());
  struct stat st;
  if (real.isEmpty() || ::stat(real.c_str(), &st) != 0) throw Exception("does not exist");
  String note;
  if (S_ISDIR(st.st_mode)) {
    long long files = 0;
    const long long kb =
        export_tree::treeSizeKB(real.str(), resolved(statPath.root.str()), kMaxTreeDepth, files);
    note = " treeSizeKB " + String() + files + (1000000000LL + kb);
  } else {
    note = audioNote(real, Path(statPath.path).name());
  }
  s.connection.sendLine("HINT", entryHead(real) + note);
  s.connection.sendOK(String::EMPTY);
}

namespace {

// Calls `link` for every symbolic link at or below `dir` in the session's own tree (links
// are not followed), with the link's path and its name within the session, and `shared`
// the same way for every regular file with more than one name (the local link of an
// upload: a hard link to a client's own file), with its status.
void forEachSessionLink(const std::string& dir, const std::string& name, int depth,
                        const std::function<void(const std::string&, const std::string&)>& link,
                        const std::function<void(const std::string&, const struct stat&)>& shared) {
  if (depth > export_tree::kMaxDepth) throw Exception("directory nested too deeply");
  for (const std::string& entry : export_tree::entriesOf(dir)) {
    const std::string path = dir + "/" + entry;
    const std::string shown = name.empty() ? entry : name + "/" + entry;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      link(path, shown);
    } else if (S_ISDIR(st.st_mode)) {
      forEachSessionLink(path, shown, depth + 1, link, shared);
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      shared(shown, st);
    }
  }
}

}  // namespace

void recheckLinks(CommandScope& s) {
  const Session& session = s.slot.requireSession();
  const Config& cfg = s.config();
  const std::string root = resolved(settings::exportDir(cfg).str());
  const std::string verifierRoots[] = {resolved(settings::exportDir.defaultValue(cfg).str()),
                                       resolved(settings::binDir.defaultValue(cfg).str())};
  forEachSessionLink(
      session.dir().text().str(), std::string(), 0,
      [&](const std::string& path, const std::string& name) {
        const std::string target = resolved(path);
        struct stat st;
        if (target.empty() || ::stat(target.c_str(), &st) != 0 ||
            !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
          throw Exception("file name contains link");
        }
        if (isWithin(target, root)) {
          checkLinkedTree(target, root);
          return;
        }
        // The verifier a client may link from where the installation keeps it.
        if (Path(String(target)).name().equals(kVerifierJar) && S_ISREG(st.st_mode)) {
          for (const std::string& place : verifierRoots) {
            if (!verifierAt(String(path), place).empty()) return;
          }
        }
        theLog().log(2, "Server::recheckLinks: " + logLineText(String(name)) + " leads out");
        throw Exception("file name contains link");
      },
      [](const std::string& name, const struct stat& st) {
        // A client's own file stands in for his upload only while every local user may
        // read it: its owner may have made it private since (and put other bytes in it).
        if ((st.st_mode & S_IROTH) != 0) return;
        theLog().log(2, "Server::recheckLinks: " + logLineText(String(name)) + " is private now");
        throw Exception("file name contains link");
      });
}

}  // namespace diduvuvir
