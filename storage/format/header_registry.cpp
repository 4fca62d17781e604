/*
 * Keeps file-header formats in a list sorted by signature, so that adding and finding a format are
 * binary searches over the same byte order. Registry operations hold the mutex while they use the
 * list. A lookup hands out a shared pointer, so a format that was found stays alive even when it
 * is unregistered afterwards.
 */
#include "storage/format/header_registry.h"

#include <algorithm>
#include <cstring>

namespace tessera {

namespace {
// memcmp compares the bytes as unsigned, so 0x80 sorts after 0x7F whether or not char is signed.
bool SignatureLess(const std::array<char, 4>& a, const std::array<char, 4>& b) {
  return std::memcmp(a.data(), b.data(), 4) < 0;
}
}  // namespace

bool TnxFileHeaderAccessRegistry::Register(
    std::shared_ptr<const TnxBaseFileHeaderAccessFactory> factory) {
  std::lock_guard lock(mutex_);
  const auto signature = factory->Signature();
  // Finds the first format not below the new signature. If that one is equal, the signature is
  // taken; otherwise inserting in front of it keeps the order that Find relies on.
  auto it = std::lower_bound(
      factories_.begin(), factories_.end(), signature,
      [](const auto& f, const std::array<char, 4>& s) { return SignatureLess(f->Signature(), s); });
  if (it != factories_.end() && (*it)->Signature() == signature) return false;
  factories_.insert(it, std::move(factory));
  return true;
}

bool TnxFileHeaderAccessRegistry::Unregister(const std::array<char, 4>& signature) {
  std::lock_guard lock(mutex_);
  for (auto it = factories_.begin(); it != factories_.end(); ++it) {
    if ((*it)->Signature() == signature) {
      factories_.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<const TnxBaseFileHeaderAccessFactory> TnxFileHeaderAccessRegistry::Find(
    const uint8_t* signature) const {
  std::array<char, 4> key;
  std::memcpy(key.data(), signature, 4);
  std::lock_guard lock(mutex_);
  auto it = std::lower_bound(
      factories_.begin(), factories_.end(), key,
      [](const auto& f, const std::array<char, 4>& s) { return SignatureLess(f->Signature(), s); });
  if (it != factories_.end() && (*it)->Signature() == key) return *it;
  return nullptr;
}

bool TnxFileHeaderAccessRegistry::Empty() const {
  std::lock_guard lock(mutex_);
  return factories_.empty();
}

std::vector<std::array<char, 4>> TnxFileHeaderAccessRegistry::Signatures() const {
  std::lock_guard lock(mutex_);
  std::vector<std::array<char, 4>> out;
  for (const auto& f : factories_) out.push_back(f->Signature());
  return out;
}

std::shared_ptr<const TnxBaseFileHeaderAccessFactory> Tnx1xHeaderFormat() {
  static const auto format = std::make_shared<const Tnx1xFileHeaderAccessFactory>();
  return format;
}

// Built once, even when several threads call first, and not destroyed at exit, so other static
// objects may still use it while they are torn down.
TnxFileHeaderAccessRegistry& DefaultHeaderRegistry() {
  static TnxFileHeaderAccessRegistry* registry = [] {
    auto* r = new TnxFileHeaderAccessRegistry;
    r->Register(Tnx1xHeaderFormat());
    return r;
  }();
  return *registry;
}

}  // namespace tessera
