#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/request/request.h"
#include "libs/record/record.h"

namespace kvo::request {

// Walks the pages of a paged operation: one request per page, each carrying
// the previous reply's tokens in its input, until a reply carries none. Used
// by one thread for one walk.
class Pagination {
 public:
  // Makes the request of one page, from a fresh copy of the caller's input.
  std::function<commons::errors::Result<std::shared_ptr<Request>>()> NewRequest;

  // False once a page has come back without tokens.
  bool HasNextPage() const { return !started_ || !nextTokens_.empty(); }
  // Fetches the next page; false when there is none or the request failed
  // (then Err tells why).
  bool Next();
  // The output record of the last page fetched.
  const std::shared_ptr<record::Record>& Page() const { return curPage_; }
  const commons::errors::Error& Err() const { return err_; }

 private:
  bool started_ = false;
  // One per output token; an empty Value is an absent token.
  std::vector<record::Value> nextTokens_;
  commons::errors::Error err_;
  std::shared_ptr<record::Record> curPage_;
};

// The tokens of the page after a sent request: one per output token path
// (an empty Value where the reply has none), or none at all when the
// operation has no pages, its truncation flag says so, or no path held a
// value.
std::vector<record::Value> NextPageTokens(const Request& r);

}  // namespace kvo::request
