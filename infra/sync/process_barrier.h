// Asymmetric barriers for store-then-load handshakes between a frequent side and a rare one.
//
// Two threads that each store a word and then load the other's word (a leaving lock holder
// and a thread that has announced itself as waiting, say) must see at least one of the two
// stores; with plain instructions each processor may load before its own store is visible, and
// both miss. A full fence on both sides prevents that. Where the system can make every thread
// of the process pass a full barrier at once (Linux membarrier, private expedited), the rare
// side calls HeavyBarrier, which does that, and the frequent side's LightBarrier only keeps the
// compiler from reordering: the frequent side's store either went before the heavy barrier (and
// the rare side's load after it sees it) or its load comes after the barrier (and sees the rare
// side's store, made before it). Without the system's help both barriers are full fences.
#pragma once

#include <atomic>

namespace tessera {

namespace process_barrier_detail {
// Registered with the system before main; false until then (both sides then fence fully, which
// is correct either way).
extern const bool gRegistered;
}  // namespace process_barrier_detail

// The frequent side, between its store and its load.
inline void LightBarrier() {
  if (process_barrier_detail::gRegistered) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// The rare side, between its store and its load (a system call when registered).
void HeavyBarrier();

}  // namespace tessera
