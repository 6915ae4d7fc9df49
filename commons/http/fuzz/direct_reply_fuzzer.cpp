// Arbitrary bytes as a loopback server's answer, read by the direct
// transport's reader from a socket. The first byte picks the request's
// method and where the rest is cut into the pieces that single reads return;
// the rest is the answer. The outcome may not depend on the cuts, a body may
// not pass its limit, and a body that fits one byte less fails as too large,
// an error answer's cut at that limit when it is to be; an error body that
// ends short fails alike with a limit at the bytes that arrived.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/http/direct.h"
#include "commons/testkit/fuzz_check.h"

namespace {

using commons::http::direct::Reply;
using commons::http::exchange::Failure;
using commons::testkit::Check;

// The reader takes at most this much in one read, and a socket pair holds
// about ten messages unread: an answer fits one read, and is cut in a few
// pieces, so that it goes out whole before the reader starts.
constexpr size_t kMaxAnswer = 16384;
constexpr size_t kMaxCuts = 7;

// Piece sizes from a seed, so a failure reproduces from its input alone.
std::vector<size_t> Cut(size_t total, uint8_t seed) {
  std::vector<size_t> at = {0, total};
  uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1u);
  for (size_t i = 0; i < kMaxCuts && total > 1; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    at.push_back(1 + state % (total - 1));
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<size_t> pieces;
  for (size_t i = 1; i < at.size(); ++i) pieces.push_back(at[i] - at[i - 1]);
  return pieces;
}

std::vector<size_t> Whole(size_t total) {
  return total > 0 ? std::vector<size_t>{total} : std::vector<size_t>{};
}

// The answer sent in the given pieces over a socket pair that keeps message
// boundaries, then the end of the stream.
Reply Read(std::string_view answer, const std::vector<size_t>& pieces, const std::string& method,
           size_t maxBody, bool cutErrorBodies = false) {
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
  size_t at = 0;
  for (size_t n : pieces) {
    Check(::send(fds[1], answer.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) ==
              static_cast<ssize_t>(n),
          "the socket pair holds the whole answer");
    at += n;
  }
  ::shutdown(fds[1], SHUT_WR);
  Reply reply = commons::http::direct::ReadReply(fds[0], method, maxBody, cutErrorBodies);
  ::close(fds[0]);
  ::close(fds[1]);
  return reply;
}

bool SameFailure(const std::optional<Failure>& a, const std::optional<Failure>& b) {
  if (!a || !b) return !a && !b;
  return a->stage == b->stage && a->kind == b->kind && a->op == b->op &&
         a->sysErrno == b->sysErrno && a->limit == b->limit && a->detail == b->detail;
}

bool Same(const Reply& a, const Reply& b) {
  const auto& x = a.outcome;
  const auto& y = b.outcome;
  return x.response.statusCode == y.response.statusCode && x.response.status == y.response.status &&
         x.response.proto == y.response.proto &&
         x.response.header.All() == y.response.header.All() && x.body == y.body &&
         SameFailure(x.failed, y.failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size - 1 > kMaxAnswer) return 0;
  static const std::string kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  const std::string& method = kMethods[data[0] & 3];
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr size_t kNoLimit = SIZE_MAX;

  const Reply whole = Read(answer, Whole(answer.size()), method, kNoLimit);
  const Reply cut = Read(answer, Cut(answer.size(), data[0] >> 2), method, kNoLimit);
  Check(Same(whole, cut), "the outcome does not depend on how the answer arrives");
  // Bytes past the answer that have not arrived yet cannot be seen; the
  // check before the connection's next use finds them.
  Check(!whole.keep || cut.keep, "bytes past the answer end the connection");
  if (whole.outcome.failed) {
    // A body the peer ended short is the peer's failure, not a cut at a
    // limit that it did not pass.
    const Failure& f = *whole.outcome.failed;
    if (f.stage == commons::http::exchange::Stage::kRead && f.kind == Failure::Kind::kNet &&
        whole.outcome.response.statusCode >= 300) {
      const Reply atLimit =
          Read(answer, Whole(answer.size()), method, whole.outcome.body.size(), true);
      Check(Same(whole, atLimit), "an error body ended short fails alike at a limit it reached");
    }
    return 0;
  }

  const auto& r = whole.outcome.response;
  Check(r.statusCode >= 0 && r.statusCode <= 999 && r.status.size() >= 3 &&
            r.status.compare(0, 3, std::to_string(r.statusCode + 1000).substr(1)) == 0,
        "the status text starts with the code's three digits");
  const size_t body = whole.outcome.body.size();
  if (method == "HEAD" || r.statusCode == 204 || r.statusCode == 304) {
    Check(body == 0, "no body for HEAD, 204 and 304");
  }
  const Reply exact = Read(answer, Whole(answer.size()), method, body);
  Check(Same(whole, exact) && whole.keep == exact.keep,
        "a body exactly at the limit is read whole");
  if (body > 0) {
    const Reply small = Read(answer, Whole(answer.size()), method, body - 1);
    Check(small.outcome.failed && small.outcome.failed->kind == Failure::Kind::kTooLarge &&
              small.outcome.failed->limit == body - 1,
          "a body past the limit fails as too large");
    const Reply cutAtLimit = Read(answer, Whole(answer.size()), method, body - 1, true);
    if (r.statusCode >= 300) {
      Check(cutAtLimit.outcome.failed &&
                cutAtLimit.outcome.failed->kind == Failure::Kind::kTooLarge &&
                cutAtLimit.outcome.body == whole.outcome.body.substr(0, body - 1),
            "an error answer's body is read up to the limit");
    } else {
      Check(Same(small, cutAtLimit), "only an error answer's body is cut at the limit");
    }
  }
  return 0;
}
