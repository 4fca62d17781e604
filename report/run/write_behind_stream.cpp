/*
 * Hands one buffer at a time to a worker thread: Write fills piece_ and sets busy_, Run writes it
 * to the target and clears busy_, and calls that reach the target directly wait for that first,
 * all through one mutex and condition variable.
 */
#include "report/run/write_behind_stream.h"

#include <exception>

namespace rg {

TRgWriteBehindStream::TRgWriteBehindStream(platform::TStream* target)
    : target_(target), thread_([this] { Run(); }) {}

TRgWriteBehindStream::~TRgWriteBehindStream() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TRgWriteBehindStream::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stopping_; });
    // busy_ is tested rather than stopping_, so a waiting piece is still written before the thread
    // ends.
    if (!busy_) return;
    // The lock is released during the slow write; piece_ stays untouched because Write waits for
    // busy_ to clear.
    lock.unlock();
    bool whole = false;
    try {
      whole = target_->Write(piece_.data(), piece_.size()) == piece_.size();
    } catch (const std::exception&) {
      whole = false;  // a target that raises instead of answering short
    }
    lock.lock();
    // Set under the same lock as busy_, so a waiter that sees the piece gone also sees its
    // failure. It is not reset.
    if (!whole) failed_ = true;
    busy_ = false;
    changed_.notify_all();
  }
}

std::size_t TRgWriteBehindStream::Write(const void* buffer, std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (failed_) return 0;
  if (count == 0) return 0;
  piece_.assign(static_cast<const char*>(buffer), count);
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
  return count;
}

bool TRgWriteBehindStream::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  return !failed_;
}

std::size_t TRgWriteBehindStream::Read(void* buffer, std::size_t count) {
  Finish();
  return target_->Read(buffer, count);
}

int64_t TRgWriteBehindStream::Seek(int64_t offset, platform::TSeekOrigin origin) {
  Finish();
  return target_->Seek(offset, origin);
}

void TRgWriteBehindStream::SetSize(int64_t newSize) {
  Finish();
  target_->SetSize(newSize);
}

int64_t TRgWriteBehindStream::Size() {
  Finish();
  return target_->Size();
}

}  // namespace rg
