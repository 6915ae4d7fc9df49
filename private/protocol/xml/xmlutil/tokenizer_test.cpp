#include "private/protocol/xml/xmlutil/tokenizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "private/protocol/xml/xmlutil/xml_to_struct.h"

namespace kvo::protocol::xmlutil {
namespace {

struct Tokens {
  std::vector<Token> tokens;
  commons::errors::Error err;
  bool ended = false;
};

Tokens TokenizeAll(std::string_view doc, Limits limits = {}) {
  Tokenizer t(doc, limits);
  Tokens r;
  for (;;) {
    Token tok;
    auto st = t.Next(tok, r.err);
    if (st == Tokenizer::Status::kEnd) {
      r.ended = true;
      return r;
    }
    if (st == Tokenizer::Status::kError) return r;
    r.tokens.push_back(std::move(tok));
  }
}

std::string TextOfCharData(const Tokens& r) {
  std::string out;
  for (const auto& t : r.tokens) {
    if (t.kind == TokenKind::kCharData) out += "[" + t.data + "]";
  }
  return out;
}

TEST(Tokenizer, CleanEndAndRefusals) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty input", "", true},
      {"prolog only", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", true},
      {"utf-8 any case", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", false},
      {"version 1.1", "<?xml version=\"1.1\"?><a/>", false},
      {"mismatched end", "<a><b></a></b>", false},
      {"ends inside element", "<a><b>text</b>", false},
      {"plain text", "Service Unavailable", false},
      {"external subset, unknown entity", "<!DOCTYPE a SYSTEM \"http://x/a.dtd\"><a>&x;</a>",
       false},
      {"unknown entity", "<a>&nbsp;</a>", false},
      {"internal entity", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>", false},
      {"doctype without entities", "<!DOCTYPE a><a/>", true},
  };
  for (const auto& c : cases) {
    Tokens r = TokenizeAll(c.doc);
    EXPECT_EQ(r.ended, c.ok) << c.name << ": " << r.err.Text();
    if (!c.ok) {
      EXPECT_NE(r.err.As<SyntaxError>(), nullptr) << c.name;
    }
  }
}

TEST(Tokenizer, PredefinedEntitiesCharRefsAndCdata) {
  Tokens r = TokenizeAll("<a>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</a>");
  ASSERT_TRUE(r.ended) << r.err.Text();
  EXPECT_EQ(TextOfCharData(r), "[<&>\"'AB]");

  // A CDATA section and a comment split the text into separate runs.
  r = TokenizeAll("<a>abc<![CDATA[d<e]]>fgh<!--c-->ij</a>");
  ASSERT_TRUE(r.ended) << r.err.Text();
  EXPECT_EQ(TextOfCharData(r), "[abc][d<e][fgh][ij]");

  // Text longer than one feeding chunk still arrives as one token.
  std::string big(200 * 1024, 'x');
  r = TokenizeAll("<a>" + big + "</a>");
  ASSERT_TRUE(r.ended);
  ASSERT_EQ(r.tokens.size(), 3u);
  EXPECT_EQ(r.tokens[1].data.size(), big.size());
}

TEST(Tokenizer, NamespacesResolvedAsDeclared) {
  Tokens r = TokenizeAll(
      "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:x p:a=\"1\" b=\"2\"/><q:y/><z xmlns=\"\"/></r>");
  ASSERT_TRUE(r.ended) << r.err.Text();
  std::vector<Token> starts;
  for (auto& t : r.tokens) {
    if (t.kind == TokenKind::kStartElement) starts.push_back(t);
  }
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].name, (Name{"urn:d", "r"}));
  EXPECT_EQ(starts[0].attrs,
            (std::vector<Attr>{{{"", "xmlns"}, "urn:d"}, {{"xmlns", "p"}, "urn:p"}}));
  EXPECT_EQ(starts[1].name, (Name{"urn:p", "x"}));
  EXPECT_EQ(starts[1].attrs, (std::vector<Attr>{{{"urn:p", "a"}, "1"}, {{"", "b"}, "2"}}));
  EXPECT_EQ(starts[2].name, (Name{"q", "y"}));  // undeclared prefix kept
  EXPECT_EQ(starts[3].name, (Name{"", "z"}));   // default namespace undone
}

// A few hundred bytes that would expand to gigabytes, and a document nested
// far deeper than any reply: both must be refused at once.
TEST(Tokenizer, HostileDocumentsFailFast) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) {
      laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    }
    laughs += "\">";
  }
  laughs += "]><lolz>&lol9;</lolz>";

  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";

  for (const std::string* doc : {&laughs, &deep}) {
    auto t0 = std::chrono::steady_clock::now();
    Tokenizer tok(*doc);
    auto tree = XMLToStruct(tok, nullptr);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(tree.err);
    EXPECT_NE(tree.err.As<SyntaxError>(), nullptr);
    EXPECT_LT(took, std::chrono::seconds(1));
  }
}

TEST(Tokenizer, DepthLimitIsExact) {
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<a>";
    for (int i = 0; i < n; ++i) s += "</a>";
    return s;
  };
  EXPECT_TRUE(TokenizeAll(nested(8), Limits{8}).ended);
  Tokens r = TokenizeAll(nested(9), Limits{8});
  EXPECT_FALSE(r.ended);
  EXPECT_NE(r.err.Text().find("nested deeper than 8"), std::string::npos) << r.err.Text();
}

TEST(XMLToStruct, TextIsLastRunAndChildrenKeepOrder) {
  std::string doc = "<R><A>one</A><B>x<!--c-->y</B><A>two</A>\n</R>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok, nullptr);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  ASSERT_EQ(tree.node->Children.count("R"), 1u);
  const auto& r = *tree.node->Children["R"][0];
  EXPECT_EQ(r.Name.local, "R");
  EXPECT_EQ(r.Text, "\n");
  ASSERT_EQ(r.Children.at("A").size(), 2u);
  EXPECT_EQ(r.Children.at("A")[0]->Text, "one");
  EXPECT_EQ(r.Children.at("A")[1]->Text, "two");
  EXPECT_EQ(r.Children.at("B")[0]->Text, "y");
}

TEST(XMLToStruct, AttributesFoundThroughParentCopy) {
  std::string doc = "<R><E xmlns:p=\"urn:p\" p:id=\"7\" plain=\"8\"><C q=\"9\"/></E></R>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok, nullptr);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  const auto& e = *tree.node->Children["R"][0]->Children.at("E")[0];
  struct Case {
    const char* name;
    std::string value;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"p:id", "7", true},
                                         {":plain", "8", true},
                                         {"plain", "", false},
                                         {":q", "9", true},  // the last child's attributes first
                                         {"urn:p:id", "", false}}) {
    auto [value, found] = e.findElem(c.name);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

TEST(XMLToStruct, ErrorKeepsWhatWasBuilt) {
  std::string doc = "<R><A>1</A><B>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok, nullptr);
  ASSERT_TRUE(tree.err);
  ASSERT_NE(tree.node, nullptr);
  EXPECT_TRUE(tree.node->Children.empty());  // R never completed
}

}  // namespace
}  // namespace kvo::protocol::xmlutil
