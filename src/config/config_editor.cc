#include "config/config_editor.h"

namespace diduvuvir {

// Placeholders until the editor is built.
void ConfigEditor::processForm(const String& /*form*/) {}
void ConfigEditor::saveConfigFile() {}
String ConfigEditor::fileLine(int /*index*/) const { return String(); }
String ConfigEditor::configPage() const { return String(); }
String ConfigEditor::speedTable() const { return String(); }

}  // namespace diduvuvir
