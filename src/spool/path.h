// Path: a file-system path as text, kept without trailing '/' characters.
//
// `name` is the text after the last '/'; `parent` the text before it, or "/" when the
// last '/' is the first character or there is none. Joining P and N gives P + "/" + N,
// normalised the same way. At least one character stays, so "/" remains "/".
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

class Path {
 public:
  Path() = default;
  Path(const String& text);                       // NOLINT: paths are built from texts everywhere
  Path(const char* text) : Path(String(text)) {}  // NOLINT

  const String& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  String name() const;
  String parent() const;
  Path join(const String& name) const;

  bool operator==(const Path& other) const { return text_ == other.text_; }

 private:
  String text_;
};

}  // namespace diduvuvir
