#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/client/client.h"
#include "kvo/config.h"
#include "kvo/request/handlers.h"

// A small client of the compute service's instance-metadata service: GET
// requests below /latest/meta-data/ answered with text documents.
namespace kvo::qovmetadata {

inline constexpr std::string_view ServiceName = "qovmetadata";
// The limit of each attempt when the configuration brings no HTTP client of
// its own: the service is local to the machine and either answers at once
// or is not there. An attempt that runs out is retried as a send failure.
inline constexpr std::chrono::seconds DefaultTimeout{5};
// The most of an answer taken. Its documents (role names, a credentials
// document) are well under a kilobyte or two; the room left is for the role
// list's 64 KiB line, which the instance-role provider refuses itself. An
// error answer past it keeps its status, its text cut at the limit.
inline constexpr size_t kMaxReplyBytes = size_t{128} << 10;

class QOVMetadata {
 public:
  std::shared_ptr<kvo::client::Client> Client;

  // The document at /meta-data/<path>.
  commons::errors::Result<std::string> GetMetadata(std::string_view path) const;

  int MaxRetries() const { return Client->MaxRetries(); }
  std::chrono::nanoseconds RetryRules(kvo::request::Request& r) const {
    return Client->RetryRules(r);
  }
  bool ShouldRetry(kvo::request::Request& r) const { return Client->ShouldRetry(r); }
};

std::shared_ptr<QOVMetadata> NewClient(kvo::Config cfg, kvo::request::Handlers handlers,
                                       std::string endpoint,
                                       std::vector<kvo::client::Option> opts = {});

}  // namespace kvo::qovmetadata
