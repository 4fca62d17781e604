/*
 * Composes the message of the layer's error and keeps its code and bare text beside it. The public
 * constructors differ only in which parts they are given; each puts the message together and ends
 * in the protected constructor, which stores the three parts. The identity functions supply the
 * name that stands in the message.
 */
#include "client/database_error.h"

#include "infra/component/component.h"
#include "infra/error_codes.h"
#include "infra/str_format.h"

namespace tessera {
namespace {

// Shows the code in hexadecimal and decimal: 8706 gives "[$2202/8706]". A negative code appears in
// hexadecimal as its 32-bit two's complement.
std::string CodeSuffix(int32_t code) {
  return nxFormat("[$%x/%d]", static_cast<unsigned>(code), code);
}

}  // namespace

// The Formatted wrapper keeps this overload apart from the one taking identity, code and text,
// which would otherwise accept the same kinds of argument.
EnxDatabaseError::EnxDatabaseError(Formatted message, int32_t code, std::string text)
    : platform::EDatabaseError(message.message), code_(code), text_(std::move(text)) {}

EnxDatabaseError::EnxDatabaseError(std::string_view identity, int32_t code)
    : EnxDatabaseError(identity, code, nxErrorMessage(code)) {}

EnxDatabaseError::EnxDatabaseError(std::string_view identity, std::string_view text)
    : EnxDatabaseError(Formatted{"Tessera: " + std::string(identity) + ": " + std::string(text) +
                                 " [no error code]"},
                       0, std::string(text)) {}

EnxDatabaseError::EnxDatabaseError(std::string_view identity, int32_t code, std::string_view text)
    : EnxDatabaseError(Formatted{"Tessera: " + std::string(identity) + ": " + std::string(text) +
                                 " " + CodeSuffix(code)},
                       code, std::string(text)) {}

EnxDatabaseError::EnxDatabaseError(int32_t code)
    : EnxDatabaseError(Formatted{nxErrorMessage(code) + " " + CodeSuffix(code)}, code,
                       nxErrorMessage(code)) {}

EnxDatabaseError::EnxDatabaseError(int32_t code, std::string_view text)
    : EnxDatabaseError(Formatted{std::string(text) + " " + CodeSuffix(code)}, code,
                       std::string(text)) {}

std::string nxDataAccessIdentity(const TnxComponentBase* component) {
  return nxComponentIdentity(component);
}

std::string nxDataAccessIdentity(std::string_view name, std::string_view className) {
  if (!name.empty()) return std::string(name);
  return "<unnamed " + std::string(className) + " instance>";
}

}  // namespace tessera
