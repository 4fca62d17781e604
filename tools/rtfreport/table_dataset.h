// Report tables as rtfreport data sets: --data NAME=FILE.nx1 or NAME=FILE.nx1:TABLE opens the
// table file through the report chain (client/report_chain.h), read-only and shared, and hands
// the run its TnxTable, positioned on the first record, under the data-set name NAME.
//
// FILE.nx1:TABLE opens the file as table TABLE when its file name says otherwise (a report saved
// as "RossiMario.nx1" holds table "dati"): the chain then opens it through a link named
// TABLE.nx1 in a private temporary directory, removed when the data set is freed. The file
// itself is only read.
#pragma once

#include <memory>
#include <string>

#include "platform/data/dataset.h"
#include "tools/rtfreport/json_dataset.h"

namespace rtfreport {

// Whether a --data value names a table file: it ends in ".nx1" or holds ".nx1:" followed by a
// table name (the extension compared without case).
bool IsTableSource(const std::string& source);

// The file a --data value names: FILE of "FILE.nx1:TABLE", else the value itself.
std::string DataSourceFile(const std::string& source);

// An open report table for a run. Not copyable; closes the chain when freed.
class TableDataSet {
 public:
  virtual ~TableDataSet() = default;
  virtual platform::TDataSet& DataSet() = 0;
};

// Opens the table that `source` names and names its data set `name`.
// Throws: rtfreport::EDataSetJson (the tool's data-set error) with the file first in its message:
// CannotOpen() for a file that cannot be opened (missing, in use, no temporary directory for the
// link), else the table was refused (damaged file, a malformed TABLE).
std::unique_ptr<TableDataSet> OpenTableDataSet(const std::string& name, const std::string& source);

}  // namespace rtfreport
