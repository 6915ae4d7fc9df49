/*
 * Tests the streaming tokenizer and the tree that XMLToStruct builds from it. TokenizeAll pulls
 * tokens with Next until the tokenizer reports its end or an error. The table helpers
 * ExpectReadings and ExpectRefusals run whole documents through it and compare either a compact
 * rendering of the tokens or the kind of error. The tokenizer cases cover declarations, entity
 * refusals, namespaces, depth limits, content beside and after the first element, and the length
 * of error texts. The XMLToStruct cases check which text, children and attributes each node keeps,
 * and that a failed read keeps only completed elements.
 */
#include "private/protocol/xml/xmlutil/tokenizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "private/protocol/xml/xmlutil/xml_to_struct.h"

namespace kvo::protocol::xmlutil {
namespace {

// The outcome of one full read: every token handed out before the read stopped, the error if it
// stopped on one, and whether it reached the clean end.
struct Tokens {
  std::vector<Token> tokens;
  commons::errors::Error err;
  bool ended = false;
};

// ended is set only on kEnd. On kError the tokens already read stay in tokens, so a test can
// inspect both, and the token of the failed call is dropped.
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

// Brackets each character-data run so adjacent runs stay apart: runs "abc" and "d" give
// "[abc][d]", not "abcd".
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
  // Declared entities, internal or parameter, are refused, and so are references that no
  // declaration defines. The external subset is not read, so &x; stays unknown. A document type
  // with no declarations passes.
  const std::vector<Case> cases = {
      {"empty input", "", true},
      {"prolog only", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", true},
      {"utf-8 any case", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", false},
      {"version 1.1", "<?xml version=\"1.1\"?><a/>", false},
      {"mismatched end", "<a><b></a></b>", false},
      {"ends inside element", "<a><b>text</b>", false},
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
      // Every refusal must be a SyntaxError, not some other error kind.
      EXPECT_NE(r.err.As<SyntaxError>(), nullptr) << c.name;
    }
  }
}

TEST(Tokenizer, PredefinedEntitiesCharRefsAndCdata) {
  // The five predefined entities plus a decimal and a hex character reference all land in one run:
  // &#65; gives 'A' and &#x42; gives 'B'.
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
  // Three tokens: the start tag, the single text run and the end tag.
  ASSERT_EQ(r.tokens.size(), 3u);
  EXPECT_EQ(r.tokens[1].data.size(), big.size());
}

TEST(Tokenizer, NamespacesResolvedAsDeclared) {
  // Declares a default and a prefixed namespace on r, uses the undeclared prefix q, and undoes the
  // default on z.
  Tokens r = TokenizeAll(
      "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:x p:a=\"1\" b=\"2\"/><q:y/><z xmlns=\"\"/></r>");
  ASSERT_TRUE(r.ended) << r.err.Text();
  std::vector<Token> starts;
  for (auto& t : r.tokens) {
    if (t.kind == TokenKind::kStartElement) starts.push_back(t);
  }
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].name, (Name{"urn:d", "r"}));
  // The declaring attributes keep their raw names: xmlns has no namespace, and xmlns:p has the
  // literal prefix xmlns rather than a resolved URI.
  EXPECT_EQ(starts[0].attrs,
            (std::vector<Attr>{{{"", "xmlns"}, "urn:d"}, {{"xmlns", "p"}, "urn:p"}}));
  EXPECT_EQ(starts[1].name, (Name{"urn:p", "x"}));
  // A prefixed attribute resolves like its element, but an unprefixed attribute takes no
  // namespace, even under a default one.
  EXPECT_EQ(starts[1].attrs, (std::vector<Attr>{{{"urn:p", "a"}, "1"}, {{"", "b"}, "2"}}));
  EXPECT_EQ(starts[2].name, (Name{"q", "y"}));  // undeclared prefix kept
  EXPECT_EQ(starts[3].name, (Name{"", "z"}));   // default namespace undone
}

