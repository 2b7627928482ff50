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
// readTOC and isMediumOK are virtual: the medium identity checks of the connection
// class extend them (a subclass), in the order those checks require.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

class Config;
class JobChannel;
class WriterState;

class DriveControl {
 public:
  // `config`, `writer` and `channel` must outlive the object. `writerIndex` is the
  // writer's position in the configuration (and of `writer` in the state table).
  DriveControl(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel);
  virtual ~DriveControl() = default;
  DriveControl(const DriveControl&) = delete;
  DriveControl& operator=(const DriveControl&) = delete;

  int writerIndex() const { return writerIndex_; }
  WriterState& writer() const { return writer_; }

  // 0 when a disc is in the drive, 1 otherwise. Asks cdrecord "-inq -V" up to 20 times:
  // ready: 0; an empty closed tray is asked once more after a second (and opened when
  // `ejectIfEmpty`, a failure of that ignored); "becoming ready" waits 2 seconds and asks
  // again; anything else: 1. Debug lines in category "Server::noDisc()".
  int noDisc(bool ejectIfEmpty);
  // Opens the tray unless the drive reports an open empty tray. A failing "-eject"
  // passes its message on.
  void eject();
  // Opens the tray of the reader `readerIndex` (a copy's master disc).
  void ejectReader(int readerIndex);
  // Closes the tray.
  void loadTray();
  // cdrecord "-atip": records erasable and the manufacturer index; exit status ignored.
  void readATIP();
  // cdrecord "-msinfo": the writer's last and next session start from the first line
  // ("%d,%d"; both 0 when it holds fewer than two numbers); sends "HINT"
  // "msinfo <last*2> <next*2>". Throws "invalid session offset" when last > next.
  void readMsinfo();
  // cdrecord "-toc": the writer's blank (1 unless a "track:" line came) and burnFree
  // (from the "Driver flags" line). Logs "Server::readTOC() start" and "... isBlank = ".
  virtual void readTOC();
  // Whether the disc may be written. With `rejectWithoutUserID` off always; otherwise
  // reads the TOC (failure ignored) and accepts a blank disc; a written one gets "HINT"
  // "not empty -> eject", is ejected, and is refused.
  virtual bool isMediumOK(bool rejectWithoutUserID);
  // The INFO lines asking for a disc: the reservation message file (`waitForCDFile`)
  // line by line with the first "%d", "$reservedMinutes", "$writerNo", "$writerType" and
  // (for a DVD medium) "CD-R(W)" of each line filled in; without the file
  // "Please insert a <medium>!". `medium` is the session's medium text ("" = "CD-R").
  void askForMedium(const String& medium);
  // With removeSessions on and images not made on the fly: empties the writer's image
  // file (a file that cannot be opened is ignored).
  void truncateImage();

 protected:
  const Config& config() const { return config_; }
  JobChannel& channel() const { return channel_; }

 private:
  const Config& config_;
  const int writerIndex_;
  WriterState& writer_;
  JobChannel& channel_;
};

}  // namespace diduvuvir
