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

class Config;

// The editor password of a fresh installation, a setting of the build.
String defaultEditorPassword();

// The editor password file: "password" in the configuration directory.
String editorPasswordFile(const Config& config);

// The editor password as stored: the bytes of the password file up to its end or its
// first control character; the built-in default when the file cannot be opened.
String readEditorPassword(const Config& config);

// Stores the editor password, without a line end, in a file only its owner can read
// (mode 0600), which replaces the old file whole (see replaceFile in file_access.h): a
// link at the name is replaced, not followed. Running as root, the file goes to the
// configuration's run user and group. In a directory the process cannot write, a
// password file of its own (a regular file with one link) is rewritten in place instead
// (replaceOrRewriteFile). Throws Exception "Cannot write password to " + path.
void writeEditorPassword(const Config& config, const String& password);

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
