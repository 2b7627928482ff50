// Mail through the system's `mail` program: the check that keeps an address from being
// anything but an address, and the one way the server sends a message.
//
// The mail program takes more than addresses as recipients: GNU mailutils' `mail`
// pipes the message into the command after a leading '|' and appends it to the file
// named by one with a '/', also behind "--". So every recipient is checked first.
#pragma once

#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

// Whether `address` is a plain e-mail address: a local part and a domain, each made of
// ASCII letters, digits and the characters .!#$%&'*+=?^_{}~- only, neither of them
// empty nor starting with '-' or '.', joined by exactly one '@'. Blanks, control
// characters, quotes, '|', '/', '\', '<', '>' and the like never pass.
bool isPlainMailAddress(std::string_view address);

// Sends `body` to `address` with `subject`: runs the `mail` program found on the search
// path with "-s", the subject, "--" and the address as plain arguments (no shell) and
// the body on its standard input (Process::writeAllInput). Each line the program prints
// goes into the server log at level 4 as "mail: <line>". Returns the program's exit code
// as Process reports it (0: sent; 128: it could not be run). With `timeoutSeconds` > 0,
// a program silent for that long is killed and "timeout" thrown; 0 waits for its end.
// Throws "invalid e-mail address" without running anything when the address is not
// plain (isPlainMailAddress), and the start errors of Process.
int sendMail(const String& address, const String& subject, std::string_view body,
             int timeoutSeconds);

}  // namespace diduvuvir
