// Small file utilities of the server engine: deleting and renaming files with the storage
// side's errors, and the two path helpers.
#pragma once

#include <string>

#include "platform/file/file_system.h"

namespace tessera {

// Deletes the file `name`.
// Errors: EnxFileException 15393 with the operating-system text "... while deleting a file
// ("name"): ..." (also when there is no such file).
void nxDeleteFile(const std::string& name,
                  platform::FileSystem& fileSystem = platform::defaultFileSystem());

// Renames `from` to `to`; an existing `to` is never replaced (EEXIST).
// Errors: EnxFileException 15394 with "... while renaming a file (from "from" to "to"): ...".
void nxRenameFile(const std::string& from, const std::string& to,
                  platform::FileSystem& fileSystem = platform::defaultFileSystem());

// `folder` and `fileName` joined with exactly one '/' between them (separators at the end of
// the folder and the start of the name are merged). An empty folder gives the name unchanged;
// an empty name gives the folder with one '/' at its end.
std::string nxMakeFullFileName(const std::string& folder, const std::string& fileName);

// `name` and `extension` joined with exactly one full stop ("dati" + "nx1" or ".nx1" ->
// "dati.nx1"). An empty extension gives the name unchanged.
std::string nxMakeFileNameExt(const std::string& name, const std::string& extension);

}  // namespace tessera
