#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/errors/errors.h"
#include "private/protocol/xml/xmlutil/tokenizer.h"

namespace kvo::protocol::xmlutil {

class XMLTree;

// One element of a reply tree, or the top of the tree: a view that lives as
// long as its tree.
class XMLNode {
 public:
  // Child elements in document order, all of them or those of one local
  // name. Elements with the same local name in different namespaces count
  // as one name.
  class Children {
   public:
    class iterator {
     public:
      // Elements from `at` to `end` whose local name has the id `local`
      // (any name for kNone).
      iterator(const XMLTree* tree, uint32_t at, uint32_t end, uint32_t local);
      XMLNode operator*() const { return XMLNode(tree_, at_); }
      iterator& operator++();
      bool operator==(const iterator& o) const { return at_ == o.at_; }

     private:
      void Skip();
      const XMLTree* tree_;
      uint32_t at_, end_, local_;
    };
    iterator begin() const { return begin_; }
    iterator end() const { return end_; }
    bool empty() const { return begin_ == end_; }
    size_t size() const;

   private:
    friend class XMLNode;
    Children(iterator b, iterator e) : begin_(b), end_(e) {}
    iterator begin_, end_;
  };

  // A node of its own holding only this text: an attribute's value decoded
  // as if it were an element.
  static XMLNode OfText(const std::string& text);

  std::string_view Space() const;
  std::string_view Local() const;
  // The last run of character data read directly inside the element.
  std::string_view Text() const;
  Children AllChildren() const;
  Children ChildrenNamed(std::string_view local) const;

  // An attribute named "qualifier:local": first among those of the node's
  // last child element, then among the node's own; the qualifier is the
  // prefix that the same start tag declares for the attribute's namespace,
  // or else the namespace itself.
  std::pair<std::string, bool> findElem(std::string_view name) const;

 private:
  friend class XMLTree;
  XMLNode() = default;
  XMLNode(const XMLTree* tree, uint32_t at) : tree_(tree), at_(at) {}

  const XMLTree* tree_ = nullptr;
  uint32_t at_ = 0;
  const std::string* text_ = nullptr;  // OfText
};

// The elements of one reply, held until the record is filled. Everything is
// kept in a few flat tables, so that a reply costs a small multiple of its
// own size however it is shaped, where a node per element costs up to a
// hundred times the element's bytes.
class XMLTree {
 public:
  XMLTree();
  XMLTree(const XMLTree&) = delete;
  XMLTree& operator=(const XMLTree&) = delete;

  // The top of the document: no name, the top-level elements as children,
  // the last run of text outside them as its text.
  XMLNode Top() const { return XMLNode(this, 0); }
  size_t Elements() const { return elements_.size() - 1; }

 private:
  friend class XMLNode;
  friend class XMLNode::Children::iterator;
  friend struct TreeBuilder;

  static constexpr uint32_t kNone = UINT32_MAX;

  // Where a text lies in bytes_.
  struct Span {
    uint32_t at = 0, size = 0;
  };
  // In document order of the start tags, the top first.
  struct Element {
    uint32_t space = kNone, local = kNone;  // interned
    uint32_t end = 0;                       // one past its last descendant
    uint32_t attrs = 0;  // its first attribute; the next element's first ends them
    Span text;
  };
  struct Attribute {
    uint32_t space, local;  // interned
    Span value;
  };

  std::string_view View(Span s) const { return {bytes_.data() + s.at, s.size}; }
  std::string_view Interned(uint32_t id) const {
    return id == kNone ? std::string_view() : View(strings_[id]);
  }
  // The id of a text interned before, kNone when there is none.
  uint32_t Find(std::string_view s) const;
  // Attributes of element i, as [first, last).
  std::pair<uint32_t, uint32_t> AttributesOf(uint32_t i) const;

  std::deque<Element> elements_;
  std::deque<Attribute> attrs_;
  // Texts, attribute values and each distinct name once.
  std::string bytes_;
  std::vector<Span> strings_;    // interned names by id
  std::vector<uint32_t> slots_;  // open addressing over strings_; kNone is free
};

struct TreeResult {
  std::unique_ptr<XMLTree> tree;  // never null: what was built, also on error
  commons::errors::Error err;
  XMLNode top() const { return tree->Top(); }
};

// Reads up to the end of the input. On error the tree holds the elements
// that were complete.
TreeResult XMLToStruct(Tokenizer& tokenizer);

}  // namespace kvo::protocol::xmlutil
