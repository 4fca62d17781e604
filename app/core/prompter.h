// The questions the document commands ask the user, behind one small interface: the window
// answers them with Qt's dialogs (QtPrompter), tests with scripted answers.
//
// Texts are UTF-8. A message box shows an icon, a caption, a text and a set of buttons and
// answers the button chosen; closing the box without a button answers Cancel when the box has
// one, else No when it has one, else OK. File dialogs answer a full path, or nothing when the
// user cancels.
#pragma once

#include <optional>
#include <string>

namespace ostrevia {

enum class MsgIcon { kNone, kInformation, kWarning, kError, kQuestion };

// Buttons of a message box (a set: combine with |).
enum MsgButton : unsigned {
  kOk = 1u << 0,
  kCancel = 1u << 1,
  kYes = 1u << 2,
  kNo = 1u << 3,
};

struct MessageRequest {
  MsgIcon icon = MsgIcon::kNone;
  std::string caption;
  std::string text;
  unsigned buttons = kOk;
};

struct FileRequest {
  std::string folder;      // initial folder
  std::string filter;      // "File di dati (*.nx1)"
  std::string defaultExt;  // "nx1", added when the chosen name has no extension
  std::string presetName;  // file name shown at first (save dialog), without extension
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows the box modally; answers the button chosen (one of request.buttons).
  virtual MsgButton Message(const MessageRequest& request) = 0;
  // The open dialog: an existing file, or nothing.
  virtual std::optional<std::string> OpenFileName(const FileRequest& request) = 0;
  // The save dialog (no overwrite question of its own; the commands ask that).
  virtual std::optional<std::string> SaveFileName(const FileRequest& request) = 0;
  // The application's standard error box for an exception that ended a command.
  virtual void ShowError(const std::string& message) = 0;
  // The busy cursor (arrow with hourglass) on or off.
  virtual void SetBusy(bool busy) = 0;
};

}  // namespace ostrevia
