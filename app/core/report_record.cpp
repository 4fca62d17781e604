/*
 * Holds the field list of the report record as one constant table and builds the data set's
 * persistent fields from it. ReportFields hands the table out as a read-only view, while
 * AddReportFields walks it from top to bottom and creates a field object per row. Both therefore
 * follow the same order, and a change to a row reaches both. The target data set must be closed
 * and still without these fields when they are added.
 */
#include "app/core/report_record.h"

#include <memory>
#include <string>

namespace ostrevia {

namespace {

using platform::TFieldType;
// One-letter aliases that keep the rows of kFields short; they are local to this source file.
constexpr TFieldType I = TFieldType::ftSmallint;
constexpr TFieldType S = TFieldType::ftString;
constexpr TFieldType D = TFieldType::ftDate;
constexpr TFieldType M = TFieldType::ftMemo;

// Row order matters, because fields are added in this order and it has to match the stored one.
// The size is given for S rows only and is 0 elsewhere. The last column is true for the weights
// and their two totals, but not for Anno, although it is also a small integer.
constexpr ReportFieldDef kFields[] = {
    {"Anno", I, 0, false},
    {"Cognome", S, 35, false},
    {"Nome", S, 35, false},
    {"Luogo", S, 35, false},
    {"Provincia", S, 2, false},
    {"Data", D, 0, false},
    {"Qualifica", S, 30, false},
    {"Decorrenza", D, 0, false},
    {"Sede3112", S, 20, false},
    {"Ufficio3112", S, 255, false},
    {"Incarico3112", S, 255, false},
    {"Funzione", S, 255, false},
    {"SedeAttuale", S, 20, false},
    {"Precedenti", M, 0, false},
    {"Incarichi", M, 0, false},
    {"Corsi", M, 0, false},
    {"Pubblicazioni", M, 0, false},
    {"Studio", M, 0, false},
    {"Professionali", M, 0, false},
    {"Idoneita", S, 10, false},
    {"Dimora", S, 255, false},
    {"Telefono", S, 30, false},
    {"StatoCivile", S, 10, false},
    {"Coniuge", S, 100, false},
    {"AttivitaConiuge", S, 255, false},
    {"Figli", M, 0, false},
    {"Scuola", M, 0, false},
    {"Lingue", S, 255, false},
    {"Informatica", S, 255, false},
    {"Altre", S, 255, false},
    {"Gradimento", S, 20, false},
    {"AspImpiego", S, 255, false},
    {"AspUfficio", S, 255, false},
    {"Personali", S, 255, false},
    {"Familiari", S, 255, false},
    {"Convivente", S, 100, false},
    {"AttivitaConvivente", S, 255, false},
    {"Varie", M, 0, false},
    {"TipologieGen", M, 0, false},
    {"UnitaGen", M, 0, false},
    {"SpesaGen", M, 0, false},
    {"ProposteGen", M, 0, false},
    {"Obiettivi1", M, 0, false},
    {"Obiettivi2", M, 0, false},
    {"Obiettivi3", M, 0, false},
    {"Obiettivi4", M, 0, false},
    {"Risultati1", M, 0, false},
    {"Risultati2", M, 0, false},
    {"Risultati3", M, 0, false},
    {"Risultati4", M, 0, false},
    {"Peso1", I, 0, true},
    {"Peso2", I, 0, true},
    {"Peso3", I, 0, true},
    {"Peso4", I, 0, true},
    {"Attivita5", M, 0, false},
    {"Attivita6", M, 0, false},
    {"Attivita7", M, 0, false},
    {"Attivita8", M, 0, false},
    {"Risultati5", M, 0, false},
    {"Risultati6", M, 0, false},
    {"Risultati7", M, 0, false},
    {"Risultati8", M, 0, false},
    {"Peso5", I, 0, true},
    {"Peso6", I, 0, true},
    {"Peso7", I, 0, true},
    {"Peso8", I, 0, true},
    {"TipologieA1", M, 0, false},
    {"UnitaA1", M, 0, false},
    {"SpesaA1", M, 0, false},
    {"ProposteA1", M, 0, false},
    {"TipologieA2", M, 0, false},
    {"UnitaA2", M, 0, false},
    {"SpesaA2", M, 0, false},
    {"ProposteA2", M, 0, false},
    {"B1", M, 0, false},
    {"B2", M, 0, false},
    {"B3", M, 0, false},
    {"B4", M, 0, false},
    {"B5", M, 0, false},
    {"C1", M, 0, false},
    {"C2", M, 0, false},
    {"TotalePesiA1", I, 0, true},
    {"TotalePesiA2", I, 0, true},
};
// Catches a row added or lost at compile time. It compares the count only, so two swapped rows or
// a wrong type would still compile.
static_assert(std::size(kFields) == 83);

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::span<const ReportFieldDef> ReportFields() { return kFields; }

void AddReportFields(platform::TDataSet& table) {
  for (const ReportFieldDef& def : kFields) {
    std::unique_ptr<platform::TField> field = platform::CreateFieldOfType(def.kind, def.size);
    field->SetFieldName(std::string(def.name));
    // The component name carries the data set's prefix while the field name does not: the first
    // row gives field "Anno" and component "nxDatiAnno".
    field->SetName(std::string(kReportDataSetName) + std::string(def.name));
    // The table takes over ownership here. If a later row throws, the fields already added stay in
    // the table, as nothing is rolled back.
    table.Fields().Add(std::move(field));
  }
}

}  // namespace ostrevia
