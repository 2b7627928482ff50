/*
 * Fills in an editor page by replacing markers in its text with values from the configuration, the
 * log and localized files. applyEditorSubstitutions() inserts whole blocks first and then runs
 * itemValues() for the @name@ markers and itemComments() for the comments, so markers inside an
 * inserted menu or box are replaced too. Both passes build the new text in a separate string and
 * write it back only if something changed.
 */
#include "web/editor_page.h"

#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "config/config_editor.h"
#include "config/config_value.h"
#include "base/html.h"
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

// @name@ of an item becomes the item's edited value; other '@' pairs stay.
void itemValues(StringBuffer& page, const Config& config) {
  // This view points into the page's own storage, so the page must not change until the result is
  // complete.
  const std::string_view in = page.view();
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;  // copied up to here
  // Search position, kept apart from pos: a pair that is not replaced moves scan but not pos, so
  // its text is copied later with whatever follows it.
  std::size_t scan = 0;
  for (;;) {
    const std::size_t first = in.find('@', scan);
    if (first == std::string_view::npos) break;
    const std::size_t second = in.find('@', first + 1);
    if (second == std::string_view::npos) break;
    // Moves past both signs whether or not the pair is replaced, so an '@' takes part in one pair
    // only.
    scan = second + 1;
    if (second - first >= static_cast<std::size_t>(kMaxItemMarkerDistance)) continue;
    const String name(in.substr(first + 1, second - first - 1));
    try {
      // An unknown name throws here, before anything is appended, so the marker stays in the page
      // and the search goes on.
      const ConfigItem& item = config.item(name);
      // The editor password never reaches a page, whatever the item holds (a hand-made
      // "password=" line in the configuration file would otherwise show here).
      const String value =
          name.equalsIgnoreCase("password") ? String() : htmlEscape(item.editedValue().toString());
      // For "a@portNo@b" with the value 80, first is 1 and second is 8: "a" and "80" are appended,
      // pos becomes 9, and the tail "b" gives "a80b".
      out.append(in.substr(pos, first - pos));
      out.append(value.view());
      pos = second + 1;
    } catch (const Exception& e) {
      theLog().debug("HTTPServer::serve", String("replace error: ") + e.message);
    }
  }
  // A replacement sets pos to second + 1, so 0 means that there was none and the page can stay as
  // it is.
  if (pos == 0) return;
  out.append(in.substr(pos));
  page.clear();
  page.append(std::string_view(out));
}

// What replaces the comment naming `name`; false when the comment stays.
bool itemComment(const Config& config, const String& name, String& text) {
  const int index = config.find(name);
  // The type test must come before the static_cast below, which checks nothing itself.
  if (index >= 0 && config.item(index).editedValue().instanceOf("Boolean")) {
    bool checked = static_cast<const Boolean&>(config.item(index).editedValue()).value;
    // This box shows the setting in config.mkisofsUTF8 and not the item's own edited value.
    if (name.equals("useUTF8")) {
      checked = config.mkisofsUTF8;
      theLog().log(5, String("mkisofsWithUTF8=") + (checked ? 1 : 0));
    }
    // A browser sends nothing for an unticked checkbox, so the hidden field makes the form carry
    // "off" for it. A ticked box sends both, "off" before "on".
    text = String("<input type=\"hidden\"") + " name=\"" + name + "\"" + " value=\"off\">" +
           "<input type=\"checkbox\"" + " name=\"" + name + "\"" + " value=\"on\"" +
           (checked ? " checked=\"checked\"" : "") + ">" + " " + name;
    return true;
  }
  if (name.endsWith("Error")) {
    // "portNoError" has 11 characters; without the last 5 it names the item "portNo". An empty
    // message also counts as a replacement, so the comment then disappears.
    const int owner = config.find(name.substring(0, name.length() - 5));
    if (owner >= 0) {
      text = config.item(owner).errorMessage;
      return true;
    }
  }
  return false;
}

void itemComments(StringBuffer& page, const Config& config) {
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
    // The comment is dealt with either way below, replaced or copied unchanged, so the search
    // continues after it.
    pos = end;
    const String name(in.substr(open + kOpen.size(), close - open - kOpen.size()));
    // The distance includes the 5 characters of the opening: "<!-- portNoError -->" gives 16. A
    // longer comment is copied without looking up its name.
    if (close - open < static_cast<std::size_t>(kMaxItemCommentDistance) &&
        itemComment(config, name, text)) {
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

}  // namespace

void applyEditorSubstitutions(StringBuffer& page, PageContext& c, ConfigEditor& editor) {
  // The test spares pages without the comment the work of finding the problem. When there is no
  // help text, the comment stays.
  if (contains(page, "<!-- firstErrorHelp -->")) {
    const Config::Problem problem = c.config.problem();
    if (!problem.help.isEmpty()) {
      replace(page, "<!-- firstErrorHelp -->", helpBoxes(problem.help).view());
    }
  }
  if (contains(page, "<!-- menu -->")) {
    const StringBuffer menu = readLocalizedPart(c.languages, underDirectory(c.root, "config/menu"));
    // An empty part leaves the comment in place.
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
  // Comes after the box is inserted, so a writers comment inside the box is filled in as well.
  if (contains(page, "<!-- writers -->")) {
    replace(page, "<!-- writers -->", editor.speedTable().view());
  }
  // Both names are replaced before itemValues(), which would otherwise look them up as items.
  replace(page, "@GROUP@", c.config.groupName.view());
  replace(page, "@USER@", c.config.userName.view());
  itemValues(page, c.config);
  itemComments(page, c.config);
}

}  // namespace diduvuvir
