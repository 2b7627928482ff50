/*
 * Turns a request into the image tool's argument list and hands that list to a Process. A caller
 * with a CD-R* writer asks needsMsinfo first, since buildArguments only places a further session
 * when the writer's session starts are filled in. buildArguments then looks up the boot file's
 * size and the default files directory, passes client texts through labelText and cut, and returns
 * the arguments with the volume ID used and the pipe choice. startMkisofs takes the same request
 * with that result, because the source "." only makes sense in the request's session directory. No
 * state is kept between calls.
 */
#include "recording/mkisofs.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/split_words.h"
#include "base/utf8.h"

namespace diduvuvir {
namespace {

// A prefix test, so "CD-RW" counts too, while "DVD+R" and the unknown type "" do not.
bool isCdR(const MkisofsWriter& writer) { return writer.mediumType.startsWith("CD-R"); }

// A lone "/" stays as it is, so the root directory never turns into an empty path.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Size of the file at `path`, 0 when it cannot be examined.
long long fileSize(const std::string& path) {
  struct stat info {};
  // A missing boot file counts as 0 bytes, which bootEmulation answers with "-no-emul-boot".
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<long long>(info.st_size);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The local time of `when`, broken down.
std::tm localFields(std::time_t when) {
  std::tm fields{};
  localtime_r(&when, &fields);
  return fields;
}

// "2003-07-04 09:05": the default volume ID.
std::string dateAndMinute(std::time_t when) {
  std::tm t = localFields(when);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min);
  return text;
}

// "20030704 09:05:33": when the connection was opened, in the publisher text.
std::string compactDateAndSecond(std::time_t when) {
  std::tm t = localFields(when);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace

String Mkisofs::cut(const String& text, std::size_t limit) {
  std::string_view view = text.view();
  if (view.size() <= limit) return text;
  // view[end] is the first byte dropped; if it continues a character, that character straddles the
  // limit. With limit 32 and a two-byte character at offsets 31 and 32, end moves back to 31 and
  // the whole character goes. The size check above keeps the index in range.
  std::size_t end = limit;
  // Back off over continuation bytes so that the tool never gets half a character.
  while (end > 0 && (static_cast<unsigned char>(view[end]) & 0xC0) == 0x80) --end;
  return String(view.substr(0, end));
}

String Mkisofs::labelText(const String& text) {
  return String(utf8::repaired(text.view(), "_"));
}

bool Mkisofs::namesAreUTF8(const String& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Links are not followed: a loop cannot hold the walk, and the walk stays in the tree.
  fs::recursive_directory_iterator walk(directory.str(),
                                        fs::directory_options::skip_permission_denied, error);
  // A directory that cannot be opened sets the error at once, so the loop is skipped and the
  // answer is true. Directories are visited as entries themselves, so testing the last path
  // component covers the whole tree.
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (!labelText(String(name)).equals(name)) return false;
  }
  return true;
}

// MediumIdentity::keyOf reads the key back from between ": " and ", ", so these separators must
// stay in step with it.
String Mkisofs::makePreparer(const String& text, const String& writeProtection) {
  if (writeProtection.isEmpty()) return text;
  return String("Key: ") + writeProtection + ", " + text;
}

bool Mkisofs::needsMsinfo(const MkisofsWriter& writer) {
  if (!isCdR(writer)) return false;
  if (writer.blank == 1) return false;
  // One missing start is enough, because "-C" needs both numbers. An unknown blank state (-1) also
  // gets here.
  return writer.lastSessionStart < 0 || writer.nextSessionStart < 0;
}

String Mkisofs::fixVolumeID(const String& volumeID, std::time_t now, bool hfs) {
  // Repair comes before the cut, so that cut backs off over real characters only, not over a run
  // of stray bytes. The default has colons as well: with HFS "2003-07-04 09:05" becomes
  // "2003-07-04 09_05".
  String id = volumeID.isEmpty() ? String(dateAndMinute(now)) : labelText(volumeID);
  if (hfs) id = id.replace(':', '_');
  return cut(id, kVolumeIDLength);
}

// Floppy sizes must match exactly: 1474560 gives "", 1474561 gives "-no-emul-boot", and 10485760
// gives "-hard-disk-boot".
const char* Mkisofs::bootEmulation(long long size) {
  for (long long floppy : kFloppySizes) {
    if (size == floppy) return "";
  }
  return size >= kHardDiskBootSize ? "-hard-disk-boot" : "-no-emul-boot";
}

MkisofsCommand Mkisofs::buildArguments(const MkisofsRequest& request) {
  MkisofsCommand command;
  std::vector<String>& args = command.arguments;
  const MkisofsWriter* writer = request.writer ? &*request.writer : nullptr;

  bool ownCharset = false;
  // The image tool reads UTF-8 names through the C library's converter, which it cannot
  // use for HFS, Apple extensions or ISO 9660:1999 ("-iso-level 4") images: there it
  // refuses the whole run ("Unknown charset"), so such images are not told "utf-8".
  bool noConverter = request.hfs;
  // Views the word before the current one inside `extra`, so that "4" counts only straight after
  // "-iso-level".
  std::string_view previous;
  // The owner's extra words, taken literally: configuration, not client text.
  const std::vector<std::string> extra = splitWords(request.mkisofsArgs.view());
  for (const std::string& word : extra) {
    ownCharset = ownCharset || word == "-input-charset" || word == "--input-charset";
    noConverter = noConverter || word == "-hfs" || word == "-apple" || word.starts_with("-mac") ||
                  (previous == "-iso-level" && word == "4");
    args.emplace_back(word);
    previous = word;
  }

  if (!request.bootImage.isEmpty()) {
    args.emplace_back("-eltorito-boot");
    args.push_back(request.bootImage);
    std::string path =
        withoutTrailingSlashes(request.sessionDirectory.str() + "/" + request.bootImage.str());
    String emulation = bootEmulation(fileSize(path));
    if (!emulation.isEmpty()) args.push_back(emulation);
  }
  if (request.hfs) args.emplace_back("-hfs");
  if (request.joliet) args.emplace_back("-joliet");
  args.emplace_back("-follow-links");
  args.emplace_back("-full-iso9660-filenames");
  if (request.rockRidge) args.emplace_back("-rational-rock");
  args.emplace_back("-verbose");
  args.emplace_back("-gui");
  // Foreign names get "iso8859-1" even where noConverter is set; that flag only holds back
  // "utf-8".
  if (request.utf8Names && !ownCharset && (request.foreignNames || !noConverter)) {
    args.emplace_back("-input-charset");
    args.emplace_back(request.foreignNames ? "iso8859-1" : "utf-8");
  }

  // Only a CD-R* image made ahead of the burn goes to a file; a DVD writer gets no "-o" whatever
  // imageOnTheFly says.
  if (writer && !request.imageOnTheFly && isCdR(*writer)) {
    args.emplace_back("-o");
    args.push_back(writer->imageFile);
  }

  command.volumeID = fixVolumeID(request.volumeID, request.now, request.hfs);
  args.emplace_back("-volid");
  args.push_back(command.volumeID);

  args.emplace_back("-p");
  args.push_back(cut(labelText(request.preparer), kPreparerLength));

  // The organization stands last, so a long user name pushes it out at the cut before the time or
  // the name suffers.
  String publisher = String(compactDateAndSecond(request.connectionOpened)) +
                     ", User: " + request.userName + ", Org: " + request.organization;
  args.emplace_back("-P");
  args.push_back(cut(labelText(publisher), kPublisherLength));

  if (writer && writer->nextSessionStart > 0 && isCdR(*writer)) {
    args.emplace_back("-C");
    // The empty String in front makes each + a concatenation; an int plus "," would be pointer
    // arithmetic. Starts 0 and 31456 give "0,31456".
    args.push_back(String() + writer->lastSessionStart + "," + writer->nextSessionStart);
    // Nested under "-C" because the previous session can only be merged once the new one's place
    // is given.
    if (request.importPrevious && !request.blankTOC && !request.hideContents) {
      args.emplace_back("-M");
      args.push_back(writer->deviceArgument);
    }
  }

  if (!request.defaultFilesDir.isEmpty()) {
    std::string path = withoutTrailingSlashes(request.defaultFilesDir.str());
    if (exists(path)) {
      // A source path is a bare word; one beginning with '-' would be read as an option.
      if (path.front() == '-') path = "./" + path;
      args.emplace_back(path);
    }
  }
  // The session directory itself, as startMkisofs runs the tool there; sources follow all options.
  args.emplace_back(".");

  command.separateStderr = !writer || (request.imageOnTheFly && isCdR(*writer));
  return command;
}

void Mkisofs::startMkisofs(Process& process, const MkisofsRequest& request,
                           const MkisofsCommand& command) {
  process.setLogFile(request.toolLogName.isEmpty() ? nullptr : request.toolLogName.c_str());
  for (const String& arg : command.arguments) process.addArg(arg);
  // Logged after the last argument is added and before the start, so the log shows the full
  // command even if the start throws.
  process.logArgs();
  process.start(request.sessionDirectory, command.separateStderr);
}

}  // namespace diduvuvir
