#include "infra/sync/simple_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "infra/exception.h"
#include "infra/sync/deadline.h"
#include "infra/utils.h"

namespace tessera {
namespace {

// The error code raised by `action` on another thread (0 when it raised nothing).
template <typename Action>
int32_t CodeOnOtherThread(Action action) {
  int32_t code = 0;
  std::thread([&] {
    try {
      action();
    } catch (const EnxBaseException& e) {
      code = e.ErrorCode();
    }
  }).join();
  return code;
}

TEST(SimpleLock, AnotherThreadIsRefusedWhileTheOwnerReenters) {
  TnxSimpleLock lock;
  lock.Acquire();
  lock.Acquire();
  EXPECT_EQ(lock.NestingCount(), 2);
  EXPECT_EQ(CodeOnOtherThread([&] { lock.Acquire(); }), nxe_IllegalReentry);
  EXPECT_EQ(CodeOnOtherThread([&] { lock.Release(); }), nxe_IllegalReentry);
  lock.Release();
  EXPECT_EQ(CodeOnOtherThread([&] { lock.Acquire(); }), nxe_IllegalReentry) << "still held once";
  lock.Release();
  EXPECT_EQ(lock.OwnerThreadId(), 0);
  EXPECT_EQ(CodeOnOtherThread([&] {
              lock.Acquire();
              lock.Release();
            }),
            0);
  try {
    lock.Release();
    ADD_FAILURE() << "release of a free lock";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_IllegalReentry);
    EXPECT_EQ(e.Message(), "Tessera: System has been illegally re-entered. [$2107/8455]");
  }
}

TEST(SimpleLock, CancelValueReachesTheOwnersCancelFlag) {
  TnxSimpleLock lock;
  {
    TnxSimpleLockGuard guard(lock);
    EXPECT_EQ(nxThreadDeadline().cancelFlag.load(), 0);
    std::thread([&] { lock.SetCancelValue(1); }).join();
    EXPECT_EQ(nxThreadDeadline().cancelFlag.load(), 1);
    EXPECT_THROW(CheckDeadline(), EnxServerException);
  }
  lock.SetCancelValue(0);
  {
    TnxSimpleLockGuard guard(lock);  // taking the lock copies the stored value in
    EXPECT_EQ(nxThreadDeadline().cancelFlag.load(), 0);
  }
}

TEST(SimpleLock, TwoThreadsTakingItAtOnceNeverBothGetIn) {
  // Each thread takes the lock (twice, nested) as often as it can; the one that is refused must
  // see 8455 and nothing else, and the one inside must be alone with the data it guards.
  TnxSimpleLock lock;
  int inside = 0;        // guarded by the lock alone
  int64_t entries = 0;   // guarded by the lock alone
  std::atomic<int> wrongCodes{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        try {
          TnxSimpleLockGuard outer(lock);
          TnxSimpleLockGuard inner(lock);
          if (++inside != 1) ++overlaps;
          ++entries;
          if (lock.NestingCount() != 2 || lock.OwnerThreadId() != nxCurrentThreadId()) ++overlaps;
          --inside;
        } catch (const EnxBaseException& e) {
          if (e.ErrorCode() != nxe_IllegalReentry) ++wrongCodes;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrongCodes.load(), 0);
  EXPECT_GT(entries, 0);
  EXPECT_EQ(lock.OwnerThreadId(), 0);
  EXPECT_EQ(lock.NestingCount(), 0);
}

TEST(SimpleLock, CancelValueNeverReachesAThreadThatHasLeft) {
  TnxSimpleLock lock;
  std::atomic<int> step{0};
  uint8_t flagAfterward = 0xFF;
  std::thread owner([&] {
    {
      TnxSimpleLockGuard guard(lock);
    }
    nxThreadDeadline().cancelFlag.store(0);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    flagAfterward = nxThreadDeadline().cancelFlag.load();
  });
  while (step.load() != 1) std::this_thread::yield();
  lock.SetCancelValue(1);
  step = 2;
  owner.join();
  EXPECT_EQ(flagAfterward, 0) << "the value went to the flag of a thread that had left";
  EXPECT_EQ(lock.CancelValue(), 1);
}

TEST(SimpleLock, LastCancelValueWinsWhileOwnersComeAndGo) {
  // A setter changes the value over and over while owners (each on a thread of its own, which
  // ends after it leaves) enter and leave. Once the setter's last value is set, an owner inside
  // must see that value in its flag, whether it came in before or after that set.
  constexpr uint8_t kLast = 7;
  TnxSimpleLock lock;
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::thread setter([&] {
    for (int i = 0; i < 20000; ++i) lock.SetCancelValue(static_cast<uint8_t>(i % 2));
    lock.SetCancelValue(kLast);
    done = true;
  });
  bool seen = false;
  while (!seen) {
    std::thread([&] {
      for (int i = 0; i < 200 && !seen; ++i) {
        TnxSimpleLockGuard guard(lock);
        if (done.load()) {
          if (nxThreadDeadline().cancelFlag.load() != kLast) ++stale;
          seen = true;
        }
      }
      nxThreadDeadline().cancelFlag.store(0);
    }).join();
  }
  setter.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace tessera
