/*
 * Keeps one open session, one recorded project file and the name of a temporary session, which
 * outlives the session object so that its directory can still be removed later.
 */
#include "protocol/session_slot.h"

#include "base/exception.h"
#include "base/log.h"
#include "spool/store.h"

namespace diduvuvir {

Session& SessionSlot::requireSession() const {
  if (!session_) throw Exception("no open session");
  return *session_;
}

void SessionSlot::open(std::unique_ptr<Session> session, bool temporary, Store& store) {
  session_ = std::move(session);
  // Reopening the temporary session itself keeps its directory, and its name stays recorded even
  // when `temporary` is false.
  if (!temporaryName_.isEmpty() && !temporaryName_.equals(session_->name())) {
    try {
      store.removeSession(temporaryName_);
    } catch (const Exception& e) {
      theLog().log(3, "Server::openSession: " + e.message);
    }
    temporaryName_ = String();
  }
  if (temporary) temporaryName_ = session_->name();
  sessionTime_ = std::time(nullptr);
}

void SessionSlot::removeTemporary(Store& store) {
  if (temporaryName_.isEmpty()) return;
  try {
    store.removeSession(temporaryName_);
  } catch (const Exception& e) {
    theLog().log(3, "Server::~Server: " + e.message);
  }
  temporaryName_ = String();
}

void SessionSlot::startProject(const String& path) {
  // The old file is destroyed before the new one is constructed, so the two are never open
  // together.
  projectFile_.reset();
  projectFile_ = std::make_unique<ProjectFile>(path);
}

}  // namespace diduvuvir
