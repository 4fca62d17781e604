// The body of the rtfreport JSON data-set loader's fuzz target, shared by rtfreport_json_fuzz
// and by the rtfreport tests, which run it on every seed in fuzz/corpus/rtfreport_json/ and on
// every input that once crashed (tests/tools/rtfreport/data/fuzz/rtfreport_json/). A refused
// file is an exception and fine; a loaded data set is walked to its end. Every input is also
// loaded with the array form read in two walks, which must give the same data set (field names,
// types, sizes, every record's values) or the same refusal: the process aborts where they differ.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "tools/rtfreport/json_dataset.h"

namespace report_fuzz {

// What a load gave, as text: the refusal, or the fields and the records' values (native bytes,
// BLOB contents), each record on a line of its own.
template <typename LoadFn>
std::string DescribeJsonLoad(LoadFn load) {
  std::unique_ptr<platform::TMemoryDataSet> ds;
  try {
    ds = load();
  } catch (const rtfreport::EDataSetJson& e) {
    return std::string("refused: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("refused (not EDataSetJson): ") + e.what();
  }
  std::string out;
  for (int i = 0; i < ds->FieldDefs().Count(); ++i) {
    const platform::TFieldDef& def = ds->FieldDefs()[i];
    out += def.Name + " " + std::to_string(static_cast<int>(def.DataType)) + " " +
           std::to_string(def.Size) + "\n";
  }
  out += std::to_string(ds->RecordCount()) + " records\n";
  try {
    for (ds->First(); !ds->Eof(); ds->Next()) {
      for (int f = 0; f < ds->FieldCount(); ++f) {
        const platform::TField& field = *ds->Fields()[f];
        (void)field.AsString();
        if (field.IsNull()) {
          out += "null";
        } else if (field.IsBlob()) {
          out += "blob:" + field.AsString();
        } else {
          std::string bytes(static_cast<std::size_t>(field.DataSize()), '\0');
          field.GetData(bytes.data());
          out += bytes;
        }
        out += '|';
      }
      out += '\n';
    }
  } catch (const std::exception& e) {
    out += std::string("walk refused: ") + e.what();
  }
  return out;
}

inline void RunJsonDataSet(std::string_view bytes) {
  const std::string text(bytes);
  const std::string one =
      DescribeJsonLoad([&] { return rtfreport::LoadJsonDataSetFromText("A", text, "fuzz.json"); });
  const std::string two = DescribeJsonLoad(
      [&] { return rtfreport::testOnlyLoadJsonInTwoWalks("A", text, "fuzz.json"); });
  if (one != two) {
    std::fprintf(stderr,
                 "the one walk and the two walks differ\n-- one walk:\n%s\n-- two walks:\n%s\n",
                 one.c_str(), two.c_str());
    std::abort();
  }
}

}  // namespace report_fuzz
