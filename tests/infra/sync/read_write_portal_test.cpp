#include "infra/sync/read_write_portal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tessera {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `flag` is set; false when it never was.
bool WaitUntil(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(1ms);
  return flag.load();
}

TEST(ReadWritePortal, NestingOfOneThreadInEveryOrder) {
  // r/R begin/end read, w/W begin/end write.
  const std::vector<std::vector<char>> sequences = {
      {'r', 'r', 'R', 'R'},
      {'w', 'w', 'W', 'W'},
      {'w', 'r', 'R', 'W'},
      {'r', 'w', 'W', 'R'},
      {'r', 'w', 'R', 'W'},  // the read that took a slot ends
                             // inside the write
      {'w', 'r', 'W', 'R'},  // a read begun inside the write outlives it
      {'r', 'w', 'r', 'W', 'R', 'R'},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(std::string(sequence.begin(), sequence.end()));
    TnxInternalReadWritePortal portal;
    for (char op : sequence) {
      switch (op) {
        case 'r':
          portal.BeginRead();
          break;
        case 'R':
          portal.EndRead();
          break;
        case 'w':
          EXPECT_TRUE(portal.BeginWrite());
          break;
        case 'W':
          portal.EndWrite();
          break;
      }
    }
    EXPECT_EQ(portal.testOnlyCounter(), TnxInternalReadWritePortal::kReaderSlots);
    EXPECT_EQ(portal.WriterThreadId(), 0);
    // The portal is free again for another thread's write.
    std::thread([&portal] {
      EXPECT_TRUE(portal.BeginWrite());
      portal.EndWrite();
    }).join();
  }
}

// One thread reads many portals at once (more than the records it keeps in place), nests on
// some, and ends them in an order other than the reverse: every portal keeps its own nesting,
// holds one slot while read and none after, and each is free for another thread's write at
// its last end, not before.
TEST(ReadWritePortal, ManyPortalsReadAtOnceKeepTheirOwnNesting) {
  constexpr int kPortals = 20;
  std::vector<TnxInternalReadWritePortal> portals(kPortals);
  std::vector<int> depth(kPortals, 0);
  for (int i = 0; i < kPortals; ++i) {
    for (int k = 0; k <= i % 3; ++k) {
      portals[i].BeginRead();
      ++depth[i];
    }
  }
  const auto writableByOther = [](TnxInternalReadWritePortal& portal) {
    auto wrote = std::make_shared<std::atomic<bool>>(false);
    std::thread writer([&portal, wrote] {
      portal.BeginWrite();
      *wrote = true;
      portal.EndWrite();
    });
    std::this_thread::sleep_for(20ms);
    const bool early = wrote->load();
    return std::make_pair(early, std::move(writer));
  };
  // End in a scrambled order, one level at a time.
  for (int round = 0; round < 3; ++round) {
    for (int step = 0; step < kPortals; ++step) {
      const int i = (step * 7 + round) % kPortals;
      if (depth[i] == 0) continue;
      SCOPED_TRACE(i);
      EXPECT_EQ(portals[i].testOnlyCounter(), TnxInternalReadWritePortal::kReaderSlots - 1);
      portals[i].EndRead();
      --depth[i];
      if (depth[i] > 0) continue;
      EXPECT_EQ(portals[i].testOnlyCounter(), TnxInternalReadWritePortal::kReaderSlots);
      auto [early, writer] = writableByOther(portals[i]);
      writer.join();
      EXPECT_TRUE(early) << "free at its last end";
    }
  }
  for (int i = 0; i < kPortals; ++i) EXPECT_EQ(depth[i], 0) << i;
  // A portal still read blocks another thread's writer until its read ends.
  portals[3].BeginRead();
  portals[5].BeginRead();
  portals[3].BeginRead();
  auto [early, writer] = writableByOther(portals[3]);
  EXPECT_FALSE(early);
  portals[5].EndRead();
  portals[3].EndRead();
  portals[3].EndRead();
  writer.join();
}

TEST(ReadWritePortal, ReaderBecomesWriterWhileOtherReadersWait) {
  TnxInternalReadWritePortal portal;
  std::atomic<bool> upgraderReads{false}, otherReads{false}, upgrading{false}, writing{false};
  std::atomic<bool> releaseOther{false}, lateReaderStarting{false}, lateReaderIn{false};
  std::atomic<bool> endWrite{false};

  std::thread upgrader([&] {
    portal.BeginRead();
    upgraderReads = true;
    WaitUntil(otherReads);
    upgrading = true;
    portal.BeginWrite();  // must wait for the other reader, not for itself
    writing = true;
    WaitUntil(endWrite);
    portal.EndWrite();
    portal.EndRead();
  });
  std::thread other([&] {
    WaitUntil(upgraderReads);
    portal.BeginRead();
    otherReads = true;
    WaitUntil(releaseOther);
    portal.EndRead();
  });

  ASSERT_TRUE(WaitUntil(upgrading));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writing.load()) << "write began while another thread still read";
  releaseOther = true;
  ASSERT_TRUE(WaitUntil(writing));

  std::thread late([&] {
    lateReaderStarting = true;
    portal.BeginRead();
    lateReaderIn = true;
    portal.EndRead();
  });
  ASSERT_TRUE(WaitUntil(lateReaderStarting));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lateReaderIn.load()) << "a new reader got in during the write";
  endWrite = true;
  EXPECT_TRUE(WaitUntil(lateReaderIn));
  upgrader.join();
  other.join();
  late.join();
  EXPECT_EQ(portal.testOnlyCounter(), TnxInternalReadWritePortal::kReaderSlots);
}