// A few hundred bytes that would expand to gigabytes, and a document nested
// far deeper than any reply: both must be refused at once.
TEST(Tokenizer, HostileDocumentsFailFast) {
  // Each level lolN holds ten references to the level below, so lol9 stands for 10^9 copies of
  // "lol", about 3 GB of text from a few hundred bytes of input.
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
  // 100000 levels, far past the default depth limit.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";

  for (const std::string* doc : {&laughs, &deep}) {
    auto t0 = std::chrono::steady_clock::now();
    Tokenizer tok(*doc);
    // Goes through XMLToStruct rather than TokenizeAll, so the timing covers building the tree as
    // well as tokenizing.
    auto tree = XMLToStruct(tok);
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
  // With a limit of 8, exactly eight levels pass and a ninth is refused, and the error text quotes
  // the limit.
  EXPECT_TRUE(TokenizeAll(nested(8), Limits{8}).ended);
  Tokens r = TokenizeAll(nested(9), Limits{8});
  EXPECT_FALSE(r.ended);
  EXPECT_NE(r.err.Text().find("nested deeper than 8"), std::string::npos) << r.err.Text();
}

// Each token in a compact form: <{namespace}local a="v"> </local> [text]
// <!--comment--> <?target?> <!directive>.
std::string Render(const Tokens& r) {
  std::string out;
  for (const auto& t : r.tokens) {
    switch (t.kind) {
      case TokenKind::kStartElement:
        // Namespaces show only on start tags. Attributes and end tags show their local name alone,
        // so xmlns:p renders as p.
        out += "<" + (t.name.space.empty() ? "" : "{" + t.name.space + "}") + t.name.local;
        for (const auto& a : t.attrs) out += " " + a.name.local + "=\"" + a.value + "\"";
        out += ">";
        break;
      case TokenKind::kEndElement:
        out += "</" + t.name.local + ">";
        break;
      case TokenKind::kCharData:
        out += "[" + t.data + "]";
        break;
      case TokenKind::kComment:
        out += "<!--" + t.data + "-->";
        break;
      case TokenKind::kProcInst:
        // Processing instructions show only their target, so an XML declaration renders as
        // <?xml?>.
        out += "<?" + t.name.local + "?>";
        break;
      case TokenKind::kDirective:
        out += "<!" + t.data + ">";
        break;
    }
  }
  return out;
}

// Same as the nested lambda in DepthLimitIsExact, but usable inside table entries.
std::string Nested(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<a>";
  for (int i = 0; i < n; ++i) s += "</a>";
  return s;
}

// A document read to its end, and its tokens as Render writes them.
struct Reading {
  const char* name;
  std::string doc;
  std::string tokens;
};

// Every document must reach its clean end and render exactly as given, which checks token order
// and run splitting together.
void ExpectReadings(const std::vector<Reading>& cases) {
  for (const auto& c : cases) {
    Tokens r = TokenizeAll(c.doc);
    EXPECT_TRUE(r.ended) << c.name << ": " << r.err.Text();
    EXPECT_EQ(Render(r), c.tokens) << c.name;
  }
}

// A document refused as malformed.
struct Refusal {
  const char* name;
  std::string doc;
};

// Every document must stop short of its end with a SyntaxError.
void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    Tokens r = TokenizeAll(c.doc);
    EXPECT_FALSE(r.ended) << c.name;
    EXPECT_NE(r.err.As<SyntaxError>(), nullptr) << c.name << ": " << r.err.Text();
  }
}

// A reply may go on after its first top-level element: more elements, text,
// comments. They are read by the same rules as the first one.
TEST(Tokenizer, ContentAfterTheFirstElement) {
  // In the case "declarations stay with their element", the namespaces declared on the first
  // element do not reach its siblings. So p:b keeps the bare prefix p, and c has no namespace.
  ExpectReadings({
      {"two elements", "<a>1</a><b/>", "<a>[1]</a><b></b>"},
      {"trailing text", "<a/>\ntrailing text", "<a></a>[\ntrailing text]"},
      {"text between elements", "<a/>x &amp; y<![CDATA[<z>]]><b/>", "<a></a>[x & y][<z>]<b></b>"},
      {"comments and instructions between", "<a/><!--c--><?pi data?><b/>",
       "<a></a><!--c--><?pi?><b></b>"},
      {"full prolog first", "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<!--p--><a/><b/>",
       "<?xml?><!DOCTYPE a><!--p--><a></a><b></b>"},
      {"byte order mark", "\xEF\xBB\xBF<a/>t<b/>", "<a></a>[t]<b></b>"},
      {"declarations stay with their element", "<p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\"/><p:b/><c/>",
       "<{urn:p}a p=\"urn:p\" xmlns=\"urn:d\"></a><{p}b></b><c></c>"},
  });
}

