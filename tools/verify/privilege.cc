/*
 * Elevated rights show as real and effective ids that differ; asCaller swaps only the effective
 * ids, so the saved ones can bring them back, while dropPrivileges overwrites all three.
 */
#include "privilege.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

[[noreturn]] void fail(const char* what) {
  throw VerifyError(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// Also false inside asCaller's action, where only the saved ids still differ.
bool privileged() { return ::getuid() != ::geteuid() || ::getgid() != ::getegid(); }

void asCaller(const std::function<void()>& action) {
  if (!privileged()) {
    action();
    return;
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // The group changes first, since setegid may be refused once the effective user is no longer
  // root; Restore reverses the order for the same reason.
  if (::setegid(::getgid()) != 0 || ::seteuid(::getuid()) != 0) {
    fail("cannot take the caller's rights");
  }
  struct Restore {
    uid_t uid;
    gid_t gid;
    ~Restore() {
      // Failing to get the rights back leaves the caller's: the safe side.
      if (::seteuid(uid) == 0) static_cast<void>(::setegid(gid));
    }
  } restore{uid, gid};
  action();
}

void dropPrivileges() {
  if (!privileged()) return;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    fail("cannot give up root's rights");
  }
  if (privileged()) throw VerifyError("cannot give up root's rights");
}

}  // namespace diduvuvir::verify
