/*
 * Tests the discard handler with a fake body that counts the bytes left unread and records whether
 * it was closed; its close always fails, so the tests also show that failure is dropped.
 */
#include "private/protocol/discard.h"

#include <gtest/gtest.h>

namespace kvo::protocol {
namespace {

// A body that counts what is read of it and whether it was closed.
class Body final : public commons::http::ReadCloser {
 public:
  explicit Body(size_t size) : left_(size) {}
  commons::errors::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(left_, buf.size());
    left_ -= n;
    return {n, {}};
  }
  commons::errors::Error Close() override {
    closed = true;
    return commons::errors::New("close failed");
  }
  size_t left() const { return left_; }
  bool closed = false;

 private:
  size_t left_;
};

TEST(UnmarshalDiscardBody, ReadsToTheEndAndCloses) {
  // The sizes are empty, one byte, exactly one 4096-byte buffer, and many buffers: 100000 bytes
  // take 25 reads with data before the zero-byte read ends the loop.
  for (size_t size : {0u, 1u, 4096u, 100000u}) {
    request::Request r;
    r.HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
    auto body = std::make_shared<Body>(size);
    r.HTTPResponse->body = body;
    DiscardBodyHandler().Fn(r);
    EXPECT_EQ(body->left(), 0u) << size;
    EXPECT_TRUE(body->closed) << size;
    EXPECT_FALSE(r.Error) << size;  // a failed close is not reported
  }
}

TEST(UnmarshalDiscardBody, NoReplyOrNoBody) {
  request::Request r;
  // Neither a missing reply nor a reply without a body may set an error on the request.
  UnmarshalDiscardBody(r);
  r.HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
  UnmarshalDiscardBody(r);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(DiscardBodyHandler().Name, "kvosdk.shared.UnmarshalDiscardBody");
}

}  // namespace
}  // namespace kvo::protocol
