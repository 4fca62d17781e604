// The blocks of a compiled template: each SCAN ... ENDSCAN, IF part and ELSE part, with the shape
// the compiler found (kind, nesting, where it starts, its entry and footer, its data set and
// options). The run-time state of a block during execution is the executor's (TRgScanInfo).
// Not thread-safe; filled by the compiler of one run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rg {

enum class TRgBlockKind : uint8_t { bkScan, bkIf, bkElse };

// One block as compiled.
struct TRgBlock {
  int number = 0;  // 1, 2, ... in order of appearance
  TRgBlockKind kind = TRgBlockKind::bkScan;
  int level = 0;  // nesting level, 1 for an outermost block
  int startCommand = -1;
  std::size_t startPos = 0;
  bool hasEntry = false;
  int entryCommand = -1;
  std::size_t entryPos = 0;
  bool hasFooter = false;
  int footerCommand = -1;
  std::size_t footerPos = 0;
  int dataSet = -1;  // data set number, -1 for none
  bool page = false;
  bool noEof = false;
  bool hasWhile = false;
  std::string whileText;  // the "while(...)" item as written
};

// The blocks of a template, by number (block n at index n - 1).
class TRgBlocks {
 public:
  // Adds a block of `kind` at nesting `level`; returns it (valid until the next Add).
  TRgBlock& Add(TRgBlockKind kind, int level);
  TRgBlock& ByNumber(int number) { return blocks_[static_cast<std::size_t>(number - 1)]; }
  const TRgBlock& ByNumber(int number) const {
    return blocks_[static_cast<std::size_t>(number - 1)];
  }
  std::size_t Count() const { return blocks_.size(); }
  void Clear() { blocks_.clear(); }

 private:
  std::vector<TRgBlock> blocks_;
};

}  // namespace rg
