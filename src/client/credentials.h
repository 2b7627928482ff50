// Where the client's password comes from: a file named with --password-file (its first
// line), the environment variable ZELVAR_PASSWORD, or a prompt on the terminal without
// echo, in that order.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace diduvuvir::client {

class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `variable` is the environment variable to look at (ZELVAR_PASSWORD for the login).
// Throws CredentialError when the file cannot be read or there is no terminal to ask.
std::string password(const std::string& passwordFile, const char* variable,
                     const std::string& prompt);

// Reads a line from the controlling terminal with echo off; nothing without a terminal.
std::optional<std::string> askHidden(const std::string& prompt);
// Reads a line from the controlling terminal; nothing without one.
std::optional<std::string> ask(const std::string& prompt);

}  // namespace diduvuvir::client
