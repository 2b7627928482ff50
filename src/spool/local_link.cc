#include "spool/local_link.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/exception.h"
#include "base/log.h"
#include "base/public_file.h"
#include "spool/byte_source.h"
#include "spool/path.h"
#include "spool/session.h"

namespace diduvuvir {

namespace {

constexpr const char* kChanged = "local file changed during the upload";

// Up to `n` bytes of `fd` at `offset`; fewer only at its end (or on an error).
std::size_t readAt(int fd, char* data, std::size_t n, long long offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, data + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// A client's path as it may stand in a log line: a control character could end the
// line and forge another.
String shown(const String& path) {
  std::string text = path.str();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32) c = '_';
  }
  return String(text);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

LocalLink::LocalLink(std::size_t compareSize) : compareSize_(compareSize) {}

bool LocalLink::start(Session& session, const String& name, const String& localPath) {
  reset();
  localPath_ = Path(localPath).text();
  std::optional<PublicFile> file = openPublicFile(localPath_.str());
  if (!file) return false;
  // As the session's own putFileStart: a bad name is refused now, not after the bytes,
  // and a file left open is closed.
  Session::checkName(name);
  session.putFileEnd(-1, 0);
  if (!received_) {
    received_ = std::make_unique<char[]>(kChunk);
    local_ = std::make_unique<char[]>(kChunk);
  }
  state_ = State::kComparing;
  session_ = &session;
  sessionDir_ = session.dir().text().str();
  localName_ = name;
  localFile_ = std::move(file->fd);
  opened_ = file->st;
  compared_ = 0;
  linkedReply_ = false;
  return true;
}

bool LocalLink::owns(const Session& session) const {
  return state_ != State::kIdle && session_ == &session &&
         sessionDir_ == session.dir().text().str();
}

void LocalLink::reset() {
  state_ = State::kIdle;
  session_ = nullptr;
  localFile_.reset();
}

bool LocalLink::unchanged() const {
  struct stat now;
  return localFile_ && ::fstat(localFile_.get(), &now) == 0 && now.st_size == opened_.st_size &&
         sameTime(now.st_mtim, opened_.st_mtim) && sameTime(now.st_ctim, opened_.st_ctim);
}

LocalLink::Reply LocalLink::proceed(Session& session, ByteSource& input, long long count) {
  if (count < 0) throw Exception("error in command");
  switch (state_) {
    case State::kLinked:
      input.skip(count);
      return Reply::kLinked;
    case State::kStoring:
      session.putFileContinue(input, count);
      return reply();
    case State::kIdle:
      // Not reached through owns(); the input stays in step all the same.
      input.skip(count);
      throw Exception("no open file");
    case State::kComparing:
      break;
  }
  while (count > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<long long>(count, kChunk));
    // The command that completes the head is the one that says "file linked".
    if (static_cast<std::size_t>(compared_) < compareSize_) {
      want = std::min(want, compareSize_ - static_cast<std::size_t>(compared_));
    }
    const std::size_t n = input.read(received_.get(), want);
    if (n == 0) throw Exception("unexpected end of inStream");
    count -= static_cast<long long>(n);
    const std::size_t got = readAt(localFile_.get(), local_.get(), n, compared_);
    if (got < n || std::memcmp(received_.get(), local_.get(), n) != 0) {
      theLog().log(3, shown(localPath_) + " does not match");
      fallBack(session, received_.get(), n, input, count);
      return reply();
    }
    compared_ += static_cast<long long>(n);
    if (static_cast<std::size_t>(compared_) >= compareSize_) linkedReply_ = true;
  }
  return reply();
}

void LocalLink::fallBack(Session& session, const char* chunk, std::size_t n, ByteSource& input,
                         long long count) {
  // The bytes that matched were dropped: only an unchanged local file still has them.
  if (compared_ > 0 && !unchanged()) {
    reset();
    input.skip(count);
    throw Exception(kChanged);
  }
  try {
    session.putFileStart(localName_);
  } catch (const Exception&) {
    reset();
    input.skip(count);
    throw;
  }
  // From here the session's file is the upload, whatever fails.
  state_ = State::kStoring;
  try {
    if (!copyHead(session, compared_) || (compared_ > 0 && !unchanged())) {
      throw Exception(kChanged);
    }
    session.putFileContinue(chunk, n);
  } catch (const Exception&) {
    localFile_.reset();
    input.skip(count);
    throw;
  }
  localFile_.reset();
  session.putFileContinue(input, count);
}

bool LocalLink::copyHead(Session& session, long long size) {
  // From the descriptor that was compared: the path may name another file by now.
  try {
    session.putFileContinueFrom(localFile_.get(), 0, size);
  } catch (const Exception&) {
    // A local file cut short meanwhile is a change, whatever the copy made of it.
    if (!unchanged()) return false;
    throw;
  }
  return unchanged();
}

void LocalLink::finish(Session& session, int mode, std::time_t time) {
  switch (state_) {
    case State::kLinked:
      return;  // the file needs no closing
    case State::kStoring:
      reset();
      session.putFileEnd(mode, time);
      return;
    case State::kIdle:
      session.putFileEnd(mode, time);
      return;
    case State::kComparing:
      break;
  }
  if (!unchanged()) {
    reset();
    throw Exception(kChanged);
  }
  const bool whole = opened_.st_size == compared_;
  if (!whole) {
    // The client's copy is shorter than the local file: a head of it, not a copy. What
    // came matched, so the local file has it.
    theLog().log(3, shown(localPath_) + " does not match");
  }
  // The session's file is the very file that was compared, reached through its open
  // descriptor and never through its path again: a later swap of a directory on the way
  // changes nothing on the disc. A hard link where the file system allows one (its mode
  // and times are the local file's); otherwise a copy, stored and charged as an upload.
  // A set-user-ID or set-group-ID program is always copied: a link would keep it alive,
  // with its bits, in the spool.
  const bool privileged = (opened_.st_mode & (S_ISUID | S_ISGID)) != 0;
  if (whole && !privileged && session.putHardLink(localName_, localFile_.get())) {
    theLog().log(4, shown(localPath_) + " linked");
  } else {
    try {
      session.putFileStart(localName_);
    } catch (const Exception&) {
      reset();
      throw;
    }
    bool copied = false;
    try {
      copied = copyHead(session, compared_);
    } catch (const Exception&) {
      reset();
      session.putFileEnd(mode, time);
      throw;
    }
    session.putFileEnd(mode, time);
    if (!copied) {
      reset();
      throw Exception(kChanged);
    }
    if (!whole) {
      reset();
      return;
    }
    theLog().log(4, shown(localPath_) + " copied");
  }
  reset();
  state_ = State::kLinked;
  session_ = &session;
}

}  // namespace diduvuvir
