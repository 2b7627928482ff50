// ConfigEditor: the configuration side of the editor pages under /config/: the form
// processing of a posted page (password checks, staging the posted values, committing
// and saving them into the configuration file, announcing the pending reload), the
// configuration shown on config.html, and the writers' speed table.
//
// Nothing edited takes effect at once: processForm only changes the items' file values
// and the file; the reload the web server requests after the post puts them in force.
//
// Threads: the web server serializes form posts with its form mutex; configPage and
// speedTable may run for other requests at the same time and only read. Each call
// builds its own text, so concurrent pages never see each other's output.
#pragma once

#include "base/string_class.h"
#include "config/posted_values.h"

namespace diduvuvir {

class Config;
struct WriterRecord;

class ConfigEditor {
 public:
  // `config` must outlive the object.
  explicit ConfigEditor(Config& config) : config_(config) {}

  // Processes the decoded form text: one "name=value" field per line. A name runs up to
  // a line feed, blank or '='; a name not followed (after blanks) by '=' is dropped and
  // the rest of its line read as further names ("abc def=1" sets def). The value is the
  // rest of the line, untrimmed. "newPassword" and "newPassword2" (exact case) ask for a
  // new editor password; any other name that is an item (ignoring case) sets the item's
  // edited value, parsed by its type; other fields (buttons) are ignored. A later field
  // overrides an earlier one, so a check box posted as name=off and then name=on when
  // ticked ends up on.
  //
  // The field "password" (any case; the last one counts) must be the editor password.
  // It is checked before any field is staged, so a post without it changes no edited
  // value that other pages show. The password file holds the password in the clear on
  // a fresh installation and as a crypt hash once it was set here; an empty file
  // matches nothing, a missing one the built-in default. Then the fields are staged, a
  // new password must equal its repetition and is stored hashed, every item is
  // committed, the configuration file saved, and the problem record gets the warning
  // "Reload config pending".
  //
  // Throws Exception "Invalid password", "Do not match", "Invalid new password" (empty,
  // too long or containing NUL) with a red message in the errorMessage of the item
  // password; the parse error of the first value that does not parse, or that the file
  // cannot hold (see ConfigFileEditor::checkFileValue); the password file's and
  // saveConfigFile's errors. All of those but the last two come before anything is
  // staged: a refused post leaves every edited value as it was.
  // Whatever happens, the item password's edited value is emptied on the way out: the
  // page served for the post never carries a password back. Throws "password does not
  // exist" when that item is missing.
  void processForm(const String& form);
  // The item fields of `form`, read as processForm reads them, by item index: the text
  // of the last field of each item and what the item makes of it (a fault of any of its
  // fields stands). The password fields and fields naming no item are not among them.
  // Touches no item: this is what the page answering a refused post shows.
  PostedValues postedValues(const String& form) const;
  // Writes the items' file values into the configuration file, editing it in place
  // (ConfigFileEditor::save).
  void saveConfigFile();
  // The configuration file line of item `index` (ConfigFileEditor::fileLine).
  String fileLine(int index) const;
  // The configuration as an HTML document for config.html: the printer's HTML with the
  // document tags, values escaped.
  String configPage() const;
  // One row per detected writer with a speed selection per medium type (speed_table.h);
  // `posted` (may be null): the values of a refused post, selected instead.
  String speedTable(const PostedValues* posted = nullptr) const;
  // The speed selection of one writer and medium type (speed_table.h).
  String speedSelect(const WriterRecord& writer, const char* type) const;

  // Longest editor password accepted, in bytes. A hash costs time with every byte of
  // the text it is given, and the current password is hashed before anyone is known to
  // be the administrator.
  static constexpr int kMaxPasswordLength = 256;
  // Level of the warning a save raises until the next reload: below an error, so clients
  // are still served, and above ordinary warnings.
  static constexpr int kReloadPendingLevel = 95;

 private:
  Config& config_;
};

}  // namespace diduvuvir
