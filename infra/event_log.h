// TnxEventLog: the storage side's event log, a text file of time-stamped lines.
//
// A line is "%s %12d %8d %s\r\n": date and time ("yyyy-mm-dd hh:nn:ss", local time, padded
// with blanks to 21 characters so that the texts of all lines start in column 45), tick count,
// thread id, text. In a multi-line entry, a line starting with a blank is indented by 44
// blanks instead of the prefix, and an empty line is a bare line end. Block data (only with
// WriteBlockData) is the line "%s  (Size: %d)" followed by a hex dump of at most the first
// 1024 bytes, 16 bytes a line: 13 blanks, then a 70-character field (each byte as two
// lower-case hex digits and a blank, 48 characters; a blank; the bytes as characters between
// square brackets, "." for bytes below 32 or above 127; blanks up to 70), then the line end.
// Longer data adds "             (writing first 1K of buffer only)\r\n" after the size line;
// no data gives "             buffer is nil\r\n".
//
// With the cache on, lines are kept in memory and written when CacheLimit lines are waiting,
// when the cache timer fires (every 1000 ms) and when the log is closed or destroyed;
// otherwise each entry is appended at once. The file is opened for each write (created when
// missing). Before writing, when MaxSize is non-zero and the file is larger than MaxSize MiB,
// it is cut down to its last TruncateSize KiB.
//
// Writing never raises: a log must not turn a failure it records into another one. When the
// file cannot be written, the lines stay in the cache for the next attempt (at most four cache
// limits of them; the oldest beyond that are dropped and counted) and LastError() tells why.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/component/base_log.h"
#include "infra/sync/padlock.h"
#include "infra/tick_count.h"

namespace tessera {

// A repeating timer the log's cache uses; replaceable for tests.
class TnxLogTimer {
 public:
  virtual ~TnxLogTimer() = default;
  // Calls `fire` every `intervalMs` milliseconds on a thread of the timer's until Stop().
  virtual void Start(uint32_t intervalMs, std::function<void()> fire) = 0;
  // Stops; when it returns, `fire` is not running and will not run again.
  virtual void Stop() = 0;
};

// The default timer: a thread that waits out each interval.
std::unique_ptr<TnxLogTimer> nxCreateLogTimer();

// Wall-clock time for the date and time of a line: seconds since the epoch.
using TnxWallClock = std::function<std::time_t()>;

class TnxEventLog : public TnxBaseLog {
 public:
  explicit TnxEventLog(TnxComponentBase* owner);
  // Writes what is cached.
  ~TnxEventLog() override;

  // Default: true. Turning the cache off writes what is cached.
  bool CacheEnabled() const;
  void SetCacheEnabled(bool enabled);
  // Lines kept before they are written. Default: 500.
  int32_t CacheLimit() const;
  void SetCacheLimit(int32_t lines);
  // Default: empty (nothing is written until a file name is set). Changing it writes what is
  // cached to the old file first.
  std::string FileName() const;
  void SetFileName(const std::string& fileName);
  // MiB; 0 means no limit. Default: 50.
  int32_t MaxSize() const;
  void SetMaxSize(int32_t mebibytes);
  // KiB kept when the file is cut down. Default: 1024.
  int32_t TruncateSize() const;
  void SetTruncateSize(int32_t kibibytes);
  // Default: false.
  bool WriteBlockData() const;
  void SetWriteBlockData(bool enabled);

  void WriteString(const std::string& text) override;
  void WriteStrings(const std::vector<std::string>& lines) override;
  void WriteBlock(const std::string& text, const void* data, size_t size) override;

  // Writes what is cached now.
  void Flush();
  // Writes what is cached and stops the cache timer (it starts again with the next line).
  void Close();

  // Lines waiting in the cache.
  size_t CachedLines() const;
  // Lines given up after the file could not be written for long.
  uint64_t DroppedLines() const;
  // The text of the last failed write, empty after a successful one.
  std::string LastError() const;

  // Test hooks: the clock for the tick column (Default: the process clock, nxTickCount), the
  // wall clock for the date column (Default: time()), the thread id column (Default: the
  // calling thread's), the timer (Default: nxCreateLogTimer()).
  void testOnlySetClock(TnxClock* clock);
  void testOnlySetWallClock(TnxWallClock wallClock);
  void testOnlySetThreadId(int32_t threadId);
  void testOnlySetTimer(std::unique_ptr<TnxLogTimer> timer);

 private:
  std::string Prefix() const;
  void AddLines(std::vector<std::string> lines);
  // Requires: padlock_ held.
  void FlushLocked();
  bool AppendToFile(const std::string& text);
  void TruncateIfNeeded(int fd, off_t size);
  void EnsureTimer();

  mutable TnxPadlock padlock_;
  bool cacheEnabled_ = true;
  int32_t cacheLimit_ = 500;
  std::string fileName_;
  int32_t maxSize_ = 50;
  int32_t truncateSize_ = 1024;
  bool writeBlockData_ = false;
  std::vector<std::string> cache_;
  uint64_t dropped_ = 0;
  std::string lastError_;
  TnxClock* clock_ = nullptr;
  TnxWallClock wallClock_;
  int32_t threadId_ = 0;
  std::unique_ptr<TnxLogTimer> timer_;
  bool timerRunning_ = false;
};

// Creates a TnxEventLog; the class registry holds it under "TnxEventLog" from the start.
TnxComponent* nxCreateEventLog(TnxComponentBase* owner);

}  // namespace tessera
