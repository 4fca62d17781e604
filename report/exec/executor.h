// The execution pass: walks the compiled command list once and writes the intermediate output.
//
// Text runs and literal blocks copy template bytes; tags write their values through the value
// writer; scan blocks repeat their body for each record of their data set (or bookmark list, or
// while their condition holds); condition blocks keep one part. A skipped section writes its
// brace residue so that the output's groups stay balanced, and a repeated part that opens more
// groups than it closes (or the reverse) is corrected on each repetition. The executor is the
// evaluation context of the run's function commands. Nothing is parsed here: every text was
// prepared by the compiler. A header table is written as it reads when the run reaches its place
// (TRgHeaderTables::WritePlace). Not thread-safe; one executor per run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/data/dataset.h"
#include "report/base/options.h"
#include "report/commands/blocks.h"
#include "report/commands/command_list.h"
#include "report/exec/output.h"
#include "report/func/evaluator.h"
#include "report/output/value_writer.h"
#include "report/rtf/header_tables.h"
#include "report/rtf/template_text.h"

namespace rg {

// One block during a run: its compiled shape and the state the execution keeps in it. The scan
// events receive it.
struct TRgScanInfo : TRgBlock {
  explicit TRgScanInfo(const TRgBlock& shape) : TRgBlock(shape) {}
  // The data set itself during a run (null for none), for the scan event handlers.
  platform::TDataSet* dataSetObject = nullptr;
  bool current = false;
  bool firstPass = false;
  bool stopped = false;
  bool savedCondition = false;
  bool braceComputed = false;
  std::string braceResidue;
  int braceBalance = 0;
  // A scan event handler (OnScanBefore) may fill `bookmarks`: a non-empty list makes the block
  // walk the records of those bookmark strings, in order, instead of the whole data set.
  std::vector<std::string> bookmarks;
  std::size_t bookmarkIndex = 0;
};

// The blocks of a run, by number (block n at index n - 1), made from the compiled blocks.
class TRgScans {
 public:
  explicit TRgScans(const TRgBlocks& blocks) {
    for (std::size_t n = 1; n <= blocks.Count(); ++n) {
      blocks_.emplace_back(blocks.ByNumber(static_cast<int>(n)));
    }
  }
  TRgScanInfo& ByNumber(int number) { return blocks_[static_cast<std::size_t>(number - 1)]; }
  std::size_t Count() const { return blocks_.size(); }

 private:
  std::vector<TRgScanInfo> blocks_;
};

// The scan events: block start, before each record's pass, block end or skip.
using TRgScanEvent = std::function<void(TRgScanInfo& ScanInfo)>;
struct TRgScanEvents {
  TRgScanEvent OnScanBefore;      // Default: none
  TRgScanEvent OnScanRecord;      // Default: none
  TRgScanEvent OnScanEof;         // Default: none
  TRgMissedTagEvent OnTagMissed;  // Default: none
};

// What the executor works on; every pointer outlives it.
struct TRgExecution {
  const TRgTemplateText* text = nullptr;
  TRgCommandList* commands = nullptr;
  const TRgBlocks* blocks = nullptr;
  TRgHeaderTables* tables = nullptr;
  TRgOutput* output = nullptr;
  TRgValueWriter* writer = nullptr;
  TRgVariables* variables = nullptr;
  const std::vector<platform::TDataSet*>* dataSets = nullptr;
  const TRgAliasList* aliases = nullptr;
  const TRgUDFList* udfs = nullptr;  // may be null
  TRgRTFOptions options;
  TRgScanEvents events;
};

class TRgExecutor : public TRgEvalContext {
 public:
  explicit TRgExecutor(const TRgExecution& run);
  TRgExecutor(const TRgExecutor&) = delete;
  TRgExecutor& operator=(const TRgExecutor&) = delete;

  // Executes every command in order. Throws the errors of values, functions, pictures and
  // data sets; the output then holds what was written before the failure.
  void Execute();

  // TRgEvalContext.
  TRgVariables& Variables() override { return *run_.variables; }
  int DataSetIndex(std::string_view alias) override { return run_.aliases->Lookup(alias); }
  platform::TDataSet* DataSetAt(int index) override {
    return (*run_.dataSets)[static_cast<std::size_t>(index)];
  }
  bool AccumulatorsReset() override;
  const TRgUDFList* UDFList() override { return run_.udfs; }

  // The current condition (tests).
  bool Condition() const { return condition_; }

 private:
  std::string& Out() { return run_.output->data; }
  TRgCommand& Cmd(std::size_t i) { return run_.commands->commands[i]; }
  TRgRowContent& Content(const TRgCommand& c) {
    return run_.commands->contents[static_cast<std::size_t>(c.content)];
  }
  std::size_t StartOf(std::size_t i) const {
    return i == 0 ? 0 : run_.commands->commands[i - 1].end;
  }
  void WriteMissed(const TRgRowContent& c, TRgMissedKind kind);
  std::size_t ExecFunction(std::size_t i);
  std::size_t ExecScan(std::size_t i);
  std::size_t ExecScanEnd(std::size_t i);
  std::size_t ExecIf(std::size_t i);
  void ExecEndIf(std::size_t i);
  std::size_t SkipTo(std::size_t from, std::size_t end, bool declare);
  void ComputeBraces(TRgScanInfo& info);
  void AppendBraceTexts(std::size_t from, std::size_t to, std::string* texts);
  bool StartHasRecord(const TRgScanInfo& info);
  bool HasRecord(const TRgScanInfo& info);
  void MoveFirst(TRgScanInfo& info);
  void MoveNext(TRgScanInfo& info);
  void Fire(const TRgScanEvent& event, TRgScanInfo& info) {
    if (event) event(info);
  }
  void EndBlock(int number);

  TRgExecution run_;
  TRgScans scans_;  // the run-time state of the blocks
  TRgEvaluator evaluator_;
  std::vector<std::size_t> blockEnd_;  // by block number - 1: its ckEndScan / closing ckEndIf
  std::vector<int> active_;            // numbers of the running blocks, innermost last
  bool condition_ = false;
};

// The unescaped braces of `text` in order, with each "{" directly followed by "}" dropped (one
// pass): what a skipped section leaves of its groups.
std::string BraceResidue(std::string_view text);
// The number of unescaped "{" less the number of "}" in `text`.
int BraceBalance(std::string_view text);

}  // namespace rg
