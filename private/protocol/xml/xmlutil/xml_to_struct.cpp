/*
 * Builds a compact element tree from tokenizer output and gives read-only views over it.
 * XMLToStruct drives a TreeBuilder that interns names into a hash table, appends texts and
 * attribute values to one byte buffer, and records each element's extent as the index one past its
 * last descendant. XMLNode and its Children iterators read those tables: children are found by
 * stepping from at_ + 1 through each element's end, which skips whole subtrees. The top element
 * gets its end only when building finishes, so it has no children until XMLToStruct returns.
 */
#include "private/protocol/xml/xmlutil/xml_to_struct.h"

#include <functional>

namespace kvo::protocol::xmlutil {

XMLNode::Children::iterator::iterator(const XMLTree* tree, uint32_t at, uint32_t end,
                                      uint32_t local)
    : tree_(tree), at_(at), end_(end), local_(local) {
  // Moves to the first matching element, so begin() already points at a match or at the range end.
  Skip();
}

void XMLNode::Children::iterator::Skip() {
  // With no name filter every element matches. Otherwise jumping to an element's end skips its
  // whole subtree, so only direct children are tested.
  if (local_ == XMLTree::kNone) return;
  while (at_ < end_ && tree_->elements_[at_].local != local_) at_ = tree_->elements_[at_].end;
}

XMLNode::Children::iterator& XMLNode::Children::iterator::operator++() {
  // The current child's end is the index of its next sibling, or the range end after the last
  // child.
  at_ = tree_->elements_[at_].end;
  Skip();
  return *this;
}

size_t XMLNode::Children::size() const {
  size_t n = 0;
  // Counts by walking, so each call costs one step per child.
  for (auto it = begin_; !(it == end_); ++it) ++n;
  return n;
}

XMLNode XMLNode::OfText(const std::string& text) {
  XMLNode n;
  // Only the pointer is kept, so the string must outlive the node. tree_ stays null, so Space and
  // Local are empty and both child ranges are empty.
  n.text_ = &text;
  return n;
}

std::string_view XMLNode::Space() const {
  return tree_ ? tree_->Interned(tree_->elements_[at_].space) : std::string_view();
}

std::string_view XMLNode::Local() const {
  return tree_ ? tree_->Interned(tree_->elements_[at_].local) : std::string_view();
}

std::string_view XMLNode::Text() const {
  if (text_) return *text_;
  return tree_ ? tree_->View(tree_->elements_[at_].text) : std::string_view();
}

XMLNode::Children XMLNode::AllChildren() const {
  // Both iterators sit at index 0 and compare equal, which gives an empty range.
  if (!tree_) return Children({nullptr, 0, 0, XMLTree::kNone}, {nullptr, 0, 0, XMLTree::kNone});
  const uint32_t end = tree_->elements_[at_].end;
  // kNone as the name takes every child; an end iterator never moves.
  return Children({tree_, at_ + 1, end, XMLTree::kNone}, {tree_, end, end, XMLTree::kNone});
}

XMLNode::Children XMLNode::ChildrenNamed(std::string_view local) const {
  // A name never interned cannot be any element's local name, so the range is empty without a
  // scan. Empty names are never interned, so an empty local also gives an empty range.
  const uint32_t id = tree_ ? tree_->Find(local) : XMLTree::kNone;
  if (id == XMLTree::kNone) {
    return Children({nullptr, 0, 0, XMLTree::kNone}, {nullptr, 0, 0, XMLTree::kNone});
  }
  const uint32_t end = tree_->elements_[at_].end;
  return Children({tree_, at_ + 1, end, id}, {tree_, end, end, XMLTree::kNone});
}

std::pair<std::string, bool> XMLNode::findElem(std::string_view name) const {
  if (!tree_) return {"", false};
  const XMLTree& t = *tree_;
  auto search = [&](std::pair<uint32_t, uint32_t> range) -> std::pair<std::string, bool> {
    for (uint32_t a = range.first; a < range.second; ++a) {
      std::string_view qualifier = t.Interned(t.attrs_[a].space);
      // The prefix that the same start tag declares for that namespace;
      // a later declaration of it wins.
      for (uint32_t d = range.first; d < range.second; ++d) {
        // Example: with xmlns:p="ns1" and p:id="7" on one tag, the attribute's space is "ns1". The
        // declaration has space "xmlns", local "p" and value "ns1", so the qualifier becomes "p"
        // and "p:id" matches.
        if (t.Interned(t.attrs_[d].space) == "xmlns" && t.View(t.attrs_[d].value) == qualifier) {
          qualifier = t.Interned(t.attrs_[d].local);
        }
      }
      const std::string_view local = t.Interned(t.attrs_[a].local);
      // The length check comes first, so starts_with and ends_with cannot overlap; together they
      // require exactly qualifier, colon and local ("p:id": 4 == 1 + 1 + 2).
      if (name.size() == qualifier.size() + 1 + local.size() && name.starts_with(qualifier) &&
          name[qualifier.size()] == ':' && name.ends_with(local)) {
        return {std::string(t.View(t.attrs_[a].value)), true};
      }
    }
    return {"", false};
  };
  uint32_t last = XMLTree::kNone;
  // Walks all children to reach the last one; last stays kNone when there are none.
  for (XMLNode child : AllChildren()) last = child.at_;
  if (last != XMLTree::kNone) {
    if (auto found = search(t.AttributesOf(last)); found.second) return found;
  }
  // The top of the document has no start tag of its own.
  if (at_ == 0) return {"", false};
  return search(t.AttributesOf(at_));
}

XMLTree::XMLTree() {
  // Index 0 is the top of the document and has no name. Real elements start at 1, which is why
  // Elements subtracts one.
  elements_.emplace_back();
}

std::pair<uint32_t, uint32_t> XMLTree::AttributesOf(uint32_t i) const {
  const auto last =
      i + 1 < elements_.size() ? elements_[i + 1].attrs : static_cast<uint32_t>(attrs_.size());
  return {elements_[i].attrs, last};
}

uint32_t XMLTree::Find(std::string_view s) const {
  // Nothing has been interned yet.
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // Linear probing. The table size is a power of two and it is kept under half full, so a free
  // slot ends every search.
  for (size_t i = std::hash<std::string_view>{}(s)&mask;; i = (i + 1) & mask) {
    const uint32_t id = slots_[i];
    if (id == kNone || View(strings_[id]) == s) return id;
  }
}

// Builds the tree from the tokens: the open elements on a stack (the
// tokenizer bounds its depth), each one's text kept aside until it ends, so
// that only the run that stays is stored.
struct TreeBuilder {
  XMLTree& t;
  struct Open {
    uint32_t at;
    std::string text;
  };
  std::vector<Open> open{{0, ""}};

