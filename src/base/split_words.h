// splitWords: the words of a text, for the argument words the owner configures for a tool
// (cdrecordArgs, cdrdaoArgs, mkisofsArgs, ...) and for the words of a command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace diduvuvir {

// The runs of characters of `text` between `separators` (blanks and tabs unless given), in
// their order; separators in a row, at the start or at the end make no empty words. Each
// word is taken literally: no quotes, no escapes, no shell (a configured word is the
// owner's, handed to the tool as it stands). Throws nothing.
std::vector<std::string> splitWords(std::string_view text, std::string_view separators = " \t");

}  // namespace diduvuvir
