#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kvo/client/client.h"
#include "kvo/request/pagination.h"
#include "service/skylanternlogs/api.h"
#include "service/skylanternlogs/skylanternlogsiface/interface.h"
#include "service/skylanternlogs/types.h"

// The log-service client. Its records and operation methods are generated
// from logs.model; this is the hand-written frame around them.
namespace kvo::service::skylanternlogs {

// A client of the log service speaking JSON-RPC. Read-only once made, so
// requests may be made from several threads.
class SkylanternLogs final : public skylanternlogsiface::SkylanternLogsAPI {
 public:
  explicit SkylanternLogs(std::shared_ptr<client::Client> c) : Client(std::move(c)) {}

  std::shared_ptr<client::Client> Client;

  int MaxRetries() const { return Client->MaxRetries(); }
  std::chrono::nanoseconds RetryRules(request::Request& r) const { return Client->RetryRules(r); }
  bool ShouldRetry(request::Request& r) const { return Client->ShouldRetry(r); }

  SKYLANTERNLOGS_OPERATIONS

 private:
  std::shared_ptr<request::Request> newRequest(std::shared_ptr<request::Operation> op,
                                               std::shared_ptr<record::Record> params,
                                               std::shared_ptr<record::Record> data) const {
    return Client->NewRequest(std::move(op), std::move(params), std::move(data));
  }

  template <class Out>
  static OperationResult<Out> Send(OperationRequest<Out> r,
                                   std::shared_ptr<kvo::Context> ctx = nullptr,
                                   std::span<const request::Option> opts = {}) {
    if (ctx) r.Request->SetContext(std::move(ctx));
    r.Request->ApplyOptions(opts);
    commons::errors::Error err = r.Request->Send();
    return {r.Output, err};
  }

  // One request per page from a copy of the caller's input, so the caller's
  // record keeps its own token. The pager is asked for a page before the
  // callback's answer is looked at.
  template <class In, class Out, class Make>
  static commons::errors::Error WalkPages(Make make, std::shared_ptr<kvo::Context> ctx,
                                          std::shared_ptr<In> input,
                                          std::function<bool(Out&, bool)> fn,
                                          std::span<const request::Option> opts) {
    std::vector<request::Option> options(opts.begin(), opts.end());
    request::Pagination pager;
    pager.NewRequest = [&]() -> commons::errors::Result<std::shared_ptr<request::Request>> {
      std::shared_ptr<In> copy = input ? std::make_shared<In>(*input) : nullptr;
      OperationRequest<Out> r = make(std::move(copy));
      r.Request->SetContext(ctx);
      r.Request->ApplyOptions(options);
      return {r.Request, {}};
    };
    bool go_on = true;
    while (pager.Next()) {
      if (!go_on) break;
      go_on = fn(static_cast<Out&>(*pager.Page()), !pager.HasNextPage());
    }
    return pager.Err();
  }
};

// A client from the provider's configuration of the service "logs", with
// `cfgs` merged in.
std::shared_ptr<SkylanternLogs> New(client::ConfigProvider& provider,
                                    std::span<const kvo::Config* const> cfgs = {});

// The client over a configuration and the provider's handler lists: the
// service metadata, then the signer and the JSON-RPC handlers at the back.
std::shared_ptr<SkylanternLogs> newClient(kvo::Config cfg, request::Handlers handlers,
                                          std::string endpoint, std::string signingRegion,
                                          std::string signingName);

}  // namespace kvo::service::skylanternlogs