  // Offsets are 32 bits: a larger reply is refused rather than wrapped.
  commons::errors::Error TooLarge() const {
    return commons::errors::New("xml: reply too large to hold");
  }

  bool Store(std::string_view s, XMLTree::Span& out) {
    // Written as a subtraction so that the check itself cannot overflow.
    if (s.size() > UINT32_MAX - t.bytes_.size()) return false;
    out = {static_cast<uint32_t>(t.bytes_.size()), static_cast<uint32_t>(s.size())};
    t.bytes_.append(s);
    return true;
  }

  bool Intern(std::string_view s, uint32_t& id) {
    // Empty names take no slot; Interned reads kNone back as an empty view.
    if (s.empty()) {
      id = XMLTree::kNone;
      return true;
    }
    // Grows before the table reaches half full. The first call (0 >= 0) makes 64 slots; once 32
    // strings are held, the next insertion doubles the table to 128.
    if (t.strings_.size() * 2 >= t.slots_.size()) Rehash();
    const size_t mask = t.slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(s)&mask;
    for (; t.slots_[i] != XMLTree::kNone; i = (i + 1) & mask) {
      if (t.View(t.strings_[t.slots_[i]]) == s) {
        id = t.slots_[i];
        return true;
      }
    }
    XMLTree::Span span;
    if (!Store(s, span)) return false;
    id = static_cast<uint32_t>(t.strings_.size());
    t.strings_.push_back(span);
    // i is the free slot where the probe stopped, which is where Find will look for this text.
    t.slots_[i] = id;
    return true;
  }

