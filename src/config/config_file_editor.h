// ConfigFileEditor: writing the items' file values back into the configuration file.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

class Config;

// Edits the text of the existing configuration file instead of printing a new one, so
// that comments, the order of lines, the plain keys (user, group, laser, ...) and lines
// it does not know stay as the administrator wrote them. For every item except
// "gracetime" (detected, never configured) and "password" (which lives in the password
// file only), in table order:
//  - the item's own line, the first one the reader would apply to it (its name as
//    splitLine splits it, ignoring case), is replaced in place by fileLine; a writer
//    speed ("device." items) is removed there and appended at the end instead, so the
//    speeds gather at the end of the file, and a speed of 0 is dropped except the CD
//    reading speed (".CD"), which stays even when 0;
//  - without such a line, an item whose file value is its default is left out; otherwise
//    a commented setting ("#" + name followed by '=', a blank, a tab or the line end)
//    is switched on in its place, else the line is appended.
// A text that does not end with a line feed gets one.
//
// Every line written must read back as exactly the one setting it was written for: the
// reader splits lines at line feeds and takes them in pieces of at most
// Config::kMaxLineLength characters, so a value carrying a line feed, or one long
// enough to spill into a second piece, would add settings of its own. Such a value (and
// a NUL or carriage return, which other readers of the file take as line ends) is
// refused before anything is written (see checkFileValue).
//
// The object borrows `config` for its whole life; the editor's caller serialises it
// with the other writers of the items.
class ConfigFileEditor {
 public:
  explicit ConfigFileEditor(const Config& config) : config_(config) {}
  ConfigFileEditor(const ConfigFileEditor&) = delete;
  ConfigFileEditor& operator=(const ConfigFileEditor&) = delete;

  // Edits configFile in place as above. The file must be a regular file of the
  // process's effective user with a single link: a symbolic link, a hard link or a file
  // of someone else at the name is neither read nor written ("Cannot open " + path).
  // The new text replaces the file whole (a new file renamed over the name, with the
  // old file's mode and group), so a crash leaves the old text or the new one; where the
  // directory cannot be written the file is rewritten through the descriptor already
  // open. Throws "Cannot open " + path, "Cannot write " + path, and checkFileValue's
  // errors before anything is written.
  void save() const;

  // The text `text` with every item's setting edited in as save describes; no file is
  // touched. Throws checkFileValue's errors.
  String editText(const String& text) const;

  // The configuration file line of item `index`: name + "=" + its file value as text,
  // booleans as "on" and "off". REQUIRES: 0 <= index < itemCount (else Exception).
  String fileLine(int index) const;

  // Throws Exception when the line `name` + "=" + `value` would not read back as that
  // one setting: "invalid item name " + name for an empty name, one beginning with '#'
  // or holding a blank, tab, '=', line feed, carriage return or NUL; "invalid character
  // in the value of " + name for a line feed, carriage return or NUL in the value;
  // name + " is too long" when the line is longer than Config::kMaxLineLength.
  static void checkFileValue(const String& name, std::string_view value);

 private:
  const Config& config_;
};

}  // namespace diduvuvir
