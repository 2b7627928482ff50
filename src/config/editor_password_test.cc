// The editor password as the password file stores it: hashed once chosen, plain on a
// fresh installation.

#include "config/editor_password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace diduvuvir {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(EditorPasswordTest, AHashIsSaltedAndAcceptsOnlyItsPassword) {
  const String hash = hashEditorPassword("Tr0ub4dor&3");
  // "$6$" + 16 salt characters + "$" + the digest.
  ASSERT_TRUE(hash.startsWith("$6$"));
  EXPECT_EQ(hash.indexOf("$", 3), 19);
  EXPECT_EQ(hash.indexOf("Tr0ub4dor"), -1);

  EXPECT_TRUE(editorPasswordMatches(hash, "Tr0ub4dor&3"));
  for (const char* wrong : {"", "tr0ub4dor&3", "Tr0ub4dor&", "Tr0ub4dor&3 ", "$6$"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(editorPasswordMatches(hash, wrong));
  }
  // Crypt stops at a NUL; a password that merely begins like the right one is no match.
  EXPECT_FALSE(editorPasswordMatches(hash, String("Tr0ub4dor&3\0x"s)));
  EXPECT_FALSE(editorPasswordMatches(hashEditorPassword("ab"), String("ab\0"s)));

  // A fresh salt every time: two hashes of one password differ and both match.
  std::set<std::string> hashes;
  for (int i = 0; i < 4; ++i) hashes.insert(hashEditorPassword("same").str());
  EXPECT_EQ(hashes.size(), 4u);
  for (const std::string& each : hashes) EXPECT_TRUE(editorPasswordMatches(each, "same"));
}

TEST(EditorPasswordTest, APlainFileIsComparedExactly) {
  EXPECT_TRUE(editorPasswordMatches("QWERTYUI", "QWERTYUI"));
  for (const char* wrong : {"qwertyui", "QWERTYU", "QWERTYUIO", "", " QWERTYUI"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(editorPasswordMatches("QWERTYUI", wrong));
  }
  // A stored text that only looks like another scheme's hash is plain text.
  EXPECT_TRUE(editorPasswordMatches("$1$abc", "$1$abc"));
  // A damaged hash matches nothing, not even itself.
  EXPECT_FALSE(editorPasswordMatches("$6$", "$6$"));
  EXPECT_FALSE(editorPasswordMatches("$6$", ""));
}

TEST(EditorPasswordTest, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
  EXPECT_FALSE(constantTimeEquals("a\0"sv, "a"));
}

}  // namespace
}  // namespace diduvuvir
