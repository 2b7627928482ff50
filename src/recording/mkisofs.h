// The mkisofs command line: everything the image tool is told, built from what the
// session, the connection, the configuration and the held writer say, in the one order
// the tool expects; and startMkisofs, which hands that line to a Process and starts it.
//
// The builder is a pure function of its request (apart from looking at the boot file's
// size and whether the default files directory exists), so the jobs that make images
// (writing a CD, streaming "createImage", the DVD path) fill a MkisofsRequest from the
// session options and share one command line.
//
// Client texts (volume ID, publisher's user name, the key in the preparer) always travel
// as the argument word right after their option ("-volid", "-P", "-p"): the tool takes
// that word as the option's value even when it begins with '-', so such a text can never
// become an option of its own. Nothing here goes through a shell.
#pragma once

#include <ctime>
#include <optional>
#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

class Process;

// What the image needs to know about the writer the connection holds.
struct MkisofsWriter {
  String mediumType;          // "CD-R", "CD-RW", "DVD+RW", ...; "" unknown
  int blank = -1;             // -1 unknown, 0 no, 1 yes
  int lastSessionStart = -1;  // sector of the last session on the disc; -1 unknown
  int nextSessionStart = -1;  // sector where the next session goes; -1 unknown
  String deviceArgument;      // the writer's device argument, for "-M"
  String imageFile;           // the writer's image file, for "-o"
};

// The inputs of one mkisofs command line.
struct MkisofsRequest {
  String mkisofsArgs;       // configuration: extra words, split at blanks and tabs
  String sessionDirectory;  // absolute; the tool's working directory and image root
  String bootImage;         // session-relative path of an El Torito boot image; "" none
  bool hfs = false;
  bool joliet = false;
  bool rockRidge = false;
  bool blankTOC = false;      // either flag keeps the previous session out of the image
  bool hideContents = false;  //
  // False when the previous session is no image to import (the audio session of an
  // enhanced CD): the image is still placed after it ("-C"), without "-M".
  bool importPrevious = true;
  String volumeID;      // session's volume ID; "" asks for the date default
  std::time_t now = 0;  // the time the date default is made of
  String preparer;      // already through makePreparer; cut here
  std::time_t connectionOpened = 0;
  String userName;
  String organization;        // configuration
  String defaultFilesDir;     // configuration; "" none
  bool imageOnTheFly = true;  // configuration
  // The tool converts names from UTF-8 (the configuration's mkisofsUTF8): it is told so
  // with "-input-charset utf-8", since otherwise it reads them in the character set of
  // its locale and the Joliet names of a daemon started without a UTF-8 locale come out
  // garbled. Extra words that name an input character set themselves win.
  bool utf8Names = false;
  // Some name of the tree is no UTF-8 (a client sent raw bytes): told "utf-8", the tool
  // would refuse to make the Joliet tree at all, so with utf8Names it is told
  // "iso8859-1", which reads any bytes. See namesAreUTF8.
  bool foreignNames = false;
  std::optional<MkisofsWriter> writer;  // none for "createImage"
  String toolLogName;                   // where the tool's lines are echoed; "" the server log
};

// The finished command line.
struct MkisofsCommand {
  std::vector<String> arguments;  // without the program, in order
  // The volume ID as it went into the image (defaulted, fixed and cut): the caller stores
  // it back into the session so later images of the session carry the same one.
  String volumeID;
  // True when the image leaves on standard output and the messages need a pipe of their
  // own (no writer, or a CD-R written on the fly); otherwise both share one pipe.
  bool separateStderr = false;
};

class Mkisofs {
 public:
  // The ISO 9660 fields these texts go into hold this many bytes; the tool refuses longer
  // ones instead of cutting them.
  static constexpr std::size_t kVolumeIDLength = 32;
  static constexpr std::size_t kPreparerLength = 128;
  static constexpr std::size_t kPublisherLength = 128;
  // Boot file sizes the tool emulates a floppy for; at or above kHardDiskBootSize it
  // emulates a hard disk; any other size boots without emulation.
  static constexpr long long kFloppySizes[] = {1228800, 1474560, 2949120};
  static constexpr long long kHardDiskBootSize = 10485760;
  // The preparer text before makePreparer adds the key.
  static constexpr const char* kPreparer = "DIDuvuvir Pro 2.6.7";

  // The complete argument vector for `request`, in the tool's order. Throws nothing.
  static MkisofsCommand buildArguments(const MkisofsRequest& request);

  // Appends `command`'s arguments to `process` (built on the mkisofs path, possibly with
  // "-print-size" already added), sets its echo target, logs the command and starts it
  // in the session directory with the error pipe `command` asks for. Throws what
  // Process::addArg and Process::start throw.
  static void startMkisofs(Process& process, const MkisofsRequest& request,
                           const MkisofsCommand& command);

  // The preparer text with the client's write-protection key in front when there is one,
  // so that the key survives the cut to kPreparerLength and a later medium check finds
  // it: "Key: <key>, <text>"; otherwise `text` unchanged.
  static String makePreparer(const String& text, const String& writeProtection);

  // True when the writer's session starts must be read (cdrecord -msinfo) before the
  // command line is built: a CD-R* medium that is not known blank and whose two starts
  // are not both known.
  static bool needsMsinfo(const MkisofsWriter& writer);

  // The volume ID the image gets: `volumeID`, or when empty the local date and time of
  // `now` ("2003-07-04 09:05"), made a label text (labelText); with HFS every ':' becomes '_' (HFS
  // names cannot hold one); cut to kVolumeIDLength.
  static String fixVolumeID(const String& volumeID, std::time_t now, bool hfs);

  // "-hard-disk-boot", "-no-emul-boot" or "" (floppy emulation) for a boot file of `size`
  // bytes (0 when it cannot be examined).
  static const char* bootEmulation(long long size);

  // True when every name below `directory` (not following links, and skipping what
  // cannot be read) is well-formed UTF-8 as labelText sees it; a directory that does
  // not exist has no names.
  static bool namesAreUTF8(const String& directory);

  // `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
  static String cut(const String& text, std::size_t limit);

  // `text` as well-formed UTF-8: every byte that does not belong to a well-formed
  // sequence (a stray continuation byte, 0xC0, 0xC1, 0xF5 to 0xFF, a sequence cut short,
  // an overlong form, a surrogate, a code above U+10FFFF) becomes '_'; the length stays
  // the same. The tool reads its texts in the locale's character set to make the Joliet
  // copies of the labels, and gives up on a byte it cannot convert only when it writes
  // them: after "-print-size" had measured the image without complaint, in the middle of
  // a write on the fly, leaving a fixated disc with a broken image. Client texts (user
  // name, volume ID, key) therefore pass through here before they become labels.
  static String labelText(const String& text);
};

}  // namespace diduvuvir
