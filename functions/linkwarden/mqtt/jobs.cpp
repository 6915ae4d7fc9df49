/*
 * Guards a connection's outgoing packets with one lock. submit counts ordinary packets against
 * both caps. putDisconnect ignores the caps. The full-queue ERROR line and any receipts run only
 * after the lock is released.
 */
#include "functions/linkwarden/mqtt/jobs.h"

#include <vector>

#include "commons/text/format.h"
#include "functions/linkwarden/mqtt/server.h"

namespace linkwarden::mqtt {

std::string connText(const std::string& clientId) {
  return commons::text::Format("{IncomingConn: %v}", clientId);
}

jobQueue::put jobQueue::submit(std::string bytes, const std::string& clientId,
                               Clock::time_point now) {
  {
    commons::sync::MutexLock lock(mu_);
    if (state_ != state::kOpen) return put::kRefused;
    // Written as a subtraction so the sum cannot overflow. With bytes_ at kMaxBytes - 1, a 1-byte
    // packet fits and a 2-byte one does not.
    if (ordinary_ < kCapacity && bytes.size() <= kMaxBytes - bytes_) {
      bytes_ += bytes.size();
      jobs_.push_back(job{std::move(bytes), nullptr, false});
      ++ordinary_;
      return put::kQueued;
    }
    // A device that sends without reading keeps its queue full: one line
    // per packet would flood the log output.
    if (!fullLine_.Due(now)) return put::kFull;
  }
  log().Error("MQTT client error: The client %s failed to submit message.", connText(clientId));
  return put::kFull;
}

bool jobQueue::putDisconnect(std::string bytes, receipt r) {
  {
    commons::sync::MutexLock lock(mu_);
    if (state_ == state::kOpen) {
      // Not counted in ordinary_ or bytes_, so it takes no room; take does not subtract it either.
      jobs_.push_back(job{std::move(bytes), std::move(r), true});
      return true;
    }
  }
  // Nobody will write it, so the receipt runs now and its requester is not left waiting.
  if (r) r();
  return false;
}

bool jobQueue::idle() const {
  commons::sync::MutexLock lock(mu_);
  return state_ == state::kOpen && jobs_.empty();
}

bool jobQueue::closed() const {
  commons::sync::MutexLock lock(mu_);
  return state_ != state::kOpen;
}

void jobQueue::close() {
  commons::sync::MutexLock lock(mu_);
  // Once the writer has gone the state stays kWriterGone.
  if (state_ == state::kOpen) state_ = state::kClosed;
}

void jobQueue::writerEnded() {
  std::vector<receipt> receipts;
  {
    commons::sync::MutexLock lock(mu_);
    state_ = state::kWriterGone;
    jobs_.forEach([&](job& j) {
      if (j.r) receipts.push_back(std::move(j.r));
    });
    jobs_.clear();
    ordinary_ = 0;
    bytes_ = 0;
  }
  // Receipts run after the lock is released.
  for (auto& r : receipts) r();
}

}  // namespace linkwarden::mqtt
