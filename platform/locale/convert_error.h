// The error raised when a text cannot be read as a number, date or time.
//
// Messages are the platform's classic texts, for example "'12,3x' is not a valid floating point
// value" or "'31/02/2024' is not a valid date"; the text quoted is the input as given.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace platform
