// `nx1tool dict FILE [--json]`: the data dictionary of a table file: its files, its fields with
// type, units, offset, length, description and default, and its indexes with their keys. The
// file is opened read-only and never changed. Texts are converted from Windows-1252 to UTF-8.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>

#include "storage/dict/data_dictionary.h"

// Runs the command. `argv` is the whole command line: argv[0] the program, argv[1] "dict",
// then FILE and the options. Output goes to stdout, errors (the engine's exact message) to
// stderr. Returns the exit status: 0 on success, 1 when the file cannot be read as a table, 2
// for a usage error.
int RunDictCommand(int argc, char** argv);

namespace nx1tool {

// As RunDictCommand with the arguments after "dict" and the streams given.
int RunDictArguments(int argc, char** argv, std::ostream& out, std::ostream& err);

// Reads the dictionary of the table file at `path` (read-only, shared). Raises the engine's
// exceptions (tessera::Exception) when the file cannot be opened as a table.
std::unique_ptr<tessera::TnxDataDictionary> ReadTableDictionary(const std::string& path);

// The text listing of a dictionary; `fileName` heads it.
void PrintDictionaryText(const tessera::TnxDataDictionary& dictionary, const std::string& fileName,
                         std::ostream& out);

// The JSON form of a dictionary: "file", "version", "signature", "engines", "record_descriptor",
// "blob_descriptor", "files", "fields" (each with "name", "type", "units", "decimals", "offset",
// "length", "description", "required", "hidden", "default" as lower-case hex of the default's
// bytes or null, "default_class"), "indexes" (each with "name", "description", "file",
// "engine", "allow_dups", "key" with "class", "engine", "length" and "fields"),
// "default_index", "field_bytes", "null_offset", "record_length".
nlohmann::ordered_json DictionaryJson(const tessera::TnxDataDictionary& dictionary,
                                      const std::string& fileName);

}  // namespace nx1tool
