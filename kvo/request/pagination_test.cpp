/*
 * Tests Pagination against a scripted Service. The Service's Send handler takes replies from a
 * queue, fills ListOutput and records the token each request carried. Over makes a Pagination
 * whose NewRequest builds each page's request from a fresh copy of the caller's input. Walk drives
 * Next and notes each page's number along with whether HasNextPage has turned false. The token
 * paths are "nextToken" and, when set, the truncation path.
 */
#include "kvo/request/pagination.h"

#include <gtest/gtest.h>

#include <deque>

namespace kvo::request {
namespace {

using record::member;
using record::Tags;

// The paginator's token paths find their values through the member names registered here.
struct ListInput : record::Record {
  std::optional<int64_t> Limit;
  std::optional<std::string> NextToken;
  // The type is built once on first use and shared by every instance.
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<ListInput>(
        "ListInput", Tags{{"type", "structure"}},
        {member<&ListInput::Limit>("Limit"), member<&ListInput::NextToken>("NextToken")});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

struct ListOutput : record::Record {
  std::optional<std::string> NextToken;
  std::optional<bool> More;
  std::optional<int64_t> Page;
  static const record::Type& StaticType() {
    static const record::Type t = record::make_type<ListOutput>(
        "ListOutput", Tags{{"type", "structure"}},
        {member<&ListOutput::NextToken>("NextToken"), member<&ListOutput::More>("More"),
         member<&ListOutput::Page>("Page")});
    return t;
  }
  const record::Type& type() const override { return StaticType(); }
};

// One scripted reply: the page's token and flag, or a failure.
struct Reply {
  // An absent token means the reply has no next page. An absent flag means the flag is not set. A
  // non-empty err makes that request fail instead.
  std::optional<std::string> token;
  std::optional<bool> more;
  commons::errors::Error err;
};

// A service stand-in in the Send list: answers from the script and notes the
// token each request carried.
struct Service {
  std::deque<Reply> script;
  std::vector<std::optional<std::string>> sent;
  // Counts successful replies, so pages are numbered from 1.
  int pages = 0;
  // When empty, the operation has no truncation path and only the tokens decide whether another
  // page follows.
  std::string truncation;

