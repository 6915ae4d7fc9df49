#include "private/protocol/xml/xmlutil/xml_to_struct.h"

#include "commons/text/format.h"

namespace kvo::protocol::xmlutil {

void XMLNode::findNamespaces() {
  namespaces.clear();
  for (const auto& a : Attr) {
    if (a.name.space == "xmlns") namespaces[a.value] = a.name.local;
  }
}

std::pair<std::string, bool> XMLNode::findElem(std::string_view name) const {
  for (const XMLNode* n = this; n != nullptr; n = n->parent.get()) {
    for (const auto& a : n->Attr) {
      std::string qualifier = a.name.space;
      if (auto it = n->namespaces.find(qualifier); it != n->namespaces.end()) {
        qualifier = it->second;
      }
      if (commons::text::Format("%s:%s", qualifier, a.name.local) == name) return {a.value, true};
    }
  }
  return {"", false};
}

TreeResult XMLToStruct(Tokenizer& tokenizer, const Token* start) {
  (void)start;  // the tokenizer already checks that the end tag matches
  auto out = std::make_shared<XMLNode>();
  for (;;) {
    Token tok;
    commons::errors::Error err;
    switch (tokenizer.Next(tok, err)) {
      case Tokenizer::Status::kEnd:
        return {out, {}};
      case Tokenizer::Status::kError:
        return {out, err};
      case Tokenizer::Status::kToken:
        break;
    }
    switch (tok.kind) {
      case TokenKind::kCharData:
        out->Text = std::move(tok.data);
        break;
      case TokenKind::kStartElement: {
        out->Attr = tok.attrs;
        TreeResult child = XMLToStruct(tokenizer, &tok);
        out->findNamespaces();
        if (child.err) return {out, child.err};
        child.node->Name = tok.name;
        child.node->findNamespaces();
        // Only what findElem reads: copying this node's text into every
        // child's copy made a long text before many children cost their
        // product in memory.
        auto snapshot = std::make_shared<XMLNode>();
        snapshot->Attr = out->Attr;
        snapshot->namespaces = out->namespaces;
        child.node->parent = std::move(snapshot);
        out->Children[tok.name.local].push_back(std::move(child.node));
        break;
      }
      case TokenKind::kEndElement:
        return {out, {}};
      case TokenKind::kComment:
      case TokenKind::kProcInst:
      case TokenKind::kDirective:
        break;
    }
  }
}

}  // namespace kvo::protocol::xmlutil
