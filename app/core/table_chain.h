// What the document commands need of the report table chain (engine, session, database and
// table "dati" on the working directory): open it, close it (which closes the table file so
// that it may be copied over), the table as a data set, and emptying the table.
//
// ClientTableChain serves it with the client layer's chain; tests give their own.
#pragma once

#include <memory>
#include <string>

#include "platform/data/dataset.h"

namespace ostrevia {

class TableChain {
 public:
  virtual ~TableChain() = default;
  // Activates engine, session, database and table, in this order; the table is then on its
  // first record. Throws: the chain's errors (a platform::EDatabaseError with the message).
  virtual void Open() = 0;
  // Deactivates them: a pending edit or insert is discarded; the table file is closed.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // The table nxDati; valid for the chain's life (open or closed).
  virtual platform::TDataSet& Table() = 0;
  // A pending insert is cancelled, a pending edit posted, then every record deleted; the table
  // is left in browse state on no record. Requires: open.
  virtual void EmptyTable();
};

// Checks that `path` is a report table: a table file whose dictionary is that of table "dati"
// (the 83 fields of the report record in their order, with their types). Answers an empty text
// when it is, else the reason (English, for diagnostics). Never throws.
std::string CheckReportTableFile(const std::string& path);

// The chain of the client layer on `directory` (table "dati"), with the report record's
// persistent fields added to the table. Throws: the client's errors.
std::unique_ptr<TableChain> MakeClientTableChain(const std::string& directory);

}  // namespace ostrevia
