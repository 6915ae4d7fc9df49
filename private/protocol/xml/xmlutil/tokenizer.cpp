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
  std::string_view input;
  size_t offset = 0;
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
      self.Refuse(
          commons::text::Format("unsupported version %q; only version 1.0 is supported", version));
      return;
    }
    if (encoding && !commons::text::EqualFoldASCII(encoding, "utf-8")) {
      self.Refuse(commons::text::Format("unsupported encoding %q", encoding));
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
    Of(user).Refuse(commons::text::Format("entity declaration %q refused", name));
  }

  static void OnSkippedEntity(void* user, const XML_Char* name, int) {
    Of(user).Refuse(commons::text::Format("undefined entity %q", name));
  }

  void Feed() {
    size_t n = std::min(kChunk, input.size() - offset);
    bool final = offset + n == input.size();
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
  impl_->input = input;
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
