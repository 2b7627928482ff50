// HostUsers: the host's user and group tables, read from their files.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

// Names and ids from passwd-like files (name:x:id:...), read afresh at every call. Only
// the files count, not the name service: the run user and group must be local accounts.
// Tests point the paths at tables of their own.
struct HostUsers {
  String passwdPath = "/etc/passwd";
  String groupPath = "/etc/group";

  // The user id of `name` from passwdPath (the last matching line counts). Throws
  // Exception "Unknown user: " + name when no line matches or the file cannot be read,
  // and the parse error of a malformed id.
  int lookupUser(const String& name) const;
  // As lookupUser, from groupPath, with "Unknown group: " + name.
  int lookupGroup(const String& name) const;
  // The name of user `uid` (first matching line of passwdPath), else the decimal id.
  String userNameOf(int uid) const;
  // The name of group `gid` (first matching line of groupPath), else the decimal id.
  String groupNameOf(int gid) const;
};

}  // namespace diduvuvir
