// Where a command's output goes: standard output, or a file that is replaced only when the
// output is complete. Every write is checked, and so are the final flush and close; a failure
// raises ToolError (exit 3) naming the file and the system's reason, so that output written to
// a full disk is never taken for done.
#pragma once

#include <string>
#include <string_view>

namespace nx1tool {

class Output {
 public:
  // `path` "" or "-" is standard output. Any other path is written under a temporary name in
  // the same directory (".NAME.XXXXXX", mode 0666 less the umask) and renamed over `path` by
  // Finish(); until then an existing file of that name stays as it was (a symbolic link is
  // followed: the file it names is replaced). A device or pipe is written in place. Errors:
  // ToolError 3 when the temporary file cannot be made (the directory is missing or not writable).
  explicit Output(const std::string& path);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes the temporary file of an output that was not finished.
  ~Output();

  // Appends `text`; written out in large pieces. Errors: ToolError 3 when a write fails.
  void Write(std::string_view text);
  // The buffer to append to directly; call Flushed() after appending.
  std::string& Buffer() { return buffer_; }
  // Writes the buffer out when it has grown large. Errors: as Write.
  void Flushed() {
    if (buffer_.size() >= kChunk) Drain();
  }

  // Writes what is buffered and completes the output: standard output is flushed and closed
  // (so that a late error of the device is seen); a file is synced to the disk, closed and
  // renamed over its name. Errors: ToolError 3 naming the output.
  void Finish();

  // The name as the user typed it ("standard output" for "-").
  const std::string& Name() const { return name_; }
  bool IsStandardOutput() const { return target_.empty() && !stream_; }

 private:
  static constexpr size_t kChunk = 1 << 16;
  void Drain();
  [[noreturn]] void Fail(const char* what, int error);

  std::string name_;
  std::string target_;     // the final path; "" for standard output
  std::string temporary_;  // the temporary file's path while it exists
  int fd_ = -1;
  bool stream_ = false;  // a device or pipe named by the user, written in place
  bool finished_ = false;
  std::string buffer_;
};

}  // namespace nx1tool
