// A journal file with its owner lock. The transaction that writes a journal holds the file's
// owner lock (platform::FileSystem::LockFile: a lock of the handle, not of the process) from
// the moment the file is created until it has deleted it; recovery opens a journal and takes
// that lock without waiting, and leaves alone every journal whose lock it cannot take. So a
// journal is applied or deleted only when no live process owns it: one whose writer died (a
// crash) or gave it up for recovery (KeepForRecovery).
//
// Creation cannot take the lock in the same step as the name, so a writer checks, once it
// holds the lock, that its name still names its file: recovery may have found the fresh
// empty file unlocked in between and deleted it (it deletes only while it holds the lock),
// and the writer then starts again under a new name.
//
// Flushes never close the handle (a close would let the lock go): FlushHandle forces the
// data to the disk and keeps the handle.
//
// Thread-safety: one thread at a time, like every file object.
#pragma once

#include <string>

#include "storage/file/posix_file.h"

namespace tessera {

class TnxJournalFile : public TnxBasePosixFile {
 public:
  using TnxBasePosixFile::TnxBasePosixFile;

  // Creates the file under its name, which must be free, opened for reading and writing
  // (shared: the owner lock, not the share mode, keeps others out), and takes the owner lock,
  // waiting for it. Returns 0, or EEXIST when the name is taken or ENOENT when the file lost
  // its name before the lock was held; the object is closed then and the caller tries another
  // name. Errors: 9221 for any other failure to create or lock.
  int CreateLocked();

  enum class Claim {
    Locked,      // open, the owner lock held, the name still names the file
    InUse,       // another handle holds the owner lock: a live writer's journal
    NotRegular,  // not a regular file (a FIFO, a device ...): no journal
    Gone,        // deleted (or replaced) while recovery looked at it
  };
  // Opens an existing journal for recovery: read and write (the lock needs a handle that can
  // write), never blocking, regular files only, and takes the owner lock without waiting.
  // Only with Locked is the object open. Errors: 9221 for any other failure to open.
  Claim OpenForRecovery();

  // Deletes the file while the lock is still held, then closes the handle (letting the lock
  // go). Returns 0 or the errno of the deletion (the handle is closed all the same).
  int DeleteAndClose();

 protected:
  void DoFlushHandle(bool hard) override;

 private:
  platform::OpenOptions Options(platform::FileCreation creation) const;
};

}  // namespace tessera
