/*
 * Builds the texts that exceptions carry: class names from run-time type information, system error
 * descriptions and the visible message with its code. The message is composed once, in the
 * constructor, and the bare text is kept beside it, while class names are worked out on request.
 */
#include "infra/exception.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace tessera {
namespace {}  // namespace

std::string nxPlainTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler returns memory from malloc, hence the free() deleter. If it fails, the mangled
  // name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  // Strip namespaces only from the outermost name (template arguments keep theirs).
  const size_t templateStart = name.find('<');
  // The search runs backwards from the first "<": "tessera::Box<std::string>" becomes
  // "Box<std::string>". Without a "<" it covers the whole name.
  const size_t lastScope = name.rfind("::", templateStart);
  if (lastScope != std::string::npos) name.erase(0, lastScope + 2);
  return name;
}

namespace {

// strerror_r in its GNU or XSI form, whichever the C library offers.
[[maybe_unused]] const char* StrErrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrErrorResult(const char* result, const char*) { return result; }

std::string SystemErrorText(int osError) {
  char buffer[256] = {};
  // The GNU form may return a string outside the buffer, so the result counts, not the buffer.
  // Returning std::string copies it before the buffer goes.
  return StrErrorResult(strerror_r(osError, buffer, sizeof buffer), buffer);
}

}  // namespace

std::string Exception::ClassName() const { return nxPlainTypeName(typeid(*this)); }

std::string nxExceptionClassName(const std::exception& error) {
  return nxPlainTypeName(typeid(error));
}

// The base is initialised first, so the text is read for the message before it is moved into its
// member.
EnxBaseException::EnxBaseException(int32_t code, std::string text)
    : Exception(FormatMessage(text, code)),
      errorCode_(code),
      errorCodeSet_(true),
      errorText_(std::move(text)) {}

EnxBaseException::EnxBaseException(int32_t code, MessageLookup lookup)
    : EnxBaseException(code, lookup(code)) {}

EnxBaseException::EnxBaseException(PreformattedTag, int32_t code, bool codeSet, std::string text,
                                   std::string message)
    : Exception(std::move(message)),
      errorCode_(code),
      errorCodeSet_(codeSet),
      errorText_(std::move(text)) {}

std::string EnxBaseException::FormatMessage(const std::string& text, int32_t code) {
  // Code 9990 gives the suffix "[$2706/9990]".
  return nxFormat("Tessera: %s [$%x/%d]", text.c_str(), static_cast<unsigned>(code), code);
}

int nxLastOSError() noexcept { return errno; }

std::string nxOSErrorText(int osError, std::string_view description) {
  // A string_view need not end in a zero byte, which "%s" requires, so it is copied.
  const std::string what(description);
  if (osError != 0) {
    const std::string system = SystemErrorText(osError);
    if (!what.empty()) {
      return nxFormat("Operating system error while %s: %s ($%x/%d)", what.c_str(), system.c_str(),
                      static_cast<unsigned>(osError), osError);
    }
    return nxFormat("Operating system error: %s ($%x/%d)", system.c_str(),
                    static_cast<unsigned>(osError), osError);
  }
  if (!what.empty()) return nxFormat("A call to an OS function failed while %s", what.c_str());
  return "A call to an OS function failed.";
}

}  // namespace tessera
