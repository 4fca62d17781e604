/*
 * Turns each log call into finished text lines, queues them in a memory cache and appends the
 * cache to the log file in batches. The public writers format their lines first; AddLines then
 * stores them under the padlock and either flushes at once or starts the timer. Flushes meet in
 * FlushLocked, which passes the joined text to AppendToFile, where an oversized file is cut down
 * before the new text goes to its end. I/O errors raised there are caught there too and end up as
 * the last error text, with the lines still cached. The timer's thread takes the same padlock to
 * flush, so the timer is started and stopped with the padlock released.
 */
#include "infra/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "infra/exception.h"
#include "infra/str_format.h"
#include "infra/utils.h"

namespace tessera {
namespace {

constexpr uint32_t kCacheTimerMs = 1000;
constexpr size_t kDumpLimit = 1024;
constexpr size_t kDateTimeWidth = 21;
constexpr const char* kDumpIndent = "             ";  // 13 blanks
constexpr size_t kDumpFieldWidth = 70;
constexpr int32_t kPendingLimitFactor = 4;

// The mutex guards only the stop flag; the thread object belongs to whoever calls Start() and
// Stop(). The callback must not call either of them, because a thread cannot join itself.
class ThreadLogTimer final : public TnxLogTimer {
 public:
  ~ThreadLogTimer() override { Stop(); }

  void Start(uint32_t intervalMs, std::function<void()> fire) override {
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier run
    // is joined first.
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    thread_ = std::thread([this, intervalMs, fire = std::move(fire)] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        // The result is the predicate's value: true means Stop() was called, false means the whole
        // interval passed. A spurious wake-up just goes on waiting.
        if (wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stop_; })) {
          break;
        }
        // The callback runs without the mutex, so Stop() can set the flag meanwhile and then wait
        // in join() until the callback is done.
        lock.unlock();
        fire();
        lock.lock();
      }
    });
  }

  void Stop() override {
    {
      // Setting the flag under the mutex keeps the notification from falling between the thread's
      // check of the flag and its going to sleep. The join comes after the release because the
      // loop has to take the mutex again to end.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// One line of the hex dump for up to 16 bytes.
std::string DumpLine(const uint8_t* bytes, size_t count) {
  std::string field;
  field.reserve(kDumpFieldWidth);
  // Missing bytes become three blanks each, so the bracket stays in its column: 5 bytes give 15
  // characters of hex and 33 blanks.
  for (size_t i = 0; i < 16; ++i) {
    field += i < count ? nxFormat("%02x ", bytes[i]) : std::string("   ");
  }
  field += " [";
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    field += (byte < 32 || byte > 127) ? '.' : static_cast<char>(byte);
  }
  field += ']';
  // A full line has 48 + 2 + 16 + 1 = 67 characters, so this only pads and never cuts.
  field.resize(kDumpFieldWidth, ' ');
  return kDumpIndent + field + "\r\n";
}

}  // namespace

std::unique_ptr<TnxLogTimer> nxCreateLogTimer() { return std::make_unique<ThreadLogTimer>(); }

TnxEventLog::TnxEventLog(TnxComponentBase* owner)
    : TnxBaseLog(owner), wallClock_([] { return std::time(nullptr); }) {}

// The timer callback holds a plain pointer to this object, so its thread must have ended before
// the members go.
TnxEventLog::~TnxEventLog() { Close(); }

bool TnxEventLog::CacheEnabled() const {
  TnxPadlockGuard guard(padlock_);
  return cacheEnabled_;
}

void TnxEventLog::SetCacheEnabled(bool enabled) {
  TnxPadlockGuard guard(padlock_);
  cacheEnabled_ = enabled;
  if (!enabled) FlushLocked();
}

int32_t TnxEventLog::CacheLimit() const {
  TnxPadlockGuard guard(padlock_);
  return cacheLimit_;
}

void TnxEventLog::SetCacheLimit(int32_t lines) {
  TnxPadlockGuard guard(padlock_);
  cacheLimit_ = std::max<int32_t>(lines, 1);
  // The new limit may already be reached, for example when it falls to 10 with 12 lines waiting.
  if (cache_.size() >= static_cast<size_t>(cacheLimit_)) FlushLocked();
}

std::string TnxEventLog::FileName() const {
  TnxPadlockGuard guard(padlock_);
  return fileName_;
}

void TnxEventLog::SetFileName(const std::string& fileName) {
  TnxPadlockGuard guard(padlock_);
  if (fileName == fileName_) return;
  // If this write fails, the lines stay cached and go to the new file with a later flush.
  FlushLocked();
  fileName_ = fileName;
}

int32_t TnxEventLog::MaxSize() const {
  TnxPadlockGuard guard(padlock_);
  return maxSize_;
}

void TnxEventLog::SetMaxSize(int32_t mebibytes) {
  TnxPadlockGuard guard(padlock_);
  maxSize_ = std::max<int32_t>(mebibytes, 0);
}

