#include "private/protocol/xml/xmlutil/tokenizer.h"

#include <expat.h>

#include <algorithm>
#include <map>

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace kvo::protocol::xmlutil {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

// A reply may hold text before its first element, several top-level
// elements and text after them, none of which a document may: the input is
// read as the content of this element, opened where the prolog (declaration,
// document type, comments, instructions) ends, so that the prolog keeps its
// own rules. The element itself yields no tokens.
constexpr std::string_view kWrapperOpen = "<reply-wrapper>";
constexpr std::string_view kWrapperClose = "</reply-wrapper>";

// Where the prolog ends: at the first element, or at the first content that
// only an element may hold (text, a CDATA section); npos when the input
// holds nothing but a prolog, or stops at an entity declaration, which the
// reading proper refuses. Malformed markup found here stays malformed inside
// the wrapper, so it is still refused.
size_t ContentOffset(std::string_view input) {
  struct Probe {
    XML_Parser parser;
    size_t at = std::string_view::npos;
    // Just past the last complete declaration, comment or instruction.
    size_t prologEnd = 0;
    void Passed() {
      prologEnd = static_cast<size_t>(XML_GetCurrentByteIndex(parser)) +
                  static_cast<size_t>(XML_GetCurrentByteCount(parser));
    }
  };
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return std::string_view::npos;
  Probe probe{p};
  if (input.starts_with("\xEF\xBB\xBF")) probe.prologEnd = 3;
  XML_SetUserData(p, &probe);
  XML_SetStartElementHandler(p, [](void* user, const XML_Char*, const XML_Char**) {
    auto& self = *static_cast<Probe*>(user);
    self.at = static_cast<size_t>(XML_GetCurrentByteIndex(self.parser));
    XML_StopParser(self.parser, XML_FALSE);
  });
  XML_SetEntityDeclHandler(
      p, [](void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
            const XML_Char*, const XML_Char*,
            const XML_Char*) { XML_StopParser(static_cast<Probe*>(user)->parser, XML_FALSE); });
  XML_SetXmlDeclHandler(p, [](void* user, const XML_Char*, const XML_Char*, int) {
    static_cast<Probe*>(user)->Passed();
  });
  XML_SetCommentHandler(p,
                        [](void* user, const XML_Char*) { static_cast<Probe*>(user)->Passed(); });
  XML_SetProcessingInstructionHandler(
      p, [](void* user, const XML_Char*, const XML_Char*) { static_cast<Probe*>(user)->Passed(); });
  XML_SetEndDoctypeDeclHandler(p, [](void* user) { static_cast<Probe*>(user)->Passed(); });
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  for (size_t offset = 0;;) {
    size_t n = std::min(kChunk, input.size() - offset);
    bool final = offset + n == input.size();
    if (XML_Parse(p, input.data() + offset, static_cast<int>(n), final) != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(p);
      if (code != XML_ERROR_ABORTED && code != XML_ERROR_NO_ELEMENTS) {
        // Where the prolog could not go on. The parser tells where it noticed,
        // which may lie inside the text ("junk<" is noticed at "<"): the text
        // starts after the last item of the prolog and the blanks after it.
        size_t start = std::min(probe.prologEnd, input.size());
        while (start < input.size() &&
               std::string_view(" \t\r\n").find(input[start]) != std::string_view::npos) {
          ++start;
        }
        probe.at = std::min(start, static_cast<size_t>(XML_GetCurrentByteIndex(p)));
      }
      break;
    }
    if (final) break;
    offset += n;
  }
  XML_ParserFree(p);
  return probe.at;
}

Name Split(std::string_view qname) {
  auto colon = qname.find(':');
  if (colon == std::string_view::npos) return Name{"", std::string(qname)};
  return Name{std::string(qname.substr(0, colon)), std::string(qname.substr(colon + 1))};
}

}  // namespace

std::string SyntaxError::Text() const {
  return commons::text::Format("XML syntax error on line %d: %s", line_, message_);
}

struct Tokenizer::Impl {
  // What expat is fed, in order: the input alone, or the input with the
  // wrapper element around its content.
  std::vector<std::string_view> segments;
  size_t segment = 0;
  size_t offset = 0;  // within the current segment
  bool wrapped = false;
  bool wrapperPending = false;  // its start tag not yet seen
  Limits limits;
  XML_Parser parser = nullptr;
  std::deque<Token> queue;
  std::string text;
  bool inCdata = false;
  bool sawElement = false;
  bool finished = false;
  size_t depth = 0;
  // Prefix declarations in scope, one frame per open element.
  std::vector<std::map<std::string, std::string, std::less<>>> scopes;
  commons::errors::Error err;
  commons::errors::Error refusal;  // set by a handler that stopped the parser

