/*
 * Implements the invocation client. Invoke posts a work item through the IPC client. Unless the
 * type is exactly "Event", it then fetches the result using the invocation id the post returned,
 * so each other call makes two IPC requests in that order. The default client is built on first
 * use and kept for the life of the process.
 */
#include "tessel/tessel.h"

namespace tessel {
namespace {

class client final : public Client {
 public:
  explicit client(std::shared_ptr<ipcclient::Client> ipc) : ipc_(std::move(ipc)) {}

  commons::errors::Result<InvokeOutput> Invoke(const InvokeInput& in) override {
    // An empty type is posted as "RequestResponse". Any other text is posted unchanged, including
    // a differently cased one such as "event".
    const std::string& type = in.InvocationType.empty() ? kRequestResponse : in.InvocationType;
    auto posted = ipc_->PostWorkItem(in.FunctionName, in.ClientContext, type, in.Payload);
    if (posted.err) return {{}, posted.err};
    // This tests the given text rather than `type`, so only an exact "Event" skips the fetch,
    // while an empty type still waits for its result.
    if (in.InvocationType == "Event") return {{}, {}};
    auto result = ipc_->GetWorkResult(in.FunctionName, posted.value);
    if (result.err) return {{}, result.err};
    return {InvokeOutput{std::move(result.value.functionError), std::move(result.value.payload)},
            {}};
  }

 private:
  inline static const std::string kRequestResponse = "RequestResponse";
  const std::shared_ptr<ipcclient::Client> ipc_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<ipcclient::Client> ipc) {
  return std::make_shared<client>(std::move(ipc));
}

void Init() {
  ipcclient::Init();
  (void)DefaultClient();
}

Client& DefaultClient() {
  // A function-local static, so the client is made once even when the first calls race, and the
  // pointer is never deleted.
  static Client* c = new client(
      ipcclient::NewClient(ipcclient::kDefaultBaseUrl, ipcclient::TokenFromEnvironment()));
  return *c;
}

}  // namespace tessel
