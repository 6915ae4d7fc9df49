/*
 * Builds each error on a new Message, so no two calls compare equal.
 */
#include "commons/errors/errors.h"

namespace commons::errors {
Error New(std::string message) { return Error(std::make_shared<Message>(std::move(message))); }

}  // namespace commons::errors
