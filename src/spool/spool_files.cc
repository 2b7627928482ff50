#include "spool/spool_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "base/atomic_file.h"
#include "base/exception.h"
#include "base/log.h"
#include "base/number.h"
#include "base/unique_handle.h"
#include "config/config_syntax.h"

namespace diduvuvir {

namespace {

String infoPath(const String& dir) { return Path(dir).join(kSessionInfoName).text(); }

// Reads the info file; false when it cannot be opened.
bool parseInfo(const String& dir, SessionCounts& counts) {
  UniqueFile file(std::fopen(infoPath(dir).c_str(), "re"));
  if (!file) return false;
  char line[1024];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    String name;
    String value;
    splitConfigLine(line, name, value);
    if (name.isEmpty() && value.isEmpty()) continue;
    // A value that is not a plain count (a file cut short, a hand edit) changes nothing:
    // the count stays as it was, 0 when no good line came before; sizes beyond what a
    // session can hold are clamped so that the store's total cannot wrap.
    if (name.equalsIgnoreCase("sizeInKBytes")) {
      counts.sizeInKBytes =
          std::min(parseNumber<long long>(value).value_or(counts.sizeInKBytes), kMaxSessionKB);
    } else if (name.equalsIgnoreCase("files")) {
      counts.files = parseNumber<int>(value).value_or(counts.files);
    } else if (name.equalsIgnoreCase("tracks")) {
      counts.tracks = parseNumber<int>(value).value_or(counts.tracks);
    }
  }
  return true;
}

}  // namespace

bool makeDirs(const String& path) {
  const std::string& text = path.str();
  struct stat st;
  // Every prefix that ends just before a '/', then the whole path.
  for (std::size_t end = 1; end <= text.size(); ++end) {
    if (end < text.size() && text[end] != '/') continue;
    if (text[end - 1] == '/') continue;  // doubled slashes name no new directory
    const std::string prefix = text.substr(0, end);
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0) return false;
  }
  return true;
}

void removeTree(const String& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  {
    UniqueDir dir(::opendir(path.c_str()));
    if (dir) {
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
    }
  }
  ::rmdir(path.c_str());
}

bool isTemporaryName(std::string_view name) {
  return name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
}

namespace {

// A temporary name of the info file's rewrite (also the fixed one older versions used).
// Only ever beside the info file: below it such names are the client's.
bool isInfoTemporaryName(std::string_view name) {
  return name == "DIDuvuvir.info.tmp" ||
         (isAtomicTemporaryName(name) &&
          name.substr(1, std::string_view(kSessionInfoName).size()) ==
              std::string_view(kSessionInfoName));
}

int removeTemporariesBelow(const String& dir, bool sessionRoot) {
  int removed = 0;
  UniqueDir stream(::opendir(dir.c_str()));
  if (!stream) return 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const String path = dir + "/" + name;
    if (isTemporaryName(name) || (sessionRoot && isInfoTemporaryName(name))) {
      removeTree(path);
      ++removed;
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      removed += removeTemporariesBelow(path, false);
    }
  }
  return removed;
}

}  // namespace

int removeTemporaries(const String& dir) { return removeTemporariesBelow(dir, true); }

bool isSession(const String& dir) {
  struct stat st;
  return ::stat(infoPath(dir).c_str(), &st) == 0;
}

long long readSize(const String& dir) {
  SessionCounts counts;
  if (!parseInfo(dir, counts)) throw Exception("internal error: can't read sessionInfo");
  return counts.sizeInKBytes;
}

SessionCounts readInfo(const String& dir) {
  SessionCounts counts;
  if (!parseInfo(dir, counts)) throw Exception("internal error: Cannot read sessionInfo.");
  theLog().logf(3, "read previous session: files=%d, tracks=%d, size_KB=%lld", counts.files,
                counts.tracks, counts.sizeInKBytes);
  return counts;
}

bool writeInfo(const String& dir, const SessionCounts& counts) {
  char text[128];
  const int length = std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                                   counts.sizeInKBytes, counts.files, counts.tracks);
  // Rewritten after every completed upload: an fsync each time would cost more than
  // many small uploads themselves. A killed daemon still leaves the old or the new
  // counts.
  return writeFileAtomically(infoPath(dir).str(),
                             std::string_view(text, static_cast<std::size_t>(length)), 0644,
                             AtomicWrite::kOrdered);
}

}  // namespace diduvuvir
