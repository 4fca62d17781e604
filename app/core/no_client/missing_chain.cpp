// Stand-in while the client layer has no chain implementation in this build: every start
// reports that the table cannot be opened.
#include <stdexcept>

#include "app/core/table_chain.h"
#include "platform/data/memory_dataset.h"

namespace ostrevia {

namespace {
class MissingChain : public TableChain {
 public:
  void Open() override { throw std::runtime_error("The report table chain is not available."); }
  void Close() override {}
  bool IsOpen() const override { return false; }
  platform::TDataSet& Table() override { return table_; }

 private:
  platform::TMemoryDataSet table_;
};
}  // namespace

std::unique_ptr<TableChain> MakeClientTableChain(const std::string&) {
  return std::make_unique<MissingChain>();
}

}  // namespace ostrevia
