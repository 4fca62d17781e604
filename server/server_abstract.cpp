/*
 * Empties the in-memory alias list and converts it to and from a property stream. Writing works on
 * a copy taken under the read guard, while reading holds the write guard throughout, so other
 * threads never see a half-loaded list. Loading goes through AliasAdd, which applies its usual
 * checks to each entry.
 */
#include "server/server_abstract.h"

#include "infra/error_codes.h"
#include "infra/writer.h"
#include "server/filter_engine.h"
#include "server/server_engine.h"

namespace tessera {

// ---- Alias handler: clearing and the stream form ----------------------------------------------
// (adding, deleting, renaming and looking up are in server_engine.cpp)

namespace {

// ReadAliases accepts exactly this value, so changing it makes streams already written unreadable.
constexpr int64_t kAliasFormVersion = 1;

std::string NameProperty(size_t k) { return "Name" + std::to_string(k); }
std::string PathProperty(size_t k) { return "Path" + std::to_string(k); }

}  // namespace

TnxSimpleAliasHandler::TnxSimpleAliasHandler(TnxComponentBase* owner) : TnxBaseAliasHandler(owner) {
  SetDisplayName(std::string(kDisplayName));
}

void TnxSimpleAliasHandler::Clear() {
  TnxPortalWriteGuard guard(portal_);
  aliases_.clear();
}

void TnxSimpleAliasHandler::WriteAliases(TnxMemoryStream& stream) const {
  std::vector<TnxAliasDescriptor> aliases;
  {
    TnxPortalReadGuard guard(portal_);
    // Copying lets the portal be released before the slower stream output begins.
    aliases = aliases_;
  }
  TnxWriter writer(stream);
  writer.WriteInteger("Aliases", kAliasFormVersion);
  size_t k = 0;
  // Numbering runs against name order: aliases A, B, C are written as Name1 = C, Name2 = B, Name3
  // = A.
  for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) {
    ++k;
    writer.WriteString(NameProperty(k), it->name);
    writer.WriteString(PathProperty(k), it->path);
  }
  writer.Finish();
}

void TnxSimpleAliasHandler::ReadAliases(TnxMemoryStream& stream) {
  TnxPortalWriteGuard guard(portal_);
  // The old aliases go before anything is parsed, so a failure at any later step leaves the list
  // empty.
  aliases_.clear();
  std::map<std::string, TnxPropertyValue> properties;
  try {
    properties = nxReadProperties(stream);
  } catch (const EnxBaseException&) {
    throw EnxComponentException(this, nxe_IncompatibleStream);
  }
  const auto version = properties.find("Aliases");
  // The type is tested before std::get, which would otherwise throw std::bad_variant_access for a
  // property of another type.
  if (version == properties.end() || !std::holds_alternative<int64_t>(version->second) ||
      std::get<int64_t>(version->second) != kAliasFormVersion) {
    throw EnxComponentException(this, nxe_IncompatibleStream);
  }
  for (size_t k = 1;; ++k) {
    const auto name = properties.find(NameProperty(k));
    // The first missing name ends the list, so the numbers must run from 1 without gaps.
    if (name == properties.end()) break;
    const auto path = properties.find(PathProperty(k));
    if (path == properties.end() || !std::holds_alternative<std::string>(name->second) ||
        !std::holds_alternative<std::string>(path->second)) {
      // Entries from earlier rounds are already in the list and must be dropped again.
      aliases_.clear();
      throw EnxComponentException(this, nxe_IncompatibleStream);
    }
    // AliasAdd is called with the write guard held, which relies on the portal letting a writer
    // nest. Its code, such as 10009 for a repeated name, is raised unchanged.
    if (const int32_t code =
            AliasAdd(std::get<std::string>(name->second), std::get<std::string>(path->second));
        code != 0) {
      aliases_.clear();
      throw EnxComponentException(this, code);
    }
  }
}

}  // namespace tessera
