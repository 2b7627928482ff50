// PAM4DIDuvuvir: checks a user ID and password against the system through Linux-PAM,
// for logins when the configuration item PAM is on.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

class PAM4DIDuvuvir {
 public:
  // The PAM service the checks run under.
  static constexpr const char* kService = "diduvuvir";

  // Returns when PAM's authentication for the service "diduvuvir" accepts the pair
  // (empty passwords refused). The conversation answers prompts without echo with the
  // password and prompts with echo with the user ID; any other message fails it.
  // Throws "Cannot initialize PAM subsystem !" when no transaction can be started and
  // "Could not authenticate with PAM" when PAM refuses; logs PAM's reason at level 4,
  // never the password. One dialogue runs at a time in the process.
  static void check(const String& user, const String& password);
};

}  // namespace diduvuvir
