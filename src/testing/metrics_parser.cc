/*
 * Reads a text scrape in one pass, line by line, and throws at the first breach of a rule.
 * parseMetrics gives each line its own LineParser, a cursor that only moves forward; the helper
 * functions judge the pieces cut out of the line and report through its fail(), so that errors
 * carry the line's number and text. The last family in the result is the open one: HELP and TYPE
 * lines open or complete it, and samples can join no other. Names of families left behind and the
 * samples already read are remembered across lines to catch repeats.
 */
#include "testing/metrics_parser.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

namespace diduvuvir::testing {

namespace {

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool isMetricName(std::string_view name) {
  if (name.empty() || !isNameStart(name[0])) return false;
  for (char c : name)
    if (!isNameChar(c)) return false;
  return true;
}

// Colons are refused by hand because isNameChar lets them through for metric names. "_a" passes,
// "__a" does not.
bool isLabelName(std::string_view name) {
  if (name.empty() || name[0] == ':' || !isNameStart(name[0])) return false;
  for (char c : name)
    if (c == ':' || !isNameChar(c)) return false;
  return name.substr(0, 2) != "__";
}

bool isUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    std::size_t n = 0;
    // The range allowed for the second byte, narrowed below for four leads. E0 and F0 need a
    // higher minimum, or a code point could be written longer than necessary; ED stops at 9F to
    // keep out surrogates, and F4 at 8F to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // C0 and C1 fall through to the refusal: they could only begin overlong forms of ASCII.
      // Example: C3 A9 gives n = 2, A9 lies within 80..BF, and i moves on by two.
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length test must come first: it keeps the reads of the second and later bytes inside the
    // view.
    if (i + n > s.size() || b(i + 1) < low || b(i + 1) > high) return false;
    for (std::size_t k = 2; k < n; ++k)
      if (b(i + k) < 0x80 || b(i + k) > 0xBF) return false;
    i += n;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A cursor over one line. It holds a view, so the text must outlive it, and at_ never passes the
// line's size, which keeps the substr calls from throwing.
class LineParser {
 public:
  LineParser(std::string_view line, int number) : line_(line), number_(number) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw MetricsFormatError("line " + std::to_string(number_) + ": " + why + ": " +
                             std::string(line_));
  }
  bool atEnd() const { return at_ >= line_.size(); }
  // The end reads as '\0', so comparing with a delimiter there is simply false and callers need no
  // separate end test.
  char peek() const { return atEnd() ? '\0' : line_[at_]; }
  void skipBlanks() {
    while (!atEnd() && isBlank(line_[at_])) ++at_;
  }
  // At least one blank.
  void blanks() {
    if (atEnd() || !isBlank(peek())) fail("a blank expected");
    skipBlanks();
  }
  std::string_view token() {
    const std::size_t start = at_;
    while (!atEnd() && !isBlank(line_[at_])) ++at_;
    return line_.substr(start, at_ - start);
  }
  // Takes the longest run of name characters, which may be empty or start with a digit; callers
  // must still check it with isMetricName or isLabelName.
  std::string_view name() {
    const std::size_t start = at_;
    while (!atEnd() && isNameChar(line_[at_])) ++at_;
    return line_.substr(start, at_ - start);
  }
  std::string_view rest() {
    const std::string_view r = line_.substr(at_);
    at_ = line_.size();
    return r;
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("'") + c + "' expected");
    ++at_;
  }
  // A quoted label value, unescaped.
  std::string quoted() {
    expect('"');
    std::string value;
    for (;;) {
      if (atEnd()) fail("label value without its closing quote");
      const char c = line_[at_++];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (atEnd()) fail("escape at the end of the line");
      // The character after a backslash is consumed together with it, so an escaped quote does not
      // end the value.
      const char e = line_[at_++];
      if (e == '\\') {
        value += '\\';
      } else if (e == '"') {
        value += '"';
      } else if (e == 'n') {
        value += '\n';
      } else {
        fail(std::string("invalid escape \\") + e + " in a label value");
      }
    }
    if (!isUtf8(value)) fail("label value that is not UTF-8");
    return value;
  }

 private:
  std::string_view line_;
  int number_;
  std::size_t at_ = 0;
};

