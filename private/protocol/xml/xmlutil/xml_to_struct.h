#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/errors/errors.h"
#include "private/protocol/xml/xmlutil/tokenizer.h"

namespace kvo::protocol::xmlutil {

// One element of a reply, held in memory until the record is filled.
struct XMLNode {
  xmlutil::Name Name;
  // Child elements by local name, in document order; no entry is empty.
  std::map<std::string, std::vector<std::shared_ptr<XMLNode>>> Children;
  // The last run of character data read directly inside the element.
  std::string Text;
  // The attributes of the most recent child element; the element's own are
  // reached through parent.
  std::vector<xmlutil::Attr> Attr;
  // Namespace URI to prefix, from the xmlns:prefix entries of Attr.
  std::map<std::string, std::string> namespaces;
  // What the enclosing element looked like when this one ended: its Attr and
  // namespaces then describe this element's own start tag. Only those two
  // are kept; the copy has no parent of its own.
  std::shared_ptr<const XMLNode> parent;

  void findNamespaces();
  // An attribute named "qualifier:local" on the last child or on the node's
  // own start tag.
  std::pair<std::string, bool> findElem(std::string_view name) const;
};

struct TreeResult {
  std::shared_ptr<XMLNode> node;  // never null: what was built, also on error
  commons::errors::Error err;
};

// Reads up to the end of the start element given, or to the end of the input
// when there is none.
TreeResult XMLToStruct(Tokenizer& tokenizer, const Token* start);

}  // namespace kvo::protocol::xmlutil
