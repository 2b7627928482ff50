// The writers' speed table of the editor pages.
#pragma once

#include "base/string_class.h"
#include "config/posted_values.h"

namespace diduvuvir {

class Config;
struct WriterRecord;

// One table row per detected writer (writers 0 to writerCount - 1): its number from 1,
// its name, and a speedSelect for each medium type CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW,
// DVD+R and DVD+RW, each in a cell whose colour the page's language file supplies
// (<i18n>colorTableCellBackground</i18n>). Rows follow each other without separators;
// without writers the text is empty. The names drives report are escaped. `posted`
// (may be null): the values of a refused post, selected in place of the edited ones.
// Throws speedSelect's errors.
String speedTable(const Config& config, const PostedValues* posted = nullptr);

// A selection named after the speed item writer.key + "." + type, offering "-" (0) and
// the speeds that make sense for the type: 1, 2, then even speeds up to 16, then steps
// of 4 up to 64 (DVD: up to 32; DVD-R, DVD-RW, DVD+R and DVD+RW: up to 8). The option
// equal to the item's edited value is selected; a value that is not offered selects
// none, so the browser shows "-". A value posted for the item that it takes (in
// `posted`, which may be null) is selected instead. Posting the page sets the speed
// item. Throws Exception n + " does not exist" for a missing item, "Integer expected"
// for an item of another type.
String speedSelect(const Config& config, const WriterRecord& writer, const char* type,
                   const PostedValues* posted = nullptr);

}  // namespace diduvuvir
