#include "tools/nx1tool/command.h"

#include <exception>
#include <filesystem>

#include "infra/exception.h"
#include "platform/text/cp1252.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/table/table_recovery.h"

namespace nx1tool {

std::string Utf8(std::string_view cp1252) { return platform::Cp1252ToUtf8(cp1252); }

int RunCommand(const CommandShape& shape, int argc, char** argv, std::ostream& out,
               std::ostream& err,
               const std::function<int(const FileArguments&, std::ostream&)>& body) {
  FileArguments args;
  std::vector<std::string> positional;
  const auto accepts = [&shape](Option option) {
    return (shape.options & static_cast<unsigned>(option)) != 0;
  };
  const auto usageError = [&](const std::string& text) {
    err << "nx1tool " << shape.name << ": " << text << "\n" << shape.usage;
    return 2;
  };
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json" && accepts(Option::kJson)) {
      args.json = true;
    } else if (arg == "--csv" && accepts(Option::kCsv)) {
      args.csv = true;
    } else if (arg == "--force" && accepts(Option::kForce)) {
      args.force = true;
    } else if ((arg == "--passphrase" && accepts(Option::kPassphrase)) ||
               (arg == "--encrypt-with" && accepts(Option::kEncryptWith))) {
      if (i + 1 >= argc) return usageError("\"" + std::string(arg) + "\" needs a file name");
      (arg == "--passphrase" ? args.passphraseFile : args.encryptWithFile) = argv[++i];
    } else if (!arg.starts_with("--") && static_cast<int>(positional.size()) < shape.positional) {
      positional.emplace_back(arg);
    } else {
      return usageError("unexpected argument \"" + std::string(arg) + "\"");
    }
  }
  if (args.json && args.csv) return usageError("--json and --csv exclude each other");
  if (static_cast<int>(positional.size()) < shape.positional) {
    err << shape.usage;
    return 2;
  }
  args.path = positional.front();
  args.extra.assign(positional.begin() + 1, positional.end());
  try {
    return body(args, out);
  } catch (const tessera::Exception& e) {
    err << e.Message() << '\n';
  } catch (const std::exception& e) {
    err << e.what() << '\n';
  }
  return 1;
}

int RunFileCommand(std::string_view name, std::string_view usage, int argc, char** argv,
                   std::ostream& out, std::ostream& err,
                   const std::function<void(const FileArguments&, std::ostream&)>& body) {
  const CommandShape shape{name, usage, Option::kJson | Option::kPassphrase, 1};
  return RunCommand(shape, argc, argv, out, err, [&](const FileArguments& args, std::ostream& os) {
    PrepareTableAccess(args.path, args.passphraseFile, err);
    body(args, os);
    return 0;
  });
}

void PrepareTableAccess(const std::string& path, const std::string& passphraseFile,
                        std::ostream& err) {
  if (!passphraseFile.empty()) {
    tessera::nxEncryptionSettings().LoadPassPhraseFile(0, passphraseFile);
  }
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) directory = ".";
  // A table that does not exist has no journals to recover; opening it reports the error.
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) return;
  const tessera::TnxDirectoryRecovery recovery =
      tessera::nxRecoverTableDirectory(directory.string());
  for (const std::string& journal : recovery.applied) {
    err << "nx1tool: recovered the interrupted commit of journal \"" << journal << "\"\n";
  }
  for (const std::string& journal : recovery.skipped) {
    err << "nx1tool: deleted the incomplete journal \"" << journal << "\"\n";
  }
}

}  // namespace nx1tool
