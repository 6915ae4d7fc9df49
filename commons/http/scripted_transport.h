#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/http/transport.h"

// A transport for tests: records every exchange as the wire would see it and
// answers from a script, so everything above the seam runs for real.
namespace commons::http {

// Seekable, without a length of its own, like a file.
class FileLike final : public ReadSeeker {
 public:
  explicit FileLike(std::string data) : data_(std::move(data)) {}
  errors::Result<size_t> Read(std::span<char> b) override { return data_.Read(b); }
  errors::Result<int64_t> Seek(int64_t off, Whence w) override { return data_.Seek(off, w); }

 private:
  BytesReader data_;
};

class ScriptedTransport final : public Transport {
 public:
  struct Exchange {
    std::string method;
    std::string url;
    std::string host;
    HeaderMap header;
    bool hasBody = false;  // a body other than none was given
    std::string body;      // as read from it
    std::shared_ptr<ReadCloser> bodyReader;
  };
  using Step = std::function<errors::Result<std::shared_ptr<HTTPResponse>>(HTTPRequest&)>;

  // Steps are used in order; the last one answers every later exchange.
  void Push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }

  // Answers with this status, body and headers; the body counts its closes.
  Step Reply(int status, std::string body = {}, HeaderMap header = {}) {
    return [this, status, body,
            header](HTTPRequest&) -> errors::Result<std::shared_ptr<HTTPResponse>> {
      auto resp = std::make_shared<HTTPResponse>();
      resp->statusCode = status;
      resp->status = std::to_string(status) + " " + StatusText(status);
      resp->header = header;
      resp->body = std::make_shared<CountingBody>(body, this);
      resp->contentLength = static_cast<int64_t>(body.size());
      return {resp, {}};
    };
  }
  static Step Fail(errors::Error err) {
    return [err](HTTPRequest&) -> errors::Result<std::shared_ptr<HTTPResponse>> {
      return {nullptr, err};
    };
  }

  errors::Result<std::shared_ptr<HTTPResponse>> RoundTrip(HTTPRequest& req) override {
    Exchange ex{req.method, req.url.String(), req.host, req.header, false, {}, req.body};
    if (req.body && req.body != NoBody()) {
      ex.hasBody = true;
      ex.body = ReadAll(*req.body).value;
    }
    Step step;
    {
      std::lock_guard lock(mu_);
      exchanges_.push_back(ex);
      if (steps_.empty()) return {nullptr, errors::New("no scripted reply")};
      step = steps_.front();
      if (steps_.size() > 1) steps_.pop_front();
    }
    return step(req);
  }

  std::vector<Exchange> Exchanges() const {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  int BodiesClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  class CountingBody final : public ReadCloser {
   public:
    CountingBody(std::string data, ScriptedTransport* owner)
        : data_(std::move(data)), owner_(owner) {}
    errors::Result<size_t> Read(std::span<char> buf) override { return data_.Read(buf); }
    errors::Error Close() override {
      std::lock_guard lock(owner_->mu_);
      ++owner_->closed_;
      return {};
    }

   private:
    BytesReader data_;
    ScriptedTransport* owner_;
  };

  mutable std::mutex mu_;
  std::deque<Step> steps_;           // guarded by mu_
  std::vector<Exchange> exchanges_;  // guarded by mu_
  int closed_ = 0;                   // guarded by mu_
};

}  // namespace commons::http
