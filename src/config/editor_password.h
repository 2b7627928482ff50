// The editor password as the password file stores it.
//
// A fresh installation gets eight random capitals in the clear, which the administrator
// reads once from the private password file. A password chosen through the editor is
// stored only as a salted SHA-512 crypt hash ("$6$" + salt + "$" + digest), so a copy
// of the file does not give the password away. The check accepts either form.
#pragma once

#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

// The SHA-512 crypt hash of `password` with a fresh random salt of 16 characters from
// the crypt alphabet, drawn from /dev/urandom. Thread-safe (crypt_rn). Throws Exception
// "Cannot hash the password." when the random source or the crypt library fails.
String hashEditorPassword(const String& password);

// Whether `typed` is the password that `stored` (the text of the password file) stands
// for: a stored text beginning with "$6$" is a hash, checked by crypting `typed` with
// it; anything else is the password itself. Both comparisons take the same time
// wherever the texts differ, so the time of a refusal tells nothing about the
// password. A typed text containing NUL never matches (crypt would stop at it).
bool editorPasswordMatches(const String& stored, const String& typed);

// Whether `a` and `b` are equal, taking a time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace diduvuvir
