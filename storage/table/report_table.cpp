/*
 * Defines the report table's dictionary from a static field list and writes a table file holding
 * one record of defaults. DefineReportDictionary turns the rows into field descriptors,
 * MakeReportDictionary wraps that in a new object, and WriteBlankReportTable passes the result to
 * the table store. The file is built beside its destination and takes the final name as the last
 * step, while an existing destination is held open. Errors are reported by exception.
 */
#include "storage/table/report_table.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/table/table_store.h"

namespace tessera {

namespace {

using T = TnxFieldType;

// One row of the field list. `units` is passed on as the field's units, for example 35 for the
// short string "Cognome"; dates and memos give 0.
struct ReportField {
  const char* name;
  T type;
  int32_t units;
  const char* description;  // Windows-1252
};

// The fields in stored order.
constexpr ReportField kReportFields[] = {
    {"Anno", T::nxtInt16, 4, "anno di riferimento della relazione"},
    {"Cognome", T::nxtShortString, 35, ""},
    {"Nome", T::nxtShortString, 35, ""},
    {"Luogo", T::nxtShortString, 35, "luogo di nascita"},
    {"Provincia", T::nxtShortString, 2, "provincia di nascita"},
    {"Data", T::nxtDate, 0, "data di nascita"},
    {"Qualifica", T::nxtShortString, 30, ""},
    {"Decorrenza", T::nxtDate, 0, "decorrenza della qualifica"},
    {"Sede3112", T::nxtShortString, 20, "sede di servizio (al 31.12)"},
    {"Ufficio3112", T::nxtShortString, 255, "ufficio di appartenenza (al 31.12)"},
    {"Incarico3112", T::nxtShortString, 255, "incarico svolto (al 31.12)"},
    {"Funzione", T::nxtShortString, 255, "posto di funzione ricoperto"},
    {"SedeAttuale", T::nxtShortString, 20, ""},
    {"Precedenti", T::nxtBlobMemo, 0, "precenti sedi e uffici di servizio"},
    {"Incarichi", T::nxtBlobMemo, 0, "incarichi svolti"},
    {"Corsi", T::nxtBlobMemo, 0, "corsi frequentati"},
    {"Pubblicazioni", T::nxtBlobMemo, 0, "lavori e pubblicazioni"},
    {"Studio", T::nxtBlobMemo, 0, "titoli di studio"},
    {"Professionali", T::nxtBlobMemo, 0, "titoli professionali"},
    {"Idoneita", T::nxtShortString, 10, "idoneit\xE0 fisica al servizio"},
    {"Dimora", T::nxtShortString, 255, ""},
    {"Telefono", T::nxtShortString, 30, ""},
    {"StatoCivile", T::nxtShortString, 10, ""},
    {"Coniuge", T::nxtShortString, 100, "cognome e nome del coniuge"},
    {"AttivitaConiuge", T::nxtShortString, 255, "attivit\xE0 svolta del coniuge"},
    {"Figli", T::nxtBlobMemo, 0, "nome e data di nascita dei figli"},
    {"Scuola", T::nxtBlobMemo, 0, "corso scolastico frequentato dai figli"},
    {"Lingue", T::nxtShortString, 255, "lingue conosciute"},
    {"Informatica", T::nxtShortString, 255, "conoscenze informatiche"},
    {"Altre", T::nxtShortString, 255, "altre conoscenze"},
    {"Gradimento", T::nxtShortString, 20, "gradimento dell'attuale incarico"},
    {"AspImpiego", T::nxtShortString, 255, "aspirazioni di impiego"},
    {"AspUfficio", T::nxtShortString, 255, "aspirazioni di sede e/o ufficio"},
    {"Personali", T::nxtShortString, 255, "situazioni personali particolari"},
    {"Familiari", T::nxtShortString, 255, "situazioni familiari particolari"},
    {"Convivente", T::nxtShortString, 100, "cognome e nome del convivente"},
    {"AttivitaConvivente", T::nxtShortString, 255, "attivit\xE0 svolta dal convivente"},
    {"Varie", T::nxtBlobMemo, 0, ""},
    {"TipologieGen", T::nxtBlobMemo, 0, ""},
    {"UnitaGen", T::nxtBlobMemo, 0, ""},
    {"SpesaGen", T::nxtBlobMemo, 0, ""},
    {"ProposteGen", T::nxtBlobMemo, 0, ""},
    {"Obiettivi1", T::nxtBlobMemo, 0, ""},
    {"Obiettivi2", T::nxtBlobMemo, 0, ""},
    {"Obiettivi3", T::nxtBlobMemo, 0, ""},
    {"Obiettivi4", T::nxtBlobMemo, 0, ""},
    {"Risultati1", T::nxtBlobMemo, 0, ""},
    {"Risultati2", T::nxtBlobMemo, 0, ""},
    {"Risultati3", T::nxtBlobMemo, 0, ""},
    {"Risultati4", T::nxtBlobMemo, 0, ""},
    {"Peso1", T::nxtInt16, 2, ""},
    {"Peso2", T::nxtInt16, 2, ""},
    {"Peso3", T::nxtInt16, 2, ""},
    {"Peso4", T::nxtInt16, 2, ""},
    {"Attivita5", T::nxtBlobMemo, 0, ""},
    {"Attivita6", T::nxtBlobMemo, 0, ""},
    {"Attivita7", T::nxtBlobMemo, 0, ""},
    {"Attivita8", T::nxtBlobMemo, 0, ""},
    {"Risultati5", T::nxtBlobMemo, 0, ""},
    {"Risultati6", T::nxtBlobMemo, 0, ""},
    {"Risultati7", T::nxtBlobMemo, 0, ""},
    {"Risultati8", T::nxtBlobMemo, 0, ""},
    {"Peso5", T::nxtInt16, 2, ""},
    {"Peso6", T::nxtInt16, 2, ""},
    {"Peso7", T::nxtInt16, 2, ""},
    {"Peso8", T::nxtInt16, 2, ""},
    {"TipologieA1", T::nxtBlobMemo, 0, ""},
    {"UnitaA1", T::nxtBlobMemo, 0, ""},
    {"SpesaA1", T::nxtBlobMemo, 0, ""},
    {"ProposteA1", T::nxtBlobMemo, 0, ""},
    {"TipologieA2", T::nxtBlobMemo, 0, ""},
    {"UnitaA2", T::nxtBlobMemo, 0, ""},
    {"SpesaA2", T::nxtBlobMemo, 0, ""},
    {"ProposteA2", T::nxtBlobMemo, 0, ""},
    {"B1", T::nxtBlobMemo, 0, ""},
    {"B2", T::nxtBlobMemo, 0, ""},
    {"B3", T::nxtBlobMemo, 0, ""},
    {"B4", T::nxtBlobMemo, 0, ""},
    {"B5", T::nxtBlobMemo, 0, ""},
    {"C1", T::nxtBlobMemo, 0, ""},
    {"C2", T::nxtBlobMemo, 0, ""},
    {"TotalePesiA1", T::nxtInt16, 2, ""},
    {"TotalePesiA2", T::nxtInt16, 2, ""},
};

// Stops the build when a row is added or removed without changing the count published in the
// header.
static_assert(std::size(kReportFields) == kReportFieldCount);

}  // namespace

// A prefix test is enough because, among the field names above, just "Peso1" to "Peso8" and the
// two "TotalePesi" fields match. A new field whose name starts with either prefix would also get
// the two-byte default, so it would have to be a 16-bit integer.
bool ReportFieldHasZeroDefault(std::string_view fieldName) {
  return fieldName.starts_with("Peso") || fieldName.starts_with("TotalePesi");
}

void DefineReportDictionary(TnxDataDictionary& dictionary) {
  TnxFileDescriptor* file = dictionary.FileDescriptor(0);
  file->SetDescription("");
  file->SetBlockSizeCode(1);
  // Rows are added in array order, which gives the fields their stored order. Moving a row
  // therefore changes the record layout.
  for (const ReportField& row : kReportFields) {
    TnxFieldDescriptor* field =
        dictionary.AddField(row.name, row.description, row.type, row.units, 0, false);
    // Fields without this default are left as AddField made them.
    if (ReportFieldHasZeroDefault(row.name)) {
      // The cast is unchecked: the class name in the string and the type in the cast must stay the
      // same.
      auto* value = static_cast<TnxConstDefaultValueDescriptor*>(
          field->SetDefaultValue("TnxConstDefaultValueDescriptor"));
      // Two bytes match the 16-bit integer type of the weight fields.
      const uint8_t zero[2] = {0, 0};
      value->SetValue(zero);
    }
  }
  // Comes last, once the fields and their defaults are complete.
  dictionary.Prepare();
}

std::unique_ptr<TnxDataDictionary> MakeReportDictionary() {
  auto dictionary = std::make_unique<TnxDataDictionary>();
  DefineReportDictionary(*dictionary);
  return dictionary;
}

void WriteBlankReportTable(const std::string& path, const TnxBlankTableOptions& options) {
  platform::FileSystem& fileSystem =
      options.fileSystem != nullptr ? *options.fileSystem : platform::defaultFileSystem();
  platform::FileAttributes attributes;
  // A zero result means that the path exists. Refusing here, before anything is created, leaves
  // the existing table untouched.
  if (!options.overwrite && fileSystem.GetFileAttributes(path, &attributes) == 0) {
    throw EnxTableStoreException(nxe_TableExists, "Table already exists [%s]", path.c_str());
  }
  auto dictionary = MakeReportDictionary();
  // Must be set before Create is given the dictionary, since that is how the choice of engine
  // reaches the new file.
  if (!options.encryptionEngine.empty()) {
    dictionary->SetEncryptionEngine(options.encryptionEngine);
  }
  // The table is made under a name of its own and renamed over `path` once complete, so that a
  // failure leaves neither a half-made table nor the loss of the file it was to replace.
  const std::string partial = path + ".partial";
  // Replacing a table takes it as opening it for writing does, exclusively, and holds it until
  // the new table has its name: a table another program has open is not replaced.
  platform::FileHandle held;
  // Looks again, because with `overwrite` set the first test never asks the file system. For a new
  // path nothing is opened and `held` stays as it was constructed.
  if (fileSystem.GetFileAttributes(path, &attributes) == 0) {
    platform::OpenOptions exclusive;
    exclusive.access = platform::FileAccess::kReadWrite;
    exclusive.share = platform::FileShare::kExclusive;
    exclusive.regularOnly = true;
    const int error = fileSystem.Open(path, exclusive, &held);
    if (error == platform::kFileInUseError) {
      throw EnxTableStoreException(nxe_FileInUse,
                                   "Cannot access file. File may be in use by another process. "
                                   "[%s]: the table was not replaced",
                                   path.c_str());
    }
    // ENOENT is accepted: the file went away between the lookup and the open, so there is nothing
    // left to hold.
    if (error != 0 && error != ENOENT) {
      throw EnxTableStoreException(nxe_FileInUse, "Table \"%s\" cannot be replaced: %s",
                                   path.c_str(), std::strerror(error));
    }
  }
  TnxTableCreateOptions create;
  // Applies to the partial name, not to `path`: a partial file left by an interrupted run must not
  // block this one. Whether `path` may be replaced was settled above.
  create.overwrite = true;
  create.fileSystem = &fileSystem;
  try {
    auto store = TnxTableStore::Create(partial, *dictionary, create);
    // The new record is inserted without changes, so it holds just what the dictionary's defaults
    // give it.
    std::vector<uint8_t> record = store->NewRecord();
    store->InsertRecord(record, {});
    // Closing before the rename means that an error while finishing the file still finds `path`
    // unchanged, and that the file gets its final name only when it is complete.
    store->Close();
    // `held` is declared outside the try block, so it is still in scope during the rename and goes
    // away when the function returns.
    if (const int error = fileSystem.ReplaceFile(partial, path); error != 0) {
      throw EnxTableStoreException(nxe_FileRenameFailed,
                                   "Table \"%s\" could not be renamed to \"%s\": %s",
                                   partial.c_str(), path.c_str(), std::strerror(error));
    }
  } catch (...) {
    // Reached for a failure in creation, insertion, closing or renaming. `store` has already gone
    // out of scope here. The result of the deletion is ignored so that the caller gets the first
    // error and not one from the cleanup.
    fileSystem.DeleteFile(partial);
    throw;
  }
}

}  // namespace tessera
