#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "libs/record/record.h"

// The small part of the query language that path expressions over records use.
namespace kvo::kvoutil::jmes {

// A value met while evaluating: nothing, a record (the root), a slot of the
// record, or a list made by a projection.
struct JValue {
  enum class T { Null, Record, Slot, List };
  T t = T::Null;
  const record::Record* rec = nullptr;
  std::optional<record::CRef> slot;
  std::vector<JValue> items;
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

commons::errors::Result<NodePtr> Parse(std::string_view expr);
JValue Eval(const Node& node, const JValue& value);

}  // namespace kvo::kvoutil::jmes
