#include "commons/errors/errors.h"

namespace commons::errors {
namespace {

class Message final : public Detail {
 public:
  explicit Message(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error New(std::string message) { return Error(std::make_shared<Message>(std::move(message))); }

}  // namespace commons::errors
