// ConfigEditor: the configuration side of the editor pages under /config/: the form
// processing of a posted page (password checks, staging the posted values, committing
// and saving them into the configuration file, announcing the pending reload), the
// configuration shown on config.html, and the writers' speed table.
//
// Nothing edited takes effect at once: processForm only changes the items' file values
// and the file; the reload the web server requests after the post puts them in force.
//
// Threads: the web server serializes form posts with its form mutex; configPage and
// speedTable may run for other requests at the same time and only read.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

class Config;

class ConfigEditor {
 public:
  // `config` must outlive the object.
  explicit ConfigEditor(Config& config) : config_(config) {}

  // Processes the decoded form text (one "name=value" line per field). Throws Exception
  // on a wrong editor password, a new password that does not match its repetition, and
  // what saving the file throws; the items' error messages tell the page what failed.
  void processForm(const String& form);
  // Writes the items' file values into the configuration file, editing it in place.
  void saveConfigFile();
  // The configuration file line of item `index`.
  String fileLine(int index) const;
  // The configuration as HTML, for config.html.
  String configPage() const;
  // One row per detected writer with a speed selection per medium type.
  String speedTable() const;

 private:
  Config& config_;
};

}  // namespace diduvuvir