// Readers that go without a slot while no writer is there look at WriterHoldsOrWaits: it must
// tell from the moment a writer queues behind a reader until that writer's last EndWrite.
TEST(ReadWritePortal, WriterHoldsOrWaitsFromItsQueueingToItsLastEnd) {
  TnxInternalReadWritePortal portal;
  EXPECT_FALSE(portal.WriterHoldsOrWaits());
  portal.BeginRead();
  std::atomic<bool> writing{false}, endWrite{false}, ended{false};
  std::thread writer([&] {
    portal.BeginWrite();
    portal.BeginWrite();  // nested
    writing = true;
    WaitUntil(endWrite);
    portal.EndWrite();
    EXPECT_TRUE(portal.WriterHoldsOrWaits()) << "the outer write still holds";
    portal.EndWrite();
    ended = true;
  });
  for (int i = 0; i < 5000 && !portal.WriterHoldsOrWaits(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(portal.WriterHoldsOrWaits()) << "a writer waiting behind a reader";
  EXPECT_FALSE(writing.load());
  portal.EndRead();
  ASSERT_TRUE(WaitUntil(writing));
  EXPECT_TRUE(portal.WriterHoldsOrWaits());
  endWrite = true;
  ASSERT_TRUE(WaitUntil(ended));
  writer.join();
  EXPECT_FALSE(portal.WriterHoldsOrWaits());
}

TEST(ReadWritePortal, WritersExcludeEachOtherAndReaders) {
  TnxInternalReadWritePortal portal;
  std::atomic<int> writersInside{0};
  std::atomic<int> violations{0};
  int64_t total = 0;  // changed only under the write
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 3 == 0) {
          portal.BeginWrite();
          if (writersInside.fetch_add(1) != 0) ++violations;
          ++total;
          writersInside.fetch_sub(1);
          portal.EndWrite();
        } else {
          portal.BeginRead();
          if (writersInside.load() != 0) ++violations;
          portal.EndRead();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(total, 600);
  EXPECT_EQ(portal.testOnlyCounter(), TnxInternalReadWritePortal::kReaderSlots);
}

TEST(ReadWritePortal, WritersQueuedTogetherBehindReadersAreAllWokenUp) {
  // Several writers at once find readers inside and put their claim back; the last of them to
  // put it back may be the one that frees the portal, after the last reader has already left.
  // Every such round must still wake a waiting writer (a lost wake-up here leaves all writers
  // and the readers behind them waiting for ever).
  TnxInternalReadWritePortal portal;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  int64_t writes = 0;  // changed only under the write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&portal, &writes] {
      for (int i = 0; i < kRounds; ++i) {
        portal.BeginWrite();
        ++writes;
        portal.EndWrite();
        portal.BeginRead();
        portal.EndRead();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(writes, int64_t{kThreads} * kRounds);
  EXPECT_EQ(portal.testOnlyCounter(), TnxInternalReadWritePortal::kReaderSlots);
}

TEST(ReadWritePortal, AnswerTellsWhetherAnotherWriterGotInBetween) {
  // Two writers queue behind a reader; whichever gets in second sees the other's write.
  TnxInternalReadWritePortal portal;
  portal.BeginRead();
  std::atomic<int> waiting{0};
  std::atomic<int> undisturbed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      ++waiting;
      if (portal.BeginWrite()) ++undisturbed;
      portal.EndWrite();
    });
  }
  for (int i = 0; i < 5000 && waiting.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // both are inside BeginWrite, behind our read
  portal.EndRead();
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(undisturbed.load(), 1);
  EXPECT_TRUE(portal.BeginWrite()) << "nobody else came in between";
  portal.EndWrite();
}

TEST(ReadWritePortal, WriterGetsInBetweenReadersThatNeverStop) {
  // Readers come back at once, so there is nearly always one inside; writers must still get in
  // (the readers stop only after every write is done) and no reader may see a write half done.
  TnxInternalReadWritePortal portal;
  constexpr int kWrites = 300;
  int64_t first = 0;   // changed only under the write, always together with `second`
  int64_t second = 0;
  std::atomic<bool> writesDone{false};
  std::atomic<int> tornReads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!writesDone.load()) {
        portal.BeginRead();
        if (first != second) ++tornReads;
        portal.EndRead();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        portal.BeginWrite();
        ++first;
        std::this_thread::yield();
        ++second;
        portal.EndWrite();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writesDone = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_EQ(first, 2 * kWrites);
  EXPECT_EQ(second, 2 * kWrites);
  EXPECT_EQ(portal.testOnlyCounter(), TnxInternalReadWritePortal::kReaderSlots);
}

}  // namespace
}  // namespace tessera