TEST(Tokenizer, ContentAfterTheFirstElementKeepsTheRules) {
  // Content after the first element is refused for the same faults as inside it. Also refused: an
  // end tag with no open element, and a second XML declaration or document type.
  ExpectRefusals({
      {"second element ends early", "<a/><b><c/>"},
      {"second element mismatched", "<a/><b></c>"},
      {"stray end tag", "<a/></a>"},
      {"stray end tag named like the reader's own wrapper", "<a/></reply-wrapper><b/>"},
      {"stray end tag last", "<a/>text</reply-wrapper>"},
      {"undefined entity", "<a/><b>&nbsp;</b>"},
      {"undefined entity in trailing text", "<a/>&nbsp;"},
      {"second declaration", "<a/><?xml version=\"1.0\"?>"},
      {"document type after the element", "<a/><!DOCTYPE b>"},
      {"nested too deep", "<a/>" + Nested(100000)},
      {"unterminated tag", "<a/><b"},
  });
  // The depth limit counts from the top, not from the reader's wrapper.
  EXPECT_TRUE(TokenizeAll("<a/>" + Nested(8), Limits{8}).ended);
  // Depth returns to zero once <a/> closes. The eight levels that follow pass and nine fail, just
  // as at the start of a document.
  EXPECT_FALSE(TokenizeAll("<a/>" + Nested(9), Limits{8}).ended);
}

TEST(Tokenizer, ErrorTextsQuoteAShortPrefix) {
  // A 1 MiB name, placed in turn as an entity name, an encoding name and an entity reference. Each
  // error text must stay within 256 bytes whatever the input length.
  const std::string longName(1 << 20, 'n');
  for (const std::string& doc : {"<!DOCTYPE a [<!ENTITY " + longName + " \"x\">]><a/>",
                                 "<?xml version=\"1.0\" encoding=\"" + longName + "\"?><a/>",
                                 "<!DOCTYPE a SYSTEM \"x.dtd\"><a>&" + longName + ";</a>"}) {
    Tokens r = TokenizeAll(doc);
    ASSERT_FALSE(r.ended);
    EXPECT_LE(r.err.Text().size(), 256u) << r.err.Text().substr(0, 200);
  }
}

// Text before the first element, and a reply that holds no element at all,
// are character data like any other text outside elements; markup that is
// malformed stays an error wherever it stands.
TEST(Tokenizer, TextOutsideAnyElementIsCharacterData) {
  // Text outside elements is read as character data, with references expanded as they are inside
  // elements.
  ExpectReadings({
      {"plain text", "Service Unavailable", "[Service Unavailable]"},
      {"status line and text", "503 Service Unavailable\n", "[503 Service Unavailable\n]"},
      {"text before the first element", "junk<a/>", "[junk]<a></a>"},
      {"references in the text", "AT&amp;T &#65;<a/>", "[AT&T A]<a></a>"},
      {"declaration, then text", "<?xml version=\"1.0\"?>\nService Unavailable",
       "<?xml?>[Service Unavailable]"},
      {"comment, then text", "<!--c-->text", "<!--c-->[text]"},
      {"byte order mark, then text", "\xEF\xBB\xBFtext<a/>", "[text]<a></a>"},
      {"CDATA section first", "<![CDATA[x<y]]><a/>", "[x<y]<a></a>"},
  });
  // Outside elements the same lexical rules hold: a bare & or <, an unknown entity or broken
  // markup is refused. An XML declaration or document type after any text is out of place.
  ExpectRefusals({
      {"bare ampersand", "AT&T"},
      {"undefined entity", "x &nbsp;"},
      {"bare less-than", "a < b"},
      {"stray end tag", "text</a>"},
      {"unterminated tag", "text<a"},
      {"mismatched element", "text<a></b>"},
      {"declaration after text", "text<?xml version=\"1.0\"?>"},
      {"document type after text", "text<!DOCTYPE a><a/>"},
      {"text between declaration and document type", "<?xml version=\"1.0\"?>text<!DOCTYPE a><a/>"},
  });
}

// Each element of a tree in a compact form, as Render writes tokens, with
// only the text each element keeps.
std::string Show(XMLNode n) {
  // Recursive: each element prints its children in order, then its kept text. So a node's text
  // shows after its children, whatever its position among them.
  std::string out;
  for (XMLNode c : n.AllChildren()) {
    out += "<" + (c.Space().empty() ? "" : "{" + std::string(c.Space()) + "}") +
           std::string(c.Local()) + ">" + Show(c) + "</" + std::string(c.Local()) + ">";
  }
  if (!n.Text().empty()) out += "[" + std::string(n.Text()) + "]";
  return out;
}

TEST(XMLToStruct, TextIsLastRunAndChildrenKeepOrder) {
  // B holds "x", a comment, then "y", and only the last run, y, is kept. R keeps the "\n" that
  // follows its last child.
  std::string doc = "<R><A>one</A><B>x<!--c-->y</B><A>two</A>\n</R>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  EXPECT_EQ(Show(tree.top()), "<R><A>[one]</A><B>[y]</B><A>[two]</A>[\n]</R>");
  // top() is a node above the top-level elements, so R is reached as one of its children.
  const XMLNode r = *tree.top().ChildrenNamed("R").begin();
  EXPECT_EQ(r.ChildrenNamed("A").size(), 2u);
  EXPECT_EQ((*r.ChildrenNamed("B").begin()).Text(), "y");
  EXPECT_TRUE(r.ChildrenNamed("C").empty());
  // An empty name matches no child.
  EXPECT_TRUE(r.ChildrenNamed("").empty());
}

