#include "client/uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "client/argument_encoding.h"

namespace diduvuvir::client {

namespace {

// How often (seconds) upload progress is reported, besides each file's end.
constexpr double kEventInterval = 0.2;

// An open local file read in pieces; a file that is shorter than planned is padded with
// zero bytes so the server still gets the count announced, and `shortBy` says so.
class PieceReader {
 public:
  explicit PieceReader(const std::string& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw PlanError("cannot open " + path + ": " + std::strerror(errno));
  }
  ~PieceReader() { ::close(fd_); }
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  std::string next(std::size_t count) {
    std::string piece(count, '\0');
    std::size_t got = 0;
    while (got < count && !ended_) {
      const ssize_t n = ::read(fd_, piece.data() + got, count - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    shortBy_ += static_cast<std::int64_t>(count - got);
    return piece;
  }
  std::int64_t shortBy() const { return shortBy_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  bool ended_ = false;
  std::int64_t shortBy_ = 0;
};

std::string octal(mode_t mode) {
  std::ostringstream s;
  s << std::oct << (mode & 07777);
  return s.str();
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PlanError("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace

Uploader::Uploader(Connection& connection, EventSink& sink, InterruptCount interrupts,
                   std::function<double()> now)
    : connection_(connection),
      sink_(sink),
      interrupts_(std::move(interrupts)),
      now_(std::move(now)) {}

void Uploader::checkInterrupt() const {
  if (interrupts_() > 0) throw Interrupted("upload interrupted");
}

void Uploader::progress(const std::string& name, std::int64_t done) {
  const double t = now_();
  if (done == lastDone_) return;
  if (done < total_ && lastEvent_ >= 0 && t - lastEvent_ < kEventInterval) return;
  lastEvent_ = t;
  lastDone_ = done;
  JobEvent e;
  e.type = JobEvent::kUpload;
  e.text = name;
  e.progress = tracker_.bytes(static_cast<double>(done), static_cast<double>(total_), t);
  sink_.onEvent(e);
}

void Uploader::uploadData(const DataPlan& plan, bool localLink) {
  total_ = plan.bytes;
  tracker_.startStage(now_());
  // The first figure is the start, so the rate counts from there.
  progress("", 0);
  for (const std::string& skipped : plan.skipped) {
    sink_.onEvent(JobEvent::of(JobEvent::kMessage).setText("left out: " + skipped));
  }
  for (const PlannedEntry& entry : plan.entries) {
    checkInterrupt();
    if (entry.kind == PlannedEntry::kDirectory) {
      connection_.require(
          commandLine("mkdir", {entry.name, octal(entry.mode), std::to_string(entry.mtime)}));
      ++tally_.directories;
    } else if (localLink) {
      putLinked(entry);
    } else {
      putFile(entry);
    }
  }
  progress("", sent_);
}

void Uploader::putFile(const PlannedEntry& file) {
  // The whole line is checked before anything is sent, so a name the server cannot
  // take fails without leaving announced bytes behind.
  const std::string line = commandLine("putFile", {file.name, std::to_string(file.size),
                                                   octal(file.mode), std::to_string(file.mtime)});
  PieceReader reader(file.local);
  connection_.sendLine(line);
  for (std::int64_t left = file.size; left > 0;) {
    // An interrupt inside one command's data can only end the connection: the server
    // then drops the half-sent file (and a temporary session with it).
    checkInterrupt();
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kPiece));
    connection_.sendBytes(reader.next(n));
    left -= static_cast<std::int64_t>(n);
    sent_ += static_cast<std::int64_t>(n);
    progress(file.name, sent_);
  }
  const Reply reply = connection_.readReply();
  if (!reply.ok) throw ServerError("putFile", file.name + ": " + reply.text);
  if (reader.shortBy() > 0) {
    throw PlanError(file.local +
                    " became shorter while it was being sent; the copy on the "
                    "server is incomplete");
  }
  ++tally_.files;
  tally_.bytes += file.size;
}

void Uploader::putLinked(const PlannedEntry& file) {
  std::error_code error;
  const std::string absolute = std::filesystem::absolute(file.local, error).string();
  connection_.require(commandLine("putFileStart", {file.name, error ? file.local : absolute}));
  PieceReader reader(file.local);
  bool linked = false;
  // Every byte goes out even after "file linked": the server compares the whole upload
  // with its copy before it puts the copy into the session, and an upload cut short
  // would leave only its head there.
  for (std::int64_t left = file.size; left > 0;) {
    checkInterrupt();
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kPiece));
    const std::string piece = reader.next(n);
    connection_.sendLine("putFileContinue " + std::to_string(n));
    connection_.sendBytes(piece);
    const Reply reply = connection_.readReply();
    if (!reply.ok) throw ServerError("putFileContinue", file.name + ": " + reply.text);
    linked = linked || reply.text == "file linked";
    left -= static_cast<std::int64_t>(n);
    sent_ += static_cast<std::int64_t>(n);
    progress(file.name, sent_);
  }
  connection_.require(commandLine("putFileEnd", {octal(file.mode), std::to_string(file.mtime)}));
  if (reader.shortBy() > 0) {
    throw PlanError(file.local + " became shorter while it was being sent");
  }
  // A file shorter than a piece is linked at its end or stored, and the reply does not
  // say which; only a link the server announced is counted.
  if (linked) ++tally_.linked;
  ++tally_.files;
  tally_.bytes += file.size;
}

void Uploader::putTrack(const std::string& path, const std::string& type) {
  PieceReader reader(path);
  std::int64_t left = static_cast<std::int64_t>(std::filesystem::file_size(path));
  bool first = true;
  // An empty file still makes its track.
  do {
    checkInterrupt();
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kPiece * 4));
    putTrackBytes(first ? type : "continue", reader.next(n));
    first = false;
    left -= static_cast<std::int64_t>(n);
    sent_ += static_cast<std::int64_t>(n);
    progress(path, sent_);
  } while (left > 0);
  if (reader.shortBy() > 0) throw PlanError(path + " became shorter while it was being sent");
  tally_.bytes += static_cast<std::int64_t>(std::filesystem::file_size(path));
}

void Uploader::putTrackBytes(const std::string& type, const std::string& bytes) {
  connection_.sendLine("putTrack " + type + " " + std::to_string(bytes.size()));
  connection_.sendBytes(bytes);
  const Reply reply = connection_.readReply();
  if (!reply.ok) throw ServerError("putTrack", reply.text);
}

void Uploader::uploadAudio(const std::vector<AudioTrack>& tracks, const std::string& albumTitle,
                           const std::string& performer) {
  total_ = 0;
  for (const AudioTrack& t : tracks) total_ += t.size;
  tracker_.startStage(now_());
  progress("", 0);
  const bool cdText = !albumTitle.empty() || !performer.empty();
  int number = 0;
  for (const AudioTrack& t : tracks) {
    ++number;
    putTrack(t.local, t.type);
    // The information file follows its track directly: the server files it under the
    // track just stored.
    if (!t.infLocal.empty()) {
      putTrackBytes("inf", readWhole(t.infLocal));
    } else if (cdText) {
      putTrackBytes("inf", trackInfo(albumTitle, performer, stem(t.local), number));
    }
    ++tally_.tracks;
  }
}

void Uploader::uploadImage(const std::string& path) {
  total_ = static_cast<std::int64_t>(std::filesystem::file_size(path));
  tracker_.startStage(now_());
  progress("", 0);
  putTrack(path, "iso");
  ++tally_.tracks;
}

}  // namespace diduvuvir::client
