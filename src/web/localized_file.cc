#include "web/localized_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/exception.h"
#include "base/unique_handle.h"

namespace diduvuvir {

namespace {

// Reads the whole regular file into `out`; false when it cannot be opened or read.
bool readFile(const String& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  std::string text;
  // The size is a hint only: a file that grows or shrinks meanwhile is read to its end.
  std::size_t size = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  text.resize(size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  out = std::move(text);
  return true;
}

bool exists(const String& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool isEnglishBase(const AcceptLanguage::Entry& entry) {
  return entry.language[0] == 'e' && entry.language[1] == 'n' && !entry.hasCountry();
}

}  // namespace

StringBuffer readWholeFile(const String& path) {
  StringBuffer text;
  if (!readFileIfPresent(path, text)) throw Exception(String("Cannot open ") + path);
  return text;
}

bool readFileIfPresent(const String& path, StringBuffer& text) {
  std::string bytes;
  if (!readFile(path, bytes)) return false;
  text.clear();
  text.append(std::string_view(bytes));
  return true;
}

String localizedVariant(const String& path, const AcceptLanguage::Entry& entry) {
  String suffix = String("_") + entry.languageCode();
  if (entry.hasCountry()) suffix += String("_") + entry.countryCode();
  // Only a '.' of the file name counts, so a dotted directory name stays whole.
  const int nameStart = path.lastIndexOf("/") + 1;
  const int dot = path.lastIndexOf(".");
  if (dot < nameStart) return path + suffix;
  return path.substring(0, dot) + suffix + path.substring(dot);
}

StringBuffer readLocalized(const AcceptLanguage& languages, const String& path) {
  StringBuffer text;
  for (int i = 0; i < languages.count(); ++i) {
    const AcceptLanguage::Entry& entry = languages.entry(i);
    if (readFileIfPresent(localizedVariant(path, entry), text)) return text;
    // The base files are written in English.
    if (isEnglishBase(entry) && exists(path)) break;
  }
  return readWholeFile(path);
}

StringBuffer readLocalizedPart(const AcceptLanguage& languages, const String& path) {
  try {
    return readLocalized(languages, path);
  } catch (const Exception&) {
    return StringBuffer();
  }
}

}  // namespace diduvuvir
