// The intermediate output of a run: an append buffer that is handed on to a sink stream (the
// run's temporary file) whenever it grows past a limit, or kept whole in memory without a sink.
// Positions count every byte written so far, flushed or not. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/data/stream.h"

namespace rg {

class TRgOutput {
 public:
  // The buffer is flushed to the sink once it holds this many bytes. Default: 256 KiB.
  static constexpr std::size_t kFlushSize = 256 * 1024;

  // `sink` receives the bytes (appended at its position); null keeps everything in `data`.
  explicit TRgOutput(platform::TStream* sink = nullptr) : sink_(sink) {
    if (sink_ != nullptr) data.reserve(kFlushSize + kFlushSize / 4);
  }
  TRgOutput(const TRgOutput&) = delete;
  TRgOutput& operator=(const TRgOutput&) = delete;

  // The bytes not yet flushed (all bytes without a sink); writers append to it.
  std::string data;

  // Bytes written so far.
  uint64_t Position() const { return flushed_ + data.size(); }
  // Flushes when the buffer is full. Throws the sink's write errors.
  void MaybeFlush() {
    if (sink_ != nullptr && data.size() >= kFlushSize) Flush();
  }
  // Hands every buffered byte to the sink (nothing without one).
  void Flush() {
    if (sink_ == nullptr || data.empty()) return;
    sink_->WriteString(data);
    flushed_ += data.size();
    data.clear();
  }

 private:
  platform::TStream* sink_;
  uint64_t flushed_ = 0;
};

}  // namespace rg
