/*
 * Turns a parsed status object into readable lines, built up in one string stream in a fixed
 * order. The small readers fetch single fields and turn a missing one into "?" or an empty text,
 * so summarize can lay out a line without testing each field first. Strings from the object reach
 * the stream only through text, which passes them to printable.
 */
#include "status_summary.h"

#include <cstdio>
#include <sstream>

namespace diduvuvir::client {

namespace {

using nlohmann::json;

// A number, or "?" when the field is missing or null.
std::string number(const json& object, const char* key) {
  // The presence check must come before the lookup, because operator[] on a const object must not
  // be given a key it lacks. A string value makes get throw.
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return "?";
  return std::to_string(object[key].get<long long>());
}

std::string text(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return printable(object[key].get<std::string>());
}

std::string clock(long long seconds) {
  char buffer[48];
  // Hours are not wrapped into days: 3725 gives 01:02:05 and 90000 gives 25:00:00.
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return buffer;
}

std::string megabytes(const json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return "?";
  // Whole division rounds down, so 1023 KB shows as 0 MB.
  return std::to_string(object[key].get<long long>() / 1024);
}

void writer(std::ostream& out, const json& w) {
  out << "Writer " << number(w, "number") << ": " << text(w, "name") << " [" << text(w, "media")
      << "]: " << text(w, "activity");
  // The raw value is used only for comparisons; the line above prints the copy that went through
  // text.
  const std::string activity = w.value("activity", "");
  if (activity == "reserved") {
    if (w.contains("reservedBy")) out << " by " << text(w, "reservedBy");
    if (w.contains("secondsLeft"))
      out << ", " << clock(w["secondsLeft"].get<long long>()) << " left";
  } else if (activity != "free") {
    out << " " << number(w, "percent") << "% (fifo " << number(w, "fifo") << "%, "
        << text(w, "medium") << ")";
  }
  // A null queue has size 0, so it counts as nothing waiting.
  const std::size_t waiting = w.contains("queue") ? w["queue"].size() : 0;
  if (waiting > 0) out << "; " << waiting << " in its queue";
  out << "\n";
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, bytes from 128 up would be negative and so fall below 32; the cast
    // keeps the bytes of UTF-8 letters such as é (195, 169) intact.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) c = '?';
  }
  return out;
}

std::string summarize(const json& status) {
  std::ostringstream out;
  // Takes the place of absent parts. Being a const lvalue like status["server"], it lets the
  // references below bind without a copy, and it must outlive them.
  const json empty = json::object();
  const json& server = status.contains("server") ? status["server"] : empty;
  out << text(server, "name") << " " << text(server, "version") << "\n";

  const json& connections = status.contains("connections") ? status["connections"] : empty;
  const json& projects = status.contains("projects") ? status["projects"] : empty;
  out << "Connections: " << number(connections, "open") << " of " << number(connections, "max")
      << "; projects: " << number(projects, "open") << " of " << number(projects, "max");
  if (projects.value("waiting", 0) > 0) out << " (" << number(projects, "waiting") << " waiting)";
  out << "\n";

  if (status.contains("store") && status["store"].is_object()) {
    const json& store = status["store"];
    out << "Store: " << number(store, "projects") << " projects, " << megabytes(store, "usedKB")
        << " of " << megabytes(store, "maxKB") << " MB used, " << megabytes(store, "diskFreeKB")
        << " MB free on disk\n";
  } else {
    out << "Store: ?\n";
  }

  if (status.contains("sessions")) {
    const json& sessions = status["sessions"];
    const json& since = sessions.contains("sinceStart") ? sessions["sinceStart"] : empty;
    const json& total = sessions.contains("total") ? sessions["total"] : empty;
    out << "Sessions: " << number(since, "ok") << " OK since start (" << number(since, "mb")
        << " MB), " << number(total, "ok") << " OK in all (" << number(total, "mb") << " MB)\n";
  }

  if (status.contains("writers")) {
    for (const json& w : status["writers"]) writer(out, w);
  }

  // empty() is true for null as well as for an empty array, so the heading is not printed without
  // entries.
  if (status.contains("sessions") && status["sessions"].contains("recent") &&
      !status["sessions"]["recent"].empty()) {
    out << "Recent sessions:\n";
    for (const json& s : status["sessions"]["recent"]) {
      out << "  " << number(s, "number") << "  " << text(s, "date") << " " << text(s, "time");
      if (s.contains("user")) out << "  " << text(s, "user");
      out << "  " << number(s, "kilobytes") << " KB  " << text(s, "result") << "\n";
    }
  }

  if (status.contains("problem") && status["problem"].is_object()) {
    const json& problem = status["problem"];
    // A problem without an error flag counts as a warning.
    out << (problem.value("error", false) ? "Configuration error: " : "Configuration warning: ")
        << text(problem, "text") << "\n";
  }
  return out.str();
}

}  // namespace diduvuvir::client
