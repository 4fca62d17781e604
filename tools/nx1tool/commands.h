// The nx1tool commands. Each Run* function takes the words after its command name, prints its
// output and messages, and returns the exit code (see command.h).
//
//   info FILE        the header, engines, streams and record count
//   dict FILE        the data dictionary
//   export FILE      every record in index order, as JSON or CSV
//   import FILE DATA records from JSON or CSV, in one fail-safe transaction
//   check FILE       verifies the whole file
//   blank OUT        writes the blank report table
#pragma once

namespace nx1tool {

int RunInfoCommand(int argc, char** argv);
int RunDictCommand(int argc, char** argv);
int RunExportCommand(int argc, char** argv);
int RunImportCommand(int argc, char** argv);
int RunCheckCommand(int argc, char** argv);
int RunBlankCommand(int argc, char** argv);

}  // namespace nx1tool
