#include "config/config_editor.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "config/config_file_editor.h"
#include "config/config_item.h"
#include "config/config_printer.h"
#include "config/config_value.h"
#include "config/editor_password.h"
#include "config/speed_table.h"

namespace diduvuvir {

namespace {

String red(const char* text) { return String("<font color=\"#FF0000\">") + text + "</font>"; }

// Empties the edited value of the item password when the form processing ends, however
// it ends: the page served for a post shows the edited values, and a password must
// never travel back in a page.
class PasswordFieldClearer {
 public:
  explicit PasswordFieldClearer(ConfigItem& item) : item_(item) {}
  ~PasswordFieldClearer() { item_.setEditedValue(""); }
  PasswordFieldClearer(const PasswordFieldClearer&) = delete;
  PasswordFieldClearer& operator=(const PasswordFieldClearer&) = delete;

 private:
  ConfigItem& item_;
};

// One "name=value" field of a form.
struct Field {
  std::string_view name;
  std::string_view value;
};

// What a form posts: the current password, a new one with its repetition, and the
// fields for the items, in their order.
struct PostedForm {
  std::optional<std::string_view> password;  // the last field "password" (any case)
  bool changeAsked = false;
  String newPassword;
  String repetition;
  std::vector<Field> fields;
};

// Reads the fields of `form` (see processForm) without touching the configuration.
PostedForm readFields(std::string_view form) {
  PostedForm posted;
  std::size_t pos = 0;
  const std::size_t size = form.size();
  for (;;) {
    while (pos < size && (form[pos] == '\n' || form[pos] == ' ')) ++pos;
    if (pos == size) break;
    const std::size_t nameStart = pos;
    while (pos < size && form[pos] != '\n' && form[pos] != ' ' && form[pos] != '=') ++pos;
    const std::string_view name = form.substr(nameStart, pos - nameStart);
    while (pos < size && form[pos] == ' ') ++pos;
    // A name without '=' is dropped; the rest of its line is read as further names.
    if (pos == size || form[pos] != '=') continue;
    const std::size_t valueStart = ++pos;
    while (pos < size && form[pos] != '\n') ++pos;
    const std::string_view value = form.substr(valueStart, pos - valueStart);

    if (name == "newPassword" || name == "newPassword2") {
      (name == "newPassword" ? posted.newPassword : posted.repetition) = String(value);
      posted.changeAsked = true;
    } else if (String(name).equalsIgnoreCase("password")) {
      posted.password = value;
    } else {
      posted.fields.push_back({name, value});
    }
  }
  return posted;
}

// Checks every field that names an item as staging it would, without staging anything:
// fields that name no item (buttons, an empty name) are ignored. Throws the parse error
// of a value, or checkFileValue's error for a text the file could not hold, at the
// first field that fails.
void checkFields(const Config& config, const std::vector<Field>& fields) {
  for (const Field& field : fields) {
    const int index = config.find(String(field.name));
    if (index < 0) continue;
    const ConfigItem& item = config.item(index);
    // Each value may go into the file and must then read back as the one setting it
    // is; a NUL would also cut the text short before it is parsed.
    if (item.editedValue().instanceOf("String")) {
      ConfigFileEditor::checkFileValue(item.name(), field.value);
    } else if (field.value.find('\0') != std::string_view::npos) {
      throw Exception(String("invalid character in the value of ") + item.name());
    }
    const std::unique_ptr<Object> parsed = cloneValue(item.editedValue());
    setValueFromText(*parsed, String(field.value).c_str());
  }
}

// Stages the fields (all checked by checkFields) in the items' edited values, the later
// of two fields of one item winning.
void stageFields(Config& config, const std::vector<Field>& fields) {
  for (const Field& field : fields) {
    const int index = config.find(String(field.name));
    if (index >= 0) config.item(index).setEditedValue(String(field.value));
  }
}

bool acceptableNewPassword(const String& password) {
  return !password.isEmpty() && password.length() <= ConfigEditor::kMaxPasswordLength &&
         password.view().find('\0') == std::string_view::npos;
}

}  // namespace

void ConfigEditor::processForm(const String& form) {
  ConfigItem& password = config_.item(String("password"));
  const PasswordFieldClearer clearer(password);

  const PostedForm posted = readFields(form.view());

  // The password is checked before any field is staged: what a stranger posts never
  // reaches the edited values that other pages show and the next post commits. The text
  // is taken whole, so "secret\0junk" cannot pass for "secret".
  const String typed = posted.password ? String(*posted.password) : String();
  // Only a password file opens the editor. The built-in first-start text stands in for
  // a missing file when the configuration loads, to be replaced there; a file the daemon
  // could not write must not leave that well-known text valid.
  const bool haveFile =
      UniqueFile(std::fopen(editorPasswordFile(config_).c_str(), "re")) != nullptr;
  const String stored = haveFile ? readEditorPassword(config_) : String();
  // An overlong text is refused before it is hashed: hashing costs time with its length,
  // and whoever posts it is not known to be the administrator yet. An empty password
  // file (a damaged one) opens the editor to nobody rather than to everybody.
  if (stored.isEmpty() || typed.length() > kMaxPasswordLength ||
      !editorPasswordMatches(stored, typed)) {
    password.errorMessage = red("Invalid password");
    throw Exception(String("Invalid password"));
  }

  // Everything that can refuse the post is checked before anything is staged: the
  // edited values are what other pages show, so a refused post leaves them alone.
  checkFields(config_, posted.fields);
  if (posted.changeAsked) {
    if (!posted.newPassword.equals(posted.repetition)) {
      password.errorMessage = red("Do not match");
      throw Exception(String("Do not match"));
    }
    // An empty password would let anyone in; a NUL would end it early inside crypt.
    if (!acceptableNewPassword(posted.newPassword)) {
      password.errorMessage = red("Invalid new password");
      throw Exception(String("Invalid new password"));
    }
  }

  stageFields(config_, posted.fields);

  if (posted.changeAsked) {
    // Only the hash is kept; the field is emptied like any password field.
    writeEditorPassword(config_, hashEditorPassword(posted.newPassword));
  }

  for (int i = 0; i < config_.itemCount(); ++i) config_.item(i).commitEditedValue();
  saveConfigFile();
  config_.problem().raise(kReloadPendingLevel, "Reload config pending",
                          "Close all connections to DIDuvuvir!", ProblemKind::kReloadPending);
}

PostedValues ConfigEditor::postedValues(const String& form) const {
  PostedValues values;
  for (const Field& field : readFields(form.view()).fields) {
    const int index = config_.find(String(field.name));
    if (index < 0) continue;
    PostedValue& value = values[index];
    value.text = String(field.value);
    const FieldFault fault = fieldFault(config_.item(index), field.value);
    if (fault != FieldFault::kNone) value.fault = fault;
  }
  return values;
}

void ConfigEditor::saveConfigFile() { ConfigFileEditor(config_).save(); }

String ConfigEditor::fileLine(int index) const { return ConfigFileEditor(config_).fileLine(index); }

String ConfigEditor::configPage() const {
  // A printer of its own: pages printed in several threads never share a buffer.
  ConfigPrinter printer(config_);
  printer.printHTML = true;
  printer.printBuffer =
      "<html>\n<head><title>Configuration of DIDuvuvir</title></head><body>\n\n"
      "<h1># Configuration of DIDuvuvir</h1>\n\n";
  printer.printConfig();
  printer.printBuffer += "</body>\n</html>\n";
  return printer.printBuffer;
}

String ConfigEditor::speedTable(const PostedValues* posted) const {
  return diduvuvir::speedTable(config_, posted);
}

String ConfigEditor::speedSelect(const WriterRecord& writer, const char* type) const {
  return diduvuvir::speedSelect(config_, writer, type);
}

}  // namespace diduvuvir
