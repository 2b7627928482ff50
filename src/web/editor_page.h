// The substitutions of the configuration editor's pages (those under /config/, and the
// support page after a failed post), applied before the common ones, in this order:
// the first error's help, the editor menu, the log (on the page of a successful post),
// the write box, the writers' speed table, @GROUP@ and @USER@, the items' edited values
// (@item@), and the check boxes and error messages (<!-- item -->, <!-- itemError -->).
#pragma once

#include "base/string_buffer.h"

namespace diduvuvir {

class ConfigEditor;
struct PageContext;

// Names between two '@' (less than this apart) are looked up as items.
constexpr int kMaxItemMarkerDistance = 24;
// Comments whose "<!-- " and " -->" are less than this apart name items.
constexpr int kMaxItemCommentDistance = 30;

// Applies the editor substitutions to `page`. The item values shown are HTML-escaped:
// a form post stages the client's text in them before its password is checked. Throws
// as the ConfigEditor operations.
void applyEditorSubstitutions(StringBuffer& page, PageContext& context, ConfigEditor& editor);

}  // namespace diduvuvir