int32_t TnxEventLog::TruncateSize() const {
  TnxPadlockGuard guard(padlock_);
  return truncateSize_;
}

void TnxEventLog::SetTruncateSize(int32_t kibibytes) {
  TnxPadlockGuard guard(padlock_);
  // With 0, an oversized file is emptied completely before the next write.
  truncateSize_ = std::max<int32_t>(kibibytes, 0);
}

bool TnxEventLog::WriteBlockData() const {
  TnxPadlockGuard guard(padlock_);
  return writeBlockData_;
}

void TnxEventLog::SetWriteBlockData(bool enabled) {
  TnxPadlockGuard guard(padlock_);
  writeBlockData_ = enabled;
}

std::string TnxEventLog::Prefix() const {
  TnxPadlockGuard guard(padlock_);
  const std::time_t now = wallClock_();
  std::tm local{};
  localtime_r(&now, &local);
  char dateTime[32] = {};
  std::strftime(dateTime, sizeof dateTime, "%Y-%m-%d %H:%M:%S", &local);
  const uint64_t ticks = clock_ != nullptr ? clock_->TickCount() : nxTickCount();
  const int32_t threadId = threadId_ != 0 ? threadId_ : nxCurrentThreadId();
  // The widths add up to 21 + 1 + 12 + 1 + 8 + 1 = 44 characters. A wider number makes the prefix
  // longer, which is why WriteStrings measures it instead of assuming 44.
  return nxFormat("%-*s %12llu %8d ", static_cast<int>(kDateTimeWidth), dateTime,
                  static_cast<unsigned long long>(ticks), threadId);
}

void TnxEventLog::WriteString(const std::string& text) {
  if (!Enabled()) return;
  AddLines({Prefix() + text + "\r\n"});
}

void TnxEventLog::WriteStrings(const std::vector<std::string>& lines) {
  if (!Enabled() || lines.empty()) return;
  const std::string prefix = Prefix();
  const std::string indent(prefix.size(), ' ');
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    if (line.empty()) {
      out.emplace_back("\r\n");
    } else if (line[0] == ' ') {
      out.push_back(indent + line + "\r\n");
    } else {
      out.push_back(prefix + line + "\r\n");
    }
  }
  // The whole entry is queued in one call under one padlock hold, so lines of other threads cannot
  // get in between.
  AddLines(std::move(out));
}

void TnxEventLog::WriteBlock(const std::string& text, const void* data, size_t size) {
  if (!Enabled()) return;
  if (!WriteBlockData()) {
    AddLines({Prefix() + text + "\r\n"});
    return;
  }
  std::vector<std::string> out;
  out.push_back(Prefix() + nxFormat("%s  (Size: %zu)", text.c_str(), size) + "\r\n");
  if (data == nullptr) {
    out.push_back(std::string(kDumpIndent) + "buffer is nil\r\n");
  } else {
    if (size > kDumpLimit) {
      out.push_back(std::string(kDumpIndent) + "(writing first 1K of buffer only)\r\n");
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t shown = std::min(size, kDumpLimit);
    // The last row takes the remainder: 20 bytes give rows of 16 and 4. A size of 0 gives no rows.
    for (size_t offset = 0; offset < shown; offset += 16) {
      out.push_back(DumpLine(bytes + offset, std::min<size_t>(16, shown - offset)));
    }
  }
  AddLines(std::move(out));
}

void TnxEventLog::AddLines(std::vector<std::string> lines) {
  bool startTimer = false;
  {
    TnxPadlockGuard guard(padlock_);
    // Without a file name the lines are discarded and not counted as dropped.
    if (fileName_.empty()) return;
    for (std::string& line : lines) cache_.push_back(std::move(line));
    if (!cacheEnabled_ || cache_.size() >= static_cast<size_t>(cacheLimit_)) {
      FlushLocked();
    } else if (!timerRunning_) {
      // The flag is claimed under the padlock, so of several threads adding lines only one goes on
      // to start the timer. It stays set until Close() or a timer change; a tick with an empty
      // cache does nothing.
      timerRunning_ = true;
      startTimer = true;
    }
  }
  if (startTimer) EnsureTimer();
}

void TnxEventLog::EnsureTimer() {
  std::unique_ptr<TnxLogTimer>* timer;
  {
    TnxPadlockGuard guard(padlock_);
    if (!timer_) timer_ = nxCreateLogTimer();
    timer = &timer_;
  }
  (*timer)->Start(kCacheTimerMs, [this] { Flush(); });
}

void TnxEventLog::Flush() {
  TnxPadlockGuard guard(padlock_);
  FlushLocked();
}

void TnxEventLog::Close() {
  // The timer is stopped outside the padlock: its callback takes the padlock.
  TnxLogTimer* timer = nullptr;
  {
    TnxPadlockGuard guard(padlock_);
    timer = timer_.get();
    timerRunning_ = false;
  }
  // Stop() comes before the final flush, and joins a callback that may still be writing.
  if (timer != nullptr) timer->Stop();
  Flush();
}

void TnxEventLog::FlushLocked() {
  if (cache_.empty() || fileName_.empty()) return;
  std::string text;
  for (const std::string& line : cache_) text += line;
  if (AppendToFile(text)) {
    cache_.clear();
    return;
  }
  // After a failed write only the newest lines are kept: with a limit of 500 and 2100 lines
  // waiting, the oldest 100 go and 2000 stay.
  const size_t keep = static_cast<size_t>(cacheLimit_) * kPendingLimitFactor;
  if (cache_.size() > keep) {
    const size_t drop = cache_.size() - keep;
    cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_ += drop;
  }
}

void TnxEventLog::TruncateIfNeeded(int fd, off_t size) {
  // Widening to off_t before multiplying matters: 4096 MiB in bytes no longer fits 32 bits. The
  // cut is by byte count, so the file may afterwards begin in the middle of a line.
  if (maxSize_ == 0 || size <= static_cast<off_t>(maxSize_) * 1024 * 1024) return;
  const off_t keep = std::min<off_t>(static_cast<off_t>(truncateSize_) * 1024, size);
  std::string tail(static_cast<size_t>(keep), '\0');
  size_t done = 0;
  while (done < tail.size()) {
    const ssize_t got =
        pread(fd, tail.data() + done, tail.size() - done, size - keep + static_cast<off_t>(done));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      throw EnxBaseException(nxe_ReadFailure, nxOSErrorText(errno, "cutting down the event log"));
    }
    done += static_cast<size_t>(got);
  }
  done = 0;
  while (done < tail.size()) {
    const ssize_t put =
        pwrite(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      throw EnxBaseException(nxe_WriteFailure, nxOSErrorText(errno, "cutting down the event log"));
    }
    done += static_cast<size_t>(put);
  }
  // The file is shortened only after its tail has been copied to the front; doing it earlier would
  // destroy that tail.
  if (ftruncate(fd, keep) != 0) {
    throw EnxBaseException(nxe_WriteFailure, nxOSErrorText(errno, "cutting down the event log"));
  }
}

