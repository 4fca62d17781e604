#include "infra/sync/simple_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "infra/exception.h"
#include "infra/sync/deadline.h"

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

}  // namespace
}  // namespace tessera