  // Each call builds a new operation and paginator.
  commons::errors::Result<std::shared_ptr<Request>> Make(const std::shared_ptr<ListInput>& input) {
    auto op = std::make_shared<Operation>();
    op->Name = "List";
    op->Paginator = std::make_shared<Paginator>();
    op->Paginator->InputTokens = {"nextToken"};
    op->Paginator->OutputTokens = {"nextToken"};
    op->Paginator->LimitToken = "limit";
    op->Paginator->TruncationToken = truncation;
    // Copies the caller's input, so tokens written for later pages go into the copy, never into
    // the caller's record.
    auto in = input ? std::make_shared<ListInput>(*input) : std::make_shared<ListInput>();
    Handlers h;
    h.Send.PushBackNamed({"test.Script", [this](Request& r) {
                            // The token is recorded before the script is checked, so failed
                            // requests show up in sent too.
                            sent.push_back(static_cast<ListInput&>(*r.Params).NextToken);
                            if (script.empty()) {
                              // Running out of script fails the request, which ends a walk that
                              // asks for too many pages.
                              r.Error = commons::errors::New("script exhausted");
                              return;
                            }
                            Reply reply = script.front();
                            script.pop_front();
                            if (reply.err) {
                              r.Error = reply.err;
                              return;
                            }
                            auto& out = static_cast<ListOutput&>(*r.Data);
                            out.NextToken = reply.token;
                            out.More = reply.more;
                            out.Page = ++pages;
                          }});
    kvo::client::ClientInfo info;
    info.Endpoint = "http://127.0.0.1:1";
    // Returns the request together with an empty error.
    return {New(kvo::Config{}, info, h, nullptr, op, in, std::make_shared<ListOutput>()), {}};
  }
};

// The walk of the paged operations: pages seen with their last-page flags.
std::vector<std::pair<int64_t, bool>> Walk(Pagination& p, int stop_after = 0) {
  std::vector<std::pair<int64_t, bool>> seen;
  bool go_on = true;
  while (p.Next()) {
    // go_on is checked only after Next, so a caller that stops after n pages has still fetched
    // page n+1. With stop_after 1, page 2 is sent before the loop breaks.
    if (!go_on) break;
    // A page is last when HasNextPage has turned false after fetching it.
    seen.emplace_back(*static_cast<ListOutput&>(*p.Page()).Page, !p.HasNextPage());
    go_on = stop_after == 0 || static_cast<int>(seen.size()) < stop_after;
  }
  return seen;
}

Pagination Over(Service& s, std::shared_ptr<ListInput> input = nullptr) {
  Pagination p;
  // Captures s by reference, so the Service must outlive the Pagination.
  p.NewRequest = [&s, input] { return s.Make(input); };
  return p;
}

using Pages = std::vector<std::pair<int64_t, bool>>;
using Sent = std::vector<std::optional<std::string>>;

TEST(Pagination, OnePageWithoutToken) {
  Service s;
  s.script = {{std::nullopt, std::nullopt, {}}};
  Pagination p = Over(s);
  EXPECT_TRUE(p.HasNextPage());
  EXPECT_EQ(Walk(p), (Pages{{1, true}}));
  // After the last page, Next returns false without calling NewRequest, so sent stays at one.
  EXPECT_FALSE(p.Next());  // nothing sent
  EXPECT_EQ(s.sent.size(), 1u);
  EXPECT_FALSE(p.Err());
}

TEST(Pagination, TokensTravelToTheNextRequest) {
  Service s;
  s.script = {{"T", {}, {}}, {"U", {}, {}}, {std::nullopt, {}, {}}};
  Pagination p = Over(s);
  EXPECT_EQ(Walk(p), (Pages{{1, false}, {2, false}, {3, true}}));
  // The first request carries no token; each later one carries the previous reply's token.
  EXPECT_EQ(s.sent, (Sent{std::nullopt, "T", "U"}));
  EXPECT_FALSE(p.Err());
}

TEST(Pagination, CallersInputIsNeitherChangedNorLost) {
  Service s;
  s.script = {{"T", {}, {}}, {std::nullopt, {}, {}}};
  auto input = std::make_shared<ListInput>();
  input->NextToken = "start";
  input->Limit = 5;
  Pagination p = Over(s, input);
  Walk(p);
  // The first request sends the caller's "start"; the second replaces it with "T" in its own copy.
  EXPECT_EQ(s.sent, (Sent{"start", "T"}));
  EXPECT_EQ(input->NextToken, "start");
}

TEST(Pagination, PresentEmptyTokenIsAToken) {
  Service s;
  // A present empty string is still a token, so a second page is asked for with it.
  s.script = {{"", {}, {}}, {std::nullopt, {}, {}}};
  Pagination p = Over(s);
  EXPECT_EQ(Walk(p).size(), 2u);
  EXPECT_EQ(s.sent, (Sent{std::nullopt, ""}));
}

TEST(Pagination, TruncationFlagEndsTheWalk) {
  Service s;
  s.truncation = "more";
  // Page 1 says more and carries T. Page 2 says no more, which ends the walk even though its reply
  // carries U, so the third entry is never used.
  s.script = {{"T", true, {}}, {"U", false, {}}, {"V", true, {}}};
  Pagination p = Over(s);
  EXPECT_EQ(Walk(p), (Pages{{1, false}, {2, true}}));
  Service absent;
  absent.truncation = "more";
  // An absent flag also ends the walk after one page even though T is present.
  absent.script = {{"T", std::nullopt, {}}};
  Pagination q = Over(absent);
  EXPECT_EQ(Walk(q), (Pages{{1, true}}));
}

TEST(Pagination, FailedPageEndsTheWalkWithItsError) {
  Service s;
  commons::errors::Error boom = commons::errors::New("boom");
  s.script = {{"T", {}, {}}, {{}, {}, boom}};
  Pagination p = Over(s);
  EXPECT_EQ(Walk(p), (Pages{{1, false}}));
  EXPECT_EQ(p.Err(), boom);
  // Next also returns false after the failed page.
  EXPECT_FALSE(p.Next());

  Pagination broken;
  // When NewRequest fails, Next returns false and Err carries NewRequest's own error.
  broken.NewRequest = [] {
    return commons::errors::Result<std::shared_ptr<Request>>{nullptr,
                                                             commons::errors::New("no request")};
  };
  EXPECT_FALSE(broken.Next());
  EXPECT_EQ(broken.Err().Text(), "no request");
}

TEST(Pagination, StoppingCallerStillFetchesOneMorePage) {
  Service s;
  s.script = {{"T", {}, {}}, {"U", {}, {}}, {std::nullopt, {}, {}}};
  Pagination p = Over(s);
  // stop_after 1 sees one page, but two requests were sent.
  EXPECT_EQ(Walk(p, /*stop_after=*/1), (Pages{{1, false}}));
  EXPECT_EQ(s.sent.size(), 2u);
}

TEST(Pagination, ReplyRepeatingTheSentTokenEndsTheWalk) {
  Service s;
  // Page 1 was asked without a token and answers T, so the walk goes on. Page 2 was asked with T
  // and answers T, so the tokens are cleared and page 2 is the last one. The third entry is never
  // used.
  s.script = {{"T", {}, {}}, {"T", {}, {}}, {"T", {}, {}}};
  Pagination p = Over(s);
  EXPECT_EQ(Walk(p), (Pages{{1, false}, {2, true}}));
  EXPECT_EQ(s.sent, (Sent{std::nullopt, "T"}));

  // Also against the token the caller started with.
  Service first;
  // The reply repeats the caller's starting token, so the walk ends after one page.
  first.script = {{"start", {}, {}}, {"start", {}, {}}};
  auto input = std::make_shared<ListInput>();
  input->NextToken = "start";
  Pagination q = Over(first, input);
  EXPECT_EQ(Walk(q), (Pages{{1, true}}));
  EXPECT_EQ(first.sent.size(), 1u);
}

TEST(NextPageTokens, WithoutPaginatorOrOutput) {
  Request r;
  EXPECT_TRUE(NextPageTokens(r).empty());
  r.Operation = std::make_shared<Operation>();
  auto out = std::make_shared<ListOutput>();
  out->NextToken = "T";
  r.Data = out;
  // Without a paginator there are no tokens, even though the output holds one.
  EXPECT_TRUE(NextPageTokens(r).empty());
  r.Operation->Paginator = std::make_shared<Paginator>();
  r.Operation->Paginator->OutputTokens = {"missing", "nextToken"};
  // One path finds nothing and one finds T. Because not all are absent, both slots come back, the
  // first empty.
  auto tokens = NextPageTokens(r);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(tokens[0]);
  EXPECT_EQ(tokens[1], record::Value::of(std::optional<std::string>("T")));
}

}  // namespace
}  // namespace kvo::request
