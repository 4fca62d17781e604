// The bodies of the report generator's fuzz targets, shared by the libFuzzer programs
// (report_template_fuzz, report_expression_fuzz) and by the report tests, which run them on every
// seed in fuzz/corpus/<target>/ and on every input that once crashed
// (tests/report/data/fuzz/<target>/).
//
// A template is compiled and executed in memory (no files) over a small data set of three
// records and a few variables; every error of the template language is an exception and fine,
// anything else (a crash, a sanitizer report) is a fault. Templates that can repeat for ever by
// the author's own wish (a WHILE scan, or a scan that moves its data set backwards with PRIOR,
// FIRST or LAST) are not run; an output beyond 4 MiB ends a run.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/date_time.h"
#include "platform/data/memory_dataset.h"
#include "platform/data/stream.h"
#include "report/commands/command_list.h"
#include "report/compile/compiler.h"
#include "report/exec/executor.h"
#include "report/exec/output.h"
#include "report/expr/expression.h"
#include "report/expr/report_variable.h"
#include "report/expr/token.h"
#include "report/output/value_writer.h"
#include "report/picture/picture_writer.h"
#include "report/rtf/header_tables.h"
#include "report/rtf/scanner.h"
#include "report/rtf/template_text.h"

namespace report_fuzz {

// A sink that refuses output beyond a bound, so that a template repeating a large body many
// times ends instead of filling memory.
class BoundedSink : public platform::TStream {
 public:
  static constexpr std::size_t kLimit = 4u << 20;
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t count) override {
    written_ += count;
    if (written_ > kLimit) throw std::length_error("output bound reached");
    return count;
  }
  int64_t Seek(int64_t offset, platform::TSeekOrigin) override { return offset; }
  void SetSize(int64_t) override {}
  int64_t Size() override { return static_cast<int64_t>(written_); }

 private:
  std::size_t written_ = 0;
};

// The data set every run sees, as "nxDati" (or A): three records of the field kinds tags meet.
inline platform::TMemoryDataSet& Data() {
  static platform::TMemoryDataSet* ds = [] {
    auto* d = new platform::TMemoryDataSet();
    d->SetName("nxDati");
    d->FieldDefs().Add("Cognome", platform::TFieldType::ftString, 30);
    d->FieldDefs().Add("Peso1", platform::TFieldType::ftSmallint);
    d->FieldDefs().Add("Importo", platform::TFieldType::ftFloat);
    d->FieldDefs().Add("Sposato", platform::TFieldType::ftBoolean);
    d->FieldDefs().Add("Nascita", platform::TFieldType::ftDate);
    d->FieldDefs().Add("Note", platform::TFieldType::ftMemo);
    d->Open();
    const char* names[] = {"Rossi", "Forl\xEC", ""};
    for (int i = 0; i < 3; ++i) {
      d->Append();
      d->FieldByName("Cognome")->SetAsString(names[i]);
      d->FieldByName("Peso1")->SetAsInteger(i * 10);
      d->FieldByName("Importo")->SetAsFloat(1.5 * i);
      d->FieldByName("Sposato")->SetAsBoolean(i % 2 == 0);
      d->FieldByName("Nascita")->SetAsDateTime(platform::EncodeDate(1970 + i, 3, 21));
      if (i == 1) d->FieldByName("Note")->SetAsString("uno\r\ndue\ntre");
      d->Post();
    }
    return d;
  }();
  return *ds;
}

// Whether the template may loop for ever by its own wish (see the file comment).
inline bool MayRepeatForEver(std::string_view bytes) {
  std::string lower(bytes);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"while", "prior", "first", "last"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Compiles and executes `bytes` as a template, then assembles the output with its header
// tables. Returns the output (empty when the run ended with an error).
inline std::string RunTemplate(std::string_view bytes,
                               rg::TRgRTFOptions options = rg::TRgRTFOptions::Default()) {
  if (MayRepeatForEver(bytes)) return std::string();
  platform::TMemoryDataSet& ds = Data();
  ds.First();
  std::vector<platform::TDataSet*> sets = {&ds};
  const rg::TRgAliasList aliases(std::vector<std::string>{"NXDATI"});
  rg::TRgVariables variables;
  variables.varList.Add("trackno=Pippo", rg::TRgValueType::vtString);
  variables.varList.Add("n=3", rg::TRgValueType::vtNumber);
  variables.varList.Add("d={2004-01-16}", rg::TRgValueType::vtDateTime);
  try {
    rg::TRgTemplateText text{std::string(bytes)};
    text.CheckRtf();
    rg::TRgHeaderTables tables;
    rg::TRgCommandList commands;
    rg::TRgBlocks blocks;
    {
      rg::TRgRtfScanner scanner(text, &tables, &commands, 0);
      rg::TRgCompiler compiler(&scanner, &commands, &blocks, &aliases, nullptr, options);
      compiler.CompileTemplate();
    }
    BoundedSink sink;
    rg::TRgOutput output(&sink);
    rg::TRgPictureWriter pictures(&output.data, [&tables](uint8_t r, uint8_t g, uint8_t b) {
      return tables.AddColour(rg::RgColourEntry(r, g, b));
    });
    rg::TRgValueWriter writer(&output.data, &tables, &variables, &pictures, options, 0, 0);
    rg::TRgExecution run;
    run.text = &text;
    run.commands = &commands;
    run.blocks = &blocks;
    run.tables = &tables;
    run.output = &output;
    run.writer = &writer;
    run.variables = &variables;
    run.dataSets = &sets;
    run.aliases = &aliases;
    run.options = options;
    rg::TRgExecutor(run).Execute();
    // The bytes flushed to the bound sink are gone: assemble what is still held, which
    // exercises the header-table places as well.
    platform::TMemoryStream out;
    tables.Assemble(output.data, out);
    return out.Bytes();
  } catch (const std::exception&) {
    return std::string();
  }
}

// An expression: read as one tag (its backslashes and braces escaped, so that it stays one),
// and, on its own, through the first-token reader and the converter to operator calls.
inline void RunExpression(std::string_view bytes) {
  if (MayRepeatForEver(bytes)) return;
  const std::string expression(bytes);
  try {
    (void)rg::ReadFirstToken(expression, true);
    rg::TRgExpression converter(expression, true);
    (void)converter.ToCalls();
  } catch (const std::exception&) {
  }
  std::string tag = "{\\rtf1 \\\\";
  for (char c : expression) {
    if (c == '\\' || c == '{' || c == '}') tag.push_back('\\');
    tag.push_back(c);
  }
  tag += "\\\\}";
  RunTemplate(tag);
}

}  // namespace report_fuzz