  void Refuse(std::string message) {
    if (!refusal) {
      refusal = commons::errors::Error(std::make_shared<SyntaxError>(
          static_cast<int>(XML_GetCurrentLineNumber(parser)), std::move(message)));
    }
    XML_StopParser(parser, XML_FALSE);
  }

  void FlushText() {
    if (text.empty()) return;
    Token t;
    t.kind = TokenKind::kCharData;
    t.data = std::move(text);
    text.clear();
    queue.push_back(std::move(t));
  }

  const std::string* Lookup(std::string_view prefix) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      auto found = it->find(prefix);
      if (found != it->end()) return &found->second;
    }
    return nullptr;
  }

  // An undeclared prefix stays as the namespace text; "xmlns" is never
  // resolved so that declarations remain recognisable.
  void Translate(Name& n, bool isElement) const {
    if (n.space == "xmlns") return;
    if (n.space.empty() && !isElement) return;
    if (n.space == "xml") {
      n.space = kXMLNamespace;
      return;
    }
    if (const std::string* uri = Lookup(n.space)) n.space = *uri;
  }

  static Impl& Of(void* user) { return *static_cast<Impl*>(user); }

  static void OnStart(void* user, const XML_Char* name, const XML_Char** atts) {
    Impl& self = Of(user);
    if (self.wrapperPending) {
      self.wrapperPending = false;
      return;
    }
    self.FlushText();
    if (++self.depth > self.limits.maxDepth) {
      self.Refuse(commons::text::Format("elements nested deeper than %d", self.limits.maxDepth));
      return;
    }
    self.sawElement = true;
    Token t;
    t.kind = TokenKind::kStartElement;
    t.name = Split(name);
    std::map<std::string, std::string, std::less<>> frame;
    for (const XML_Char** a = atts; a && *a; a += 2) {
      Attr attr{Split(a[0]), a[1]};
      if (attr.name.space == "xmlns") {
        frame[attr.name.local] = attr.value;
      } else if (attr.name.space.empty() && attr.name.local == "xmlns") {
        frame[""] = attr.value;
      }
      t.attrs.push_back(std::move(attr));
    }
    self.scopes.push_back(std::move(frame));
    if (t.name.space.empty()) {
      if (const std::string* def = self.Lookup("")) t.name.space = *def;
    } else {
      self.Translate(t.name, true);
    }
    for (Attr& a : t.attrs) self.Translate(a.name, false);
    self.queue.push_back(std::move(t));
  }

  static void OnEnd(void* user, const XML_Char* name) {
    Impl& self = Of(user);
    self.FlushText();
    // The wrapper's end, or a stray end tag that expat matched with it: what
    // follows it then fails, as the closing tag fed last has nothing to end.
    if (self.wrapped && self.depth == 0) return;
    Token t;
    t.kind = TokenKind::kEndElement;
    t.name = Split(name);
    if (t.name.space.empty()) {
      if (const std::string* def = self.Lookup("")) t.name.space = *def;
    } else {
      self.Translate(t.name, true);
    }
    if (!self.scopes.empty()) self.scopes.pop_back();
    if (self.depth > 0) --self.depth;
    self.queue.push_back(std::move(t));
  }

  static void OnText(void* user, const XML_Char* s, int len) {
    Of(user).text.append(s, static_cast<size_t>(len));
  }

  static void OnCdataStart(void* user) {
    Impl& self = Of(user);
    self.FlushText();
    self.inCdata = true;
  }

  // A CDATA section is one character-data token of its own, also when empty.
  static void OnCdataEnd(void* user) {
    Impl& self = Of(user);
    Token t;
    t.kind = TokenKind::kCharData;
    t.data = std::move(self.text);
    self.text.clear();
    self.queue.push_back(std::move(t));
    self.inCdata = false;
  }

  static void OnComment(void* user, const XML_Char* data) {
    Impl& self = Of(user);
    self.FlushText();
    Token t;
    t.kind = TokenKind::kComment;
    t.data = data;
    self.queue.push_back(std::move(t));
  }

  static void OnProcInst(void* user, const XML_Char* target, const XML_Char* data) {
    Impl& self = Of(user);
    self.FlushText();
    Token t;
    t.kind = TokenKind::kProcInst;
    t.name.local = target;
    t.data = data ? data : "";
    self.queue.push_back(std::move(t));
  }

  static void OnXmlDecl(void* user, const XML_Char* version, const XML_Char* encoding, int) {
    Impl& self = Of(user);
    if (version && std::string_view(version) != "1.0") {
      self.Refuse(commons::text::Format("unsupported version %q; only version 1.0 is supported",
                                        commons::text::Shorten(version, kQuoteLimit)));
      return;
    }
    if (encoding && !commons::text::EqualFoldASCII(encoding, "utf-8")) {
      self.Refuse(commons::text::Format("unsupported encoding %q",
                                        commons::text::Shorten(encoding, kQuoteLimit)));
      return;
    }
    Token t;
    t.kind = TokenKind::kProcInst;
    t.name.local = "xml";
    t.data = commons::text::Format("version=%q", version ? version : "1.0");
    if (encoding) t.data += commons::text::Format(" encoding=%q", encoding);
    self.queue.push_back(std::move(t));
  }

  static void OnDoctype(void* user, const XML_Char* name, const XML_Char*, const XML_Char*, int) {
    Impl& self = Of(user);
    self.FlushText();
    Token t;
    t.kind = TokenKind::kDirective;
    t.data = std::string("DOCTYPE ") + name;
    self.queue.push_back(std::move(t));
  }

  // Entities beyond the predefined ones are how a few hundred bytes become
  // gigabytes; a reply has no use for them.
  static void OnEntityDecl(void* user, const XML_Char* name, int, const XML_Char*, int,
                           const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    Of(user).Refuse(commons::text::Format("entity declaration %q refused",
                                          commons::text::Shorten(name, kQuoteLimit)));
  }

  static void OnSkippedEntity(void* user, const XML_Char* name, int) {
    Of(user).Refuse(
        commons::text::Format("undefined entity %q", commons::text::Shorten(name, kQuoteLimit)));
  }

  void Feed() {
    while (segment + 1 < segments.size() && offset == segments[segment].size()) {
      ++segment;
      offset = 0;
    }
    const bool last = segment + 1 == segments.size();
    if (wrapped && last && offset == 0 && depth > 0) {
      // All of the input is read and an element is still open.
      err = commons::errors::Error(
          std::make_shared<SyntaxError>(static_cast<int>(XML_GetCurrentLineNumber(parser)),
                                        "unexpected end of input inside an element"));
      text.clear();
      return;
    }
    std::string_view input = segments[segment];
    size_t n = std::min(kChunk, input.size() - offset);
    bool final = last && offset + n == input.size();
    XML_Status st = XML_Parse(parser, input.data() + offset, static_cast<int>(n), final);
    offset += n;
    if (st != XML_STATUS_OK) {
      if (refusal) {
        err = refusal;
      } else {
        XML_Error code = XML_GetErrorCode(parser);
        int line = static_cast<int>(XML_GetCurrentLineNumber(parser));
        if (code == XML_ERROR_NO_ELEMENTS && !sawElement) {
          finished = true;  // nothing but a prolog (or nothing at all)
          text.clear();
          return;
        }
        std::string message = code == XML_ERROR_NO_ELEMENTS
                                  ? std::string("unexpected end of input inside an element")
                                  : std::string(XML_ErrorString(code));
        err = commons::errors::Error(std::make_shared<SyntaxError>(line, std::move(message)));
      }
      text.clear();
      return;
    }
    if (final) {
      FlushText();
      finished = true;
    }
  }
};

