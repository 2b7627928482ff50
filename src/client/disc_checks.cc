#include "client/disc_checks.h"

namespace diduvuvir::client {

std::optional<DiscCheck> readDiscCheck(int code, const std::string& text,
                                       const std::string& keyOnDisc) {
  switch (code) {
    case 901: {
      // "CD-RW expected, CD-R found -> eject"; the line before it holds the type alone.
      const std::size_t expected = text.find(" expected, ");
      const std::size_t found = text.rfind(" found");
      if (expected == std::string::npos || found == std::string::npos || found < expected) {
        return std::nullopt;
      }
      const std::size_t from = expected + 11;
      return DiscCheck{DiscCheck::kOtherMedium, text, text.substr(from, found - from)};
    }
    case 902:
      return DiscCheck{DiscCheck::kBlank, text, ""};
    case 904:
      return DiscCheck{DiscCheck::kNoKey, text, ""};
    case 905:
      return DiscCheck{DiscCheck::kOtherKey, text, keyOnDisc};
    default:
      return std::nullopt;
  }
}

std::optional<std::string> acceptCommand(const DiscCheck& check) {
  switch (check.kind) {
    case DiscCheck::kOtherMedium:
      return "setAcceptMedium";
    case DiscCheck::kBlank:
      return "setAcceptEmptyCD";
    case DiscCheck::kNoKey:
      return "setAcceptWithoutUserID";
    case DiscCheck::kOtherKey:
      if (check.found.empty()) return std::nullopt;
      for (char c : check.found) {
        if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
      }
      return "setAcceptKey2 " + check.found;
  }
  return std::nullopt;
}

bool FlagPolicy::accept(const DiscCheck& check) {
  switch (check.kind) {
    case DiscCheck::kOtherMedium:
      return acceptMedium;
    case DiscCheck::kBlank:
      return acceptBlank;
    case DiscCheck::kNoKey:
    case DiscCheck::kOtherKey:
      return acceptAnyKey;
  }
  return false;
}

}  // namespace diduvuvir::client
