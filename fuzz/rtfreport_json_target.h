// The body of the rtfreport JSON data-set loader's fuzz target, shared by rtfreport_json_fuzz
// and by the rtfreport tests, which run it on every seed in fuzz/corpus/rtfreport_json/ and on
// every input that once crashed (tests/tools/rtfreport/data/fuzz/rtfreport_json/). A refused
// file is an exception and fine; a loaded data set is walked to its end.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "tools/rtfreport/json_dataset.h"

namespace report_fuzz {

inline void RunJsonDataSet(std::string_view bytes) {
  try {
    auto ds = rtfreport::LoadJsonDataSetFromText("A", std::string(bytes), "fuzz.json");
    for (ds->First(); !ds->Eof(); ds->Next()) {
      for (int f = 0; f < ds->FieldCount(); ++f) (void)ds->Fields()[f]->AsString();
    }
  } catch (const std::exception&) {
  }
}

}  // namespace report_fuzz
