#include "config/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/mail_program.h"
#include "base/unique_handle.h"

namespace diduvuvir {

namespace {

constexpr const char* kSalt = "Qv";

// `mode` carries "e": the daemon forks tools from many threads, and no child may
// inherit the accounts file.
UniqueFile openFile(const String& path, const char* mode) {
  return UniqueFile(std::fopen(path.c_str(), mode));
}

// Opens the lock file, creating it when it is missing. A new one is made readable for
// everybody whatever the umask: the daemon's run user and root's password tools must
// both be able to open it, and a read-only descriptor is enough for flock. A link or
// anything but a regular file at the name is not used (O_NOFOLLOW, and O_NONBLOCK so
// that a planted FIFO cannot block the open). Empty when it cannot be had.
UniqueFd openLockFile(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
  if (fd) {
    ::fchmod(fd.get(), 0644);
  } else if (errno == EEXIST) {
    fd.reset(::open(path.c_str(), kFlags));
  }
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

// Whether the calling process may give a file the group `group`.
bool mayUseGroup(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

}  // namespace

// ---- Helpers ----

String accountField(const String& text) {
  std::string result = text.str();
  for (char& c : result) {
    if (c == ':' || c == '\n') c = '_';
  }
  return String(std::move(result));
}

String passwordHash(const String& password) {
  // crypt_data is large; keep it off the connection thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* result = ::crypt_r(password.c_str(), kSalt, data.get());
  // A refused setting comes back as null or as a text starting with '*'.
  if (result == nullptr || result[0] == '*' || std::strlen(result) < 3)
    throw Exception("Cannot hash the password.");
  return String(result + 2);
}

void checkNewAccountID(const String& id) {
  // Names of the files and directories that live beside the per-user directories.
  static constexpr std::array<std::string_view, 11> kReserved = {
      "CDinfos", "archive",  "bin",  "config",   "connects", "lineStr",
      "log",     "projects", "root", "sessions", "vlog"};
  for (std::string_view name : kReserved) {
    if (id.view() == name) throw Exception("reserved user name");
  }
  if (id.indexOf(".log") >= 0 || id.indexOf(".vlog") >= 0) throw Exception("reserved user name");
  for (const char* bad : {"-", ":", "/", "\\", ".."}) {
    if (id.indexOf(bad) >= 0) throw Exception("invalid user name");
  }
  // The user's directories are named by the ID: "." would be the directory of all users,
  // and a leading dot hides a user from listings.
  if (id.startsWith(".")) throw Exception("invalid user name");
}

String makeAccountPassword() {
  // Bytes at or above 234 (9 * 26) are drawn again, so every letter is equally likely.
  constexpr unsigned kLimit = 26 * (256 / 26);
  std::string password;
  while (password.size() < 8) {
    std::array<unsigned char, 16> bytes;
    ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception("Cannot make a random password.");
    }
    for (ssize_t i = 0; i < n && password.size() < 8; ++i) {
      if (bytes[static_cast<std::size_t>(i)] < kLimit)
        password += static_cast<char>('A' + bytes[static_cast<std::size_t>(i)] % 26);
    }
  }
  return String(std::move(password));
}

int sendAccountMail(const String& id, const String& password, const String& address) {
  return sendMail(address, "Zelvar Account",
                  std::string("User: ") + id.str() + ", Password: " + password.str() + "\n", 0);
}

void createAccount(Accounts& accounts, const String& id, const String& address,
                   bool managedAccounts) {
  if (managedAccounts) throw Exception("Ask the admin for an account!");
  checkNewAccountID(id);
  // Checked here, before the account exists, and not only where the mail is sent.
  if (!isPlainMailAddress(address.view())) throw Exception("invalid e-mail address");
  const String password = makeAccountPassword();
  accounts.add(id, passwordHash(password), address);
  int result;
  try {
    result = sendAccountMail(id, password, address);
  } catch (const Exception& e) {
    theLog().log(3, String("createAccount: mail: ") + e.message);
    result = -1;
  }
  if (result != 0) {
    theLog().log(3, String("createAccount: mail to ") + address + " ended with " + result);
    accounts.remove(id);
    throw Exception(String("Sending an eMail to ") + address + " failed.");
  }
}

// ---- Accounts ----

Accounts::Accounts(String path) : path_(std::move(path)) {}

String Accounts::lockPath() const { return path_ + ".lock"; }

Accounts::Guard::Guard(const Accounts& accounts) : lock_(accounts.lock_) {
  UniqueFd fd = openLockFile(accounts.lockPath().str());
  if (!fd) {
    const int error = errno;
    theLog().log(3, "Accounts: cannot lock " + accounts.lockPath() + ": " +
                        std::generic_category().message(error).c_str());
    return;
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;  // not locked: fd closes here
  }
  fd_ = fd.release();
}

Accounts::Guard::~Guard() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

void Accounts::getByID(const String& id, String& hash, String& thirdField, int size) const {
  if (size < 20) throw Exception::format("Accounts::getByID: size = %d.", size);
  UniqueFile file = openFile(path_, "re");
  if (!file) throw Exception::format("Cannot open %s.", path_.c_str());

  const std::string key = accountField(id).str();
  hash = String::EMPTY;
  thirdField = String::EMPTY;
  char line[kLineBufferSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos || first == 0) continue;
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos || second == first + 1) continue;
    if (text.substr(0, first) != key) continue;
    const auto limit = static_cast<std::size_t>(size - 1);
    hash = String(text.substr(first + 1, second - first - 1).substr(0, limit));
    thirdField = String(text.substr(second + 1).substr(0, limit));
    return;
  }
}

