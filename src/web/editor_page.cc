#include "web/editor_page.h"

#include <string>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/html.h"
#include "base/log.h"
#include "config/config.h"
#include "config/config_editor.h"
#include "config/config_value.h"
#include "web/localized_file.h"
#include "web/page_template.h"
#include "web/web_paths.h"

namespace diduvuvir {

namespace {

bool contains(const StringBuffer& page, std::string_view text) { return page.indexOf(text) >= 0; }

// The help text of the configuration problem with its [ ] turned into boxes.
String helpBoxes(const String& help) {
  std::string out;
  for (char c : help.view()) {
    if (c == '[') {
      out += "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n";
    } else if (c == ']') {
      out += "\n</tr></td></table>\n";
    } else {
      out += c;
    }
  }
  return String(std::move(out));
}

// The text shown for item `index`: what a refused post sent for it, else its edited
// value.
String shownText(const Config& config, int index, const PostAnswer& answer) {
  const auto posted = answer.posted.find(index);
  if (posted != answer.posted.end()) return posted->second.text;
  return config.item(index).editedValue().toString();
}

// @name@ of an item becomes the text shown for it; other '@' pairs stay.
void itemValues(StringBuffer& page, const Config& config, const PostAnswer& answer) {
  const std::string_view in = page.view();
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;  // copied up to here
  std::size_t scan = 0;
  for (;;) {
    const std::size_t first = in.find('@', scan);
    if (first == std::string_view::npos) break;
    const std::size_t second = in.find('@', first + 1);
    if (second == std::string_view::npos) break;
    scan = second + 1;
    if (second - first >= static_cast<std::size_t>(kMaxItemMarkerDistance)) continue;
    const String name(in.substr(first + 1, second - first - 1));
    try {
      const int index = config.indexOf(name);
      // The editor password never reaches a page, whatever the item holds (a hand-made
      // "password=" line in the configuration file would otherwise show here).
      const String value = name.equalsIgnoreCase("password")
                               ? String()
                               : htmlEscape(shownText(config, index, answer).view());
      out.append(in.substr(pos, first - pos));
      out.append(value.view());
      pos = second + 1;
    } catch (const Exception& e) {
      theLog().debug("HTTPServer::serve", String("replace error: ") + e.message);
    }
  }
  if (pos == 0) return;
  out.append(in.substr(pos));
  page.clear();
  page.append(std::string_view(out));
}

// Whether the check box of item `index` is ticked: as a refused post sent it, when the
// item takes what it sent, else the edited value.
bool ticked(const Config& config, int index, const PostAnswer& answer) {
  const auto posted = answer.posted.find(index);
  if (posted != answer.posted.end() && posted->second.fault == FieldFault::kNone) {
    return parseBoolean(posted->second.text.c_str());
  }
  return static_cast<const Boolean&>(config.item(index).editedValue()).value;
}

// What replaces the comment naming `name`; false when the comment stays.
bool itemComment(const Config& config, const String& name, const PostAnswer& answer, String& text) {
  const int index = config.find(name);
  if (index >= 0 && config.item(index).editedValue().instanceOf("Boolean")) {
    bool checked = ticked(config, index, answer);
    if (name.equals("useUTF8")) {
      checked = config.mkisofsUTF8;
      theLog().log(5, String("mkisofsWithUTF8=") + (checked ? 1 : 0));
    }
    text = String("<input type=\"hidden\"") + " name=\"" + name + "\"" + " value=\"off\">" +
           "<input type=\"checkbox\"" + " name=\"" + name + "\"" + " value=\"on\"" +
           (checked ? " checked=\"checked\"" : "") + ">" + " " + name;
    return true;
  }
  if (name.endsWith("Error")) {
    const int owner = config.find(name.substring(0, name.length() - 5));
    if (owner >= 0) {
      // The form processing's own message first (the password's); else what is wrong
      // with the value a refused post sent.
      text = config.item(owner).errorMessage;
      const auto posted = answer.posted.find(owner);
      if (text.isEmpty() && posted != answer.posted.end()) text = faultText(posted->second.fault);
      return true;
    }
  }
  return false;
}

void itemComments(StringBuffer& page, const Config& config, const PostAnswer& answer) {
  constexpr std::string_view kOpen = "<!-- ";
  constexpr std::string_view kClose = " -->";
  const std::string_view in = page.view();
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  String text;
  for (;;) {
    const std::size_t open = in.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = in.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    const std::size_t end = close + kClose.size();
    out.append(in.substr(pos, open - pos));
    pos = end;
    const String name(in.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (close - open < static_cast<std::size_t>(kMaxItemCommentDistance) &&
        itemComment(config, name, answer, text)) {
      out.append(text.view());
      changed = true;
    } else {
      out.append(in.substr(open, end - open));
    }
  }
  if (!changed) return;
  out.append(in.substr(pos));
  page.clear();
  page.append(std::string_view(out));
}

// The line at the top of a posted page that says how the post ended.
std::string_view outcomeText(PostOutcome outcome) {
  switch (outcome) {
    case PostOutcome::kNone:
      return "";
    case PostOutcome::kSaved:
      return "<p class=\"outcome saved\" role=\"status\"><i18n>Saved</i18n></p>";
    case PostOutcome::kSavedReloadPending:
      return "<p class=\"outcome saved\" role=\"status\"><i18n>Saved; reload pending</i18n></p>";
    case PostOutcome::kRefused:
      return "<p class=\"outcome refused\" role=\"alert\"><i18n>Not saved</i18n></p>";
  }
  return "";
}

}  // namespace

String faultText(FieldFault fault) {
  switch (fault) {
    case FieldFault::kNone:
      return String();
    case FieldFault::kEmpty:
      return String("<i18n>Enter a number</i18n>");
    case FieldFault::kNotAnInteger:
      return String("<i18n>Not a whole number</i18n>");
    case FieldFault::kOutOfRange:
      return String("<i18n>Number out of range</i18n>");
    case FieldFault::kNotOnOff:
      return String("<i18n>Expected on or off</i18n>");
    case FieldFault::kBadCharacter:
      return String("<i18n>Invalid character</i18n>");
    case FieldFault::kTooLong:
      return String("<i18n>Too long</i18n>");
  }
  return String();
}

void applyEditorSubstitutions(StringBuffer& page, PageContext& c, ConfigEditor& editor,
                              const PostAnswer& answer) {
  replace(page, "<!-- formResult -->", outcomeText(answer.outcome));
  if (contains(page, "<!-- firstErrorHelp -->")) {
    const Problem problem = c.config.problem().snapshot();
    if (!problem.help.isEmpty()) {
      replace(page, "<!-- firstErrorHelp -->", helpBoxes(problem.help).view());
    }
  }
  if (contains(page, "<!-- menu -->")) {
    const StringBuffer menu = readLocalizedPart(c.languages, underDirectory(c.root, "config/menu"));
    if (menu.length() > 0) replace(page, "<!-- menu -->", menu.view());
  }
  if (c.posted && contains(page, "<!-- log -->")) {
    // The log holds client texts (names, paths): escaped like them.
    replace(page, "<!-- log -->", htmlEscape(theLog().takeMemoryCopy()).view());
  }
  if (contains(page, "<!-- writeBox -->")) {
    const StringBuffer box =
        readLocalizedPart(c.languages, underDirectory(c.root, "config/writeBox"));
    if (box.length() > 0) replace(page, "<!-- writeBox -->", box.view());
  }
  if (contains(page, "<!-- writers -->")) {
    replace(page, "<!-- writers -->",
            editor.speedTable(answer.outcome == PostOutcome::kRefused ? &answer.posted : nullptr)
                .view());
  }
  replace(page, "@GROUP@", c.config.groupName.view());
  replace(page, "@USER@", c.config.userName.view());
  itemValues(page, c.config, answer);
  itemComments(page, c.config, answer);
}

}  // namespace diduvuvir
