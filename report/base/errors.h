// The error classes of the report generator.
//
// Each names the area that failed and carries only its message (an English text followed by the
// offending tag, expression or name). They derive directly from std::runtime_error, the base of
// the platform's exceptions, so that a caller that catches the platform base sees them too.
// Type faults of operators and functions are raised as plain std::runtime_error.
#pragma once

#include <stdexcept>
#include <string>

namespace rg {

// The template is not RTF or one of its header tables cannot be read.
class EBadRtfFormat : public std::runtime_error {
 public:
  explicit EBadRtfFormat(const std::string& message) : std::runtime_error(message) {}
};

// A file or a report variable cannot be read or written.
class EIOError : public std::runtime_error {
 public:
  explicit EIOError(const std::string& message) : std::runtime_error(message) {}
};

// A SCAN block command is used wrongly.
class EIllegalScanUse : public std::runtime_error {
 public:
  explicit EIllegalScanUse(const std::string& message) : std::runtime_error(message) {}
};

// A function, format function or expression is used wrongly.
class EIllegalFunctionUse : public std::runtime_error {
 public:
  explicit EIllegalFunctionUse(const std::string& message) : std::runtime_error(message) {}
};

// An IF block command is used wrongly.
class EIllegalIFUse : public std::runtime_error {
 public:
  explicit EIllegalIFUse(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace rg
