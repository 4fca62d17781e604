// The exceptions of the storage side.
//
// `Exception` is the common base of every exception this layer raises (it plays the desktop
// platform's base exception class); `EnxBaseException` adds an error code from
// infra/error_codes.h and forms the visible message "Tessera: <text> [$<hex>/<decimal>]".
// Each module derives one class of its own from `EnxBaseException` (or from
// `EnxServerException` for the server and its storage engines) with no behaviour of its own,
// so that a handler can tell where a failure came from.
//
// Operating-system failures are turned into an exception carrying the caller's error code by
// nxRaiseOSError(); convert errno exactly once, where the system call failed.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "infra/error_codes.h"
#include "infra/str_format.h"

namespace tessera {

// Base of every exception of this layer. Holds the visible message.
// Thread-safety: an instance is not shared; copying is allowed (exceptions are copied when
// thrown and rethrown).
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  // The visible message.
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The name of the most derived class without its namespace, e.g. "EnxBaseException"; used in
  // log lines that name the exception class.
  std::string ClassName() const;

 protected:
  void SetMessage(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

// The demangled name of a type without its namespace qualifiers ("TnxEventLog").
std::string nxPlainTypeName(const std::type_info& type);

// The name of the most derived class of any exception, without namespace (see
// Exception::ClassName); for exceptions outside this layer the demangled type name.
std::string nxExceptionClassName(const std::exception& error);

// An exception carrying a storage-side error code.
//
// The text of a code-only exception comes from the class-level message lookup: the base uses
// nxErrorMessage(); a subclass that has texts of its own passes its lookup to the protected
// constructor (C++ has no virtual class functions, and a virtual call from a constructor would
// not reach the subclass, so the lookup is handed over explicitly).
class EnxBaseException : public Exception {
 public:
  // The class-level message lookup: the text for a code.
  using MessageLookup = std::string (*)(int32_t code);

  // Code alone: the text is the class's message for the code.
  explicit EnxBaseException(int32_t code) : EnxBaseException(code, &ErrorString) {}

  // Code and text.
  EnxBaseException(int32_t code, std::string text);

  // Code and a printf-style format with at least one argument; the text is formatted first.
  // Requires: the arguments are what `format` asks for (plain values and C strings).
  template <typename... Args>
  requires(sizeof...(Args) > 0) EnxBaseException(int32_t code, const char* format, Args... args)
      : EnxBaseException(code, nxFormat(format, args...)) {}

  // The error code (0 when the exception was raised without one).
  int32_t ErrorCode() const noexcept { return errorCode_; }
  // True when a code was given (every constructor of this class sets one; component
  // exceptions raised with a text only have none).
  bool ErrorCodeSet() const noexcept { return errorCodeSet_; }
  // The text without the "Tessera: " prefix and the code suffix.
  const std::string& ErrorText() const noexcept { return errorText_; }

  // The base class's message lookup: nxErrorMessage().
  static std::string ErrorString(int32_t code) { return nxErrorMessage(code); }

  // The visible message for a text and a code: "Tessera: %s [$%x/%d]".
  static std::string FormatMessage(const std::string& text, int32_t code);

 protected:
  // Code alone with the class's own message lookup.
  EnxBaseException(int32_t code, MessageLookup lookup);

  // For subclasses that form the visible message themselves.
  struct PreformattedTag {};
  EnxBaseException(PreformattedTag, int32_t code, bool codeSet, std::string text,
                   std::string message);

 private:
  int32_t errorCode_;
  bool errorCodeSet_;
  std::string errorText_;
};

// Errors raised by the server engine and the storage engines below it.
class EnxServerException : public EnxBaseException {
 public:
  using EnxBaseException::EnxBaseException;
};

// Errors raised by the server engine itself.
class EnxServerEngineException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// Operating-system failures inside the server.
class EnxServerOSException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// Errors of the thread classes (infra/thread.h).
class EnxThread : public EnxBaseException {
 public:
  using EnxBaseException::EnxBaseException;
};

// Errors of TnxMemoryStream (infra/memory_stream.h).
class EnxMemoryStream : public EnxBaseException {
 public:
  using EnxBaseException::EnxBaseException;
};

// Out of memory or address space in the memory manager; always code 9473.
class EnxOutOfMemory : public EnxBaseException {
 public:
  EnxOutOfMemory() : EnxBaseException(nxe_OutOfMemory) {}
};

// The text for an operating-system failure:
//   "Operating system error while %s: %s ($%x/%d)"  description, system text, error hex/decimal
//   "Operating system error: %s ($%x/%d)"            no description
//   "A call to an OS function failed while %s"       system error 0, with description
//   "A call to an OS function failed."               neither
// `osError` is an errno value; its system text is strerror's.
std::string nxOSErrorText(int osError, std::string_view description);

// The calling thread's last system error (errno).
int nxLastOSError() noexcept;

// Raises an exception of class E (EnxBaseException or a descendant with its constructors)
// carrying `errorCode` and the operating-system text for `osError` (see nxOSErrorText).
template <typename E = EnxBaseException>
[[noreturn]] void nxRaiseOSError(int32_t errorCode, int osError, std::string_view description) {
  throw E(errorCode, nxOSErrorText(osError, description));
}

// As above with the calling thread's last system error (errno, read first thing).
template <typename E = EnxBaseException>
[[noreturn]] void nxRaiseLastOSError(int32_t errorCode, std::string_view description = {}) {
  const int osError = nxLastOSError();
  nxRaiseOSError<E>(errorCode, osError, description);
}

}  // namespace tessera
