// What a list of local paths becomes inside a session: the directories and files of a
// data disc, the tracks of an audio disc, or one disc image, each with the name it gets
// and what the server needs to know of it. Made from the file system before anything is
// sent, so a path that cannot be read fails before the upload begins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace diduvuvir::client {

// A local path that cannot go into the session; the message names it.
class PlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PlannedEntry {
  enum Kind { kDirectory, kFile };
  Kind kind = kFile;
  std::string local;   // path to read (a file) or that was walked (a directory)
  std::string name;    // path inside the session, '/' between components, no leading '/'
  mode_t mode = 0644;  // permission bits
  std::int64_t mtime = 0;
  std::int64_t size = 0;  // files only
};

struct DataPlan {
  std::vector<PlannedEntry> entries;  // every directory before what it holds
  std::vector<std::string> skipped;   // local paths left out (sockets, devices, loops), why
  std::int64_t bytes = 0;
  int files = 0;
  int directories = 0;
};

// The data disc of `paths`. A file goes into the root under its own name; a directory
// goes in as a directory of its own name with everything below it, unless the path ends
// in '/', in which case what it holds goes into the root (as a copy tool treats a source
// with a trailing slash). Links are followed to what they name; a link that leads back
// into a directory being walked is left out. Two paths giving the same name throw
// PlanError, as do paths that cannot be read.
DataPlan planData(const std::vector<std::string>& paths);

struct AudioTrack {
  std::string local;
  std::string type;  // "wav", "mp3" or "ogg", from the name's ending
  std::int64_t size = 0;
  std::string infLocal;  // the track information file beside it (same name, ".inf"), or ""
};

// The tracks of `paths`, in the order given; a file that is no WAV, MP3 or Ogg file by
// its ending throws PlanError.
std::vector<AudioTrack> planAudio(const std::vector<std::string>& paths);

// The track information of a track without an .inf file of its own, in the form the
// recording tool reads for CD-TEXT: album title and performer, the track's own title
// (its file name without the ending) and its number.
std::string trackInfo(const std::string& albumTitle, const std::string& performer,
                      const std::string& trackTitle, int number);

}  // namespace diduvuvir::client
