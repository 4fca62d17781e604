/*
 * Implements the ownership tree, the links between components, their exceptions and the class
 * registry. A component enters its owner's list in its constructor and leaves it in its
 * destructor, so deleting an owner takes its children with it. Free notifications and links are
 * kept as a pair of entries, one in either component, and the destructor of either side clears
 * both. Destruction deals with the links first, then the children, then the free-notification
 * subscribers and last the owner.
 */
#include "infra/component/component.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <typeinfo>

#include "infra/event_log.h"

namespace tessera {
namespace {

// codeSet, not the value of code, picks the form, so a code of 0 can still be shown. Code 255 ends
// the message with [$ff/255].
std::string ComponentMessage(const std::string& identity, const std::string& text, int32_t code,
                             bool codeSet) {
  if (codeSet) {
    return nxFormat("Tessera: %s: %s [$%x/%d]", identity.c_str(), text.c_str(),
                    static_cast<unsigned>(code), code);
  }
  return nxFormat("Tessera: %s: %s [no error code]", identity.c_str(), text.c_str());
}

void EraseValue(std::vector<TnxComponentBase*>& list, TnxComponentBase* value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, TnxComponentFactory> classes;  // sorted by class name
};

Registry& ClassRegistry() {
  // Lives for the whole process. The classes of this library are registered from the start,
  // so that they are found by name even where nothing refers to them directly.
  static Registry* registry = [] {
    // Allocated and not freed, so the map still exists when static TnxClassRegistration objects
    // unregister their classes at exit.
    auto* created = new Registry();
    // Put straight into the map because RegisterClass would call ClassRegistry again while its
    // static is still being initialised.
    created->classes.emplace("TnxEventLog", &nxCreateEventLog);
    return created;
  }();
  return *registry;
}

[[maybe_unused]] const bool kRegistryCreatedAtLoad = (ClassRegistry(), true);

}  // namespace

std::string nxComponentIdentity(const TnxComponentBase* component) {
  if (component == nullptr) return "<nil pointer>";
  if (!component->Name().empty()) return component->Name();
  return nxFormat("<unnamed %s instance>", component->ClassName().c_str());
}

EnxComponentException::EnxComponentException(const TnxComponentBase* component, int32_t code)
    : EnxComponentException(component, code, nxErrorMessage(code)) {}

EnxComponentException::EnxComponentException(const TnxComponentBase* component, int32_t code,
                                             std::string text)
    : EnxBaseException(PreformattedTag{}, code, true, text,
                       ComponentMessage(nxComponentIdentity(component), text, code, true)),
      componentName_(nxComponentIdentity(component)) {}

EnxComponentException::EnxComponentException(const TnxComponentBase* component, std::string text)
    : EnxBaseException(PreformattedTag{}, 0, false, text,
                       ComponentMessage(nxComponentIdentity(component), text, 0, false)),
      componentName_(nxComponentIdentity(component)) {}

// --- TnxComponentBase ---

TnxComponentBase::TnxComponentBase(TnxComponentBase* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->InsertComponent(this);
}

TnxComponentBase::~TnxComponentBase() {
  // Set before the children go, so that RemoveComponent leaves out the Remove notification for
  // them.
  destroying_ = true;
  DestroyComponents();
  // Tell the components that asked for it, and forget their requests of us.
  const std::vector<TnxComponentBase*> subscribers = std::move(freeNotifies_);
  freeNotifies_.clear();
  for (TnxComponentBase* subscriber : subscribers) {
    // Our entry goes first, so the subscriber's own destructor will not come back to this object.
    EraseValue(subscriber->freeNotifies_, this);
    subscriber->Notification(this, TnxOperation::Remove);
  }
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

// typeid gives the dynamic type, which inside a constructor or destructor is the class whose body
// is running, not the most derived one.
std::string TnxComponentBase::ClassName() const { return nxPlainTypeName(typeid(*this)); }

void TnxComponentBase::Notification(TnxComponentBase*, TnxOperation) {}

void TnxComponentBase::DestroyComponents() {
  // Ends only because a child's destructor calls RemoveComponent here. The list is read afresh in
  // each round, since deleting a child may change it further.
  while (!components_.empty()) {
    TnxComponentBase* child = components_.back();
    delete child;  // the child removes itself from components_
  }
}

void TnxComponentBase::InsertComponent(TnxComponentBase* component) {
  components_.push_back(component);
  Notification(component, TnxOperation::Insert);
}

void TnxComponentBase::RemoveComponent(TnxComponentBase* component) {
  EraseValue(components_, component);
  component->owner_ = nullptr;
  if (!destroying_) Notification(component, TnxOperation::Remove);
}

void TnxComponentBase::FreeNotification(TnxComponentBase* other) {
  if (other == nullptr || other == this) return;
  // Looking in one list is enough, since entries are added to and erased from both lists together.
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), other) == freeNotifies_.end()) {
    freeNotifies_.push_back(other);
    other->freeNotifies_.push_back(this);
  }
}

