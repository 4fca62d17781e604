// The dictionary of the report table "dati" (83 fields, 4184-byte records) as a fixture of the
// dictionary, layout and tool tests. The one definition lives with the table facade
// (storage/table/report_table.h), which also writes the blank table from it.
#pragma once

#include <memory>

#include "storage/table/report_table.h"

namespace tessera::testing {

// A prepared dictionary of table "dati".
inline std::unique_ptr<TnxDataDictionary> MakeDatiDictionary() { return MakeReportDictionary(); }

}  // namespace tessera::testing
