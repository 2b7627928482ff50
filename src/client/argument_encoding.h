// How a client writes one argument word of a command line at protocol 4, and the limits
// a command line must keep.
//
// The server splits a command line at white space and undoes "%XX" and "%uXXXX" escapes
// in every argument, so a name with blanks, percent signs or characters beyond ASCII
// travels as one word of printable ASCII. Names are taken to be UTF-8: each character is
// sent as its code, which the server turns back into UTF-8 (or into its own character
// set, when it is set up without UTF-8 names). Bytes that are no valid UTF-8 are sent as
// they are: the server keeps bytes from 80 to FF unchanged, so such a name arrives with
// the very bytes it has here.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace diduvuvir::client {

// The server reads at most this many bytes of a command line (the line feed excluded).
constexpr std::size_t kMaxCommandLine = 1023;
// The server keeps at most this many bytes of one word of a line.
constexpr std::size_t kMaxWord = 2047;

// A text that cannot be sent as it is: a character beyond U+FFFF (the escapes hold four
// hexadecimal digits), a NUL, or a line that grew beyond kMaxCommandLine.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` as one protocol-4 argument word: '!' to '~' except '%' stay as they are; other
// codes up to FF become "%" and two upper-case hexadecimal digits, higher codes "%u" and
// four. Throws EncodingError for the empty text (a missing word to the server), a NUL
// (the server makes it '_') and a character beyond U+FFFF.
std::string encodeArgument(std::string_view text);

// The command word followed by each argument encoded, separated by blanks. Throws
// EncodingError when the line is longer than kMaxCommandLine, so a long path fails here
// with its name instead of being cut by the server.
std::string commandLine(std::string_view command,
                        std::initializer_list<std::string_view> arguments);

// The reverse of the server's escaping of names in reply lines (list, listProjects):
// "%XX" and "%uXXXX" become the character, in UTF-8 for codes above 7F; anything else
// stays.
std::string decodeText(std::string_view text);

}  // namespace diduvuvir::client
