#include "config/config_file_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/open_for_owner.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "config/config_syntax.h"
#include "config/config_value.h"

namespace diduvuvir {

namespace {

constexpr std::size_t kInitialCapacity = 10000;

// A line of the text: from `begin` up to `end`, the position of its line feed (or the
// end of the text for a last line without one).
struct Line {
  std::size_t begin;
  std::size_t end;
};

// Calls `found` with each line of `text` in order until it returns true; returns that
// line, or none.
template <typename Predicate>
std::optional<Line> firstLine(const std::string& text, Predicate found) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const Line line{begin, end};
    if (found(std::string_view(text).substr(begin, end - begin))) return line;
    begin = end + 1;
  }
  return std::nullopt;
}

// The line that the reader applies to the item `name`: the one whose name, as splitConfigLine
// splits it, is the item's name ignoring case. "verifyPath" is not a line of "verify".
std::optional<Line> settingLine(const std::string& text, const String& name) {
  String lineName;
  String lineValue;
  return firstLine(text, [&](std::string_view line) {
    splitConfigLine(std::string(line).c_str(), lineName, lineValue);
    return lineName.equalsIgnoreCase(name.view());
  });
}

// A documented but commented-out setting: "#" + name, then '=', a blank, a tab or the
// end of the line.
std::optional<Line> commentedLine(const std::string& text, const String& name) {
  return firstLine(text, [&](std::string_view line) {
    if (line.size() < 1 + name.view().size() || line[0] != '#') return false;
    if (line.substr(1, name.view().size()) != name.view()) return false;
    if (line.size() == 1 + name.view().size()) return true;
    const char next = line[1 + name.view().size()];
    return next == '=' || next == ' ' || next == '\t';
  });
}

bool isDefault(const ConfigItem& item) {
  // The values of one item share a class, whose text form tells values apart exactly.
  return item.fileValue().toString().equals(item.defaultValue().toString());
}

// Writes `text` into the open file from its start and cuts it there.
bool rewriteThrough(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  return writeAll(fd, text) && ::fsync(fd) == 0;
}

std::optional<std::string> readAll(int fd) {
  std::string text;
  text.reserve(kInitialCapacity);
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

void logRefusal(const char* what, const String& path) {
  theLog().log(1, String("saveConfigFile: ") + what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void ConfigFileEditor::checkFileValue(const String& name, std::string_view value) {
  // Names come from the item table, the speed items' from what drives report; one that
  // would not split off as itself would set something else.
  if (name.isEmpty() || name.startsWith("#") ||
      name.view().find_first_of(std::string_view(" \t=\n\r\0", 6)) != std::string_view::npos) {
    throw Exception(String("invalid item name ") + name);
  }
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    throw Exception(String("invalid character in the value of ") + name);
  }
  if (name.view().size() + 1 + value.size() > static_cast<std::size_t>(Config::kMaxLineLength)) {
    throw Exception(name + " is too long");
  }
}

String ConfigFileEditor::fileLine(int index) const {
  const ConfigItem& item = config_.item(index);
  String value = item.fileValue().toString();
  if (value.equals("true")) value = "on";
  if (value.equals("false")) value = "off";
  return item.name() + "=" + value;
}

String ConfigFileEditor::editText(const String& original) const {
  std::string text = original.str();
  if (!text.empty() && text.back() != '\n') text += '\n';

  for (int index = 0; index < config_.itemCount(); ++index) {
    const ConfigItem& item = config_.item(index);
    const String& name = item.name();
    // gracetime is what detection found cdrecord to support, and the password lives in
    // its own file: neither belongs in the configuration file.
    if (name.equals("gracetime") || name.equals("password")) continue;
    const String line = fileLine(index);
    // Checked only where the line is written: a value that stays out of the file (a
    // default) cannot harm it.
    const auto checked = [&name, &line]() -> const std::string& {
      checkFileValue(name, line.view().substr(name.view().size() + 1));
      return line.str();
    };

    if (const std::optional<Line> own = settingLine(text, name)) {
      if (name.startsWith("device.")) {
        // Writer speeds follow the detected drives, not the administrator's layout:
        // they gather at the end, and a medium the drive does not handle (0) is left
        // out, except the reading speed, whose 0 says the drive cannot read CDs.
        text.erase(own->begin, own->end - own->begin + (own->end < text.size() ? 1 : 0));
        if (!line.endsWith("=0") || line.endsWith(".CD=0")) text += checked() + "\n";
      } else {
        text.replace(own->begin, own->end - own->begin, checked());
      }
      continue;
    }
    if (isDefault(item)) continue;
    if (const std::optional<Line> commented = commentedLine(text, name)) {
      text.replace(commented->begin, commented->end - commented->begin, checked());
    } else {
      text += checked() + "\n";
    }
  }
  return String(std::move(text));
}

void ConfigFileEditor::save() const {
  const String& path = config_.configFile;
  // Only a regular file of our own with a single link: a link planted at the name, or
  // a file of another user, is neither read nor written.
  UniqueFd fd = openForOwner(path.str(), O_RDWR, 0);
  const bool writable = fd.isOpen();
  if (!fd && errno == EACCES) fd = openForOwner(path.str(), O_RDONLY, 0);
  if (!fd) {
    logRefusal("cannot open", path);
    throw Exception(String("Cannot open ") + path);
  }
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd.get(), &info) == 0) text = readAll(fd.get());
  if (!text) {
    logRefusal("cannot read", path);
    throw Exception(String("Cannot open ") + path);
  }

  // Throws a value that would not read back before anything is written.
  const String edited = editText(String(std::move(*text)));

  // A new file with the old one's mode and group renamed over the name; the owner is
  // ours, as the old file's was.
  const gid_t group = info.st_gid == ::getegid() ? static_cast<gid_t>(-1) : info.st_gid;
  if (writeFileAtomically(path.str(), edited.view(), info.st_mode & 07777, static_cast<uid_t>(-1),
                          group)) {
    return;
  }
  // The configuration directory is often not the run user's to write; the file itself
  // is, so it is rewritten through the descriptor opened above, which is the checked
  // file and no link.
  if ((errno == EACCES || errno == EPERM) && writable && rewriteThrough(fd.get(), edited.view())) {
    return;
  }
  logRefusal("cannot write", path);
  throw Exception(String("Cannot write ") + path);
}

}  // namespace diduvuvir
