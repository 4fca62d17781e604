// Test helper: the message of the data-set error an action raises.
#pragma once

#include <functional>
#include <string>

#include "platform/data/db_error.h"

namespace platform {

// The what() of the EDatabaseError that `action` raises, or "" when it raises none.
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return "";
}

}  // namespace platform
