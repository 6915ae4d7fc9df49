#include "kvo/request/pagination.h"

#include "kvo/kvoutil/kvoutil.h"

namespace kvo::request {
namespace {

// The first value at the path, or an empty Value.
record::Value FirstAt(const record::Record& r, const std::string& path) {
  auto found = kvoutil::ValuesAtPath(r, path);
  if (found.err || found.value.empty()) return {};
  return found.value.front();
}

// The tokens the request carries in its input, one per input token path.
std::vector<record::Value> SentTokens(const Request& r, const Paginator& p) {
  std::vector<record::Value> out;
  if (!r.Params) return out;
  for (const std::string& path : p.InputTokens) out.push_back(FirstAt(*r.Params, path));
  return out;
}

bool AllAbsent(const std::vector<record::Value>& tokens) {
  for (const auto& t : tokens) {
    if (t) return false;
  }
  return true;
}

}  // namespace

std::vector<record::Value> NextPageTokens(const Request& r) {
  if (!r.Operation || !r.Operation->Paginator || !r.Data) return {};
  const Paginator& p = *r.Operation->Paginator;
  if (!p.TruncationToken.empty()) {
    record::Value more = FirstAt(*r.Data, p.TruncationToken);
    if (!more) return {};
    const record::Shape* s = more.shape();
    if (s == &record::shape_of<std::optional<bool>>()) {
      const auto& flag = more.ref().as<std::optional<bool>>();
      if (!flag || !*flag) return {};
    }
  }
  std::vector<record::Value> tokens;
  for (const std::string& path : p.OutputTokens) tokens.push_back(FirstAt(*r.Data, path));
  if (AllAbsent(tokens)) return {};
  return tokens;
}

bool Pagination::Next() {
  if (!HasNextPage()) return false;
  auto made = NewRequest ? NewRequest() : commons::errors::Result<std::shared_ptr<Request>>{};
  if (made.err || !made.value) {
    err_ = made.err ? made.err : commons::errors::New("pagination: no request for the next page");
    return false;
  }
  Request& r = *made.value;
  const Paginator* p = r.Operation ? r.Operation->Paginator.get() : nullptr;
  if (started_ && p != nullptr && r.Params) {
    for (size_t i = 0; i < p->InputTokens.size() && i < nextTokens_.size(); ++i) {
      // An absent token leaves the input as the caller made it.
      if (nextTokens_[i]) kvoutil::SetValueAtPath(*r.Params, p->InputTokens[i], nextTokens_[i]);
    }
  }
  started_ = true;
  std::vector<record::Value> sent = p != nullptr ? SentTokens(r, *p) : std::vector<record::Value>{};

  if (commons::errors::Error err = r.Send()) {
    err_ = err;
    return false;
  }
  nextTokens_ = NextPageTokens(r);
  // A reply that hands back the very token it was asked with would have the
  // walk ask for the same page for ever.
  if (!nextTokens_.empty() && nextTokens_ == sent) nextTokens_.clear();
  curPage_ = r.Data;
  return true;
}

}  // namespace kvo::request
