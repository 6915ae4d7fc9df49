/*
 * Checks the INI reader against small documents. It covers how names, values and comments are
 * read, how line endings, byte order marks and repeated sections or keys are handled, and that
 * each refusal reports its line and reason without any text of the refused line. MustLoad and
 * Value keep the cases short.
 */
#include "libs/ini/ini.h"

#include <gtest/gtest.h>

namespace ini {
namespace {

// Records a failure but still returns the File, so the rest of the test still runs and shows what
// went wrong.
File MustLoad(std::string_view text) {
  auto [file, err] = File::Load(text);
  EXPECT_FALSE(err) << err.Text();
  return file;
}

// A missing section becomes a marker text that names it, so it cannot pass for an empty value in
// an EXPECT_EQ.
std::string Value(const File& f, std::string_view section, std::string_view key) {
  auto [s, err] = f.GetSection(section);
  if (err) return "<no section " + std::string(section) + ">";
  return s->Get(key);
}

// Covers the empty-named section above the first header, ':' as a separator, a trailing comment
// after a header, and '=', '?', '&' and '#' kept inside a value.
TEST(IniTest, SectionsAndKeysAsWritten) {
  const File f = MustLoad(
      "; leading comment\n"
      "top = above every section\n"
      "[default]\n"
      "kvo_access_key_id = AKID\n"
      "  kvo_secret_access_key=  secret with  inner  blanks  \n"
      "# comment\n"
      "[profile Mixed Case]   ; trailing comment\n"
      "Region: na-east-1\n"
      "empty =\n"
      "[ padded ]\n"
      "url = http://host/path?a=b&c=d#frag\n");
  EXPECT_EQ(Value(f, "", "top"), "above every section");
  EXPECT_EQ(Value(f, "default", "kvo_access_key_id"), "AKID");
  // Only the ends are trimmed; the doubled inner blanks stay.
  EXPECT_EQ(Value(f, "default", "kvo_secret_access_key"), "secret with  inner  blanks");
  EXPECT_EQ(Value(f, "profile Mixed Case", "Region"), "na-east-1");
  EXPECT_EQ(Value(f, "profile Mixed Case", "region"), "") << "key names keep their case";
  // Has is true for a key written with no value, while Get alone could not tell it from an absent
  // key.
  EXPECT_TRUE(f.GetSection("profile Mixed Case").value->Has("empty"));
  EXPECT_FALSE(f.GetSection("profile Mixed Case").value->Has("absent"));
  EXPECT_EQ(Value(f, "padded", "url"), "http://host/path?a=b&c=d#frag");
  EXPECT_TRUE(f.GetSection("profile mixed case").err) << "section names keep their case";
}

TEST(IniTest, MissingSectionIsAnErrorOfItsOwnKind) {
  const File f = MustLoad("[a]\nk=v\n");
  auto [s, err] = f.GetSection("b");
  EXPECT_EQ(s, nullptr);
  ASSERT_NE(err.As<SectionNotFound>(), nullptr);
  EXPECT_EQ(err.As<SectionNotFound>()->name(), "b");
  EXPECT_EQ(f.GetSection("a").value->Get("missing"), "");
}

// A 100000-byte value shows that no line length limit applies and that the line after it is still
// read.
TEST(IniTest, LongLinesAreReadWhole) {
  const std::string token(100000, 'T');
  const File f = MustLoad("[default]\nkvo_session_token = " + token + "\nafter = 1\n");
  EXPECT_EQ(Value(f, "default", "kvo_session_token"), token);
  EXPECT_EQ(Value(f, "default", "after"), "1");
}

TEST(IniTest, LineEndingsMarksAndRepeats) {
  // A byte order mark, CRLF endings, a repeated section and key, and a last line without a line
  // feed, all in one document.
  const File f = MustLoad(
      "\xEF\xBB\xBF[a]\r\n"
      "k = 1\r\n"
      "[b]\r\n"
      "k = 2\r\n"
      "[a]\r\n"
      "k = 3\r\n"
      "other = 4");  // no line feed at the end
  EXPECT_EQ(Value(f, "a", "k"), "3") << "a repeated key keeps its last value";
  EXPECT_EQ(Value(f, "a", "other"), "4") << "a repeated section continues the first";
  EXPECT_EQ(Value(f, "b", "k"), "2");
  // One entry despite the two "[a]" headers.
  EXPECT_EQ(f.Sections().count("a"), 1u);
}

TEST(IniTest, EmptyAndCommentOnlyDocumentsLoad) {
  for (std::string_view text : {"", "\n\n", "; only\n# comments\n", "   \t\n"}) {
    auto [f, err] = File::Load(text);
    EXPECT_FALSE(err) << text;
  }
}

// Most cases hide SECRETVALUE on the refused line, and the last check shows it never reaches the
// error text, even on a 5000-byte line.
TEST(IniTest, RefusalsNameTheLineButNeverItsText) {
  struct Case {
    std::string text;
    size_t line;
    std::string reason;
  };
  const Case cases[] = {
      {"[default]\nkvo_secret_access_key SECRETVALUE\n", 2, "no \"=\" after the key name"},
      {"[default\nk=v\n", 1, "section header without closing bracket"},
      {"[ok]\r\n\r\n[SECRETVALUE] SECRETVALUE\n", 3, "text after a section header"},
      {"[]\n", 1, "empty section name"},
      {"[a]\n = SECRETVALUE\n", 2, "empty key name"},
      {"[a]\nk=v\n" + std::string(5000, 'S') + "SECRETVALUE\n", 3, "no \"=\" after the key name"},
  };
  for (const auto& c : cases) {
    auto [f, err] = File::Load(c.text);
    ASSERT_TRUE(err) << c.text;
    const auto* pe = err.As<ParseError>();
    ASSERT_NE(pe, nullptr) << c.text;
    EXPECT_EQ(pe->line(), c.line) << c.text;
    EXPECT_EQ(pe->reason(), c.reason) << c.text;
    EXPECT_EQ(err.Text(), "ini: line " + std::to_string(c.line) + ": " + c.reason);
    EXPECT_EQ(err.Text().find("SECRETVALUE"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace ini
