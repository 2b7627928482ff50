// Root's rights, when the verifier is installed set-user-id root.
//
// A server that does not run as root reads its drives through a verifier installed
// set-user-id root (mode 4750, group of the server). Such a verifier could be made to
// read what its caller may not, and its answers (a preparer identifier, the offset of a
// difference) would tell about it. So with root's rights it opens nothing but the drives
// it is told about: block device nodes the CD-ROM driver serves, reached through paths
// the caller may follow. Then it gives the rights up for good, before it touches the
// source, and reads everything else as the caller. The environment is not trusted
// then: VDRIVE_DIR names no drive (a virtual drive needs no root).
#pragma once

#include <functional>

namespace diduvuvir::verify {

// Whether the process runs with rights that are not its caller's.
bool privileged();

// Runs `action` with the caller's user and group ids as the effective ones, and returns
// to the privileged ones afterwards. Without privileges it just runs `action`.
void asCaller(const std::function<void()>& action);

// Gives up root's rights for good: the caller's ids become the real, effective and saved
// ones. Throws VerifyError when that fails. Does nothing without privileges.
void dropPrivileges();

}  // namespace diduvuvir::verify
