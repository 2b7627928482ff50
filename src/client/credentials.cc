#include "client/credentials.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace diduvuvir::client {

namespace {

// The controlling terminal, open for reading and writing, closed with the object.
class Tty {
 public:
  Tty() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
  ~Tty() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> readLine(const std::string& prompt, bool echo) {
  Tty tty;
  if (tty.fd() < 0) return std::nullopt;
  termios saved{};
  const bool hide = !echo && ::tcgetattr(tty.fd(), &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty.fd(), TCSAFLUSH, &quiet);
  }
  (void)!::write(tty.fd(), prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  while (::read(tty.fd(), &c, 1) == 1 && c != '\n') line += c;
  if (hide) {
    ::tcsetattr(tty.fd(), TCSAFLUSH, &saved);
    (void)!::write(tty.fd(), "\n", 1);
  }
  return line;
}

}  // namespace

std::optional<std::string> askHidden(const std::string& prompt) { return readLine(prompt, false); }
std::optional<std::string> ask(const std::string& prompt) { return readLine(prompt, true); }

std::string password(const std::string& passwordFile, const char* variable,
                     const std::string& prompt) {
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    std::string line;
    if (!in || !std::getline(in, line)) {
      throw CredentialError("cannot read a password from " + passwordFile);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (const char* value = std::getenv(variable); value != nullptr) return value;
  std::optional<std::string> typed = askHidden(prompt);
  if (!typed) {
    throw CredentialError(std::string("no password: give --password-file or set ") + variable);
  }
  return *typed;
}

}  // namespace diduvuvir::client
