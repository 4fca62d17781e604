/*
 * Turns the file system's error codes for deleting and renaming into EnxFileException, with the
 * operation and the names in the text, and joins path parts as plain text without touching the
 * disk. Both joiners trim the separators on either side of the seam and then add one.
 */
#include "storage/file/file_utils.h"

#include "infra/exception.h"
#include "infra/str_format.h"
#include "storage/file/base_file.h"

namespace tessera {

void nxDeleteFile(const std::string& name, platform::FileSystem& fileSystem) {
  if (const int error = fileSystem.DeleteFile(name); error != 0) {
    nxRaiseOSError<EnxFileException>(nxe_FileDeleteFailed, error,
                                     nxFormat("deleting a file (\"%s\")", name.c_str()));
  }
}

void nxRenameFile(const std::string& from, const std::string& to,
                  platform::FileSystem& fileSystem) {
  if (const int error = fileSystem.RenameFile(from, to); error != 0) {
    nxRaiseOSError<EnxFileException>(
        nxe_FileRenameFailed, error,
        nxFormat("renaming a file (from \"%s\" to \"%s\")", from.c_str(), to.c_str()));
  }
}

std::string nxMakeFullFileName(const std::string& folder, const std::string& fileName) {
  if (folder.empty()) return fileName;
  // Stopping at one character keeps the root: "///" shrinks to "/", and the next step then adds no
  // second slash.
  size_t folderEnd = folder.size();
  while (folderEnd > 1 && folder[folderEnd - 1] == '/') --folderEnd;
  std::string result = folder.substr(0, folderEnd);
  if (result != "/") result += '/';
  const size_t nameStart = fileName.find_first_not_of('/');
  if (nameStart != std::string::npos) result += fileName.substr(nameStart);
  return result;
}

std::string nxMakeFileNameExt(const std::string& name, const std::string& extension) {
  // An extension made of full stops alone counts as empty. Otherwise both sides are trimmed, so
  // "dati." and "..nx1" give "dati.nx1".
  const size_t extStart = extension.find_first_not_of('.');
  if (extStart == std::string::npos) return name;
  size_t nameEnd = name.size();
  while (nameEnd > 0 && name[nameEnd - 1] == '.') --nameEnd;
  return name.substr(0, nameEnd) + '.' + extension.substr(extStart);
}

}  // namespace tessera
