#include "tools/nx1tool/table_commands.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "storage/crypto/encryption_engine.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/table/report_table.h"
#include "storage/table/table_store.h"
#include "tools/nx1tool/command.h"
#include "tools/nx1tool/values.h"

namespace nx1tool {

namespace {

using tessera::TnxDataDictionary;
using tessera::TnxTableStore;

constexpr const char* kBlankUsage = "usage: nx1tool blank OUT [--force] [--encrypt-with FILE]\n";
constexpr const char* kExportUsage =
    "usage: nx1tool export FILE [--json|--csv] [--passphrase FILE]\n";
constexpr const char* kImportUsage = "usage: nx1tool import FILE DATA.json [--passphrase FILE]\n";
constexpr const char* kCheckUsage = "usage: nx1tool check FILE [--passphrase FILE]\n";

// Raised for refused input: the message is the whole text shown.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::unique_ptr<TnxTableStore> OpenTable(const FileArguments& args, bool readOnly,
                                         std::ostream& err) {
  PrepareTableAccess(args.path, args.passphraseFile, err);
  tessera::TnxTableOpenOptions options;
  options.readOnly = readOnly;
  // A reader lets others read and write; a writer keeps other writers out and journals its
  // commit so that a crash half-way is undone when the directory is next opened.
  options.share = readOnly ? tessera::TnxTableShare::Shared : tessera::TnxTableShare::DenyWrite;
  options.failSafe = !readOnly;
  try {
    return TnxTableStore::Open(args.path, options);
  } catch (const tessera::EnxBaseException& e) {
    // An enciphered table read with another pass phrase looks corrupt: say which is likelier.
    if (e.ErrorCode() != tessera::nxe_CorruptFile) throw;
    std::ifstream in(args.path, std::ios::binary);
    std::vector<uint8_t> header(tessera::kHdrStructuredSize);
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (!in) throw;
    const std::string engine = tessera::DecodeHeaderInfo(header.data()).encryptionEngine;
    if (engine.empty()) throw;
    throw InputError(e.Message() + "\nThe table is enciphered (engine \"" + Utf8(engine) +
                     "\"): the pass phrase given is probably not the one it was written with.");
  }
}

// ---- export ---------------------------------------------------------------------------------

std::string CsvCell(const nlohmann::ordered_json& value) {
  if (value.is_null()) return {};
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (value.is_string() && (text.empty() || text.find_first_of(",\"\r\n") != std::string::npos)) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    return quoted + '"';
  }
  return text;
}

int Export(const FileArguments& args, std::ostream& out, std::ostream& err) {
  auto store = OpenTable(args, true, err);
  const TnxDataDictionary& dictionary = store->Dictionary();
  const int32_t index = dictionary.DefaultIndex() < 0 ? 0 : dictionary.DefaultIndex();
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  std::ostringstream csv;
  if (args.csv) {
    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      csv << (f ? "," : "") << CsvCell(Utf8(dictionary.FieldDescriptor(f)->Name()));
    }
    csv << "\r\n";
  }
  store->ForEachInIndexOrder(index, [&](uint64_t, const uint8_t* record) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      const tessera::TnxFieldDescriptor& field = *dictionary.FieldDescriptor(f);
      nlohmann::ordered_json value;
      if (!IsBlobField(field)) {
        value = FieldJson(dictionary, record, f);
      } else if (!dictionary.IsNull(record, f)) {
        value = BlobJson(field, store->ReadBlobField(record, f));
      }
      if (args.csv) {
        csv << (f ? "," : "") << CsvCell(value);
      } else {
        row[Utf8(field.Name())] = std::move(value);
      }
    }
    if (args.csv) {
      csv << "\r\n";
    } else {
      records.push_back(std::move(row));
    }
    return true;
  });
  store->Close();
  if (args.csv) {
    out << csv.str();
  } else {
    out << records.dump(2) << '\n';
  }
  return 0;
}

// ---- import ---------------------------------------------------------------------------------

struct PreparedRecord {
  std::vector<uint8_t> record;
  std::vector<tessera::TnxBlobFieldValue> blobs;
};

