// DriveControl: the small cdrecord runs that look at and move the disc in the writer a
// connection holds: is a disc there, open and close the tray, the disc's TOC, ATIP and
// session starts, whether the disc may be written, what to ask the client for, and
// giving back the image file's space.
//
// One DriveControl is made for one held writer (its index and its WriterState record)
// and lives as long as the job that holds it. Every run passes "dev=" with the writer's
// device argument first (the Cdrecord class), echoes to the connection's next tool log
// where the run is a query (TOC, ATIP, session starts), and writes what it learns into
// the writer's record. Lines to the client go through the channel.
//
// Every run is given the query time-out (Timing::queryTimeout): a wedged drive makes
// cdrecord hang in exactly these queries, and a query without a limit would keep the
// writer reserved for ever. A run that is not over by then is stopped (and collected)
// and fails with "cdrecord <query> did not answer in <n> seconds". The drive is then
// taken as wedged for the rest of the job: every later query of this object fails with
// the same message at once, rather than each waiting the whole time-out again while the
// job cleans up.
//
// readTOC and isMediumOK are virtual: the medium identity checks of the connection
// class extend them (a subclass), in the order those checks require.
//
// A DriveControl belongs to the thread of its job; it has no lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/exception.h"
#include "base/string_class.h"
#include "recording/timing.h"

namespace diduvuvir {

class Cdrecord;
class Config;
class JobChannel;
class WriterState;

// The two numbers of cdrecord's "-msinfo" answer, in 2048-byte sectors.
struct SessionStarts {
  int last = 0;
  int next = 0;
};

// Reads the first line of a "-msinfo" run as "last,next". A line that does not hold two
// numbers (an empty disc, an error text, no line at all) gives 0 and 0. Throws Exception
// "invalid session offset" when last is above next: a write there would overwrite the
// disc's last session.
SessionStarts parseMsinfo(std::string_view firstLine);

// What the client is told for one line (or piece of a line) of the reservation message
// file: the first "%d" and the first "$reservedMinutes" become `minutes`, the first
// "$writerNo" becomes `writerNo`, the first "$writerType" becomes `writerType` and, when
// `medium` starts with "DVD", the first "CD-R(W)" becomes `medium`. The places are
// found in the file's text only, so a writer name or medium text holding a placeholder
// is inserted as it stands and never filled in itself.
String fillReservationLine(std::string_view line, int minutes, int writerNo,
                           const String& writerType, const String& medium);

// What a query throws when its cdrecord did not end in time, or when an earlier query
// of the same drive did not: the drive is wedged. Unlike the other failures of a query,
// which often only mean "no disc" or "no TOC" and are passed over, it always ends the
// job: nothing the drive might answer later is worth another wait.
class QueryTimeout : public Exception {
 public:
  using Exception::Exception;
};

class DriveControl {
 public:
  // The reservation message file is read in pieces of at most this many characters; a
  // longer line reaches the client as several lines.
  static constexpr int kMaxMessagePiece = 1023;
  // noDisc asks the drive at most this many times.
  static constexpr int kMaxInquiries = 20;

  // How long one query may take before its cdrecord is stopped, unless setTiming says.
  static constexpr std::chrono::seconds kQueryTimeout = Timing{}.queryTimeout;

  // How noDisc waits between two inquiries; tests replace it to see the waits and to
  // change the drive meanwhile.
  using Sleep = std::function<void(int seconds)>;
  // A pause of the disc wait between two inquiries: waits up to `seconds` and returns
  // true when the inquiries should end early (the client cancelled, or sent a line the
  // wait does not serve).
  using Pause = std::function<bool(int seconds)>;

  // `config`, `writer` and `channel` must outlive the object. `writerIndex` is the
  // writer's position in the configuration (and of `writer` in the state table).
  DriveControl(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel);
  virtual ~DriveControl() = default;
  DriveControl(const DriveControl&) = delete;
  DriveControl& operator=(const DriveControl&) = delete;

  int writerIndex() const { return writerIndex_; }
  WriterState& writer() const { return writer_; }

  // Null restores the real sleep.
  void setSleep(Sleep sleep);
  // The time limits of every later query, and of the tool runs of the job that holds the
  // drive (the verification's read test, the DVD queries of a subclass). REQUIRES: a
  // queryTimeout of 1 second or more.
  void setTiming(const Timing& timing) { timing_ = timing; }
  const Timing& timing() const { return timing_; }
  std::chrono::seconds queryTimeout() const { return timing_.queryTimeout; }

