// The nx1tool commands that write or walk a whole table:
//   blank OUT [--force] [--encrypt-with FILE]   writes the blank report table
//   export FILE [--json|--csv]                  every record in index order, memos included
//   import FILE DATA.json                       inserts records given as JSON objects
//   check FILE                                  verifies the whole file
// Every command that opens an existing table recovers its directory's journals first and
// takes --passphrase FILE for an enciphered table.
//
// Each Run* function takes the words after its command name and returns the exit status:
// 0 on success, 1 on failure (the message on `err`; for check, faults found), 2 for a usage
// error.
#pragma once

#include <iosfwd>

namespace nx1tool {

int RunBlankCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
int RunExportCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
int RunImportCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
int RunCheckCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace nx1tool
