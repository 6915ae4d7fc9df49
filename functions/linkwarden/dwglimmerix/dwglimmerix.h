#pragma once

#include <string>

#include "tessel/runtime/runtime.h"

namespace linkwarden::dwglimmerix {

// The gateway's work handler: router messages for devices and lifecycle
// requests, one work item at a time on the function runtime's work task.
class DWGlimmerix final : public tessel::runtime::WorkHandler {
 public:
  commons::errors::Result<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& payload,
                                                       const tessel::runtime::Context& ctx) override;

  std::string Name;
};

DWGlimmerix NewDWGlimmerix();

// The subject that makes the MQTT server reload.
inline constexpr std::string_view kReloadSubject = "$kvo/duskwillow/lifecycle/reload";

// How many routed messages may wait for room in their protocol's queue; one
// more is dropped with an ERROR line.
inline constexpr size_t kMaxWaitingMessages = 10000;

}  // namespace linkwarden::dwglimmerix