bool TnxEventLog::AppendToFile(const std::string& text) {
  // Read access is needed to copy the tail. O_APPEND would not do here, since on Linux it makes
  // pwrite ignore its offset and append.
  const int fd = open(fileName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    lastError_ = nxOSErrorText(errno, ("opening the event log \"" + fileName_ + "\"").c_str());
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  try {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
      throw EnxBaseException(nxe_ReadFailure, nxOSErrorText(errno, "reading the event log size"));
    }
    TruncateIfNeeded(fd, info.st_size);
    // The end is looked up after the cut, because the size from fstat may no longer hold.
    off_t end = lseek(fd, 0, SEEK_END);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t put =
          pwrite(fd, text.data() + done, text.size() - done, end + static_cast<off_t>(done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throw EnxBaseException(nxe_WriteFailure, nxOSErrorText(errno, "writing the event log"));
      }
      done += static_cast<size_t>(put);
    }
  } catch (const EnxBaseException& error) {
    lastError_ = error.ErrorText();
    return false;
  }
  lastError_.clear();
  return true;
}

size_t TnxEventLog::CachedLines() const {
  TnxPadlockGuard guard(padlock_);
  return cache_.size();
}

uint64_t TnxEventLog::DroppedLines() const {
  TnxPadlockGuard guard(padlock_);
  return dropped_;
}

std::string TnxEventLog::LastError() const {
  TnxPadlockGuard guard(padlock_);
  return lastError_;
}

// The clock is not owned and must outlive its use here; null goes back to the process clock.
void TnxEventLog::testOnlySetClock(TnxClock* clock) {
  TnxPadlockGuard guard(padlock_);
  clock_ = clock;
}

void TnxEventLog::testOnlySetWallClock(TnxWallClock wallClock) {
  TnxPadlockGuard guard(padlock_);
  wallClock_ = std::move(wallClock);
}

void TnxEventLog::testOnlySetThreadId(int32_t threadId) {
  TnxPadlockGuard guard(padlock_);
  threadId_ = threadId;
}

// Clearing the running flag lets the next cached line start the new timer. With null, that line
// creates the default one.
void TnxEventLog::testOnlySetTimer(std::unique_ptr<TnxLogTimer> timer) {
  TnxLogTimer* old = nullptr;
  {
    TnxPadlockGuard guard(padlock_);
    old = timer_.get();
    timerRunning_ = false;
  }
  if (old != nullptr) old->Stop();
  TnxPadlockGuard guard(padlock_);
  timer_ = std::move(timer);
}

TnxComponent* nxCreateEventLog(TnxComponentBase* owner) { return new TnxEventLog(owner); }

}  // namespace tessera
