/*
 * Takes the owner lock on a journal file, for a writer creating one and for recovery claiming one,
 * and afterwards checks that the name still leads to the locked file. Closing the handle lets the
 * lock go, so deletion comes before the close and flushing leaves the handle open.
 */
#include "storage/journal/journal_file.h"

#include <cerrno>

namespace tessera {

platform::OpenOptions TnxJournalFile::Options(platform::FileCreation creation) const {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kReadWrite;
  options.share = platform::FileShare::kReadWrite;
  options.creation = creation;
  options.regularOnly = true;
  return options;
}

int TnxJournalFile::CreateLocked() {
  if (IsOpen()) Close();
  int error = FileSystem().Open(FileName(), Options(platform::FileCreation::kCreateNew), &handle_);
  if (error == EEXIST) return EEXIST;
  if (error != 0) RaiseOpenError(error);
  SetOpenModes(TnxFileOpenMode::ReadWrite, TnxFileShareMode::Shared, false);
  if ((error = handle_.Lock(true)) != 0) {
    handle_.Close();
    RaiseOpenError(error);
  }
  bool named = false;
  if ((error = handle_.IsNamedBy(FileName(), &named)) != 0) {
    handle_.Close();
    RaiseOpenError(error);
  }
  if (!named) {
    handle_.Close();
    return ENOENT;
  }
  return 0;
}

TnxJournalFile::Claim TnxJournalFile::OpenForRecovery() {
  if (IsOpen()) Close();
  int error =
      FileSystem().Open(FileName(), Options(platform::FileCreation::kOpenExisting), &handle_);
  if (error == platform::kNotRegularFileError) return Claim::NotRegular;
  if (error == ENOENT) return Claim::Gone;
  if (error != 0) RaiseOpenError(error);
  SetOpenModes(TnxFileOpenMode::ReadWrite, TnxFileShareMode::Shared, false);
  // Passing false means no waiting: a lock held elsewhere comes back as kFileInUseError, an
  // ordinary result here and not an exception.
  error = handle_.Lock(false);
  if (error == platform::kFileInUseError) {
    handle_.Close();
    return Claim::InUse;
  }
  if (error != 0) {
    handle_.Close();
    RaiseOpenError(error);
  }
  bool named = false;
  if ((error = handle_.IsNamedBy(FileName(), &named)) != 0) {
    handle_.Close();
    RaiseOpenError(error);
  }
  // The writer may have deleted its journal between the open and the lock. The handle still reads
  // the nameless file, whose records must not be applied.
  if (!named) {
    handle_.Close();
    return Claim::Gone;
  }
  return Claim::Locked;
}

int TnxJournalFile::DeleteAndClose() {
  // An object that is not open returns 0 and deletes nothing.
  const int error = IsOpen() ? FileSystem().DeleteFile(FileName()) : 0;
  handle_.Close();
  return error;
}

void TnxJournalFile::DoFlushHandle(bool hard) {
  // A flush that is not hard does nothing, so steps that depend on disk order need a hard one.
  if (!hard) return;
  if (const int error = handle_.Flush(); error != 0) RaiseFlushError(error);
}

}  // namespace tessera