  // 0 when a disc is in the drive, 1 otherwise. Asks cdrecord "-inq -V" up to 20 times:
  // ready: 0; an empty closed tray is asked once more after a second (and opened when
  // `ejectIfEmpty`, a failure of that ignored); "becoming ready" waits the timing's
  // becomingReadyPause (2 seconds) and asks again; anything else: 1. Debug lines in category "Server::noDisc()". With `pause`,
  // the waits between inquiries are its calls instead of sleeps, and once one returns
  // true no further inquiry is made and the answer is 1 (the caller knows why). Throws
  // what starting cdrecord or a line of its output throws, and the query time-out.
  int noDisc(bool ejectIfEmpty, const Pause& pause = nullptr);
  // noDisc without any wait: a drive that is not ready at the first inquiry counts as
  // empty. For the clean-up after a failed or cancelled job, whose client waits for its
  // reply meanwhile: a drive that stays "becoming ready" would hold it for forty seconds
  // only to decide whether to open the tray.
  int noDiscWithoutWaiting(bool ejectIfEmpty) {
    return noDisc(ejectIfEmpty, [](int) { return true; });
  }
  // Opens the tray unless the drive reports an open empty tray (a failing inquiry counts
  // as "not known to be open"). A failing "-eject" throws the drive's message, or
  // "cdrecord -eject failed" when it gave none.
  void eject();
  // Opens the tray of the reader `readerIndex` (a copy's master disc); fails as eject.
  void ejectReader(int readerIndex);
  // Closes the tray; throws the drive's message or "cdrecord -load failed".
  void loadTray();
  // cdrecord "-atip": records erasable and the manufacturer index; exit status ignored.
  void readATIP();
  // cdrecord "-atip" for the start of the lead-out the disc's ATIP announces: the
  // sectors a blank CD holds. -1 when the ATIP says nothing of it (no disc, a pressed
  // disc, a DVD); the exit status is ignored, as for readATIP.
  long long readLeadOut();
  // cdrecord "-msinfo": the writer's last and next session start from the first line
  // (see parseMsinfo); sends "HINT" "msinfo <last*2> <next*2>" (kilobytes). Throws
  // "invalid session offset" when last > next (the writer's fields are then left as
  // they were), and the failures its lines announce ("can't read first writable
  // address" for a closed or full disc).
  void readMsinfo();
  // cdrecord "-toc": the writer's blank (1 unless a "track:" line came) and burnFree
  // (from the "Driver flags" line); exit status ignored. Logs "Server::readTOC() start"
  // and "... isBlank = ".
  virtual void readTOC();
  // Whether the disc may be written. With `rejectWithoutUserID` off always; otherwise
  // reads the TOC (failure ignored) and accepts a blank disc; a written one gets "HINT"
  // "not empty -> eject", is ejected (a failure of that passes on), and is refused.
  virtual bool isMediumOK(bool rejectWithoutUserID);
  // The INFO lines asking for a disc: the reservation message file (`waitForCDFile`)
  // line by line through fillReservationLine (with `waitForCD`, the writer's number
  // from 1 and its name); without the file "Please insert a <medium>!". `medium` is the
  // session's medium text ("" = "CD-R").
  void askForMedium(const String& medium);
  // With removeSessions on and images not made on the fly: empties the writer's image
  // file, giving its space back after the job. Only a regular file of the run user with
  // one name is emptied: a link, a FIFO, a device or a second name planted there is left
  // alone, as is a file that cannot be opened.
  void truncateImage();
  // Empties the writer's image file whatever the configuration says, with the same care:
  // for an image made into the file only for one write although images are otherwise
  // made on the fly (a mixed-mode CD).
  void emptyImageFile();

 protected:
  const Config& config() const { return config_; }
  JobChannel& channel() const { return channel_; }

  // Runs `cdrecord` with `args` to the end of its output, handing every line to
  // `onLine` (when set), and returns its exit code. With `toolLog` the output is echoed
  // to the connection's next tool log. Throws what start and nextLine throw, and the
  // query time-out (see above) naming the first of `args`.
  int run(Cdrecord& cdrecord, std::initializer_list<const char*> args, bool toolLog,
          const std::function<void(const char*)>& onLine = nullptr);

 private:
  // A tray command ("-eject", "-load") on writer `index`; throws on a non-zero exit.
  void trayCommand(int index, WriterState* medium, const char* arg);
  void sleep(int seconds) const;
  // One wait of noDisc: `pause` when given, else the sleep; true ends the inquiries.
  bool waitBetweenInquiries(int seconds, const Pause& pause) const;

  const Config& config_;
  const int writerIndex_;
  WriterState& writer_;
  JobChannel& channel_;
  Sleep sleep_;
  Timing timing_;
  // The time-out message of the query the drive did not answer; set once, for good.
  std::optional<String> wedged_;
};

}  // namespace diduvuvir
