/*
 * Builds the command list by appending and hands out indices, which stay usable when the vectors
 * grow and references do not.
 */
#include "report/commands/command_list.h"

namespace rg {

bool IsNumericFormat(TRgBaseFormatIDs id) {
  switch (id) {
    case TRgBaseFormatIDs::fiExp:
    case TRgBaseFormatIDs::fiFix:
    case TRgBaseFormatIDs::fiNum:
    case TRgBaseFormatIDs::fiCur:
    case TRgBaseFormatIDs::fiFixR:
    case TRgBaseFormatIDs::fiNumR:
      return true;
    default:
      return false;
  }
}

void TRgCommandList::AddTextUpTo(std::size_t pos) {
  if (pos <= LastEnd() && !commands.empty()) return;
  if (pos == 0) return;
  if (!commands.empty() && commands.back().kind == TRgCommandKind::ckText) {
    // A run ending at 10 that is asked to reach 25 simply ends at 25, so two text commands never
    // become neighbours through this method.
    commands.back().end = pos;
    return;
  }
  TRgCommand c;
  c.kind = TRgCommandKind::ckText;
  c.end = pos;
  commands.push_back(std::move(c));
}

int TRgCommandList::Add(TRgCommandKind kind, std::size_t end) {
  TRgCommand c;
  c.kind = kind;
  c.end = end;
  commands.push_back(std::move(c));
  return static_cast<int>(commands.size()) - 1;
}

int TRgCommandList::AddContent(TRgRowContent content) {
  contents.push_back(std::move(content));
  return static_cast<int>(contents.size()) - 1;
}

}  // namespace rg
