// CopyFileContents: copies one file whole over another without ever leaving the destination
// half-written.
//
// The bytes go, 8192 at a time, into a new temporary file beside the destination (same folder,
// name ".<name>.XXXXXX.partial"), which is flushed to the disk and then renamed over the
// destination. Until the rename the old destination is untouched; after it the new one is
// complete. A failure removes the temporary file and raises ECopyFileError; the destination is
// then exactly as before.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/file/file_system.h"

namespace ostrevia {

// Message texts: "Cannot open file %s" (the source), "Cannot create file %s" (the destination),
// and for a failure after both were opened "Cannot write file %s: <system text>".
class ECopyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Copies `source` over `destination`. When `destination` names an existing directory, the
// source's file name is appended to it. Returns the full destination path written.
// Requires: `fs` outlives the call. Throws: ECopyFileError as above. Not thread-safe for one
// destination.
std::string CopyFileContents(const std::string& source, const std::string& destination,
                             platform::FileSystem& fs = platform::defaultFileSystem());

// Writes `bytes` to `path` in the same manner (temporary file, flush, rename).
// Throws: ECopyFileError "Cannot create file %s" / "Cannot write file %s: ...".
void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         platform::FileSystem& fs = platform::defaultFileSystem());

}  // namespace ostrevia
