#include "storage/buffer/file_blocks.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "storage/buffer/block_objects.h"
#include "storage/file/base_file.h"

namespace tessera {

namespace {

// Consecutive blocks are gathered into one write of at most this many bytes.
constexpr size_t kMaxRunBytes = 1024 * 1024;

// Position of a block in the writing order: blocks beyond the end first, then those inside,
// blocks 0, 1 and 2 last (the file header after everything else).
int WriteGroup(uint32_t number, uint64_t endBlocks) {
  if (number <= 2) return 2;
  return number >= endBlocks ? 0 : 1;
}

}  // namespace

bool IsTemporaryFile(const TnxBaseFile& file) { return file.IsTemporary(); }

uint32_t FileBlockSizeCode(const TnxBaseFile& file) { return file.BlockSizeCode(); }

void SetFileBlockCount(TnxBaseFile& file, uint32_t blockCount) { file.SetBlockCount(blockCount); }

void LoadBlock(TnxBaseFile& file, uint32_t number, uint8_t* buffer) {
  const uint32_t size = file.BlockSize();
  file.ReadBlockAt(size, buffer, static_cast<int64_t>(number) * size);
}

const std::vector<TnxReadOnlyBlock*>& DirtyBlocks(const TnxBaseFile& file) {
  return file.DirtyBlocks();
}

void MarkDirty(TnxBaseFile& file, TnxReadOnlyBlock& block) {
  if (block.Dirty()) return;
  block.SetDirty(true);
  file.AddDirtyBlock(&block);
}

uint64_t Extend(TnxBaseFile& file) {
  if (file.IsTemporary()) return 0;
  const uint64_t blockSize = file.BlockSize();
  const uint64_t current = static_cast<uint64_t>(file.Size()) / blockSize;
  if (file.DirtyBlocks().empty()) return current;
  uint64_t target = std::max<uint64_t>(3, file.InitialSize());
  for (const TnxReadOnlyBlock* block : file.DirtyBlocks()) {
    // A block whose number equals the current size counts as inside.
    if (block->BlockNumber() > current) target = std::max<uint64_t>(target, block->BlockNumber());
  }
  if (current + 1 < target) {
    const uint64_t grow = file.GrowSize();
    const uint64_t blocks = grow >= 2 ? (target / grow + 1) * grow : target + 1;
    file.SetSize(static_cast<int64_t>(blocks * blockSize));
  }
  return current;
}

void Flush(TnxBaseFile& file, bool hard, std::optional<uint64_t> endBlocks, bool holdHeader) {
  if (file.IsTemporary()) return;
  if (file.DirtyBlocks().empty()) {
    // Blocks parked in place may have been written without being listed.
    if (hard) file.FlushHandle(true);
    return;
  }
  std::vector<TnxReadOnlyBlock*> held;
  if (holdHeader) {
    std::vector<TnxReadOnlyBlock*> now;
    for (TnxReadOnlyBlock* block : file.DirtyBlocks()) {
      (block->BlockNumber() <= 2 ? held : now).push_back(block);
    }
    if (now.empty()) return;
    file.ReplaceDirtyBlocks(std::move(now));
  }
  const uint32_t blockSize = file.BlockSize();
  const uint64_t end =
      endBlocks.has_value() ? *endBlocks : static_cast<uint64_t>(file.Size()) / blockSize;

  // Sorted by (group, number) keys held next to the pointers, so that the sort never reaches
  // into the blocks: first distributed into the three groups keeping the list's order, then
  // each group sorted by number unless it already is (the usual case: blocks are marked in
  // the order a transaction first changed them, mostly rising).
  struct Entry {
    uint64_t key;
    TnxReadOnlyBlock* block;
  };
  std::array<size_t, 4> groupStart{};
  for (const TnxReadOnlyBlock* block : file.DirtyBlocks()) {
    ++groupStart[WriteGroup(block->BlockNumber(), end) + 1];
  }
  for (size_t g = 1; g < groupStart.size(); ++g) groupStart[g] += groupStart[g - 1];
  std::vector<Entry> entries(file.DirtyBlocks().size());
  std::array<size_t, 3> fill = {groupStart[0], groupStart[1], groupStart[2]};
  for (TnxReadOnlyBlock* block : file.DirtyBlocks()) {
    const uint32_t number = block->BlockNumber();
    const int group = WriteGroup(number, end);
    entries[fill[group]++] = {(uint64_t(group) << 32) | number, block};
  }
  auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  for (size_t g = 0; g < 3; ++g) {
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(groupStart[g]);
    const auto last = entries.begin() + static_cast<std::ptrdiff_t>(groupStart[g + 1]);
    if (!std::is_sorted(first, last, byKey)) std::sort(first, last, byKey);
  }
  std::vector<TnxReadOnlyBlock*> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].key == entries[i - 1].key) continue;  // repeated numbers once
    order.push_back(entries[i].block);
  }

  TnxBlockCipherHook* cipher = file.EncryptionEngine();
  const size_t maxRun = std::max<size_t>(1, kMaxRunBytes / blockSize);
  std::vector<uint8_t> scratch;
  std::vector<platform::WritePiece> pieces;
  size_t written = 0;
  try {
    while (written < order.size()) {
      // A run of consecutive block numbers is written with one positioned write (the images
      // gathered, each block but block 0 encrypted on the way when the file has a cipher).
      size_t runEnd = written + 1;
      while (runEnd < order.size() && runEnd - written < maxRun &&
             order[runEnd]->BlockNumber() == order[runEnd - 1]->BlockNumber() + 1) {
        ++runEnd;
      }
      const TnxReadOnlyBlock* first = order[written];
      const int64_t position = static_cast<int64_t>(first->BlockNumber()) * blockSize;
      if (runEnd - written == 1) {
        file.WriteBlockAt(blockSize, first->Data(), position);
      } else if (cipher == nullptr) {
        // Nothing to encipher: one gathered write straight from the block images.
        pieces.clear();
        for (size_t i = written; i < runEnd; ++i) pieces.push_back({order[i]->Data(), blockSize});
        file.WriteGatherAt(pieces.data(), pieces.size(), position);
      } else {
        scratch.resize((runEnd - written) * blockSize);
        for (size_t i = written; i < runEnd; ++i) {
          uint8_t* target = scratch.data() + (i - written) * blockSize;
          const TnxReadOnlyBlock* block = order[i];
          if (cipher != nullptr && block->BlockNumber() != 0) {
            cipher->Encrypt(block->Data(), target, blockSize);
          } else {
            std::memcpy(target, block->Data(), blockSize);
          }
        }
        file.WriteAt(scratch.size(), scratch.data(), position);
      }
      for (size_t i = written; i < runEnd; ++i) order[i]->SetDirty(false);
      written = runEnd;
    }
  } catch (...) {
    // The blocks not written stay dirty and listed.
    std::vector<TnxReadOnlyBlock*> remaining;
    for (TnxReadOnlyBlock* block : file.DirtyBlocks()) {
      if (block->Dirty()) remaining.push_back(block);
    }
    std::sort(remaining.begin(), remaining.end());
    remaining.erase(std::unique(remaining.begin(), remaining.end()), remaining.end());
    remaining.insert(remaining.end(), held.begin(), held.end());
    file.ReplaceDirtyBlocks(std::move(remaining));
    throw;
  }
  file.ReplaceDirtyBlocks(std::move(held));
  if (hard) file.FlushHandle(true);
}

void Discard(TnxBaseFile& file) {
  for (TnxReadOnlyBlock* block : file.DirtyBlocks()) block->SetDirty(false);
  file.ClearDirtyBlocks();
}

}  // namespace tessera