Tokenizer::Tokenizer(std::string_view input, Limits limits) : impl_(std::make_unique<Impl>()) {
  if (size_t at = ContentOffset(input); at != std::string_view::npos && at <= input.size()) {
    impl_->segments = {input.substr(0, at), kWrapperOpen, input.substr(at), kWrapperClose};
    impl_->wrapped = true;
    impl_->wrapperPending = true;
  } else {
    impl_->segments = {input};
  }
  impl_->limits = limits;
  // The encoding is fixed: a declaration of another one is refused below.
  impl_->parser = XML_ParserCreate("UTF-8");
  XML_Parser p = impl_->parser;
  if (!p) return;
  XML_SetUserData(p, impl_.get());
  XML_SetElementHandler(p, &Impl::OnStart, &Impl::OnEnd);
  XML_SetCharacterDataHandler(p, &Impl::OnText);
  XML_SetCdataSectionHandler(p, &Impl::OnCdataStart, &Impl::OnCdataEnd);
  XML_SetCommentHandler(p, &Impl::OnComment);
  XML_SetProcessingInstructionHandler(p, &Impl::OnProcInst);
  XML_SetXmlDeclHandler(p, &Impl::OnXmlDecl);
  XML_SetStartDoctypeDeclHandler(p, &Impl::OnDoctype);
  XML_SetEntityDeclHandler(p, &Impl::OnEntityDecl);
  XML_SetSkippedEntityHandler(p, &Impl::OnSkippedEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

Tokenizer::~Tokenizer() {
  if (impl_ && impl_->parser) XML_ParserFree(impl_->parser);
}

Tokenizer::Status Tokenizer::Next(Token& out, commons::errors::Error& err) {
  Impl& s = *impl_;
  while (s.queue.empty()) {
    if (s.err) {
      err = s.err;
      return Status::kError;
    }
    if (s.finished) return Status::kEnd;
    if (!s.parser) {
      err = commons::errors::New("xml: out of memory");
      return Status::kError;
    }
    s.Feed();
  }
  out = std::move(s.queue.front());
  s.queue.pop_front();
  return Status::kToken;
}

}  // namespace kvo::protocol::xmlutil
