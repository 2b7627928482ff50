// Sends a planned session to the server: directories with "mkdir" (mode and time), files
// with "putFile" streamed in large pieces, or with the local link when the client runs
// on the server's host, audio tracks and disc images with "putTrack" in pieces. Each
// command's reply is read before the next is sent, and an ERR ends the upload with the
// server's message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/interrupts.h"
#include "client/job_events.h"
#include "client/progress.h"
#include "client/upload_plan.h"

namespace diduvuvir::client {

// The user interrupted the upload: between two commands, or inside a file's data, after
// which the connection cannot go on and must be closed.
class Interrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How far an upload got, for the report of a failure.
struct UploadTally {
  int files = 0;
  int directories = 0;
  int tracks = 0;
  int linked = 0;  // files the server announced it links from the client's own copy
  std::int64_t bytes = 0;
};

class Uploader {
 public:
  // Bytes per piece. A local link is announced after the first MiB matched, so pieces
  // of that size show it from the first reply on.
  static constexpr std::size_t kPiece = 1 << 20;

  // All references must outlive the object. `now` gives seconds on a steady clock.
  Uploader(Connection& connection, EventSink& sink, InterruptCount interrupts,
           std::function<double()> now);

  // Throws ServerError (an ERR), ConnectionLost, Interrupted, PlanError (a file that
  // changed or vanished since it was planned: the stream is kept in step first).
  void uploadData(const DataPlan& plan, bool localLink);
  void uploadAudio(const std::vector<AudioTrack>& tracks, const std::string& albumTitle,
                   const std::string& performer);
  void uploadImage(const std::string& path);

  const UploadTally& tally() const { return tally_; }

 private:
  void putFile(const PlannedEntry& file);
  void putLinked(const PlannedEntry& file);
  // "putTrack TYPE n" and then "putTrack continue n" pieces of the file at `path`.
  void putTrack(const std::string& path, const std::string& type);
  void putTrackBytes(const std::string& type, const std::string& bytes);
  void checkInterrupt() const;
  void progress(const std::string& name, std::int64_t done);

  Connection& connection_;
  EventSink& sink_;
  InterruptCount interrupts_;
  std::function<double()> now_;
  ProgressTracker tracker_;
  UploadTally tally_;
  std::int64_t total_ = 0;
  std::int64_t sent_ = 0;
  double lastEvent_ = -1;
  std::int64_t lastDone_ = -1;  // the amount of the last event, which is not repeated
};

}  // namespace diduvuvir::client
