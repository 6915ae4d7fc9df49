/*
 * Decodes the XML bodies of query-protocol error replies. WalkDocument skips to the first start
 * element and requires its local name to be the expected root. It then keeps a stack of the
 * elements open below the root and gathers each one's own character data. As each element closes,
 * it reports the element's '>'-joined path and text to a callback. decodeErrorResponse keeps the
 * Code, Message and RequestId reports, decodeServiceUnavailable only tests the document's shape,
 * and reading ends at the root's end tag.
 */
#include "private/protocol/query/xml_errors.h"

#include <vector>

#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "private/protocol/xml/xmlutil/tokenizer.h"

namespace kvo::protocol::query {
namespace {

using xmlutil::Token;
using xmlutil::Tokenizer;
using xmlutil::TokenKind;

// Walks the document element `root`, handing each completed element's path
// below it ("Error>Code") and its own character data to `onElement`.
template <class OnElement>
commons::errors::Error WalkDocument(std::string_view body, std::string_view root,
                                    OnElement onElement) {
  Tokenizer tok(body);
  Token t;
  commons::errors::Error err;
  // Skips whatever precedes the document element; running out of input here is an error, so an
  // empty or tag-less body fails.
  for (;;) {
    auto st = tok.Next(t, err);
    if (st == Tokenizer::Status::kError) return err;
    if (st == Tokenizer::Status::kEnd) {
      return commons::errors::New("unexpected end of input before the document element");
    }
    if (t.kind == TokenKind::kStartElement) break;
  }
  // The found name is shortened before quoting, so a huge foreign root name still gives a short
  // error.
  if (t.name.local != root) {
    return commons::errors::New(
        commons::text::Format("expected element <%s> but have <%s>", root,
                              commons::text::Shorten(t.name.local, xmlutil::kQuoteLimit)));
  }
  struct Frame {
    std::string name;
    std::string text;
  };
  std::vector<Frame> open;
  for (;;) {
    auto st = tok.Next(t, err);
    if (st == Tokenizer::Status::kError) return err;
    if (st == Tokenizer::Status::kEnd) {
      return commons::errors::New("unexpected end of input inside the document element");
    }
    switch (t.kind) {
      case TokenKind::kStartElement:
        open.push_back({t.name.local, ""});
        break;
      case TokenKind::kCharData:
        // Text goes only to the innermost open element and adjacent pieces are joined: in
        // <Message>not <b>you</b> here</Message>, Message gets "not  here". Text directly inside
        // the root is dropped.
        if (!open.empty()) open.back().text += t.data;
        break;
      case TokenKind::kEndElement: {
        // An empty stack means this end tag closes the root, so success returns before any later
        // bytes are tokenized.
        if (open.empty()) return {};  // the document element is complete
        std::string path;
        for (const auto& f : open) path += (path.empty() ? "" : ">") + f.name;
        // The text is passed as a mutable reference so the callback can move it out; the frame is
        // popped right after and never read again.
        onElement(path, open.back().text);
        open.pop_back();
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

commons::errors::Error decodeErrorResponse(std::string_view body, xmlErrorResponse& out) {
  // A scratch record is filled so that a failed decode leaves `out` unchanged.
  xmlErrorResponse got;
  auto err = WalkDocument(body, "ErrorResponse", [&](const std::string& path, std::string& text) {
    // Paths must match exactly, so a Code under Error>Detail or directly under the root is
    // ignored. A repeated element overwrites, so the last one wins.
    if (path == "Error>Code") got.Code = std::move(text);
    if (path == "Error>Message") got.Message = std::move(text);
    if (path == "RequestId") got.RequestID = std::move(text);
  });
  if (!err) out = std::move(got);
  return err;
}

commons::errors::Error decodeServiceUnavailable(std::string_view body) {
  return WalkDocument(body, "ServiceUnavailableException", [](const std::string&, std::string&) {});
}

}  // namespace kvo::protocol::query