std::vector<PreparedRecord> PrepareRecords(TnxTableStore& store, const nlohmann::json& data,
                                           const std::string& dataName) {
  const TnxDataDictionary& dictionary = store.Dictionary();
  if (!data.is_array()) {
    throw InputError("\"" + dataName + "\" must hold a JSON array of records (objects)");
  }
  std::map<std::string, int32_t> byName;
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    byName[Utf8(dictionary.FieldDescriptor(f)->Name())] = f;
  }
  std::vector<PreparedRecord> prepared;
  std::vector<std::string> refusals;
  for (size_t i = 0; i < data.size(); ++i) {
    const std::string where = "record " + std::to_string(i + 1);
    const nlohmann::json& object = data[i];
    if (!object.is_object()) {
      refusals.push_back(where + ": a JSON object keyed by field name is expected");
      continue;
    }
    PreparedRecord p;
    p.record = store.NewRecord();
    for (const auto& [key, value] : object.items()) {
      const auto found = byName.find(key);
      if (found == byName.end()) {
        refusals.push_back(where + ": the table has no field \"" + key + "\"");
        continue;
      }
      const int32_t f = found->second;
      const tessera::TnxFieldDescriptor& field = *dictionary.FieldDescriptor(f);
      const std::string at = where + ", field \"" + key + "\": ";
      if (IsBlobField(field)) {
        if (value.is_null()) {
          dictionary.SetNull(p.record.data(), f, true);
          continue;
        }
        std::string bytes;
        if (auto why = BlobBytesFromJson(field, value, bytes)) {
          refusals.push_back(at + *why);
        } else {
          p.blobs.push_back({f, std::move(bytes)});
        }
      } else if (auto why = PutFieldJson(dictionary, p.record.data(), f, value)) {
        refusals.push_back(at + *why);
      }
    }
    prepared.push_back(std::move(p));
  }
  if (!refusals.empty()) {
    std::string text = "nothing was imported:";
    for (const std::string& r : refusals) text += "\n  " + r;
    throw InputError(text);
  }
  return prepared;
}

int Import(const FileArguments& args, std::ostream& out, std::ostream& err) {
  const std::string& dataName = args.extra.front();
  std::ifstream in(dataName, std::ios::binary);
  if (!in) throw InputError("\"" + dataName + "\" cannot be read");
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw InputError("\"" + dataName + "\" is not valid JSON: " + e.what());
  }
  auto store = OpenTable(args, false, err);
  const std::vector<PreparedRecord> prepared = PrepareRecords(*store, data, dataName);
  store->StartTransaction();
  for (const PreparedRecord& p : prepared) {
    std::vector<uint8_t> record = p.record;
    store->InsertRecord(record, p.blobs);
  }
  store->Commit();
  store->Close();
  out << "imported " << prepared.size() << (prepared.size() == 1 ? " record\n" : " records\n");
  return 0;
}

// ---- check ----------------------------------------------------------------------------------

int Check(const FileArguments& args, std::ostream& out, std::ostream& err) {
  auto store = OpenTable(args, true, err);
  const std::vector<std::string> faults = store->Check();
  store->Close();
  for (const std::string& fault : faults) out << Utf8(fault) << '\n';
  if (faults.empty()) {
    out << "no faults found\n";
    return 0;
  }
  out << faults.size() << (faults.size() == 1 ? " fault found\n" : " faults found\n");
  return 1;
}

// ---- blank ----------------------------------------------------------------------------------

int Blank(const FileArguments& args, std::ostream& out) {
  tessera::TnxBlankTableOptions options;
  options.overwrite = args.force;
  if (!args.encryptWithFile.empty()) {
    tessera::nxEncryptionSettings().LoadPassPhraseFile(0, args.encryptWithFile);
    options.encryptionEngine = std::string(tessera::kNx1xEncryptionEngineName);
  }
  tessera::WriteBlankReportTable(args.path, options);
  out << "wrote the blank report table to \"" << args.path << "\"\n";
  return 0;
}

}  // namespace

int RunBlankCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const CommandShape shape{"blank", kBlankUsage, Option::kForce | Option::kEncryptWith, 1};
  return RunCommand(shape, argc, argv, out, err,
                    [](const FileArguments& args, std::ostream& os) { return Blank(args, os); });
}

int RunExportCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const CommandShape shape{"export", kExportUsage,
                           Option::kJson | Option::kCsv | Option::kPassphrase, 1};
  return RunCommand(
      shape, argc, argv, out, err,
      [&err](const FileArguments& args, std::ostream& os) { return Export(args, os, err); });
}

int RunImportCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const CommandShape shape{"import", kImportUsage, static_cast<unsigned>(Option::kPassphrase), 2};
  return RunCommand(
      shape, argc, argv, out, err,
      [&err](const FileArguments& args, std::ostream& os) { return Import(args, os, err); });
}

int RunCheckCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const CommandShape shape{"check", kCheckUsage, static_cast<unsigned>(Option::kPassphrase), 1};
  return RunCommand(
      shape, argc, argv, out, err,
      [&err](const FileArguments& args, std::ostream& os) { return Check(args, os, err); });
}

}  // namespace nx1tool
