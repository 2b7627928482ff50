/*
 * Looks up web files by path, choosing among name variants by the reader's languages. Both
 * whole-file and localized reads go through one cache shared by the process. The localized read
 * builds a variant name per language entry, tries each by reading it, and falls back to the base
 * path.
 */
#include "web/localized_file.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/exception.h"
#include "web/file_cache.h"

namespace diduvuvir {

namespace {

// The files of the web directory, shared by all pages of the process.
FileCache& webFiles() {
  // Built on the first call, which C++ makes thread-safe for a local static, so no other file's
  // start-up order matters.
  static FileCache cache;
  return cache;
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

std::shared_ptr<const std::string> readSharedFile(const String& path) {
  return webFiles().read(path);
}

bool readFileIfPresent(const String& path, StringBuffer& text) {
  const std::shared_ptr<const std::string> bytes = webFiles().read(path);
  if (!bytes) return false;
  text.clear();
  text.append(std::string_view(*bytes));
  return true;
}

String localizedVariant(const String& path, const AcceptLanguage::Entry& entry) {
  String suffix = String("_") + entry.languageCode();
  if (entry.hasCountry()) suffix += String("_") + entry.countryCode();
  // Only a '.' of the file name counts, so a dotted directory name stays whole.
  const int nameStart = path.lastIndexOf("/") + 1;
  const int dot = path.lastIndexOf(".");
  // In /x/conf.d/menu the last '.' is at 7 and the name starts at 10, so the suffix goes at the
  // end.
  if (dot < nameStart) return path + suffix;
  return path.substring(0, dot) + suffix + path.substring(dot);
}

StringBuffer readLocalized(const AcceptLanguage& languages, const String& path) {
  return readLocalized(languages, path, nullptr);
}

StringBuffer readLocalized(const AcceptLanguage& languages, const String& path,
                           const struct stat* pathStatus) {
  StringBuffer text;
  // A variant that cannot be read counts as absent and the search goes on. For (de), (en), (fr)
  // the _de and _en names are tried first; then an existing base file ends the loop before _fr.
  for (int i = 0; i < languages.count(); ++i) {
    const AcceptLanguage::Entry& entry = languages.entry(i);
    if (readFileIfPresent(localizedVariant(path, entry), text)) return text;
    // The base files are written in English.
    if (isEnglishBase(entry) && (pathStatus != nullptr || exists(path))) break;
  }
  const std::shared_ptr<const std::string> bytes = webFiles().read(path, pathStatus);
  if (!bytes) throw Exception(String("Cannot open ") + path);
  text.clear();
  text.append(std::string_view(*bytes));
  return text;
}

StringBuffer readLocalizedPart(const AcceptLanguage& languages, const String& path) {
  try {
    return readLocalized(languages, path);
  } catch (const Exception&) {
    // The caller cannot tell a missing part from an unreadable or an empty one.
    return StringBuffer();
  }
}

}  // namespace diduvuvir
