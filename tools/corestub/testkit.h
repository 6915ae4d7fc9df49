#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/corestub/server.h"

// Helpers shared by the tests that run against the stand-in core runtime.
namespace corestub::testkit {

// An in-process stub on a free loopback port, stopped when it goes.
class LocalStub {
 public:
  LocalStub();
  Server& operator*() { return *server_; }
  Server* operator->() { return server_.get(); }
  std::string BaseUrl() const { return server_->BaseUrl(); }

 private:
  std::unique_ptr<Server> server_;
};

// The value of the first header of that name, compared without regard to case.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

}  // namespace corestub::testkit
