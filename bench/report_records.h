// Report records for the benchmarks that work on the "dati" report table through the server:
// the run's size, the memo every record carries, and the filling of a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "storage/dict/data_dictionary.h"

namespace bench_support {

// OSTREVIA_BENCH_LARGE set: the large sizes.
inline bool Large() { return std::getenv("OSTREVIA_BENCH_LARGE") != nullptr; }
// Records of a run. Default: 10,000; large: 100,000.
inline int RecordCount() { return Large() ? 100000 : 10000; }

// The memo text every benchmark record carries.
inline const std::string kMemo(200, 'm');

// Raises std::runtime_error naming `what` for a non-zero server answer.
inline void Check(int32_t code, const char* what) {
  if (code != 0) throw std::runtime_error(std::string(what) + " answered " + std::to_string(code));
}

// The first memo field of `d`.
inline int32_t MemoField(const tessera::TnxDataDictionary& d) {
  for (int32_t f = 0; f < d.FieldCount(); ++f) {
    if (d.FieldDescriptor(f)->FieldType() == tessera::TnxFieldType::nxtBlobMemo) return f;
  }
  throw std::runtime_error("the report table has no memo field");
}

// A record with its defaults and the surname "Rossi <id>" (field 1).
inline void FillReport(const tessera::TnxDataDictionary& d, uint8_t* record, int id) {
  d.InitRecord(record);
  d.ApplyDefaults(record);
  char surname[36];
  const int length = std::snprintf(surname + 1, sizeof surname - 1, "Rossi %d", id);
  surname[0] = static_cast<char>(length);
  d.SetField(record, 1, reinterpret_cast<const uint8_t*>(surname));
}

}  // namespace bench_support
