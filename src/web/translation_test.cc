// The reader's language variants of files and the translation of <i18n> texts, on small
// web directories of the test's own.
#include "web/translation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "web/localized_file.h"
#include "web/web_dir_fixture.h"

namespace diduvuvir {
namespace {

TEST(LocalizedFileTest, VariantIsInsertedBeforeTheFileNamesDot) {
  const AcceptLanguage both = languages({"de-AT", "fr"});
  EXPECT_EQ(localizedVariant("/x/status.html", both.entry(0)), "/x/status_de_AT.html");
  EXPECT_EQ(localizedVariant("/x/config/menu", both.entry(1)), "/x/config/menu_fr");
  // A dotted directory does not take the language.
  EXPECT_EQ(localizedVariant("/x.d/menu", both.entry(1)), "/x.d/menu_fr");
}

TEST(LocalizedFileTest, TakesTheFirstLanguageThatHasAVariant) {
  WebDirFixture web;
  web.write("status.html", "base");
  web.write("status_de.html", "de");
  web.write("status_de_AT.html", "de-AT");
  web.write("status_fr.html", "fr");
  const String page = web.path("status.html");
  struct Case {
    std::initializer_list<const char*> reader;
    const char* expected;
  };
  const Case cases[] = {
      {{"de-AT", "de"}, "de-AT"},
      {{"de-CH", "de"}, "de"},
      // English is the base files' language: the German variant is not tried after it.
      {{"en", "de"}, "base"},
      // An English country variant is not the base file: the German one comes next.
      {{"en-US", "de"}, "de"},
      {{"it", "fr;q=0.5"}, "fr"},
      {{"it"}, "base"},
      {{}, "base"},
  };
  for (const Case& c : cases) {
    const AcceptLanguage reader = languages(c.reader);
    EXPECT_EQ(readLocalized(reader, page).view(), c.expected) << *c.reader.begin();
  }
}

TEST(LocalizedFileTest, MissingBaseFileIsAnErrorOnlyWhenNoVariantServes) {
  WebDirFixture web;
  web.write("only_de.html", "de");
  EXPECT_EQ(readLocalized(languages({"de"}), web.path("only.html")).view(), "de");
  try {
    readLocalized(languages({"fr"}), web.path("only.html"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, String("Cannot open ") + web.path("only.html"));
  }
  EXPECT_EQ(readLocalizedPart(languages({"fr"}), web.path("only.html")).length(), 0);
  // A directory is no page.
  EXPECT_THROW(readWholeFile(web.dir()), Exception);
}

TEST(LocalizedFileTest, ReadsFilesLargerThanOneChunkWhole) {
  WebDirFixture web;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += static_cast<char>('a' + i % 26);
  big[5000] = '\0';  // bytes are bytes
  web.write("big.html", big);
  EXPECT_EQ(readWholeFile(web.path("big.html")).str(), big);
}

TEST(MessageLookupTest, FindsKeysAtLineStartsOnly) {
  const std::string table =
      "# comment = not an entry\n"
      "Save as = Speichern unter\n"
      "Save=Speichern\n"
      "Tabbed\t= tabs are no blanks\n"
      "  Indented = keys start the line\n"
      "Long = first \\\n"
      "  second\\\n"
      "\n"
      "Name = Name\\ with a backslash\n"
      "Empty =\n"
      "Last = no final line feed";
  struct Case {
    const char* key;
    bool found;
    const char* text;
  };
  const Case cases[] = {
      {"Save", true, "Speichern"},
      {"Save as", true, "Speichern unter"},
      {"Tabbed", false, ""},
      {"Indented", false, ""},
      // The continuation keeps the next line's blanks; an empty line ends the text.
      {"Long", true, "first   second"},
      {"Name", true, "Name\\ with a backslash"},
      {"Empty", true, ""},
      {"Last", true, "no final line feed"},
      {"Missing", false, ""},
      {"last", false, ""},
      // A key running past the end of the table does not match.
      {"Last = no final line feed and more", false, ""},
  };
  for (const Case& c : cases) {
    std::string text = "untouched";
    EXPECT_EQ(lookupMessage(table, c.key, text), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(text, c.text) << c.key;
    }
  }
}

// The index answers every key as the scan of the table does: all substrings of tables
// with repeated keys, several '=' on a line, blanks before and after the '=', empty
// keys and texts, continuations and a missing final line feed (keys with a line feed
// among them).
TEST(MessageTableTest, FindsWhatTheScanFinds) {
  const std::string tables[] = {
      "# comment = not an entry\nSave as = Speichern unter\nSave=Speichern\n"
      "Tabbed\t= tabs are no blanks\n  Indented = keys start the line\n",
      "a = b = c\na=first\n = empty key\n=\nx  =  spaced  \nx = later\n",
      "dup = one\ndup = two\ndup  = three\ndup= four\n",
      "Long = first \\\n  second\\\n\nk = v\\\ncontinued = no\nk2 = \\\n",
      "no line feed at all = end",
      "\n\n==\n  =\n  \n",
      "",
  };
  for (const std::string& table : tables) {
    const MessageTable indexed(std::make_shared<const std::string>(table));
    std::vector<std::string> wrong;
    for (std::size_t start = 0; start <= table.size(); ++start) {
      for (std::size_t length = 0; start + length <= table.size(); ++length) {
        const std::string key = table.substr(start, length);
        std::string scanned = "untouched", looked = "untouched";
        const bool found = lookupMessage(table, key, scanned);
        if (indexed.lookup(key, looked) != found || looked != scanned) wrong.push_back(key);
      }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " keys differ in [" << table << "], as ["
                               << wrong.front() << "]";
  }
}

class TranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.write("messages", "Hello = Hello\nOnlyDefault = default text\nBye = Goodbye\n");
    web.write("messages_de", "Hello = Hallo\nBye = Tschüss\n");
    web.write("messages_de_AT", "Hello = Servus\n");
    web.write("messages_fr", "Hello = Bonjour\n");
  }

  std::string translated(std::initializer_list<const char*> reader, const std::string& page) {
    StringBuffer buffer{std::string_view(page)};
    translate(languages(reader), String(web.dir()), buffer);
    return buffer.str();
  }

  WebDirFixture web;
};

TEST_F(TranslateTest, GermanAndEnglishReaders) {
  const std::string page =
      "<p><i18n>Hello</i18n>, <i18n>Bye</i18n>; <i18n>OnlyDefault</i18n> <i18n>Unknown</i18n></p>";
  EXPECT_EQ(translated({"de-AT", "de"}, page), "<p>Servus, Tschüss; default text Unknown</p>");
  EXPECT_EQ(translated({"de"}, page), "<p>Hallo, Tschüss; default text Unknown</p>");
  EXPECT_EQ(translated({"en", "de"}, page), "<p>Hello, Goodbye; default text Unknown</p>");
  // No table for Italian: the German one after it serves.
  EXPECT_EQ(translated({"it", "de;q=0.5"}, page), "<p>Hallo, Tschüss; default text Unknown</p>");
  EXPECT_EQ(translated({}, page), "<p>Hello, Goodbye; default text Unknown</p>");
}

TEST_F(TranslateTest, TablesStopAfterEnglish) {
  const std::vector<std::string> tables =
      messageTables(languages({"de", "en", "fr"}), String(web.dir()));
  ASSERT_EQ(tables.size(), 2u);  // messages_de, then the default table; no French
  EXPECT_EQ(tables[0].rfind("Hello = Hallo", 0), 0u);
  EXPECT_EQ(tables[1].rfind("Hello = Hello", 0), 0u);
}

TEST_F(TranslateTest, UnclosedTagIsDroppedAndEndsTheTranslation) {
  // A key is what lies between the tags, even when it holds another opening tag.
  EXPECT_EQ(translated({"de"}, "<i18n>Hello</i18n> <i18n>Bye <i18n>Hello</i18n>!"),
            "Hallo Bye <i18n>Hello!");
  EXPECT_EQ(translated({"de"}, "a <i18n>Hello</i18n> b <i18n>Bye"), "a Hallo b Bye");
  EXPECT_EQ(translated({"de"}, "no tags at all"), "no tags at all");
}

TEST_F(TranslateTest, AnEditedTableCountsAtTheNextPage) {
  EXPECT_EQ(translated({"de"}, "<i18n>Hello</i18n>"), "Hallo");
  web.write("messages_de", "Hello = Guten Tag\nBye = Tschüss\n");
  EXPECT_EQ(translated({"de"}, "<i18n>Hello</i18n>"), "Guten Tag");
  std::filesystem::remove(web.path("messages_de"));
  EXPECT_EQ(translated({"de"}, "<i18n>Hello</i18n>"), "Hello");
}

TEST_F(TranslateTest, TranslatesAThousandTagsAndLeavesTheRest) {
  std::string page;
  for (int i = 0; i < kMaxTranslatedTags + 1; ++i) page += "<i18n>Hello</i18n>.";
  std::string expected;
  for (int i = 0; i < kMaxTranslatedTags; ++i) expected += "Hallo.";
  expected += "<i18n>Hello</i18n>.";
  EXPECT_EQ(translated({"de"}, page), expected);
}

}  // namespace
}  // namespace diduvuvir
