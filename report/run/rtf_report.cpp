#include "report/run/rtf_report.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "report/base/errors.h"
#include "report/compile/compiler.h"
#include "report/output/value_writer.h"
#include "report/rtf/scanner.h"
#include "report/rtf/template_text.h"
#include "report/run/file_stream.h"

namespace rg {

std::string ShellResultMessage(int result) {
  switch (result) {
    case 0:
      return "The operating system is out of memory or resources.";
    case 2:
      return "The specified file was not found.";
    case 3:
      return "The specified path was not found.";
    case 5:
      return "The operating system denied access to the specified file.";
    case 8:
      return "There was not enough memory to complete the operation.";
    case 11:
      return "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).";
    case 26:
      return "A sharing violation occurred.";
    case 27:
      return "The filename association is incomplete or invalid.";
    case 28:
      return "The DDE transaction could not be completed because the request timed out.";
    case 29:
      return "The DDE transaction failed.";
    case 30:
      return "The DDE transaction could not be completed because other DDE transactions were "
             "being processed.";
    case 31:
      return "There is no application associated with the given filename extension.";
    case 32:
      return "The specified dynamic-link library was not found.";
    default:
      return "Reason unknown.";
  }
}

TRgBaseReport::TRgBaseReport() : fs_(&platform::defaultFileSystem()) {}

void TRgBaseReport::SetUDFList(TRgUDFList* list) {
  if (executing_) throw EIllegalFunctionUse("Can't set UDFList while executing report");
  if (list != nullptr) CheckUDFListVersion(*list);
  udfList_ = list;
}

int TRgBaseReport::OpenResult(const std::string& fileName, int showCommand) {
  platform::ShellOpener* opener = opener_;
  if (opener == nullptr) {
    if (!ownOpener_) ownOpener_ = std::make_unique<platform::XdgShellOpener>();
    opener = ownOpener_.get();
  }
  return opener->OpenDocument(fileName, showCommand).ShellResult();
}

std::string TRgBaseRTFReport::CreateFileName(const std::string& directory,
                                             const std::string& prefix) {
  return CreateFileName(directory, prefix, ".doc");
}

std::string TRgBaseRTFReport::CreateFileName(const std::string& directory,
                                             const std::string& prefix,
                                             const std::string& extension) {
  std::string dir = directory;
  if (!dir.empty()) {
    platform::FileAttributes attributes;
    if (fs_->GetFileAttributes(dir, &attributes) != 0 || !attributes.directory) {
      throw EIOError("CreateFileName: directory " + directory + " does not exist");
    }
    if (dir.back() != '/') dir.push_back('/');
  }
  std::string ext = extension;
  if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint32_t ticks = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
  char tickDigits[9];
  std::snprintf(tickDigits, sizeof tickDigits, "%X", ticks);
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  std::mt19937 random(static_cast<uint32_t>(wall.tv_nsec) ^ static_cast<uint32_t>(wall.tv_sec));
  const unsigned draw = std::uniform_int_distribution<unsigned>(0, 65534)(random);
  char randomDigits[5];
  std::snprintf(randomDigits, sizeof randomDigits, "%04X", draw);
  return dir + prefix + tickDigits + randomDigits + ext;
}

namespace {

// Deletes a file when it goes out of scope, unless released.
class TemporaryFile {
 public:
  TemporaryFile(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) fs_.DeleteFile(path_);
  }
  const std::string& Path() const { return path_; }
  // The file has gone under another name: nothing is deleted.
  void Release() { path_.clear(); }

 private:
  platform::FileSystem& fs_;
  std::string path_;
};

// The longest name of a directory entry.
constexpr std::size_t kMaxNameLength = 255;

// Creates a new file beside `path`, "<folder>/.<name>.rgr" and eight hexadecimal digits (new, so
// never another's file; ".rgr" and the digits alone where the name would be too long), with the
// permissions a file created as `path` gets; `*file` deletes it. Throws: EFCreateError naming
// `path`.
std::unique_ptr<TRgFileStream> CreateBeside(platform::FileSystem& fs, const std::string& path,
                                            std::unique_ptr<TemporaryFile>* file) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::mt19937 random(static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid()));
  int rc = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(random()));
    const std::string candidate =
        folder + (name.size() + 13 <= kMaxNameLength ? "." + name : std::string()) + ".rgr" +
        digits;
    std::unique_ptr<TRgFileStream> stream = TRgFileStream::CreateNew(candidate, fs, &rc);
    if (stream) {
      *file = std::make_unique<TemporaryFile>(fs, candidate);
      return stream;
    }
    if (rc != EEXIST) break;
  }
  throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(rc));
}

}  // namespace

