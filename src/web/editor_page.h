// The substitutions of the configuration editor's pages (those under /config/, and the
// support page after a failed post), applied before the common ones, in this order:
// the outcome of a post (<!-- formResult -->), the first error's help, the editor menu,
// the log (on the page of a successful post), the write box, the writers' speed table,
// @GROUP@ and @USER@, the items' edited values (@item@), and the check boxes and error
// messages (<!-- item -->, <!-- itemError -->).
#pragma once

#include "base/string_buffer.h"
#include "config/posted_values.h"

namespace diduvuvir {

class ConfigEditor;
struct PageContext;

// Names between two '@' (less than this apart) are looked up as items.
constexpr int kMaxItemMarkerDistance = 24;
// Comments whose "<!-- " and " -->" are less than this apart name items.
constexpr int kMaxItemCommentDistance = 30;

// How a form post ended, as the page answering it tells the administrator.
enum class PostOutcome {
  kNone,                // no post: a page asked for
  kSaved,               // saved, and the reload that puts it in force has run
  kSavedReloadPending,  // saved; the reload waits for the command connections to close
  kRefused,             // nothing saved: wrong password, a refused field or new password
};

// What the page answering a form post shows of the post itself.
struct PostAnswer {
  PostOutcome outcome = PostOutcome::kNone;
  // For a refused post: what it posted for the items (ConfigEditor::postedValues), shown
  // in the form in place of the edited values, with each refused field's fault in the
  // field's error slot. It lives in this answer alone: no item holds any of it.
  PostedValues posted;
};

// The error slot's text for a field's fault; empty for kNone. The text is marked for
// translation.
String faultText(FieldFault fault);

// Applies the editor substitutions to `page`, for the post `answer` (none for a page
// asked for). Every value shown is HTML-escaped with '@' as "&#64;": the values of a
// refused post are a stranger's text, and no value may form one of the page's own
// @NAME@ variables. Throws as the ConfigEditor operations.
void applyEditorSubstitutions(StringBuffer& page, PageContext& context, ConfigEditor& editor,
                              const PostAnswer& answer = {});

}  // namespace diduvuvir
