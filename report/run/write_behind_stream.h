// A stream that hands what is written to it on to another stream from a thread of its own, so
// that a run goes on producing output while the last piece is being written to its file.
//
// Write copies the bytes and returns once the piece before has gone (one piece in flight); the
// pieces reach the target in order, each at the target's position. A piece the target does not
// take whole is a failure: the next Write then takes nothing (so WriteBuffer raises its stream
// write error) and Finish returns false. Read, Seek, SetSize and Size wait until every piece is
// written and then act on the target. Does not own the target, which must outlive it and must
// not be used by anyone else meanwhile. One thread writes to it; not thread-safe otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/data/stream.h"

namespace rg {

class TRgWriteBehindStream : public platform::TStream {
 public:
  explicit TRgWriteBehindStream(platform::TStream* target);
  // Waits for the piece in flight, then ends the thread.
  ~TRgWriteBehindStream() override;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, platform::TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;

  // Waits until every piece is written; false when one was not taken whole.
  bool Finish();

 private:
  void Run();

  platform::TStream* target_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string piece_;      // the piece in flight (owned by the thread while busy_)
  bool busy_ = false;      // a piece waits or is being written
  bool failed_ = false;    // a piece was not taken whole
  bool stopping_ = false;  // the destructor asks the thread to end
  std::thread thread_;     // last: started once the rest is set up
};

}  // namespace rg
