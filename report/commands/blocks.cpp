/*
 * Appends blocks and numbers them by position, so number n sits at index n - 1.
 */
#include "report/commands/blocks.h"

namespace rg {

TRgBlock& TRgBlocks::Add(TRgBlockKind kind, int level) {
  TRgBlock block;
  block.number = static_cast<int>(blocks_.size()) + 1;
  block.kind = kind;
  block.level = level;
  blocks_.push_back(std::move(block));
  return blocks_.back();
}

}  // namespace rg
