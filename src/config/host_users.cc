#include "config/host_users.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "config/config_value.h"

namespace diduvuvir {

namespace {

constexpr int kLineSize = Config::kMaxLineLength + 1;  // with the NUL of fgets

// The fields of one line of /etc/passwd or /etc/group, split at ':' (line feed removed).
std::vector<std::string_view> splitFields(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// Opens a table close-on-exec, so that no child inherits it.
UniqueFile openTable(const String& path) { return UniqueFile(std::fopen(path.c_str(), "re")); }

// Id of `name` from a passwd-like table: the third field of the last line whose first
// field is exactly `name`; none when no line matches or the file cannot be read.
std::optional<int> idFromTable(const String& path, const String& name) {
  UniqueFile file = openTable(path);
  if (!file) return std::nullopt;
  std::optional<int> id;
  char line[kLineSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 3 || fields[0] != name.view()) continue;
    id = parseInteger(std::string(fields[2]).c_str());
  }
  return id;
}

// Name of the first line of a passwd-like table whose third field is the decimal `id`;
// the decimal id itself when there is none.
String nameFromTable(const String& path, int id) {
  const String wanted = String::EMPTY + id;
  if (UniqueFile file = openTable(path)) {
    char line[kLineSize];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
      const std::vector<std::string_view> fields = splitFields(line);
      if (fields.size() >= 3 && fields[2] == wanted.view()) return String(fields[0]);
    }
  }
  return wanted;
}

}  // namespace

int HostUsers::lookupUser(const String& name) const {
  if (std::optional<int> id = idFromTable(passwdPath, name)) return *id;
  throw Exception(String("Unknown user: ") + name);
}

int HostUsers::lookupGroup(const String& name) const {
  if (std::optional<int> id = idFromTable(groupPath, name)) return *id;
  throw Exception(String("Unknown group: ") + name);
}

String HostUsers::userNameOf(int id) const { return nameFromTable(passwdPath, id); }

String HostUsers::groupNameOf(int id) const { return nameFromTable(groupPath, id); }

}  // namespace diduvuvir
