// Tests of String, StringBuffer, StringTokenizer and Exception.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/string_buffer.h"
#include "base/string_class.h"
#include "base/string_tokenizer.h"

namespace diduvuvir {
namespace {

// Runs `f` and returns the message of the Exception it throws ("" when none).
template <typename F>
std::string thrownMessage(F f) {
  // Only Exception and the types derived from it become a text here; anything else escapes to the
  // test framework and fails the test.
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "";
}

TEST(StringTest, NullTextReadsNull) {
  // The typed variable picks the const char* overloads, which are the ones that have to cope with
  // null.
  const char* nothing = nullptr;
  EXPECT_EQ(String(nothing), "<null>");
  EXPECT_EQ(String("x") + nothing, "x<null>");
  String appended("y");
  appended += nothing;
  EXPECT_EQ(appended, "y<null>");
  String assigned("z");
  assigned = nothing;
  EXPECT_EQ(assigned, "<null>");
  String viaAppend("w");
  viaAppend.append(nothing);
  EXPECT_EQ(viaAppend, "w<null>");
  // Searching and comparing read a null text as "<null>" too instead of crashing.
  const String holder("a<null>");
  // The six characters of "<null>" fill indexes 1 to 6 of the holder, so the null needle is its
  // suffix but not its prefix, and both searches give 1.
  EXPECT_TRUE(holder.endsWith(nothing));
  EXPECT_FALSE(holder.startsWith(nothing));
  EXPECT_EQ(holder.indexOf(nothing), 1);
  EXPECT_EQ(holder.lastIndexOf(nothing), 1);
  EXPECT_TRUE(String("<NULL>").equalsIgnoreCase(nothing));
  EXPECT_EQ(String("<null>").compareToIgnoreCase(nothing), 0);
  EXPECT_EQ(StringBuffer(nothing).str(), "<null>");
  EXPECT_EQ(StringBuffer("ab").insert(1, nothing).str(), "a<null>b");
}

TEST(StringTest, ConcatenationFromEmpty) {
  // Evaluation runs from the left, so each step already has a String on its left side: "a", then
  // "a5", then "a5b". Starting with "a" + 5 would be pointer arithmetic instead.
  String s = String::EMPTY + "a" + 5 + 'b';
  EXPECT_EQ(s, "a5b");
  EXPECT_TRUE(String::EMPTY.isEmpty());
  EXPECT_EQ(String::EMPTY.length(), 0);
  EXPECT_EQ("x" + s, "xa5b");
}

TEST(StringTest, NumberTexts) {
  EXPECT_EQ(String::EMPTY + -12, "-12");
  EXPECT_EQ(String::EMPTY + 0, "0");
  // The value does not fit in 32 bits, so the literal has to reach a 64-bit overload unshortened.
  EXPECT_EQ(String::EMPTY + 10000000000LL, "10000000000");
  // The smallest value of a signed type has no positive counterpart in that type, so writing the
  // sign and then negating in place would overflow.
  EXPECT_EQ(String::EMPTY + INT_MIN, "-2147483648");
  EXPECT_EQ(String::EMPTY + LLONG_MIN, "-9223372036854775808");
  String s;
  s += LLONG_MIN;
  // The space has to select the char overload; taken as an int it would append its character code
  // in digits.
  s += ' ';
  s += INT_MIN;
  EXPECT_EQ(s, "-9223372036854775808 -2147483648");
}

TEST(StringTest, PlusLeavesOperandsAndPlusAssignAppends) {
  String x("x");
  String y("y");
  String xy = x + y;
  EXPECT_EQ(xy, "xy");
  EXPECT_EQ(x, "x");
  EXPECT_EQ(y, "y");
  x += y;
  EXPECT_EQ(x, "xy");
  // append returns the String itself, not a copy, so the number lands in x as well: "xy" becomes
  // "xyz" and then "xyz1".
  x.append("z") += 1;
  EXPECT_EQ(x, "xyz1");
  EXPECT_EQ(y, "y");
}

TEST(StringTest, CopyIsIndependent) {
  String a("abc");
  String b = a;
  b += "d";
  EXPECT_EQ(a, "abc");
  a = a;  // self-assignment keeps the text
  EXPECT_EQ(a, "abc");
}

TEST(StringTest, PositionErrors) {
  const String abc("abc");
  // With length 3 the last valid index is 2, so 3 and -1 are the nearest bad positions on either
  // side.
  EXPECT_EQ(thrownMessage([&] { abc.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
  EXPECT_EQ(thrownMessage([&] { abc.charAt(-1); }), "StringBuffer::charAt: index = -1, len = 3");
  EXPECT_EQ(thrownMessage([&] { abc.substring(2, 1); }),
            "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
  EXPECT_EQ(thrownMessage([&] { abc.substring(-1, 2); }),
            "StringBuffer::substring: beginIndex = -1, endIndex = 2, len = 3");
  // The one-argument form fills in the length as the end, so this is substring(4, 3) and the
  // message names an end the caller never passed.
  EXPECT_EQ(thrownMessage([&] { abc.substring(4); }),
            "StringBuffer::substring: beginIndex = 4, endIndex = 3, len = 3");
  EXPECT_EQ(thrownMessage([&] { abc.substring(1, 4); }),
            "StringBuffer::substring: beginIndex = 1, endIndex = 4, len = 3");

  StringBuffer buffer("abc");
  EXPECT_EQ(thrownMessage([&] { buffer.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
  EXPECT_EQ(thrownMessage([&] { buffer.setCharAt(3, 'x'); }),
            "StringBuffer::setCharAt: index = 3, len = 3");
  EXPECT_EQ(thrownMessage([&] { buffer.setCharAt(-1, 'x'); }),
            "StringBuffer::setCharAt: index = -1, len = 3");
  EXPECT_EQ(thrownMessage([&] { buffer.substring(2, 1); }),
            "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
  // The rejected writes above must leave the buffer as it was, so the range check has to come
  // before any change.
  EXPECT_EQ(buffer.str(), "abc");
}

TEST(StringTest, CharAtAndSubstring) {
  const String abc("abc");
  EXPECT_EQ(abc.charAt(0), 'a');
  EXPECT_EQ(abc.charAt(2), 'c');
  // Begin may equal the length, which gives the empty text, although charAt(3) throws for the same
  // number.
  EXPECT_EQ(abc.substring(3), "");
  EXPECT_EQ(abc.substring(1), "bc");
  EXPECT_EQ(abc.substring(0, 2), "ab");
  EXPECT_EQ(abc.substring(1, 1), "");
  EXPECT_EQ(abc, "abc");

  StringBuffer buffer("abc");
  buffer.setCharAt(1, 'X');
  EXPECT_EQ(buffer.charAt(1), 'X');
  // The end is exclusive: 1 to 3 takes the characters at 1 and 2 of "aXc".
  EXPECT_EQ(buffer.substring(1, 3).str(), "Xc");
  EXPECT_EQ(buffer.substring(3, 3).str(), "");
}

TEST(StringTest, Searching) {
  const String s("abcabc");
  struct Case {
    const char* needle;
    int from;
    int index;
  };
  // "bc" occurs at 1 and 4, so a start of 1 still finds the first, 2 moves on to the second, and 5
  // leaves only "c". The needle of seven characters is longer than the text and must not be
  // compared past its end.
  for (const Case& c : std::vector<Case>{{"bc", 0, 1},
                                         {"bc", 1, 1},
                                         {"bc", 2, 4},
                                         {"bc", 5, -1},
                                         {"x", 0, -1},
                                         {"abcabcd", 0, -1},
                                         {"", 0, 0},
                                         {"", 5, 5},
                                         {"", 6, -1},
                                         {"", 7, -1}}) {
    EXPECT_EQ(s.indexOf(c.needle, c.from), c.index) << c.needle << " from " << c.from;
    EXPECT_EQ(StringBuffer(s).indexOf(c.needle, c.from), c.index) << c.needle << " from " << c.from;
    // The search under both answers as the standard one does, at the end too.
    const auto from = static_cast<std::size_t>(c.from);
    // For the empty needle from 6 this search gives 6, as find does, while indexOf gives -1 in the
    // same row. The two therefore cannot simply stand in for each other.
    EXPECT_EQ(searchText(s.view(), c.needle, from), s.view().find(c.needle, from))
        << c.needle << " from " << c.from;
  }
  // Texts longer than a block of the search, needles of every length, occurrences at
  // every offset and near misses (first and last character right, middle wrong).
  std::mt19937 random(3);
  // The generator above has a fixed seed, so a failing round comes back on the next run with the
  // same texts.
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 70, ' ');
    // Just four different characters make partial matches frequent, which is where a search is
    // likeliest to go wrong.
    for (char& ch : text) ch = "<>ab"[random() % 4];
    std::string needle(1 + random() % 6, ' ');
    for (char& ch : needle) ch = "<>ab"[random() % 4];
    // About half the rounds plant the needle where it fits, so that long needles are found often
    // enough. The size test also keeps the unsigned subtraction below from wrapping round.
    if (random() % 2 && needle.size() <= text.size()) {
      text.replace(random() % (text.size() - needle.size() + 1), needle.size(), needle);
    }
    // Starts run from 0 to one past the length, so a start at the very end and one beyond it are
    // both tried.
    const std::size_t from = random() % (text.size() + 2);
    ASSERT_EQ(searchText(text, needle, from), std::string_view(text).find(needle, from))
        << '"' << needle << "\" in \"" << text << "\" from " << from;
  }
  EXPECT_EQ(s.lastIndexOf("bc"), 4);
  EXPECT_EQ(s.lastIndexOf("abc"), 3);
  EXPECT_EQ(s.lastIndexOf("x"), -1);
  // The backward search finds the empty text at the length, 6, a position where the forward search
  // no longer finds it.
  EXPECT_EQ(s.lastIndexOf(""), 6);
  EXPECT_EQ(StringBuffer(s).lastIndexOf(""), 6);
  // On an empty String the start 0 is not below the length 0, so indexOf gives -1, while
  // lastIndexOf still answers with the length.
  EXPECT_EQ(String::EMPTY.indexOf(""), -1);
  EXPECT_EQ(String::EMPTY.lastIndexOf(""), 0);

  EXPECT_TRUE(s.startsWith(""));
  EXPECT_TRUE(s.endsWith(""));
  EXPECT_TRUE(String::EMPTY.startsWith(""));
  EXPECT_TRUE(s.startsWith("abca"));
  EXPECT_FALSE(s.startsWith("bc"));
  EXPECT_TRUE(s.endsWith("cabc"));
  EXPECT_FALSE(s.endsWith("ab"));
  // A prefix longer than the text has to be refused even though all the characters that exist
  // agree.
  EXPECT_FALSE(String("ab").startsWith("abc"));
  EXPECT_TRUE(StringBuffer(s).startsWith("") && StringBuffer(s).endsWith("bc"));
}

TEST(StringTest, Comparisons) {
  const String s("Hello");
  EXPECT_TRUE(s.equals("Hello"));
  EXPECT_FALSE(s.equals("hello"));
  EXPECT_FALSE(s.equals("Hell"));
  EXPECT_TRUE(s.equals(String("Hello")));
  EXPECT_TRUE(s.equalsIgnoreCase("hELLO"));
  EXPECT_FALSE(s.equalsIgnoreCase("hELL"));
  EXPECT_FALSE(s.equalsIgnoreCase("hELLOs"));
  EXPECT_TRUE(StringBuffer("Mp3").equalsIgnoreCase("MP3"));
  EXPECT_FALSE(StringBuffer("Mp3").equalsIgnoreCase("MP4"));
  EXPECT_EQ(s.compareToIgnoreCase("HELLO"), 0);
  // The first difference ignoring case is at index 3, 'l' against 'p', so the result is negative.
  // Against "HELL" below all four characters agree and the longer text is the greater.
  EXPECT_LT(s.compareToIgnoreCase("help"), 0);
  EXPECT_GT(s.compareToIgnoreCase("HELL"), 0);
  // Texts with a NUL inside differ from the text cut at the NUL.
  EXPECT_FALSE(String("a\0b", 3).equals("a"));
}

TEST(StringTest, Replace) {
  const String path("a/b/c");
  EXPECT_EQ(path.replace('/', '_'), "a_b_c");
  EXPECT_EQ(path.replace('x', '_'), "a/b/c");
  EXPECT_EQ(path, "a/b/c");
}

TEST(StringTest, ClassNames) {
  const String s("text");
  // The calls go through the base reference, so they show that the virtual functions of String
  // answer and not those of Object.
  const Object& object = s;
  EXPECT_TRUE(object.instanceOf("String"));
  EXPECT_TRUE(object.instanceOf("Object"));
  EXPECT_FALSE(object.instanceOf("string"));
  EXPECT_FALSE(object.instanceOf("Integer"));
  EXPECT_FALSE(object.instanceOf(nullptr));
  EXPECT_EQ(object.toString(), "text");
}

TEST(StringBufferTest, InsertAppendRemove) {
  StringBuffer b;
  EXPECT_EQ(b.length(), 0);
  b.append("ce");
  b.insert(0, 'a');
  b.insert(1, "b");
  // The steps so far give "ce", "ace" and "abce", so index 3 lies between 'c' and 'e'.
  b.insert(3, 'd');
  EXPECT_EQ(b.str(), "abcde");
  b.insert(2, -42);
  EXPECT_EQ(b.str(), "ab-42cde");
  b.insert(b.length(), LLONG_MIN);
  EXPECT_EQ(b.str(), "ab-42cde-9223372036854775808");
  // The second argument is an end, not a count: 2 to 5 removes the three characters "-42". The
  // next call then cuts everything behind "abcde".
  b.remove(2, 5);
  b.remove(5, b.length());
  EXPECT_EQ(b.str(), "abcde");
  // Here the last two arguments are an offset and a count: four characters from offset 3 are
  // "3456".
  b.insert(5, "0123456789", 3, 4);
  EXPECT_EQ(b.str(), "abcde3456");
  // A count of zero and, in the next line, an empty range are valid and change nothing.
  b.insert(0, "xyz", 1, 0);
  b.remove(1, 1);
  EXPECT_EQ(b.str(), "abcde3456");
  b.append(0).append(static_cast<long long>(INT_MIN)).append(String("!"));
  EXPECT_EQ(b.str(), "abcde34560-2147483648!");
  EXPECT_EQ(String(b), "abcde34560-2147483648!");
}

TEST(StringBufferTest, GrowsPastItsCapacity) {
  StringBuffer b(0, 4);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    b.append(static_cast<char>('a' + i % 26));
    expected += static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(b.str(), expected);
  b.ensureCapacity(5000);
  // The argument of ensureCapacity is free room beyond the present text: with 1000 characters
  // held, the capacity must reach at least 6000.
  EXPECT_GE(b.capacity() - b.length(), 5000);
  EXPECT_EQ(b.str(), expected);
}

// The "StringBuffer:" lines of a log file. The file is read again only when it has grown,
// so checking it after every new buffer stays cheap.
class WarningLines {
 public:
  explicit WarningLines(std::string path) : path_(std::move(path)) {}

  const std::vector<std::string>& read() {
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    // While the file cannot be examined, the lines known so far are returned. The initial size 0
    // makes an empty file count as already read.
    if (error || size == size_) return lines_;
    size_ = size;
    lines_.clear();
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      std::size_t at = line.find("StringBuffer: ");
      // Whatever the log writes ahead of the message is dropped, so a line can be compared whole
      // with expectedWarning().
      if (at != std::string::npos) lines_.push_back(line.substr(at));
    }
    return lines_;
  }

 private:
  std::string path_;
  std::uintmax_t size_ = 0;
  std::vector<std::string> lines_;
};

// The text is built from the counters as they stand now, so it matches a warning only until the
// next StringBuffer is constructed or destroyed.
std::string expectedWarning() {
  return "StringBuffer: no = " + std::to_string(StringBuffer::totalConstructed()) +
         " existing = " + std::to_string(StringBuffer::liveCount());
}

// The live count and the warning threshold are process-wide, and earlier tests in the
// same process may have moved the threshold on, so the test finds the first warning by
// adding buffers one by one and then checks that the next comes exactly 100 later.
TEST(StringBufferTest, StatisticsWarningEveryHundredLiveBuffers) {
  // mkdtemp writes the final name into its argument, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/sbstatsXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    Log log;
    log.setSupportForm(false);
    log.setLogLevel(1);
    log.setLogDir(String(dir));
    log.open(false);
    StringBuffer::setStatisticsLog(&log);
    // Declared after the log and so destroyed before it, this guard takes the log out of
    // StringBuffer while it still exists, also when an ASSERT leaves the test early.
    struct Unregister {
      ~Unregister() { StringBuffer::setStatisticsLog(nullptr); }
    } unregister;
    WarningLines warnings(log.logFilePath().str());

    std::deque<StringBuffer> buffers;  // a deque never moves its elements
    // The upper bound ends the loop if no warning ever comes, and the ASSERT after it then fails.
    for (int i = 0; i < 100000 && warnings.read().empty(); ++i) buffers.emplace_back("x");
    ASSERT_EQ(warnings.read().size(), 1u);
    const int firstAt = StringBuffer::liveCount();
    EXPECT_EQ(firstAt % 100, 1);
    EXPECT_EQ(warnings.read().back(), expectedWarning());

    // If the first warning came at 101 live buffers, this loop goes up to 200 without a new line,
    // and the single buffer added after it makes 201 and brings the second.
    while (StringBuffer::liveCount() < firstAt + 99) {
      buffers.emplace_back("x");
      ASSERT_EQ(warnings.read().size(), 1u) << "at " << StringBuffer::liveCount();
    }
    buffers.emplace_back("x");
    ASSERT_EQ(warnings.read().size(), 2u);
    EXPECT_EQ(StringBuffer::liveCount(), firstAt + 100);
    EXPECT_EQ(warnings.read().back(), expectedWarning());

    // Falling back below a threshold and rising again does not repeat a warning.
    buffers.resize(buffers.size() - 50);
    // In the same example the count fell from 201 to 151 and now climbs back to 201, which has
    // been reported before.
    for (int i = 0; i < 50; ++i) buffers.emplace_back("x");
    EXPECT_EQ(warnings.read().size(), 2u);
  }
  std::filesystem::remove_all(dir);
}

TEST(StringBufferTest, CopiesAndDestructionsAreCounted) {
  const int live = StringBuffer::liveCount();
  const auto total = StringBuffer::totalConstructed();
  {
    StringBuffer a("a");
    StringBuffer b(a);
    StringBuffer c = a.substring(0, 1);
    EXPECT_EQ(StringBuffer::liveCount(), live + 3);
    // The total never goes down, so a temporary made along the way would stay in it and only a
    // lower bound is checked. The live count can be exact, as temporaries are gone by then.
    EXPECT_GE(StringBuffer::totalConstructed(), total + 3);
  }
  EXPECT_EQ(StringBuffer::liveCount(), live);
}

TEST(StringTokenizerTest, SplitsOnAnyDelimiter) {
  StringTokenizer t("  a\tb ", " \t");
  EXPECT_STREQ(t.nextToken(), "a");
  EXPECT_TRUE(t.hasMoreTokens());
  EXPECT_STREQ(t.nextToken(), "b");
  // The space after "b" must not produce an empty last token.
  EXPECT_FALSE(t.hasMoreTokens());
  EXPECT_THROW(t.nextToken(), NoSuchElementException);
  // The second call shows that a tokenizer that has run out stays so and keeps throwing.
  EXPECT_THROW(t.nextToken(), NoSuchElementException);

  for (const char* empty : {"", " \t  \t"}) {
    StringTokenizer none(empty, " \t");
    EXPECT_FALSE(none.hasMoreTokens());
    EXPECT_THROW(none.nextToken(), NoSuchElementException) << '"' << empty << '"';
  }
}

TEST(StringTokenizerTest, TokensStayValidAndDelimitersChange) {
  StringTokenizer t("key=some value;next", "=");
  const char* key = t.nextToken();
  const char* value = t.nextToken(";");
  // The set given in the call before stays in force, so this token is cut with ";" and not with
  // "=". The pointers are compared only after all three calls, which shows that later calls leave
  // earlier tokens intact.
  const char* next = t.nextToken();
  EXPECT_STREQ(key, "key");
  EXPECT_STREQ(value, "some value");
  EXPECT_STREQ(next, "next");
  EXPECT_THROW(t.nextToken(), NoSuchElementException);

  // The character that ended a token is skipped by the next call even when it is not
  // among the new delimiters.
  StringTokenizer u("a,b c,d", ",");
  EXPECT_STREQ(u.nextToken(), "a");
  // The comma that ended "a" is passed over although only the space delimits now; otherwise this
  // token would be ",b" and the next one " c".
  EXPECT_STREQ(u.nextToken(" "), "b");
  EXPECT_STREQ(u.nextToken(","), "c");
  EXPECT_STREQ(u.nextToken(), "d");
}

TEST(ExceptionTest, MessageAndHelp) {
  try {
    throw Exception(String("cdrecord") + " not found", "/config/error/cdrecord.html");
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "cdrecord not found");
    EXPECT_EQ(e.help, "/config/error/cdrecord.html");
    EXPECT_STREQ(e.what(), "cdrecord not found");
  }
  Exception plain(String("plain"));
  EXPECT_TRUE(plain.help.isEmpty());
  // Two plain texts are a message and its help, never a format and an argument.
  Exception pair("100% done", "/help.html");
  EXPECT_EQ(pair.message, "100% done");
  EXPECT_EQ(pair.help, "/help.html");

  Exception formatted = Exception::format("%s = %d", "speed", 12);
  EXPECT_EQ(formatted.message, "speed = 12");
  EXPECT_TRUE(formatted.help.isEmpty());

  const std::string longText(5000, 'x');
  Exception cut = Exception::format("%s", longText.c_str());
  // The formatted text of 5000 characters keeps its first 4095, and the loss is not reported.
  EXPECT_EQ(cut.message.length(), 4095);
  EXPECT_EQ(cut.message, std::string(4095, 'x'));

  // Only the printf form cuts.
  EXPECT_EQ(Exception(String(longText)).message.length(), 5000);
}

TEST(ExceptionTest, NoSuchElementIsAnException) {
  try {
    StringTokenizer("", " ").nextToken();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // Catching by reference keeps the thrown object's real type, so the cast can tell the derived
    // class from a plain Exception.
    EXPECT_NE(dynamic_cast<const NoSuchElementException*>(&e), nullptr);
  }
}

}  // namespace
}  // namespace diduvuvir
