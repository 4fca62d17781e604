// The block-level operations of a table file that the buffer manager performs on the file
// layer: loading a cached block, queuing committed blocks in the file's dirty list, extending
// the file ahead of the writes, writing the dirty blocks, and discarding them.
//
// Writing order (Flush): the dirty list is sorted into three groups, each by increasing block
// number: first the blocks beyond the file's end as it was before Extend grew it, then the
// blocks inside, last blocks 0, 1 and 2 (so the file header is written after everything
// else). Repeated numbers are written once; a run of consecutive blocks is written with one
// positioned write (each block encrypted on its own first when the file has an encryption
// hook, block 0 never), so a new write position is used only where a block does not follow the
// previous one. Without a cipher a run goes straight from the block images (one gathered
// write, pwritev); with one, the enciphered images are gathered into a scratch buffer first.
//
// Thread-safety: none; used under the buffer manager's lock or by the one thread that owns a
// commit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessera {

class TnxBaseFile;
class TnxReadOnlyBlock;

// Whether the file keeps its blocks only in memory and temporary storage (bit 0 of its flags).
bool IsTemporaryFile(const TnxBaseFile& file);
// The file's block-size code (0..4).
uint32_t FileBlockSizeCode(const TnxBaseFile& file);

// Sets the block count the file object keeps (the number the next new block gets), as the
// committed or still current file header says after a rollback.
void SetFileBlockCount(TnxBaseFile& file, uint32_t blockCount);

// Reads block `number` (block size bytes) at number x block size into `buffer`, decrypting
// all blocks but block 0. Errors: the file layer's read errors (9217).
void LoadBlock(TnxBaseFile& file, uint32_t number, uint8_t* buffer);

// The file's dirty list: committed blocks not yet written, in the order they were marked.
const std::vector<TnxReadOnlyBlock*>& DirtyBlocks(const TnxBaseFile& file);

// Sets the block's dirty flag and adds it to the file's dirty list (once).
void MarkDirty(TnxBaseFile& file, TnxReadOnlyBlock& block);

// Grows the file before its dirty blocks are written and returns its size in blocks before it
// grew (the end Flush sorts by; 0 for a temporary file): with a non-empty dirty list and a
// non-temporary file, E = the larger of max(3, initial size) and the highest dirty block
// number beyond the current end (a number equal to the current size counts as inside); when
// current size + 1 < E the length becomes E + 1 blocks, or with a grow size G >= 2,
// (E / G + 1) x G blocks. Errors: 9218 when the length cannot be set.
uint64_t Extend(TnxBaseFile& file);

// Writes every dirty block (order above), clears their dirty flags and the list; with `hard`
// also forces the file's data to the disk on the open handle (FlushHandle). `endBlocks` is the
// file's end in blocks for the grouping: what Extend returned, or (nullopt) the file's
// current size. A temporary file has nothing to write. A hard flush flushes the handle also
// when nothing is listed (private images parked in place were written unlisted).
// Errors: 9218 on a failed or short write (the blocks not yet written stay dirty and listed);
// the hard flush's errors.
// With `holdHeader`, blocks 0, 1 and 2 are left dirty and listed (a commit writing its blocks
// ahead of its final flush keeps the file header for last).
void Flush(TnxBaseFile& file, bool hard, std::optional<uint64_t> endBlocks = std::nullopt,
           bool holdHeader = false);

// Drops the dirty list without writing (the blocks' dirty flags are cleared).
void Discard(TnxBaseFile& file);

}  // namespace tessera
