// The registry of file-header formats, keyed by the four signature bytes at the
// start of a file. A sorted list that refuses duplicates; formats register
// when the storage engine starts and unregister when it stops.
//
// DefaultHeaderRegistry() is the process-wide registry with the Tessera 1.x
// format ("NX!1", Tnx1xFileHeaderAccessFactory) registered on first use.
// Tests may build registries of their own.
//
// Thread-safety: all operations are guarded by a mutex. Factories are shared
// and must outlive their registration.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/format/file_header.h"

namespace tessera {

class TnxFileHeaderAccessRegistry {
 public:
  TnxFileHeaderAccessRegistry() = default;
  TnxFileHeaderAccessRegistry(const TnxFileHeaderAccessRegistry&) = delete;
  TnxFileHeaderAccessRegistry& operator=(const TnxFileHeaderAccessRegistry&) = delete;

  // Adds a format. Returns false (and changes nothing) when its signature is
  // already registered.
  bool Register(std::shared_ptr<const TnxBaseFileHeaderAccessFactory> factory);
  // Removes the format of `signature`; returns false when none is registered.
  bool Unregister(const std::array<char, 4>& signature);

  // The format for the first four bytes of a file, or nullptr.
  std::shared_ptr<const TnxBaseFileHeaderAccessFactory> Find(const uint8_t* signature) const;
  bool Empty() const;
  // The registered signatures in sorted order.
  std::vector<std::array<char, 4>> Signatures() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const TnxBaseFileHeaderAccessFactory>> factories_;  // sorted
};

TnxFileHeaderAccessRegistry& DefaultHeaderRegistry();

// The format of Tessera 1.x files, shared.
std::shared_ptr<const TnxBaseFileHeaderAccessFactory> Tnx1xHeaderFormat();

}  // namespace tessera
