// The report record: the 83 fields of table "dati" as the table component nxDati holds them
// (persistent fields named "nxDati" + field name), the fixed value lists of Qualifica and
// Idoneita, and the edit masks of the two date fields.
//
// The order of kReportFields is the stored order of the table's dictionary; the kinds and sizes
// are the client-side ones (ftSmallint, ftString with its size, ftDate, ftMemo).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "platform/data/dataset.h"

namespace ostrevia {

struct ReportFieldDef {
  std::string_view name;      // the field name, as the dictionary spells it
  platform::TFieldType kind;  // ftSmallint, ftString, ftDate or ftMemo
  int size;                   // characters for ftString, 0 otherwise
  bool zeroDefault;           // Peso1..Peso8, TotalePesiA1, TotalePesiA2
};

// The 83 fields in stored order.
std::span<const ReportFieldDef> ReportFields();

// Adds one persistent field per report field to `table` (closed, without fields), named
// "nxDati" + field name, in stored order. Throws: the data set's errors (open set, duplicates).
void AddReportFields(platform::TDataSet& table);

// The data set (component) name the template's tags use.
inline constexpr std::string_view kReportDataSetName = "nxDati";
// The table name and its working file.
inline constexpr std::string_view kReportTableName = "dati";

// The 14 values of Qualifica, in list order.
inline constexpr std::array<std::string_view, 14> kQualificaValues = {
    "Dirigente superiore",         "Dirigente superiore ingegnere",
    "Dirigente superiore fisico",  "Dirigente superiore chimico",
    "Dirigente superiore biologo", "Dirigente superiore psicologo",
    "Dirigente superiore medico",  "Primo dirigente",
    "Primo dirigente ingegnere",   "Primo dirigente fisico",
    "Primo dirigente chimico",     "Primo dirigente biologo",
    "Primo dirigente psicologo",   "Primo dirigente medico"};

// The captions and stored values of the two Idoneita radio buttons.
inline constexpr std::array<std::string_view, 2> kIdoneitaValues = {"Assoluta", "Parziale"};

// Edit mask of Data and Decorrenza: day/month/four-digit year, literals kept, blank shown as "_".
inline constexpr std::string_view kDateEditMask = "!99/99/0000;1;_";

// The eight weight fields, in order, and the two totals.
inline constexpr std::array<std::string_view, 8> kWeightFields = {
    "Peso1", "Peso2", "Peso3", "Peso4", "Peso5", "Peso6", "Peso7", "Peso8"};
inline constexpr std::string_view kTotalA1Field = "TotalePesiA1";
inline constexpr std::string_view kTotalA2Field = "TotalePesiA2";

}  // namespace ostrevia
