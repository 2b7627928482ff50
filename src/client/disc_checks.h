// The server's checks of the disc in a reserved writer (codes 901 to 905) and how the
// client answers them. While the server waits for a usable disc it takes a few answer
// commands that change what it accepts; they get no reply of their own, and the wait
// goes on with the next disc check.
#pragma once

#include <optional>
#include <string>

namespace diduvuvir::client {

struct DiscCheck {
  enum Kind {
    kOtherMedium,  // 901: another medium type than asked for
    kBlank,        // 902: a blank disc where a written one was asked for
    kNoKey,        // 904: a written disc without a key
    kOtherKey,     // 905: a disc carrying another key
  };
  Kind kind = kOtherMedium;
  std::string message;  // the server's text, for the user
  std::string found;    // 901: the medium type found; 905: the key on the disc
};

// Reads a code line of the checks; nothing for codes that are not a refusal (903 only
// tells the key and is remembered by the caller; the first of the two 901 lines only
// names the type).
std::optional<DiscCheck> readDiscCheck(int code, const std::string& text,
                                       const std::string& keyOnDisc);

// The command that accepts what a check refused, or nothing when it cannot be expressed
// (a key with a blank cannot be sent as a word of an answer, which the server does not
// decode).
std::optional<std::string> acceptCommand(const DiscCheck& check);

// Decides a check: by the user's flags, or by asking at the terminal.
class DiscCheckPolicy {
 public:
  virtual ~DiscCheckPolicy() = default;
  virtual bool accept(const DiscCheck& check) = 0;
};

// Accepts what the flags allow and refuses the rest.
class FlagPolicy : public DiscCheckPolicy {
 public:
  bool acceptMedium = false;
  bool acceptBlank = false;
  bool acceptAnyKey = false;  // 904 and 905
  bool accept(const DiscCheck& check) override;
};

}  // namespace diduvuvir::client