void Accounts::add(const String& id, const String& hash, const String& thirdField) {
  Guard guard(*this);
  String oldHash;
  String oldThird;
  getByID(id, oldHash, oldThird);
  if (!oldHash.isEmpty()) throw Exception("ID already in use.");
  // Unlocked, the line could go to a file that another process is replacing.
  if (!guard.holdsFileLock()) throw Exception("Cannot write to the accounts file.");
  // One write of a whole line to the end: a process that dies cannot damage what is
  // there, and appending never meets a rename half-way as both run under the lock.
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd) throw Exception("Cannot write to the accounts file.");
  String line = accountField(id) + ":" + accountField(hash) + ":" + accountField(thirdField) + "\n";
  // A hand-edited file may lack the line feed after its last line; appending to it would
  // glue the new account to that line and spoil both.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
    line = String("\n") + line;
  if (!writeAll(fd.get(), line.view()) || ::fsync(fd.get()) != 0)
    throw Exception("Cannot write to the accounts file.");
}

void Accounts::check(const String& id, const String& hash) const {
  Guard guard(*this);
  String storedHash;
  String thirdField;
  getByID(id, storedHash, thirdField);
  if (storedHash.isEmpty()) throw Exception("Unknown user.");
  if (!storedHash.equals(accountField(hash))) throw Exception("Invalid password.");
}

void Accounts::changePassword(const String& id, const String& newHash) {
  Guard guard(*this);
  String oldHash;
  String thirdField;
  getByID(id, oldHash, thirdField);
  if (oldHash.isEmpty()) return;
  if (!guard.holdsFileLock()) throw Exception("Cannot write " + path_);
  replaceLine(
      id, accountField(id) + ":" + accountField(newHash) + ":" + accountField(thirdField) + "\n");
}

void Accounts::remove(const String& id) {
  Guard guard(*this);
  if (!guard.holdsFileLock()) throw Exception("Cannot write " + path_);
  replaceLine(id, String::EMPTY);
}

void Accounts::replaceLine(const String& id, const String& newText) {
  const std::string key = accountField(id).str() + ":";
  std::string text;
  struct stat st {};
  {
    UniqueFile file = openFile(path_, "re");
    if (!file || ::fstat(::fileno(file.get()), &st) != 0) throw Exception("Cannot open " + path_);
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    // Half a file read must never become the whole file.
    if (std::ferror(file.get())) throw Exception("Cannot open " + path_);
  }

  std::size_t position = 0;
  while ((position = text.find(key, position)) != std::string::npos) {
    if (position != 0 && text[position - 1] != '\n') {
      position += 1;
      continue;
    }
    std::size_t end = text.find('\n', position);
    end = end == std::string::npos ? text.size() : end + 1;
    text.replace(position, end - position, newText.str());
    position += newText.str().size();
  }

  // The new text goes into a file of its own that is renamed over the old one, so a
  // process that dies at any point leaves the old accounts or the new ones, never a
  // truncated file. It keeps the old file's mode and, where this process may set them,
  // its owner and group: root's password tools must leave the file to the run user.
  const bool root = ::geteuid() == 0;
  const auto owner = root ? st.st_uid : static_cast<uid_t>(-1);
  const auto group = root || mayUseGroup(st.st_gid) ? st.st_gid : static_cast<gid_t>(-1);
  if (!writeFileAtomically(path_.str(), text, st.st_mode & 07777, owner, group))
    throw Exception("Cannot write " + path_);
}

}  // namespace diduvuvir
