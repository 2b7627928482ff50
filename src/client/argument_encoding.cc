/*
 * Escapes arguments into single words of a command line and undoes such escapes in text.
 * commandLine sends each argument through encodeArgument, which reads characters with utf8At and
 * writes them plain, as an escape or, where the bytes are not UTF-8, untouched. decodeText goes
 * the other way through hexAt and appendUtf8. Encoding refuses by throwing EncodingError, while
 * decoding copies whatever it cannot read as an escape.
 */
#include "client/argument_encoding.h"

#include <cstdio>
#include <optional>

namespace diduvuvir::client {

namespace {

// The code and length of the UTF-8 sequence at `text[i]`, or nothing when the bytes
// there are no valid sequence (overlong forms, surrogates and cut sequences included).
struct Utf8Char {
  unsigned code;
  std::size_t length;
};

// The lead byte fixes the length and the smallest code that needs it; each further byte then adds
// six bits. Requires i to be below text.size().
std::optional<Utf8Char> utf8At(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(i);
  std::size_t length = 0;
  unsigned code = 0;
  unsigned minimum = 0;
  if (lead < 0x80) return Utf8Char{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 2F, below the 80 that two bytes must
  // reach.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Char{code, length};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are the longest form needed, since decodeText passes at most four hexadecimal
// digits, so no code exceeds FFFF.
void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The code of `digits` hexadecimal digits at text[i], or -1.
long hexAt(std::string_view text, std::size_t i, std::size_t digits) {
  if (i + digits > text.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hexValue(text[i + k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

std::string encodeArgument(std::string_view text) {
  if (text.empty()) throw EncodingError("an empty word cannot be sent");
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Utf8Char> c = utf8At(text, i);
    if (!c) {
      // Not UTF-8: the byte goes as it is (see the header).
      out += text[i];
      // Moving on by one byte gives the following bytes their own chance to start a character.
      ++i;
      continue;
    }
    i += c->length;
    char escape[16];
    if (c->code == 0) {
      throw EncodingError("a name with a NUL character cannot be sent");
    } else if (c->code >= '!' && c->code <= '~' && c->code != '%') {
      // A blank lies just below '!' and '%' is excluded, so both take the next branch and become
      // "%20" and "%25".
      out += static_cast<char>(c->code);
    } else if (c->code <= 0xFF) {
      std::snprintf(escape, sizeof escape, "%%%02X", c->code & 0xFFu);
      out += escape;
    } else if (c->code <= 0xFFFF) {
      std::snprintf(escape, sizeof escape, "%%u%04X", c->code & 0xFFFFu);
      out += escape;
    } else {
      throw EncodingError("the character U+" + std::to_string(c->code) +
                          " is beyond what the server can take (U+FFFF)");
    }
  }
  // The limit applies to the escaped size: 700 blanks make 2100 bytes and are refused.
  if (out.size() > kMaxWord) throw EncodingError("a word of the command is too long");
  return out;
}

std::string commandLine(std::string_view command,
                        std::initializer_list<std::string_view> arguments) {
  // The command word goes in as given; only the arguments are escaped.
  std::string line(command);
  for (std::string_view a : arguments) {
    line += ' ';
    line += encodeArgument(a);
  }
  if (line.size() > kMaxCommandLine) {
    throw EncodingError("the command line would be " + std::to_string(line.size()) +
                        " bytes long; the server takes at most " + std::to_string(kMaxCommandLine));
  }
  return line;
}

std::string decodeText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      long code = -1;
      std::size_t used = 0;
      // 'u' is no hexadecimal digit, so the two forms cannot be confused. An escape cut off by the
      // end of the text makes hexAt return -1.
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        code = hexAt(text, i + 2, 4);
        used = 6;
      } else {
        code = hexAt(text, i + 1, 2);
        used = 3;
      }
      // Zero is left out as well as -1, so "%00" stays as text and no NUL enters the result. Only
      // the '%' is then copied, and the characters after it are read as usual.
      if (code > 0) {
        appendUtf8(out, static_cast<unsigned>(code));
        // The loop's own increment adds the last step: for "%20", i moves by 2 here and by 1
        // there.
        i += used - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace diduvuvir::client