std::string unescapeHelp(std::string_view text, const LineParser& p) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) p.fail("escape at the end of a HELP text");
    // Both characters of an escape are consumed at once: two backslashes and an n give one
    // backslash and the letter n, not a line feed. Unlike in label values, an escaped quote is
    // refused here.
    const char e = text[++i];
    if (e == '\\') {
      out += '\\';
    } else if (e == 'n') {
      out += '\n';
    } else {
      p.fail(std::string("invalid escape \\") + e + " in a HELP text");
    }
  }
  if (!isUtf8(out)) p.fail("HELP text that is not UTF-8");
  return out;
}

double parseValue(std::string_view text, const LineParser& p) {
  // The three special values are matched by exact spelling before the character filter, which
  // would refuse their letters.
  if (text == "NaN") return std::strtod("NaN", nullptr);
  if (text == "+Inf") return std::strtod("inf", nullptr);
  if (text == "-Inf") return -std::strtod("inf", nullptr);
  if (text.empty()) p.fail("a value expected");
  // strtod takes more than the format's floats (hexadecimal, "infinity", "nan(...)").
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      p.fail("value that is not a number");
  }
  // strtod needs a terminating null, which a view into the text does not have.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // The filter lets misplaced signs and exponents through; this catches them. For "1-2" strtod
  // stops after the 1, short of the end.
  if (end != copy.c_str() + copy.size()) p.fail("value that is not a number");
  return value;
}

// For a histogram h this accepts h, h_sum, h_count and h_bucket; for a summary all but h_bucket.
// While the type is still unread, only the family's own name belongs.
bool sampleBelongs(const std::string& sample, const MetricFamily& f) {
  if (sample == f.name) return true;
  if (f.type != "histogram" && f.type != "summary") return false;
  for (const char* suffix : {"_sum", "_count", "_bucket"}) {
    if (f.type == "summary" && std::string(suffix) == "_bucket") continue;
    if (sample == f.name + suffix) return true;
  }
  return false;
}

}  // namespace

const MetricFamily* Scrape::family(const std::string& name) const {
  // The pointer leads into the vector, so it holds only while the Scrape lives and its families
  // are not changed.
  for (const MetricFamily& f : families)
    if (f.name == name) return &f;
  return nullptr;
}

double Scrape::value(const std::string& name,
                     const std::map<std::string, std::string>& labels) const {
  const MetricSample* found = nullptr;
  // Goes through the samples of all families rather than looking up a family, since a name such as
  // h_sum is a sample's but not its family's. The search goes on after a match in order to notice
  // a second one.
  for (const MetricFamily& f : families) {
    for (const MetricSample& s : f.samples) {
      if (s.name != name) continue;
      bool match = true;
      for (const auto& [key, value] : labels) {
        const auto it = s.labels.find(key);
        match = match && it != s.labels.end() && it->second == value;
      }
      if (!match) continue;
      if (found != nullptr) throw std::runtime_error("more than one sample " + name);
      found = &s;
    }
  }
  if (found == nullptr) throw std::runtime_error("no sample " + name);
  return found->value;
}

