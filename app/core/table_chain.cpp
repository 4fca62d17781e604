/*
 * Empties the report table through its data set, and checks whether a file on disk is a report
 * table. The check does not touch the open chain: it opens the file read-only and shared, and
 * compares its dictionary with a freshly built expected one, going from field count to names and
 * positions to record layout.
 */
#include "app/core/table_chain.h"

#include <exception>

#include "storage/dict/data_dictionary.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"

namespace ostrevia {

void TableChain::EmptyTable() {
  platform::TDataSet& table = Table();
  table.CheckActive();
  if (table.State() == platform::TDataSetState::dsInsert) table.Cancel();
  if (table.State() == platform::TDataSetState::dsEdit) table.Post();
  table.DisableControls();
  try {
    table.First();
    while (!table.IsEmpty()) table.Delete();
  } catch (...) {
    // Balances DisableControls on the failing path too; otherwise the bound controls would stay
    // frozen after an error.
    table.EnableControls();
    throw;
  }
  table.EnableControls();
}

std::string CheckReportTableFile(const std::string& path) {
  try {
    tessera::TnxTableOpenOptions options;
    options.readOnly = true;
    options.share = tessera::TnxTableShare::Shared;
    std::unique_ptr<tessera::TnxTableStore> store = tessera::TnxTableStore::Open(path, options);
    const tessera::TnxDataDictionary& dict = store->Dictionary();
    const std::unique_ptr<tessera::TnxDataDictionary> expected = tessera::MakeReportDictionary();
    if (dict.FieldCount() != expected->FieldCount())
      return "the table has " + std::to_string(dict.FieldCount()) + " fields, not " +
             std::to_string(expected->FieldCount());
    for (int32_t i = 0; i < expected->FieldCount(); ++i) {
      if (dict.FieldByName(expected->FieldDescriptor(i)->Name()) != i)
        return "field " + std::to_string(i) + " is not " + expected->FieldDescriptor(i)->Name();
    }
    if (!dict.IsRecordLayoutCompatible(*expected)) return "the record layout differs";
    store->Close();
    return "";
  } catch (const std::exception& e) {
    std::string why = e.what();
    // An empty answer means the file is accepted, so an exception without a message needs a
    // substitute text.
    return why.empty() ? "not a table file" : why;
  }
}

}  // namespace ostrevia