TEST(XMLToStruct, NamesKeepTheirNamespaceAndMatchByLocalName) {
  std::string doc = "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:x>1</p:x><x>2</x><q:x>3</q:x></r>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  EXPECT_EQ(Show(tree.top()), "<{urn:d}r><{urn:p}x>[1]</x><{urn:d}x>[2]</x><{q}x>[3]</x></r>");
  // ChildrenNamed matches local names only. All three x children match, whatever their namespace,
  // including the undeclared prefix q.
  EXPECT_EQ((*tree.top().AllChildren().begin()).ChildrenNamed("x").size(), 3u);
}

TEST(XMLToStruct, AttributesOfTheLastChildThenOwn) {
  std::string doc =
      "<R><E xmlns:p=\"urn:p\" p:id=\"7\" plain=\"8\"><C q=\"9\" xmlns:s=\"urn:s\" s:v=\"10\"/>"
      "</E></R>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  const XMLNode e = *(*tree.top().AllChildren().begin()).AllChildren().begin();
  struct Case {
    const char* name;
    std::string value;
    bool found;
  };
  // A findElem key is the prefix as written, a colon, and the local name; an unprefixed attribute
  // is looked up with a leading colon. A bare local name finds nothing, and neither does the
  // namespace URI in place of the prefix. The last child's attributes are searched before the
  // node's own.
  for (const Case& c : std::vector<Case>{{"p:id", "7", true},
                                         {":plain", "8", true},
                                         {"plain", "", false},
                                         {":q", "9", true},  // the last child's attributes first
                                         {"s:v", "10", true},
                                         {"urn:p:id", "", false},
                                         {"p:nothing", "", false}}) {
    auto [value, found] = e.findElem(c.name);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  // Not the attributes of elements further down, nor of the enclosing one.
  const XMLNode r = *tree.top().AllChildren().begin();
  // R sees E's attributes because E is its last child, but not those of C, one level further down.
  EXPECT_FALSE(r.findElem(":q").second);
  EXPECT_TRUE(r.findElem(":plain").second);
  EXPECT_FALSE((*e.AllChildren().begin()).findElem(":plain").second);
  // A node made of text alone has no attributes to search.
  EXPECT_FALSE(XMLNode::OfText("v").findElem(":plain").second);
}

TEST(XMLToStruct, EveryTopLevelElementUnderTheTop) {
  // Every top-level element, and the text between them, hangs under the same top node.
  std::string doc = "<A><x>1</x></A><B/>trailing<A><x>2</x></A>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  EXPECT_EQ(Show(tree.top()), "<A><x>[1]</x></A><B></B><A><x>[2]</x></A>[trailing]");
  // Five elements: A, x, B, A, x. The top node and text runs are not counted.
  EXPECT_EQ(tree.tree->Elements(), 5u);
}

// A long text followed by many children costs their sum, not their product:
// the text must not go into a copy of the parent for every child.
TEST(XMLToStruct, LongTextBeforeManyChildren) {
  const std::string text(100 * 1024, 'x');
  // 100 KiB of text ahead of 40000 children: copying the text once per child would come to about 4
  // GB.
  std::string doc = "<R>" + text;
  for (int i = 0; i < 40000; ++i) doc += "<a/>";
  doc += "</R>";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  const XMLNode r = *tree.top().ChildrenNamed("R").begin();
  EXPECT_EQ(r.Text(), text);
  EXPECT_EQ(r.ChildrenNamed("a").size(), 40000u);
}

TEST(XMLToStruct, ErrorKeepsWhatWasComplete) {
  // The document ends inside B, so R is still open when the tokenizer fails.
  std::string doc = "<Z a=\"1\"/>top<R><A>1</A><B c=\"2\">";
  Tokenizer tok(doc);
  auto tree = XMLToStruct(tok);
  ASSERT_TRUE(tree.err);
  ASSERT_NE(tree.tree, nullptr);
  EXPECT_EQ(Show(tree.top()), "<Z></Z>[top]");  // R never completed
  // Z is the last completed child of the top node, so its attribute is still found through the top
  // node.
  EXPECT_EQ(tree.top().findElem(":a").first, "1");
}

}  // namespace
}  // namespace kvo::protocol::xmlutil