void TRgRTF::RunBody(platform::TStream* target) {
  // Step 1: the run state.
  TRgBlocks blocks;
  std::vector<std::string> names;
  for (platform::TDataSet* ds : dataSets_) names.push_back(ds->Name());
  const TRgAliasList aliases(names);
  // Step 2: the per-run header state.
  TRgHeaderTables tables;
  // Step 3: the template.
  TRgTemplateText text;
  text.LoadFromFile(inFile_, *fs_);
  text.CheckRtf();
  // Step 4: an existing output file goes before anything is compiled.
  if (fs_->FileExists(OutFile)) {
    const int rc = fs_->DeleteFile(OutFile);
    if (rc != 0) throw EIOError("Can't delete file " + OutFile + ": " + std::strerror(rc));
  }
  // Steps 5 and 6: compile; open blocks at the end are errors.
  TRgCommandList commands;
  {
    TRgRtfScanner scanner(text, &tables, &commands, Charset);
    TRgCompiler compiler(&scanner, &commands, &blocks, &aliases, udfList_, Options);
    compiler.SetMissedTagHandler(OnTagMissed);
    compiler.CompileTemplate();
  }
  // Step 7: the intermediate output. The header tables are written where they stand as the run
  // reaches them, so that the intermediate output is the final one unless a table changes
  // later in the run (TRgHeaderTables::PlacesCurrent). A run into OutFile therefore writes
  // straight into a new file beside it, which replaces OutFile once it is complete: a failed
  // run leaves no part of a report under that name. A memory stream target takes the output in
  // memory; another target stream is filled from a temporary file in the temporary folder.
  const bool inMemory = dynamic_cast<platform::TMemoryStream*>(target) != nullptr;
  std::unique_ptr<TemporaryFile> tempFile;
  std::unique_ptr<TRgFileStream> tempStream;
  if (target == nullptr) {
    tempStream = CreateBeside(*fs_, OutFile, &tempFile);
  } else if (!inMemory) {
    std::string dir;
    int rc = fs_->GetTemporaryPath(&dir);
    std::string path;
    if (rc == 0) rc = fs_->CreateTemporaryFileName(dir, "rgr", &path);
    if (rc != 0) {
      throw EFCreateError("Cannot create file \"" + dir + "/rgr\". " + std::strerror(rc));
    }
    tempFile = std::make_unique<TemporaryFile>(*fs_, path);
    tempStream = TRgFileStream::OpenExisting(path, *fs_);
  }
  TRgOutput output(tempStream.get());
  // Step 8: execute.
  TRgPictureWriter pictures(&output.data, [&tables](uint8_t r, uint8_t g, uint8_t b) {
    return tables.AddColour(RgColourEntry(r, g, b));
  });
  pictures.OnImageFormat = OnImageFormat;
  TRgValueWriter writer(&output.data, &tables, &variables_, &pictures, Options, Lang, Charset);
  TRgExecution run;
  run.text = &text;
  run.commands = &commands;
  run.blocks = &blocks;
  run.tables = &tables;
  run.output = &output;
  run.writer = &writer;
  run.variables = &variables_;
  run.dataSets = &dataSets_;
  run.aliases = &aliases;
  run.udfs = udfList_;
  run.options = Options;
  run.events = TRgScanEvents{OnScanBefore, OnScanRecord, OnScanEof, OnTagMissed};
  TRgExecutor(run).Execute();
  output.Flush();
  // Steps 9 and 10: the final output with the header tables.
  const bool complete = tables.PlacesCurrent();
  if (target == nullptr) {
    std::unique_ptr<TemporaryFile> finalFile;
    std::unique_ptr<TRgFileStream> finalStream;
    if (!complete) {
      finalStream = CreateBeside(*fs_, OutFile, &finalFile);
      tables.Assemble(*tempStream, *finalStream);
    }
    TemporaryFile& done = complete ? *tempFile : *finalFile;
    const int closed = complete ? tempStream->Close() : finalStream->Close();
    const int rc = closed != 0 ? closed : fs_->ReplaceFile(done.Path(), OutFile);
    if (rc != 0) {
      throw EFCreateError("Cannot create file \"" + OutFile + "\". " + std::strerror(rc));
    }
    done.Release();
    return;
  }
  target->SetPosition(0);
  if (inMemory && complete) {
    target->WriteString(output.data);
  } else if (inMemory) {
    tables.Assemble(output.data, *target);
  } else {
    tables.Assemble(*tempStream, *target);
  }
  target->SetPosition(0);
  // Step 11: the rest is released by the owners above, also when a step fails.
}

void TRgRTF::Run(const std::vector<platform::TDataSet*>& dataSets, platform::TStream* target,
                 bool open, int showCommand) {
  lastRunOk_ = true;
  lastRunMessage_ = "No errors.";
  // Undoes the run's own disabling exactly once, and ends the run state, on every path out.
  struct Restore {
    TRgRTF& report;
    std::vector<platform::TDataSet*> disabled;
    ~Restore() {
      for (platform::TDataSet* ds : disabled) ds->EnableControls();
      report.executing_ = false;
      report.dataSets_.clear();
    }
  } restore{*this, {}};
  try {
    if (DisableControls) {
      for (platform::TDataSet* ds : dataSets) {
        ds->DisableControls();
        restore.disabled.push_back(ds);
      }
    }
    executing_ = true;
    dataSets_ = dataSets;
    RunBody(target);
    if (open) {
      const int result = OpenResult(OutFile, showCommand);
      if (result <= 32) {
        throw EIOError("Failed to open report results. Error message: " +
                       ShellResultMessage(result));
      }
    }
    if (OnFinished) OnFinished(*this);
  } catch (const std::exception& e) {
    lastRunOk_ = false;
    lastRunMessage_ = e.what();
    throw;
  }
}

void TRgRTF::Execute(const std::vector<platform::TDataSet*>& dataSets) {
  Run(dataSets, nullptr, false, 0);
}

void TRgRTF::ExecuteOpen(const std::vector<platform::TDataSet*>& dataSets, int showCommand) {
  Run(dataSets, nullptr, true, showCommand);
}

void TRgRTF::ExecuteToStream(const std::vector<platform::TDataSet*>& dataSets,
                             platform::TStream& stream) {
  Run(dataSets, &stream, false, 0);
}

}  // namespace rg
