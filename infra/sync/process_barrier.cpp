#include "infra/sync/process_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessera {

namespace {

bool Register() {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

namespace process_barrier_detail {
const bool gRegistered = Register();
}  // namespace process_barrier_detail

void HeavyBarrier() {
  // The rare side's own order first; then, once registered, every other running thread's (the
  // command cannot fail after a successful registration).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (process_barrier_detail::gRegistered) {
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  }
}

}  // namespace tessera
