/*
 * Turns local paths into the list of what a disc will hold, reading file information and
 * directories but not the contents of files. For a data disc, planData decides for each path
 * whether it enters under its own name or only with its contents, and walk descends from there,
 * with one Walk carrying the plan and the names taken across all paths. For an audio disc,
 * planAudio checks endings and looks for information files, and trackInfo composes the text for a
 * track.
 */
#include "client/upload_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace diduvuvir::client {

namespace fs = std::filesystem;

namespace {

struct Walk {
  DataPlan plan;
  // Shared by all paths of one plan, so a clash between two separate arguments is found as well.
  std::set<std::string> names;
  // Device and inode of the directories on the current path, to stop at a link loop.
  std::vector<std::pair<dev_t, ino_t>> open;
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  // stat follows links, so an entry describes the target, and a link whose target is missing
  // throws.
  if (::stat(path.c_str(), &st) != 0) {
    throw PlanError("cannot read " + path + ": " + std::strerror(errno));
  }
  return st;
}

void addName(Walk& w, const std::string& name, const std::string& local) {
  if (!w.names.insert(name).second) {
    throw PlanError("two paths give the name \"" + name + "\" on the disc (" + local + ")");
  }
}

// `local` is where to read and `name` is the place on the disc. With `asRoot` the directory gets
// no entry of its own, and its children start at the root.
void walk(Walk& w, const std::string& local, const std::string& name, bool asRoot) {
  const struct stat st = statOf(local);
  if (S_ISREG(st.st_mode)) {
    addName(w, name, local);
    w.plan.entries.push_back({PlannedEntry::kFile, local, name, st.st_mode & 07777,
                              static_cast<std::int64_t>(st.st_mtime),
                              static_cast<std::int64_t>(st.st_size)});
    w.plan.bytes += st.st_size;
    ++w.plan.files;
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    w.plan.skipped.push_back(local + " (neither a file nor a directory)");
    return;
  }
  const auto id = std::make_pair(st.st_dev, st.st_ino);
  // Identity is compared because a path through a link looks new each time. Only the directories
  // now open count, so one reached by two links side by side is walked twice, once under each
  // name.
  if (std::find(w.open.begin(), w.open.end(), id) != w.open.end()) {
    w.plan.skipped.push_back(local + " (a link back into a directory above it)");
    return;
  }
  if (!asRoot) {
    addName(w, name, local);
    w.plan.entries.push_back({PlannedEntry::kDirectory, local, name, st.st_mode & 07777,
                              static_cast<std::int64_t>(st.st_mtime), 0});
    ++w.plan.directories;
  }
  std::vector<std::string> children;
  std::error_code error;
  // The names are gathered before descending, so no directory handle stays open during the
  // recursion. An error also ends the loop and is thrown after it.
  for (fs::directory_iterator it(local, error), end; !error && it != end; it.increment(error)) {
    children.push_back(it->path().filename().string());
  }
  if (error) throw PlanError("cannot read the directory " + local + ": " + error.message());
  // A fixed order, so two runs over the same tree send the same commands.
  std::sort(children.begin(), children.end());
  w.open.push_back(id);
  for (const std::string& child : children) {
    // A child of the root gets its bare name, which keeps a leading '/' out of the names.
    walk(w, local + "/" + child, asRoot ? child : name + "/" + child, false);
  }
  w.open.pop_back();
}

std::string lowerEnding(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  // A dot followed by a '/' belongs to a directory: "mix.d/song" has no ending, while "b.MP3"
  // gives "mp3".
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string ending = path.substr(dot + 1);
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ending;
}

// The cdda2wav form: key, '=', a tab, and the value in single quotes.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // Line breaks are dropped, as they would split an entry over two lines.
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "'";
}

}  // namespace

DataPlan planData(const std::vector<std::string>& paths) {
  Walk w;
  for (const std::string& path : paths) {
    if (path.empty()) throw PlanError("an empty path");
    const bool contentsOnly = path.size() > 1 && path.back() == '/';
    std::string local = path;
    while (local.size() > 1 && local.back() == '/') local.pop_back();
    const std::string name = fs::path(local).filename().string();
    const struct stat st = statOf(local);
    // "/", "." and ".." offer no name for a directory on the disc, so their contents go into the
    // root as with a trailing slash.
    if (S_ISDIR(st.st_mode) && (contentsOnly || local == "/" || name == "." || name == "..")) {
      walk(w, local, "", true);
    } else {
      walk(w, local, name, false);
    }
  }
  return w.plan;
}

std::vector<AudioTrack> planAudio(const std::vector<std::string>& paths) {
  std::vector<AudioTrack> tracks;
  for (const std::string& path : paths) {
    const std::string type = lowerEnding(path);
    if (type != "wav" && type != "mp3" && type != "ogg") {
      throw PlanError(path +
                      " is no WAV, MP3 or Ogg file (its name ends neither in .wav, .mp3 "
                      "nor .ogg)");
    }
    const struct stat st = statOf(path);
    if (!S_ISREG(st.st_mode)) throw PlanError(path + " is not a file");
    AudioTrack t{path, type, static_cast<std::int64_t>(st.st_size), ""};
    // Only the letters of the ending are cut and the dot stays: "a.wav" becomes "a." and then
    // "a.inf".
    const std::string inf = path.substr(0, path.size() - type.size()) + "inf";
    // A missing information file is no error; `infLocal` just stays empty.
    if (struct stat info{}; ::stat(inf.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      t.infLocal = inf;
    }
    tracks.push_back(std::move(t));
  }
  return tracks;
}

std::string trackInfo(const std::string& albumTitle, const std::string& performer,
                      const std::string& trackTitle, int number) {
  std::string text = "#created by zelvar\n";
  // An empty performer or album title leaves its lines out, while the track's title and number are
  // written in any case.
  if (!performer.empty()) text += "Albumperformer=\t" + quoted(performer) + "\n";
  if (!performer.empty()) text += "Performer=\t" + quoted(performer) + "\n";
  if (!albumTitle.empty()) text += "Albumtitle=\t" + quoted(albumTitle) + "\n";
  text += "Tracktitle=\t" + quoted(trackTitle) + "\n";
  text += "Tracknumber=\t" + std::to_string(number) + "\n";
  return text;
}

}  // namespace diduvuvir::client
