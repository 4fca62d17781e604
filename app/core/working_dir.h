// The program's per-user working directory (Qt's AppDataLocation, e.g. ~/.local/share/Ostrevia):
// the files the program owns there, the lock that keeps a second instance from writing over
// the first one's working copy, and the mark that tells a later start that unsaved work was
// left behind by a session that did not end cleanly.
//
// Files:
//   relazione.rtf       the template, written at every start, deleted at exit
//   dati.nx1            the working copy, written at start, afterwards by Open and the engine
//   OutFile.doc         the filled report of print preparation, deleted at exit
//   ostrevia.lock       held locked (an open-file-description lock) for the life of the instance
//   dati.nx1.unsaved    present while the working copy holds work not yet saved to a report
//                       file; holds the full path of that report file (UTF-8), or nothing when
//                       the report has none yet
#pragma once

#include <optional>
#include <string>

namespace ostrevia {

struct WorkingFiles {
  explicit WorkingFiles(std::string directory);
  std::string directory;  // without a trailing slash
  std::string templatePath;
  std::string workingCopy;
  std::string outputPath;
  std::string lockPath;
  std::string markPath;
};

// The single-instance lock. Acquire() takes it without waiting; the lock goes with the object
// (and with the process). Requires: the directory exists. Not thread-safe.
class InstanceLock {
 public:
  explicit InstanceLock(std::string path) : path_(std::move(path)) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  // True when this object now holds the lock; false when another instance holds it.
  // Throws: std::runtime_error when the lock file cannot be opened (with its path).
  bool Acquire();
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The unsaved-work mark. All operations ignore failures of the file system (the mark is a help
// for recovery, never a reason to stop the user's work).
class UnsavedMark {
 public:
  explicit UnsavedMark(std::string path) : path_(std::move(path)) {}
  // Writes the mark with the report file's path (may be empty).
  void Set(const std::string& reportFile);
  void Clear();
  // The mark's report file path when the mark exists, else nothing.
  std::optional<std::string> Read() const;

 private:
  std::string path_;
};

}  // namespace ostrevia
