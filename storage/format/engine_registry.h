// Storage engines are found by name: every engine class registers a factory
// under a name (kDefaultEngineName, "nx1xDefault", for all engines of this
// system; storage/dict/data_dictionary.h) in the registry
// of its kind (stream, auto-increment, record, ...). The data dictionary and
// the file header name the engines a table uses.
//
// Names are compared without regard to ASCII case. A registry refuses a second
// factory under the same name.
//
// Thread-safety: Register/Unregister/Create may be called from any thread (a
// mutex guards the table); factories themselves must be thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exception.h"

namespace tessera {

// Errors of engine lookup: 15503 "Unknown %s engine: \"%s\"".
class EnxEngineRegistryException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

bool EngineNamesEqual(std::string_view a, std::string_view b);

// The registry of one engine kind. `Engine` is the kind's base class; the
// factory receives `Args...` (the file and context the engine is bound to).
template <typename Engine, typename... Args>
class TnxEngineRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Engine>(Args...)>;

  // `kindCaption` is the word the unknown-engine message uses ("stream", "Record" ...).
  explicit TnxEngineRegistry(std::string kindCaption) : caption_(std::move(kindCaption)) {}
  TnxEngineRegistry(const TnxEngineRegistry&) = delete;
  TnxEngineRegistry& operator=(const TnxEngineRegistry&) = delete;

  // Returns false (and changes nothing) when the name is taken.
  bool Register(std::string name, Factory factory) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (EngineNamesEqual(e.name, name)) return false;
    }
    entries_.push_back({std::move(name), std::move(factory)});
    return true;
  }

  // Returns false when the name is not registered.
  bool Unregister(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (EngineNamesEqual(it->name, name)) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

  bool IsRegistered(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (EngineNamesEqual(e.name, name)) return true;
    }
    return false;
  }

  // Creates the engine registered as `name`.
  // Errors: 15503 "Unknown <kind> engine: \"<name>\"" when none is.
  std::unique_ptr<Engine> Create(std::string_view name, Args... args) const {
    Factory factory;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_) {
        if (EngineNamesEqual(e.name, name)) {
          factory = e.factory;
          break;
        }
      }
    }
    if (!factory) {
      const std::string n(name);
      throw EnxEngineRegistryException(nxe_SubEngineNotSupported, "Unknown %s engine: \"%s\"",
                                       caption_.c_str(), n.c_str());
    }
    return factory(std::forward<Args>(args)...);
  }

 private:
  struct Entry {
    std::string name;
    Factory factory;
  };
  std::string caption_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tessera
