// `nx1tool info FILE [--json]`: the header fields of a table file, its engines
// and streams and its record count. The file is opened read-only and never
// changed.
#pragma once

#include <iosfwd>

namespace nx1tool {

// Runs the command with the arguments after "info". Output goes to `out`,
// errors (the engine's exact message) to `err`. Returns the exit status: 0 on
// success, 1 when the file cannot be read as a table, 2 for a usage error.
int RunInfoCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace nx1tool
