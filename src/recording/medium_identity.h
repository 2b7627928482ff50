// MediumIdentity: the drive queries of a connection that checks, before it writes, that
// the disc in its writer is the client's: the medium type the session asked for, a blank
// disc where only blank ones will do, and the key the client stamped into the disc's
// last session (the preparer identifier "Key: <key>, <preparer>").
//
// It replaces DriveControl's readTOC (which also learns where the last session starts)
// and isMediumOK; the disc wait calls isMediumOK every time a disc is in the drive, and a
// refused disc has been ejected, so the wait goes on until the client puts in another
// one or changes its options ("setAcceptKey", "setAcceptMedium", ...; the connection
// serves those during the wait and loads the tray again).
//
// The options are the connection's own, read at every check, so a change made during
// the wait counts at the next check. They are read under the context's shared lock
// when one is given: the connection changes them under that lock, and a parallel burn's
// workers check their discs on their own threads.
//
// Like DriveControl, an object belongs to the thread of its job.
#pragma once

#include <mutex>

#include "recording/drive_control.h"
#include "recording/dvd_write.h"

namespace diduvuvir {

struct SessionOptions;

class MediumIdentity : public DriveControl {
 public:
  // The codes the checks send.
  static constexpr int kWrongMedium = 901;
  static constexpr int kBlank = 902;
  static constexpr int kUserID = 903;
  static constexpr int kNoUserID = 904;
  static constexpr int kInvalidUserID = 905;

  // `options` (and `sharedLock`, when not null) must outlive the object; the rest as
  // for DriveControl. The DVD media inquiry has the drive's timing (setTiming).
  MediumIdentity(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel,
                 const SessionOptions& options, std::mutex* sharedLock);

  // cdrecord "-toc" as DriveControl's, and also the start of the disc's last session:
  // the lba of the last "track: N lba: M" line (-1 when there is none). A DVD keeps the
  // blank state the DVD inquiry found, when it found one.
  void readTOC() override;

  // The checks, in order: with DVDSupport on, the DVD inquiry learns the medium type;
  // a type other than the session's medium is refused (two 901 lines); with the
  // configuration's writeProtection off the plain check of DriveControl decides; a blank
  // disc passes unless rejectEmptyCD (902); a disc without "Key: " in its preparer
  // identifier passes unless rejectWithoutUserID (904); otherwise its key (sent as 903)
  // must equal acceptKey, letter case aside (905). A refused disc is ejected first.
  // `rejectWithoutUserID` is ignored: the connection's current option counts. Throws
  // what the drive runs throw.
  bool isMediumOK(bool rejectWithoutUserID) override;

  // Reads the preparer identifier of the session at lastSessionStart with the
  // verifier's "-readISOHeader" into the writer's mediumKey (left alone when no
  // "preparer ID = " line comes). Exit status ignored.
  void readISOHeader();

  // The key in a preparer identifier: the text between its first ": " and its first
  // ", " when that lies more than two characters behind; otherwise empty.
  static String keyOf(const String& preparer);

 private:
  struct Wanted;
  Wanted wanted() const;
  bool refuse(int code, const String& text);

  const SessionOptions& options_;
  std::mutex* const sharedLock_;
};

}  // namespace diduvuvir
