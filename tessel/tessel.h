#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "ipcclient/ipcclient.h"

// Invokes other functions of the platform by their resource name, through
// the local IPC interface.
namespace tessel {

struct InvokeInput {
  std::string ClientContext{};   // the Base64 client context text, passed unchanged
  std::string FunctionName{};    // "krn:kvo:tessel:::function:DWRouter"
  std::string InvocationType{};  // "Event" or "RequestResponse"; empty means "RequestResponse"
  std::vector<uint8_t> Payload{};
};

struct InvokeOutput {
  std::string FunctionError;     // the invoked function's error marker; always empty for "Event"
  std::vector<uint8_t> Payload;  // the function's result; empty for "Event"
};

// Any number of threads may invoke at once. A function error of the
// invoked function is no failure: it arrives in the output.
class Client {
 public:
  virtual ~Client() = default;
  virtual commons::errors::Result<InvokeOutput> Invoke(const InvokeInput& input) = 0;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<ipcclient::Client> ipc);

// Runs the IPC client library's start-up, then makes the default client.
void Init();

// The process's invocation client over its own IPC client, bound to the
// loopback server and KVO_CONTAINER_AUTHORIZATION_TOKEN. Made once, never
// destroyed.
Client& DefaultClient();

}  // namespace tessel
