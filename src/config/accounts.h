// Accounts: the server's own user accounts, kept in a plain text file, and the helpers
// that the login, password and account commands and the password tools share.
//
// File format, one account per line, written as "%s:%s:%s\n":
//   user ID : password hash : e-mail address (empty for accounts made by the tool)
// The hash is the DES crypt of the password with the salt "Qv", without the salt: 11
// characters. Only the first eight characters of a password count. Before any of the
// three texts is looked up or written, every ':' (and every line feed, which would
// start a forged line) is replaced by '_'.
//
// Locking: every operation that touches the file holds the object's mutex and, for the
// same time, an exclusive advisory lock (flock) on the lock file beside it, path +
// ".lock", so that the password tools, which run as processes of their own, and the
// daemon never lose each other's change. The lock is not on the accounts file itself,
// because a rewrite replaces that file: a process waiting on the old inode would get
// its lock once the file was gone, while a newcomer locked the new one.
// Rewrites (changePassword, remove) write the whole new text to a temporary file in the
// same directory, fsync it and rename it over the old one, so a process killed at any
// moment leaves the old file or the new one, never a truncated one; the run user must
// therefore be able to write the directory, not only the file. The new file keeps the
// old one's mode, and its owner and group where the writing process may set them
// (root always can). A link at the accounts file's name is replaced by the new file.
// New accounts are appended in place with one write.
// Nothing is cached: every operation reads the file anew.
#pragma once

#include <mutex>

#include "base/string_class.h"

namespace diduvuvir {

class Accounts {
 public:
  // Hash and third-field size that callers use with getByID.
  static constexpr int kFieldSize = 1024;
  // Account lines are read with a buffer of this size (at most 1023 characters each).
  static constexpr int kLineBufferSize = 1024;

  // Accounts kept in the file `path`; the file is not touched here.
  explicit Accounts(String path);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  const String& path() const { return path_; }
  // The file the advisory lock is taken on: path() + ".lock".
  String lockPath() const;

  // Finds the first line whose ID equals `id` exactly and copies its hash and third
  // field into the outputs, each cut to size - 1 characters; both are left empty when
  // the ID has no line (an empty hash means "no account"). Lines without two ':' or
  // with an empty ID or hash are skipped. Throws "Accounts::getByID: size = N." when
  // size is below 20 and "Cannot open <path>." when the file cannot be read.
  // Takes no lock: REQUIRES a Guard held on this object, or a caller that accepts a
  // racing writer.
  void getByID(const String& id, String& hash, String& thirdField, int size = kFieldSize) const;

  // Appends the line id:hash:thirdField unless the ID has one already ("ID already in
  // use."). Throws as getByID, and "Cannot write to the accounts file." when the file
  // cannot be opened for appending or the file lock cannot be had.
  void add(const String& id, const String& hash, const String& thirdField);

  // Returns when the ID's line carries `hash`; throws "Invalid password." when it
  // carries another, "Unknown user." when the ID has no line, and as getByID.
  void check(const String& id, const String& hash) const;

  // Replaces every line of the ID by id:newHash:<its third field>. An ID without a line
  // leaves the file unchanged and is not an error. Throws as getByID and replaceLine,
  // and "Cannot write <path>" when the file lock cannot be had.
  void changePassword(const String& id, const String& newHash);

  // Deletes every line of the ID. Throws as replaceLine, and "Cannot write <path>" when
  // the file lock cannot be had.
  void remove(const String& id);

  // Replaces every line that begins with id + ":" (the line feed included) by newText,
  // which is inserted as it stands, and replaces the file by one with the new text (see
  // the top of this file). Throws "Cannot open " + path when the file cannot be read,
  // "Cannot write " + path when the new file cannot be made; the old file is then left
  // as it was. Takes no lock: REQUIRES a Guard held on this object.
  void replaceLine(const String& id, const String& newText);

  // Holds the object's mutex and the advisory lock on lockPath() for its lifetime. The
  // lock file is created when it is missing (mode 0644); when it cannot be opened or
  // locked (logged at level 3), only the mutex is held, and the operations that write
  // refuse to. Not reentrant: the public operations above (except getByID and
  // replaceLine) take one themselves.
  class Guard {
   public:
    explicit Guard(const Accounts& accounts);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Whether the advisory lock on the lock file is held.
    bool holdsFileLock() const { return fd_ >= 0; }

   private:
    std::unique_lock<std::mutex> lock_;
    int fd_ = -1;
  };

 private:
  String path_;
  // Serialises the file operations of all threads of this process.
  mutable std::mutex lock_;
};

// The hash of a password as the accounts file and the login state keep it: the crypt of
// the password with the salt "Qv" without its first two characters. Thread-safe
// (crypt_r). Throws "Cannot hash the password." when the crypt library refuses.
String passwordHash(const String& password);

// The text with every ':' and line feed replaced by '_', as every account field is
// stored and looked up.
String accountField(const String& text);

// Refuses IDs that a user may not choose for a new account: throws "reserved user
// name" for the names of the files and directories beside the per-user directories
// (and any ID containing ".log" or ".vlog"), "invalid user name" for IDs containing
// '-', ':', '/', '\' or "..", and for IDs starting with '.' (among them ".").
void checkNewAccountID(const String& id);

// Eight capital letters, each drawn uniformly from A to Z with the kernel's random
// source (getrandom). Throws "Cannot make a random password." when it fails.
String makeAccountPassword();

// Mails the new account's ID and password to `address` through sendMail (the program
// `mail` on the search path, the subject "Zelvar Account", the address as a plain
// argument after "--") with the one-line body "User: <id>, Password: <password>".
// Returns the program's exit code as Process reports it (0 success; 128 when it cannot
// be run). Throws as sendMail, "invalid e-mail address" among others. Works also when
// SIGPIPE is not ignored: a program that exits before reading its input does not end
// the caller.
int sendAccountMail(const String& id, const String& password, const String& address);

// The account creation behind the command "newAccount", up to its reply: refuses with
// "Ask the admin for an account!" when `managedAccounts` is on, checks the ID
// (checkNewAccountID), refuses an address that is not plain (isPlainMailAddress) with
// "invalid e-mail address", makes a password, adds the account with the hash and the
// address ("ID already in use."), and mails it. Nothing is written for a refused ID or
// address. When the mail fails the account is removed again and "Sending an eMail to
// <address> failed." is thrown. Returns normally when the account exists and the mail
// went out; the caller replies OK "added".
void createAccount(Accounts& accounts, const String& id, const String& address,
                   bool managedAccounts);

}  // namespace diduvuvir