  void Rehash() {
    // Sizes stay powers of two, so masking can stand in for a modulo.
    std::vector<uint32_t> slots(std::max<size_t>(64, t.slots_.size() * 2), XMLTree::kNone);
    const size_t mask = slots.size() - 1;
    for (uint32_t id = 0; id < t.strings_.size(); ++id) {
      size_t i = std::hash<std::string_view>{}(t.View(t.strings_[id])) & mask;
      while (slots[i] != XMLTree::kNone) i = (i + 1) & mask;
      slots[i] = id;
    }
    t.slots_ = std::move(slots);
  }

  commons::errors::Error Start(const Token& tok) {
    // kNone marks "no id", so element indexes must stay below it.
    if (t.elements_.size() >= XMLTree::kNone - 1 ||
        t.attrs_.size() + tok.attrs.size() >= UINT32_MAX) {
      return TooLarge();
    }
    XMLTree::Element e;
    // The element's first attribute. Its attributes are appended next and the element after them,
    // which keeps the AttributesOf ranges contiguous.
    e.attrs = static_cast<uint32_t>(t.attrs_.size());
    if (!Intern(tok.name.space, e.space) || !Intern(tok.name.local, e.local)) return TooLarge();
    for (const Attr& a : tok.attrs) {
      XMLTree::Attribute stored{};
      if (!Intern(a.name.space, stored.space) || !Intern(a.name.local, stored.local) ||
          !Store(a.value, stored.value)) {
        return TooLarge();
      }
      t.attrs_.push_back(stored);
    }
    open.push_back({static_cast<uint32_t>(t.elements_.size()), ""});
    t.elements_.push_back(e);
    return {};
  }

  bool Close() {
    Open o = std::move(open.back());
    open.pop_back();
    XMLTree::Element& e = t.elements_[o.at];
    // All descendants were pushed before this close, so the current size is one past the last of
    // them. Example: with the top, a, and b inside a, closing a at size 3 gives a.end = 3.
    e.end = static_cast<uint32_t>(t.elements_.size());
    // Only the text still held at close is stored.
    return Store(o.text, e.text);
  }

  // Elements left open by an error are dropped with what they hold: only
  // complete ones are part of the tree.
  void DropOpen() {
    if (open.size() > 1) {
      // open[1] is the outermost open element. Everything pushed after it, including its finished
      // descendants, goes with it.
      const uint32_t first = open[1].at;
      t.attrs_.resize(t.elements_[first].attrs);
      t.elements_.resize(first);
      open.resize(1);
    }
    // Closes the top, which gives it an end covering the elements that were kept.
    Close();
  }
};

TreeResult XMLToStruct(Tokenizer& tokenizer) {
  TreeResult out{std::make_unique<XMLTree>(), {}};
  TreeBuilder b{*out.tree};
  for (;;) {
    Token tok;
    // out.err is handed to the tokenizer; on kError it is returned as the tokenizer left it.
    switch (tokenizer.Next(tok, out.err)) {
      case Tokenizer::Status::kEnd:
        // Closing the top is what makes its children reachable.
        if (!b.Close()) out.err = b.TooLarge();
        return out;
      case Tokenizer::Status::kError:
        b.DropOpen();
        return out;
      case Tokenizer::Status::kToken:
        break;
    }
    switch (tok.kind) {
      case TokenKind::kCharData:
        // Replaced, never joined: an element keeps its last run of text.
        b.open.back().text = std::move(tok.data);
        break;
      case TokenKind::kStartElement:
        out.err = b.Start(tok);
        break;
      case TokenKind::kEndElement:
        // The tokenizer matches end tags with their start tags.
        if (b.open.size() > 1 && !b.Close()) out.err = b.TooLarge();
        break;
      case TokenKind::kComment:
      case TokenKind::kProcInst:
      case TokenKind::kDirective:
        break;
    }
    // This catches both a failed Start and an oversized text on close.
    if (out.err) {
      b.DropOpen();
      return out;
    }
  }
}

}  // namespace kvo::protocol::xmlutil
