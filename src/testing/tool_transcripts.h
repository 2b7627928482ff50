// The real CD tools' output as captured on a machine without a drive (the folders under
// tests/transcripts, made by its capture_cd_tools script), and the tools' own message
// formats for what they print only with a drive. Header-only, so that the virtual
// drive's tests, which link nothing of the server, read the same fixtures as the
// parsers' tests.
//
// REQUIRES: TRANSCRIPTS_DIR is defined as the path of tests/transcripts.
#pragma once

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace diduvuvir::testing {

// The bytes of a fixture, e.g. "cdrdao/usage.err"; throws when it is missing, so that a
// test never passes on an empty transcript.
inline std::string readTranscript(const std::string& name) {
  std::ifstream in(std::string(TRANSCRIPTS_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no transcript " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a text, cut at newlines and at the carriage returns a tool updates a line
// in place with; without the empty pieces.
inline std::vector<std::string> screenLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The message formats of `tool` ("wodim", "cdrdao") taken from its program.
inline std::vector<std::string> toolFormats(const std::string& tool) {
  std::vector<std::string> formats;
  std::istringstream in(readTranscript(tool + "/FORMATS.txt"));
  for (std::string line; std::getline(in, line);) formats.push_back(line);
  return formats;
}

inline bool hasFormat(const std::string& tool, const std::string& format) {
  for (const std::string& known : toolFormats(tool)) {
    if (known == format) return true;
  }
  return false;
}

// A pattern for the texts a printf format prints: each conversion becomes what it can
// print at its width (a number right-aligned in at least that many columns, a string
// anything), everything else stays literal.
inline std::string formatRegex(std::string_view format) {
  std::string pattern;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
      continue;
    }
    std::size_t j = i + 1;
    std::string flags;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
      flags += format[j++];
    int width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9')
      width = width * 10 + (format[j++] - '0');
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      ++j;
      precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9')
        precision = precision * 10 + (format[j++] - '0');
    }
    while (j < format.size() &&
           std::string_view("hlqjzt").find(format[j]) != std::string_view::npos)
      ++j;
    if (j >= format.size()) break;
    const char conversion = format[j];
    i = j;
    if (conversion == '%') {
      pattern += '%';
      continue;
    }
    if (conversion == 'c') {
      pattern += ".";
      continue;
    }
    if (conversion == 's') {
      // A text of at most its precision, else any; formats with too little text of their
      // own to say anything are not taken at all (see ToolForms).
      pattern += precision >= 0 ? ".{0," + std::to_string(precision) + "}" : ".*";
      continue;
    }
    const std::string digit = conversion == 'x' || conversion == 'X' ? "[0-9a-fA-F]" : "[0-9]";
    // The columns after the integer part: a point and the decimals of a fixed-point number.
    std::string tail;
    int tailWidth = 0;
    if (conversion == 'f') {
      const int decimals = precision < 0 ? 6 : precision;
      tail = decimals > 0 ? "\\.[0-9]{" + std::to_string(decimals) + "}" : "";
      tailWidth = decimals > 0 ? decimals + 1 : 0;
    }
    const int columns = width - tailWidth;
    if (columns <= 1) {
      pattern += "-?" + digit + "+" + tail;
    } else if (flags.find('0') != std::string::npos) {
      pattern += digit + "{" + std::to_string(columns) + ",}" + tail;
    } else if (flags.find('-') != std::string::npos) {
      pattern += digit + "+" + tail + " *";
    } else {
      // Right-aligned: as many blanks before the digits as the field needs, no more.
      pattern += "(?:";
      for (int k = 1; k < columns; ++k) {
        pattern +=
            " {" + std::to_string(columns - k) + "}" + digit + "{" + std::to_string(k) + "}|";
      }
      pattern += digit + "{" + std::to_string(columns) + ",})" + tail;
    }
  }
  return pattern;
}

// Whether `line` is what `format` prints for some values, with exactly its spacing.
inline bool matchesFormat(const std::string& line, std::string_view format) {
  return std::regex_match(line, std::regex(formatRegex(format)));
}

// The texts one tool can print: its captured lines and its message formats, also two
// formats that lie next to each other in the program (a message printed in two parts).
class ToolForms {
 public:
  // `captured` names transcripts of the tool ("cdrdao/usage.err", ...) whose lines count.
  ToolForms(const std::string& tool, const std::vector<std::string>& captured) {
    const std::vector<std::string> formats = toolFormats(tool);
    for (std::size_t i = 0; i < formats.size(); ++i) {
      add(formats[i]);
      if (i + 1 < formats.size()) add(formats[i] + formats[i + 1]);
    }
    for (const std::string& name : captured) {
      for (const std::string& line : screenLines(readTranscript(name))) exact_.push_back(line);
    }
  }

  // A message the tool prints in parts from formats that lie apart in the program.
  // REQUIRES: each part is one of the tool's formats or the end of one (the compiler
  // keeps one copy of a text that ends another); throws otherwise.
  void addComposite(const std::string& tool, const std::vector<std::string>& parts) {
    const std::vector<std::string> formats = toolFormats(tool);
    std::string whole;
    for (const std::string& part : parts) {
      bool found = false;
      for (const std::string& format : formats) found = found || format.ends_with(part);
      if (!found) throw std::runtime_error("no format \"" + part + "\"");
      whole += part;
    }
    // Named by the test itself, so taken however little text of its own it has.
    patterns_.emplace_back(formatRegex(whole));
  }

  // A message of `head` followed by one or more of `each`, e.g. a command's bytes.
  // REQUIRES: as addComposite.
  void addRepeated(const std::string& tool, const std::string& head, const std::string& each) {
    addComposite(tool, {head, each});
    patterns_.emplace_back(formatRegex(head) + "(?:" + formatRegex(each) + ")+");
  }

  // Whether the tool prints `line` (without its line end), with exactly this spacing.
  bool prints(const std::string& line) const {
    for (const std::string& text : exact_) {
      if (text == line) return true;
    }
    for (const std::regex& pattern : patterns_) {
      if (std::regex_match(line, pattern)) return true;
    }
    return false;
  }

 private:
  void add(const std::string& format) {
    if (format.find('%') == std::string::npos) {
      exact_.push_back(format);
      return;
    }
    // Formats of conversions and punctuation only say nothing about a line's shape.
    int letters = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format[i] == '%') {
        // Past the flags, width, precision, length and the conversion itself.
        while (i + 1 < format.size() && !std::isalpha(static_cast<unsigned char>(format[i + 1])))
          ++i;
        while (i + 1 < format.size() &&
               std::string_view("hlqjzt").find(format[i + 1]) != std::string_view::npos)
          ++i;
        ++i;
      } else if (std::isalpha(static_cast<unsigned char>(format[i]))) {
        ++letters;
      }
    }
    if (letters < 2) return;
    try {
      patterns_.emplace_back(formatRegex(format));
    } catch (const std::regex_error&) {
      // Not a message format (binary data that looks like one).
    }
  }

  std::vector<std::string> exact_;
  std::vector<std::regex> patterns_;
};

}  // namespace diduvuvir::testing
