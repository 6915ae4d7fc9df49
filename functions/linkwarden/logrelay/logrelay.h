#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "commons/text/format.h"
#include "logging/logger.h"

// Logging from threads that must never wait on the log output (the MQTT
// server's I/O loops and its accept task). A record is written on the thread
// that logs it, and writing may send a batch to the log service and wait
// for it; such a thread instead makes its record (text and time of the
// call) and hands it to the relay's own thread through a bounded queue, and
// goes on at once.
namespace linkwarden::logrelay {

// Marks the calling thread: from now on its records go through the relay.
void RelayThisThread();
bool Relayed();

// The process-wide queue and the thread that writes what it holds, in the
// order it was queued.
class Relay {
 public:
  // What may wait while the relay's thread writes: beyond it, records of
  // relayed threads are dropped (and counted) rather than waited for.
  static constexpr size_t kMaxRecords = 10000;
  static constexpr size_t kMaxBytes = 1 << 20;
  // How long a FATAL or an orderly exit waits for the records queued before
  // it to be written; the relay holds the exit no longer than that (the log
  // output's own sends are bounded on their own).
  static constexpr std::chrono::seconds kExitWait{2};

  // Made on first use; from then on every FATAL and every orderly exit
  // (logging::RunBeforeExit) first drains it, within kExitWait.
  static Relay& Get();

  // Any thread; never waits but for the queue's lock, which is held only to
  // add a record or to take them all.
  void Push(logging::Logger& to, logging::record::LogRecordT record);

  // Waits until every record queued before the call has been written, or
  // for `limit`; false when some were still waiting. On the relay's own
  // thread, which cannot wait for itself, false at once.
  bool Drain(std::chrono::nanoseconds limit);

  // Records dropped since the start.
  uint64_t Dropped() const;

 private:
  class Impl;
  Relay();
  Impl* impl_;
};

// A logger that relays the records of relayed threads and passes every
// other thread's straight to the logger it wraps. FATAL always goes
// straight: it ends the process, after the relay has drained.
class RelayedLogger final : public logging::Logger {
 public:
  constexpr explicit RelayedLogger(logging::PackageLogger& inner) : inner_(inner) {}

  commons::errors::Error AddAppender(const std::string& name,
                                     std::shared_ptr<logging::LogAppender> appender) override {
    return inner_().AddAppender(name, std::move(appender));
  }
  void Close() override { inner_().Close(); }
  void Flush() override { inner_().Flush(); }
  commons::errors::Error ReloadConfig(const logging::configenv::ExecutionConfig* config) override {
    return inner_().ReloadConfig(config);
  }
  void Logf(logging::record::LogLevel level, const logging::record::Format& format,
            std::span<const commons::text::Arg> args) override;
  void Write(const logging::record::LogRecordT& r) override { inner_().Write(r); }
  void FatalArgs(const logging::record::Format& format,
                 std::span<const commons::text::Arg> args) override {
    inner_().FatalArgs(format, args);
  }

 private:
  logging::PackageLogger& inner_;
};

// A package's logger, as logging::PackageLogger, whose records are relayed
// on relayed threads. Constant-initialised as well.
class PackageLogger {
 public:
  constexpr explicit PackageLogger(logging::PackageLogger::NameFunc name)
      : inner_(name), relayed_(inner_) {}
  PackageLogger(const PackageLogger&) = delete;
  PackageLogger& operator=(const PackageLogger&) = delete;

  void Take() { inner_.Take(); }
  logging::Logger& operator()() { return relayed_; }

 private:
  logging::PackageLogger inner_;
  RelayedLogger relayed_;
};

}  // namespace linkwarden::logrelay