Scrape parseMetrics(std::string_view text) {
  // The line loop relies on this: with a final line feed, its find() succeeds for every line.
  if (!text.empty() && text.back() != '\n') {
    throw MetricsFormatError("the text does not end with a line feed");
  }
  Scrape scrape;
  // Families named by HELP or TYPE lines, and whether their samples have begun; a family
  // whose lines were interrupted by another's is closed for good.
  std::set<std::string> closed;
  std::vector<MetricFamily>& families = scrape.families;
  // The family whose lines these are: the last one.
  const auto current = [&]() -> MetricFamily* {
    return families.empty() ? nullptr : &families.back();
  };
  // Labels are in a map, so their order in the text does not matter: {a="1",b="2"} and
  // {b="2",a="1"} are the same sample. The timestamp is not part of the key.
  std::set<std::pair<std::string, std::map<std::string, std::string>>> seen;
  // Returns the open family if it has this name, else closes that one and opens a new one. With
  // lines for a, b and a again, a is closed when b begins, so its return fails. The reference is
  // good only until the next family is added.
  const auto familyFor = [&](const std::string& name, const LineParser& p) -> MetricFamily& {
    if (current() != nullptr && current()->name == name) return *current();
    if (closed.count(name) != 0) p.fail("family " + name + " comes twice");
    if (current() != nullptr) closed.insert(current()->name);
    families.push_back(MetricFamily{name, "", "", {}});
    return families.back();
  };

  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    LineParser p(line, number);
    if (line.find('\r') != std::string_view::npos) p.fail("carriage return");
    p.skipBlanks();
    if (p.atEnd()) continue;
    if (p.peek() == '#') {
      p.expect('#');
      p.skipBlanks();
      const std::string_view word = p.token();
      // The whole word is compared, so "HELPER" starts a plain comment, while "#HELP" without a
      // blank still counts as a HELP line.
      if (word != "HELP" && word != "TYPE") continue;  // a comment
      p.blanks();
      const std::string name(p.name());
      if (!isMetricName(name)) p.fail("invalid metric name");
      if (!p.atEnd()) p.blanks();
      MetricFamily& f = familyFor(name, p);
      if (!f.samples.empty()) p.fail(std::string(word) + " after the samples of " + name);
      if (word == "HELP") {
        if (!f.help.empty()) p.fail("second HELP for " + name);
        f.help = unescapeHelp(p.rest(), p);
        // An empty help string marks a HELP line not yet read, so an empty text cannot be
        // accepted; the second-HELP and missing-HELP checks depend on it.
        if (f.help.empty()) p.fail("empty HELP for " + name);
      } else {
        if (!f.type.empty()) p.fail("second TYPE for " + name);
        const std::string type(p.token());
        p.skipBlanks();
        if (!p.atEnd()) p.fail("text after the type");
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
            type != "untyped") {
          p.fail("unknown type " + type);
        }
        if (type == "counter" && !name.ends_with("_total")) {
          p.fail("counter " + name + " not named ..._total");
        }
        f.type = type;
      }
      continue;
    }

    MetricSample sample;
    sample.name = std::string(p.name());
    if (!isMetricName(sample.name)) p.fail("invalid metric name");
    // Stays valid to the end of this pass, as a sample line adds no family.
    MetricFamily* family = current();
    if (family == nullptr || !sampleBelongs(sample.name, *family)) {
      p.fail("sample " + sample.name + " without its HELP and TYPE lines before it");
    }
    if (family->help.empty() || family->type.empty()) {
      p.fail("sample " + sample.name + " before its family's HELP or TYPE line");
    }
    if (p.peek() == '{') {
      p.expect('{');
      p.skipBlanks();
      // "{}" passes without labels. At the end of the line the name comes out empty and is
      // refused, so an unclosed brace cannot loop for ever.
      while (p.peek() != '}') {
        const std::string label(p.name());
        if (!isLabelName(label)) p.fail("invalid label name '" + label + "'");
        p.skipBlanks();
        p.expect('=');
        p.skipBlanks();
        const std::string value = p.quoted();
        if (!sample.labels.emplace(label, value).second) p.fail("label " + label + " twice");
        p.skipBlanks();
        if (p.peek() == ',') {
          p.expect(',');
          p.skipBlanks();
          // Without this check the loop would end normally on the brace and accept a trailing
          // comma.
          if (p.peek() == '}') p.fail("a label expected after ','");
        } else if (p.peek() != '}') {
          p.fail("',' or '}' expected");
        }
      }
      p.expect('}');
    }
    p.blanks();
    sample.value = parseValue(p.token(), p);
    p.skipBlanks();
    if (!p.atEnd()) {
      const std::string_view stamp = p.token();
      const std::string copy(stamp);
      char* stop = nullptr;
      // Only the place where the number stops matters; the timestamp itself is not kept.
      std::strtoll(copy.c_str(), &stop, 10);
      if (copy.empty() || stop != copy.c_str() + copy.size()) p.fail("invalid timestamp");
      p.skipBlanks();
      if (!p.atEnd()) p.fail("text after the sample");
    }
    // Written as a negation so that NaN, for which every comparison is false, is refused too.
    if (family->type == "counter" && !(sample.value >= 0)) p.fail("negative counter");
    // Must come before the move below, which empties the sample's name and labels.
    if (!seen.emplace(sample.name, sample.labels).second) p.fail("the same sample twice");
    family->samples.push_back(std::move(sample));
  }
  return scrape;
}

}  // namespace diduvuvir::testing
