// TnxBaseLog: what every event log offers its writers. TnxEventLog (infra/event_log.h) is the
// file-based implementation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "infra/component/component.h"

namespace tessera {

// Thread-safety: implementations are safe to call from any thread.
class TnxBaseLog : public TnxRegisterableComponent {
 public:
  using TnxRegisterableComponent::TnxRegisterableComponent;

  // Whether anything is written. Default: true.
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled) { enabled_ = enabled; }

  // One log line.
  virtual void WriteString(const std::string& text) = 0;
  // One log line from a printf-style format.
  void WriteStringFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A multi-line entry.
  virtual void WriteStrings(const std::vector<std::string>& lines) = 0;
  // A line with the size of a block of data, followed by its hex dump where the log writes
  // block data; `data` may be null.
  virtual void WriteBlock(const std::string& text, const void* data, size_t size) = 0;

 private:
  bool enabled_ = true;
};

}  // namespace tessera
