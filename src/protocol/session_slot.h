// SessionSlot: the session a command connection has open, its temporary session, and the
// project file it records.
//
// A connection has at most one open session. A temporary session (one opened without an
// ID, or by a client that is not logged in) is the connection's own: its directory goes
// when the connection opens another session or ends. At most one project file is open;
// it takes the project command lines until another command closes it. Owned by the
// connection's Server, used on its thread; a job's workers read the open session.
#pragma once

#include <ctime>
#include <memory>

#include "base/string_class.h"
#include "protocol/project_file.h"
#include "spool/session.h"

namespace diduvuvir {

class Store;

class SessionSlot {
 public:
  SessionSlot() = default;
  // Closes the session and the project file (the directories stay: see removeTemporary).
  ~SessionSlot() = default;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // The open session, or null.
  Session* session() const { return session_.get(); }
  // The open session. Throws Exception "no open session" when none is open.
  Session& requireSession() const;
  // Makes `session` the open one (the earlier one is closed before: REQUIRES close()).
  // A temporary session left from before that is not `session` is removed from `store`
  // (a failure is logged). Records when the session was opened.
  void open(std::unique_ptr<Session> session, bool temporary, Store& store);
  // Closes the open session, if any (its directory stays).
  void close() { session_.reset(); }
  // The directory name of the temporary session of this connection; empty when none.
  const String& temporaryName() const { return temporaryName_; }
  // Removes the temporary session's directory, if there is one (a failure is logged).
  void removeTemporary(Store& store);
  // When the current session was opened.
  std::time_t sessionTime() const { return sessionTime_; }

  // The project file being recorded, or null.
  ProjectFile* project() const { return projectFile_.get(); }
  // Starts recording into a new project file at `path` (closing the open one first).
  void startProject(const String& path);
  void closeProject() { projectFile_.reset(); }

 private:
  std::unique_ptr<Session> session_;
  String temporaryName_;
  std::unique_ptr<ProjectFile> projectFile_;
  std::time_t sessionTime_ = 0;
};

}  // namespace diduvuvir
