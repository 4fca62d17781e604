// The report generator component: TRgRTF on TRgBaseRTFReport on TRgBaseReport.
//
// An application sets the published properties (template InFile, output OutFile, variables,
// true/false texts, character set, language, options) and runs a report with Execute,
// ExecuteOpen (then opens the written file with the desktop's associated program) or
// ExecuteToStream. A run reads the template afresh, compiles its tags, executes them against the
// data sets passed to the call into an intermediate output, and writes the final output with
// the header tables put back. The intermediate output holds the header tables as they read when
// the run reached them, so it is the final output unless a table grew later in the run: a run
// into OutFile writes a new file beside it (".<name>.rgr..."), which replaces OutFile when the
// run succeeds (a failed run leaves neither); a memory stream target gets it from memory; another
// stream from a temporary file "rgr..." in the temporary folder. Every failure ends the run with an
// exception; LastRunOk and LastRunMessage tell how the last run ended. One component runs one
// report at a time, on the caller's thread; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/data/stream.h"
#include "platform/file/file_system.h"
#include "platform/shell/shell_opener.h"
#include "report/base/options.h"
#include "report/exec/executor.h"
#include "report/expr/report_variable.h"
#include "report/func/udf.h"
#include "report/picture/picture_writer.h"

namespace rg {

class TRgBaseReport;
using TRgNotifyEvent = std::function<void(TRgBaseReport& Sender)>;

// The message of a shell result (the shell result table); "Reason unknown." for numbers
// without one.
std::string ShellResultMessage(int result);

// The base of the report components: template and output files, variables, true/false texts,
// user-defined functions, the finished event and the opening of a file with the shell.
class TRgBaseReport {
 public:
  TRgBaseReport();
  TRgBaseReport(const TRgBaseReport&) = delete;
  TRgBaseReport& operator=(const TRgBaseReport&) = delete;
  virtual ~TRgBaseReport() = default;

  // The component's name. Default: empty.
  std::string Name;

  // The template file. Default: empty.
  const std::string& InFile() const { return inFile_; }
  void SetInFile(const std::string& v) { inFile_ = v; }
  // The output file, used as given (relative to the current directory). Default: "outfile.doc".
  std::string OutFile = "outfile.doc";
  // The report variables ("name=value" lines with their types). Default: empty.
  TRgVarList& VarList() { return variables_.varList; }
  void SetVarList(const TRgVarList& v) { variables_.varList = v; }
  // Texts written for true and false. Default: "True", "False".
  const std::string& TrueValue() const { return variables_.trueValue; }
  void SetTrueValue(const std::string& v) { variables_.trueValue = v; }
  const std::string& FalseValue() const { return variables_.falseValue; }
  void SetFalseValue(const std::string& v) { variables_.falseValue = v; }
  // The user-defined functions; not owned. Default: none.
  // Throws: EIllegalFunctionUse "Can't set UDFList while executing report" during a run, and the
  // version error of CheckUDFListVersion.
  TRgUDFList* UDFList() const { return udfList_; }
  void SetUDFList(TRgUDFList* list);
  // Called after a successful run. Default: none.
  TRgNotifyEvent OnFinished;

  // The opener OpenResult hands files to; not owned. Default: an XdgShellOpener of the
  // component's own.
  void SetShellOpener(platform::ShellOpener* opener) { opener_ = opener; }
  // The file services of runs; not owned. Default: platform::defaultFileSystem().
  void SetFileSystem(platform::FileSystem* fs) { fs_ = fs; }

  // Asks the shell to open `fileName` with its associated program; returns the shell's number
  // (above 32 for success).
  virtual int OpenResult(const std::string& fileName, int showCommand);

  bool Executing() const { return executing_; }

 protected:
  std::string inFile_;
  TRgVariables variables_;
  TRgUDFList* udfList_ = nullptr;
  bool executing_ = false;
  platform::FileSystem* fs_;
  platform::ShellOpener* opener_ = nullptr;
  std::unique_ptr<platform::XdgShellOpener> ownOpener_;
};

// Adds the RTF settings: character set, language, options, and unique file names.
class TRgBaseRTFReport : public TRgBaseReport {
 public:
  // Written into every font of the output's font table. Default: 1.
  uint8_t Charset = 1;
  // Written as "\lang" before every value. Default: 0.
  uint16_t Lang = 0;
  // Default: eoGraphicsBinary, eoDotAsColon.
  TRgRTFOptions Options = TRgRTFOptions::Default();

  // A file name unique in practice: directory + "/" (when missing) + prefix + the tick count in
  // hexadecimal without leading zeros + four hexadecimal digits of a random number + extension
  // (".doc" in the two-argument form; "." put before an extension without one).
  // Throws: EIOError "CreateFileName: directory " + directory + " does not exist".
  virtual std::string CreateFileName(const std::string& directory, const std::string& prefix);
  virtual std::string CreateFileName(const std::string& directory, const std::string& prefix,
                                     const std::string& extension);
};

// The report component with the run operations.
class TRgRTF : public TRgBaseRTFReport {
 public:
  TRgRTF() = default;

  // Data sets' attached controls are switched off during a run. Default: true.
  bool DisableControls = true;
  // Called for every picture before it is written. Default: none.
  TRgImageFormatEvent OnImageFormat;
  // Scan events. Default: none.
  TRgScanEvent OnScanBefore;
  TRgScanEvent OnScanRecord;
  TRgScanEvent OnScanEof;
  // Called for every tag that named no known field, variable or function (see
  // TRgMissedTagEvent). Default: none.
  TRgMissedTagEvent OnTagMissed;

  // Runs the report into OutFile.
  // Requires: every data set open. Throws: every error of the run (see the class comment).
  void Execute(const std::vector<platform::TDataSet*>& dataSets);
  // Runs the report into OutFile, then opens it (OpenResult). Throws: as Execute, and EIOError
  // "Failed to open report results. Error message: " + the shell result's message.
  void ExecuteOpen(const std::vector<platform::TDataSet*>& dataSets, int showCommand);
  // Runs the report into `stream`, written from position 0 without cutting what lies beyond;
  // left positioned at 0.
  void ExecuteToStream(const std::vector<platform::TDataSet*>& dataSets, platform::TStream& stream);

  // True from the start of a run until an exception ends it. Default: false.
  bool LastRunOk() const { return lastRunOk_; }
  // "No errors." or the message of the exception that ended the last run.
  const std::string& LastRunMessage() const { return lastRunMessage_; }

 protected:
  // The run body: steps 1 to 11 of a run into `target` (null: OutFile).
  virtual void RunBody(platform::TStream* target);

 private:
  void Run(const std::vector<platform::TDataSet*>& dataSets, platform::TStream* target, bool open,
           int showCommand);

  std::vector<platform::TDataSet*> dataSets_;
  bool lastRunOk_ = false;
  std::string lastRunMessage_ = "No errors.";
};

}  // namespace rg