void TnxComponentBase::RemoveFreeNotification(TnxComponentBase* other) {
  if (other == nullptr) return;
  EraseValue(freeNotifies_, other);
  EraseValue(other->freeNotifies_, this);
}

// --- TnxComponent ---

TnxComponent::TnxComponent(TnxComponentBase* owner) : TnxComponentBase(owner) {}

TnxComponent::~TnxComponent() {
  SetDestroying();
  std::vector<TnxComponent*> links;
  {
    TnxPadlockGuard guard(linksPadlock_);
    // Taken out under the padlock and walked without it, so a receiver that calls UnlinkComponent
    // on us finds an empty list and does not wait for the padlock.
    links.swap(links_);
  }
  for (TnxComponent* other : links) {
    // Done before the notification, so the link is gone even when an override of
    // LinkedNotification throws or does not unlink.
    other->RemoveLink(this);
    try {
      other->LinkedNotification(this, TnxNotification::Destroying, 0);
    } catch (...) {
      // A destructor cannot pass the receiver's failure on; the link is gone either way.
    }
  }
}

std::string TnxComponent::DisplayName() const {
  if (!displayName_.empty()) return displayName_;
  if (!Name().empty()) return Name();
  return ClassName();
}

void TnxComponent::SetDisplayName(const std::string& displayName) {
  // An empty stored name keeps DisplayName following the name: with Name "a1", setting "a1" stores
  // nothing, and after SetName("a2") DisplayName gives "a2".
  if (displayName == Name() || displayName == ClassName()) {
    displayName_.clear();
  } else {
    displayName_ = displayName;
  }
}

std::string TnxComponent::Version() const {
  return nxFormat("%5.4f %.*s", kEngineVersion / 10000.0,
                  static_cast<int>(kBuildDescription.size()), kBuildDescription.data());
}

void TnxComponent::AddLink(TnxComponent* other) {
  TnxPadlockGuard guard(linksPadlock_);
  if (std::find(links_.begin(), links_.end(), other) == links_.end()) links_.push_back(other);
}

bool TnxComponent::RemoveLink(TnxComponent* other) {
  TnxPadlockGuard guard(linksPadlock_);
  const auto it = std::find(links_.begin(), links_.end(), other);
  if (it == links_.end()) return false;
  links_.erase(it);
  return true;
}

void TnxComponent::LinkComponent(TnxComponent* other) {
  if (other == nullptr || other == this) return;
  // Each call takes and releases one padlock before the next, so two threads linking the same pair
  // from opposite ends do not block each other in a cycle.
  AddLink(other);
  other->AddLink(this);
}

void TnxComponent::UnlinkComponent(TnxComponent* other) {
  if (other == nullptr) return;
  RemoveLink(other);
  other->RemoveLink(this);
}

std::vector<TnxComponent*> TnxComponent::LinkedComponents() const {
  TnxPadlockGuard guard(linksPadlock_);
  return links_;
}

void TnxComponent::GetStatistics(std::vector<std::pair<std::string, std::string>>&) const {}

void TnxComponent::LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t) {
  if (code == TnxNotification::Destroying) RemoveLink(sender);
}

void TnxComponent::NotifyLinked(TnxNotification code, int32_t data) {
  // Walks a copy, so receivers may change the links during the loop. An exception from one ends
  // it, and the later ones are not told.
  for (TnxComponent* other : LinkedComponents()) other->LinkedNotification(this, code, data);
}

void TnxComponent::nxcCheck(int32_t errorCode) const {
  if (errorCode != 0) throw EnxComponentException(this, errorCode);
}

void TnxComponent::nxcRaise(const std::string& text) const {
  throw EnxComponentException(this, text);
}

void TnxComponent::nxcRaiseResource(std::string_view resourceText) const {
  throw EnxComponentException(this, std::string(resourceText));
}

// --- TnxRegisterableComponent ---

void TnxRegisterableComponent::RegisterClass(const std::string& className,
                                             TnxComponentFactory factory) {
  Registry& registry = ClassRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // emplace leaves an existing entry as it is, so a refused registration does not replace the
  // earlier factory.
  if (!registry.classes.emplace(className, std::move(factory)).second) {
    throw Exception(nxFormat("The class \"%s\" is already registered", className.c_str()));
  }
}

bool TnxRegisterableComponent::UnregisterClass(const std::string& className) {
  Registry& registry = ClassRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.classes.erase(className) > 0;
}

TnxComponentFactory TnxRegisterableComponent::FindClass(const std::string& className) {
  Registry& registry = ClassRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.classes.find(className);
  // Returns a copy, so the caller can run the factory outside the mutex and even after the class
  // is unregistered.
  return it != registry.classes.end() ? it->second : TnxComponentFactory();
}

std::vector<std::string> TnxRegisterableComponent::RegisteredClasses() {
  Registry& registry = ClassRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<std::string> names;
  for (const auto& entry : registry.classes) names.push_back(entry.first);
  return names;
}

}  // namespace tessera
