/*
 * Builds the HTML rows in which a speed is chosen for each writer and medium type. speedTable
 * walks the writers and makes one cell per type; speedSelect fills the cell from the item named
 * after both. The same name tells which speeds are offered, and a posted value without a fault
 * takes precedence over the edited one. The Config is only read.
 */
#include "config/speed_table.h"

#include <algorithm>

#include "base/exception.h"
#include "base/html.h"
#include "config/config.h"
#include "config/config_value.h"
#include "config/writer_record.h"

namespace diduvuvir {

namespace {

// Their order is the order of the cells in a row, and each text is also the last part of an item
// name.
constexpr const char* kMediumTypes[] = {"CD",    "CD-R",   "CD-RW", "DVD",
                                        "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// Inserts the content as it is, since it may be markup; plain text has to be escaped by the
// caller.
String cell(const String& content) {
  return String("<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">") + content + "</td>";
}

// Whether the selection `name` offers the speed `v`: 1 and 2, even speeds up to 16,
// multiples of 4 beyond; DVD tops out at 32, the recordable DVD types at 8.
bool offered(const String& name, int v) {
  if (v > 2 && v % 2 != 0) return false;
  // 18 is even but leaves 2 when divided by 4, so it is dropped, while 20 stays.
  if (v > 16 && v % 4 != 0) return false;
  if (v > 32 && name.endsWith(".DVD")) return false;
  if (v > 8 && (name.indexOf(".DVD-") >= 0 || name.indexOf(".DVD+") >= 0)) return false;
  return true;
}

}  // namespace

String speedSelect(const Config& config, const WriterRecord& writer, const char* type,
                   const PostedValues* posted) {
  const String name = writer.key + "." + type;
  const Object& value = config.item(name).editedValue();
  const auto* speed = value.instanceOf("Integer") ? dynamic_cast<const Integer*>(&value) : nullptr;
  if (speed == nullptr) throw Exception(String("Integer expected"));
  std::int32_t selected = speed->value;
  if (posted != nullptr) {
    const auto shown = posted->find(config.find(name));
    // With any fault the edited value stays selected, so parseInteger only gets text marked as one
    // the item takes.
    if (shown != posted->end() && shown->second.fault == FieldFault::kNone) {
      selected = parseInteger(shown->second.text.c_str());
    }
  }

  // The key is made of what the drive reports about itself.
  String select = String("<select name=\"") + htmlEscape(name.view()) + "\" size=\"1\">";
  select += "<option value=\"0\">-</option>";
  // Starts at 1 because the entry for 0 is written above, without a mark even when the item holds
  // 0.
  for (int v = 1; v <= 64; ++v) {
    if (!offered(name, v)) continue;
    select += String("<option") + (v == selected ? " selected" : "") + " value=\"" + v + "\">" + v +
              "x</option>";
  }
  select += "</select>\n";
  return select;
}

String speedTable(const Config& config, const PostedValues* posted) {
  String table;
  // A count above kMaxWriters is cut down to it, which bounds the index into writers.
  const int count = std::min(config.writerCount, Config::kMaxWriters);
  for (int i = 0; i < count; ++i) {
    const WriterRecord& writer = config.writers[static_cast<std::size_t>(i)];
    table += "<tr>";
    table += cell(String::EMPTY + (i + 1));
    table += cell(htmlEscape(writer.name.view()));
    for (const char* type : kMediumTypes) table += cell(speedSelect(config, writer, type, posted));
    table += "</tr>";
  }
  return table;
}

}  // namespace diduvuvir
