// The document commands' chain over the client layer's report table chain.
#include <memory>

#include "app/core/report_record.h"
#include "app/core/table_chain.h"
#include "client/dataset.h"
#include "client/report_chain.h"

namespace ostrevia {

namespace {

class ClientTableChain : public TableChain {
 public:
  explicit ClientTableChain(const std::string& directory)
      : chain_(directory, std::string(kReportTableName)) {
    chain_.Table().SetStoreDefs(true);
    AddReportFields(chain_.DataSet());
  }
  void Open() override { chain_.Open(); }
  void Close() override { chain_.Close(); }
  bool IsOpen() const override { return chain_.IsOpen(); }
  platform::TDataSet& Table() override { return chain_.DataSet(); }
  // The table's own operation: every record deleted on the server in one request.
  void EmptyTable() override { chain_.Table().EmptyTable(); }

 private:
  tessera::TnxReportChain chain_;
};

}  // namespace

std::unique_ptr<TableChain> MakeClientTableChain(const std::string& directory) {
  return std::make_unique<ClientTableChain>(directory);
}

}  // namespace ostrevia
