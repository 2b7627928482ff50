/*
 * Runs isPlainMailAddress over one table of addresses that pairs each text with the expected
 * verdict. The rows move from accepted forms to shapes refused for a character, for the first
 * character of a part, or for the number of '@' signs.
 */
#include "base/mail_program.h"

#include <gtest/gtest.h>

#include <string>

namespace diduvuvir {
namespace {

TEST(MailAddress, OnlyPlainAddressesPass) {
  struct Case {
    // A std::string rather than a char pointer, so that the last row keeps its NUL: 17 is 8 bytes,
    // the NUL and 8 more. Cut at the NUL it would read "anna@exa", which passes.
    std::string address;
    bool plain;
  } cases[] = {
      {"anna@example.org", true},
      {"Anna.Berg+cd@mail.example.org", true},
      {"o'neil@example.org", true},
      {"a!#$%&'*+=?^_{}~-z@x-y.example", true},
      {"a.b@127.0.0.1", true},
      // What the mail program would run or write to.
      {"|touch /tmp/x", false},
      {"|touch@example.org", false},
      {"/tmp/mbox", false},
      {"/tmp/x@example.org", false},
      {"a@example.org/x", false},
      {"a|b@example.org", false},
      // Options and hidden names.
      {"-t", false},
      {"-oQ/tmp@example.org", false},
      {"anna@-example.org", false},
      {".anna@example.org", false},
      {"anna@.example.org", false},
      // Not one plain address.
      {"", false},
      {"anna", false},
      {"@example.org", false},
      {"anna@", false},
      {"a@b@example.org", false},
      {"anna berg@example.org", false},
      {"anna@example.org bob@example.org", false},
      {"anna@example.org,bob@example.org", false},
      {"\"anna\"@example.org", false},
      {"Anna <anna@example.org>", false},
      {"anna@example.org\n~! id", false},
      {"anna\t@example.org", false},
      {"a\\b@example.org", false},
      {"ann\xc3\xa4@example.org", false},
      {std::string("anna@exa\0mple.org", 17), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainMailAddress(c.address), c.plain) << c.address;
}

}  // namespace
}  // namespace diduvuvir
