// The maintenance commands of nx1tool, each run through the database server and each safe to
// interrupt (the table is left as it was, or holds the finished result):
//
//   pack FILE                      copies the records into a fresh table that replaces it
//   rebuild-index FILE [INDEX]     rebuilds one index (or every index)
//   restructure FILE DICT [--map NEW=OLD]...   converts the table to a new dictionary
//   recover FILE                   copies what can be read into FILE_Recovered / FILE_Failed
//   count FILE [--filter EXPR]     prints the number of records
//
// Long work shows a progress bar on standard error when it is a terminal (--quiet silences
// it). SIGINT cancels the task, waits for it to end and exits with 130.
#pragma once

namespace nx1tool {

int RunPackCommand(int argc, char** argv);
int RunRebuildIndexCommand(int argc, char** argv);
int RunRestructureCommand(int argc, char** argv);
int RunRecoverCommand(int argc, char** argv);
int RunCountCommand(int argc, char** argv);

}  // namespace nx1tool
