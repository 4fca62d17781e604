// EnxDatabaseError: the error of the client data-access layer. Every non-zero result code of a
// server operation called by a session, database, cursor or data set is raised as one, naming
// the component that called; the layer's own refusals ("DataSet not in editing mode" ...) too.
//
// Messages:
//   raised by a component for a code      "Tessera: <component>: <code's text> [$<hex>/<dec>]"
//   raised by a component with a text      "Tessera: <component>: <text> [no error code]"
//   raised by a component, code and text   "Tessera: <component>: <text> [$<hex>/<dec>]"
//   raised without a component             "<code's text> [$<hex>/<dec>]"
//   without a component, code and text     "<text> [$<hex>/<dec>]"
// A component without a name is "<unnamed <class> instance>", a missing one "<nil pointer>".
// The code texts are the engine's error table (infra/error_codes.h).
//
// It is a platform::EDatabaseError, so data-aware callers that catch the platform's error see it.
// Thread-safety: an instance is not shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/data/db_error.h"

namespace tessera {

class TnxComponentBase;

class EnxDatabaseError : public platform::EDatabaseError {
 public:
  // For a code, raised by the component called `identity` (see nxDataAccessIdentity).
  EnxDatabaseError(std::string_view identity, int32_t code);
  // With a text of the component's own and no code.
  EnxDatabaseError(std::string_view identity, std::string_view text);
  // With a code and a text of the component's own instead of the code's text.
  EnxDatabaseError(std::string_view identity, int32_t code, std::string_view text);
  // For a code, without a component.
  explicit EnxDatabaseError(int32_t code);
  // For a code with a text of its own, without a component: "<text> [$<hex>/<dec>]".
  EnxDatabaseError(int32_t code, std::string_view text);

  // The code, 0 when there is none.
  int32_t ErrorCode() const noexcept { return code_; }
  // The text without prefix and code suffix.
  const std::string& ErrorText() const noexcept { return text_; }

 protected:
  struct Formatted {
    std::string message;
  };
  EnxDatabaseError(Formatted message, int32_t code, std::string text);

 private:
  int32_t code_ = 0;
  std::string text_;
};

// A cached BLOB stream used after its data set released the field buffers:
// "The stream has been disconnected".
class EnxCachedBlobStreamException : public EnxDatabaseError {
 public:
  using EnxDatabaseError::EnxDatabaseError;
};

// The identity of a state component for messages (nxComponentIdentity).
std::string nxDataAccessIdentity(const TnxComponentBase* component);
// The identity of an object that is not a state component: `name`, or "<unnamed <className>
// instance>" when it is empty.
std::string nxDataAccessIdentity(std::string_view name, std::string_view className);

// The layer's own message texts (raised without a code).
namespace nxdb_text {
inline constexpr std::string_view kNoAlias = "AliasName or AliasPath must be specified";
inline constexpr std::string_view kNoSession = "No owning session";
inline constexpr std::string_view kImplicitDatabase =
    "AliasName can't be changed for an implicit database";
inline constexpr std::string_view kNoDatabase = "DataSet cannot open its database";
inline constexpr std::string_view kNotEditing = "DataSet not in editing mode";
inline constexpr std::string_view kNoActiveBuffer = "Could not retrieve the active buffer";
inline constexpr std::string_view kInEditMode = "DataSet in editing mode";
inline constexpr std::string_view kFiltering =
    "No access to field whilst DataSet is being filtered";
inline constexpr std::string_view kBlobFieldReadOnly =
    "The field is readonly but BLOB stream is being opened for read/write access";
inline constexpr std::string_view kBlobNotEditing =
    "The BLOB stream is being opened for read/write access but the DataSet is not being edited";
inline constexpr std::string_view kCircularLink = "Circular data link with data source [%s]";
inline constexpr std::string_view kNoBatchAppend = "BeginBatchAppend was not called";
inline constexpr std::string_view kStreamDisconnected = "The stream has been disconnected";
inline constexpr std::string_view kRecRevRequired =
    "A RecRev field is required for optimistic locking";
inline constexpr std::string_view kRecRevReadOnly = "RecRev fields are read-only";
}  // namespace nxdb_text

}  // namespace tessera
