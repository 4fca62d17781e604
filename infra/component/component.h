// The component base classes of the storage side and the server.
//
// TnxComponentBase is our light stand-in for the desktop platform's component: a Name, an
// Owner that destroys the components it owns (its children first, before its own parts go),
// free notifications to components that refer to it, and the loading/designing flags.
// TnxComponent adds the display name, the version, linked components that tell each other of
// their destruction and state changes, a statistics listing and the component exceptions.
// TnxRegisterableComponent adds the process-wide class registry.
//
// Thread-safety: a component is used by one thread at a time, except its list of linked
// components, which is guarded by a padlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/exception.h"
#include "infra/memory_manager.h"
#include "infra/sync/padlock.h"

namespace tessera {

class TnxComponentBase;
class TnxComponent;

// The name a component exception shows for `component`: its Name, "<unnamed %s instance>"
// with its class name when it has none, "<nil pointer>" when there is no component.
std::string nxComponentIdentity(const TnxComponentBase* component);

// An error raised by a component; the visible message names the component:
//   "Tessera: %s: %s [$%x/%d]"     with a code (name, message, code hex, code decimal)
//   "Tessera: %s: %s [no error code]"  without one.
class EnxComponentException : public EnxBaseException {
 public:
  // With a code; the text is the code's message.
  EnxComponentException(const TnxComponentBase* component, int32_t code);
  // With a code and a text.
  EnxComponentException(const TnxComponentBase* component, int32_t code, std::string text);
  // With a text only (no error code).
  EnxComponentException(const TnxComponentBase* component, std::string text);

  // The identity of the component it names.
  const std::string& ComponentName() const { return componentName_; }

 private:
  std::string componentName_;
};

// Operations a component's owner and free-notification subscribers are told of.
enum class TnxOperation { Insert, Remove };

// The platform component stand-in. Instances are allocated from the item pools.
class TnxComponentBase : public TnxPooledObject {
 public:
  // `owner` (may be null) takes ownership: it destroys this component when it goes.
  explicit TnxComponentBase(TnxComponentBase* owner);
  virtual ~TnxComponentBase();
  TnxComponentBase(const TnxComponentBase&) = delete;
  TnxComponentBase& operator=(const TnxComponentBase&) = delete;

  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name) { name_ = name; }
  TnxComponentBase* Owner() const { return owner_; }
  // The components this one owns, in creation order.
  const std::vector<TnxComponentBase*>& Components() const { return components_; }

  // The class name without namespace, e.g. "TnxEventLog".
  std::string ClassName() const;

  // Asks to be told (Notification with TnxOperation::Remove) when `other` is destroyed;
  // the request is mutual and ends with RemoveFreeNotification or either's destruction.
  void FreeNotification(TnxComponentBase* other);
  void RemoveFreeNotification(TnxComponentBase* other);

  // Loading and designing flags of the platform. Loaded() runs when loading ends.
  bool Loading() const { return loading_; }
  bool Designing() const { return designing_; }
  bool Destroying() const { return destroying_; }
  void SetDesigning(bool designing) { designing_ = designing; }
  void BeginLoading() { loading_ = true; }
  void EndLoading() {
    loading_ = false;
    Loaded();
  }

 protected:
  // Told when a component is inserted into or removed from this one's children, or when a
  // component this one asked free notification of is destroyed. Default: nothing.
  virtual void Notification(TnxComponentBase* component, TnxOperation operation);
  // After loading. Default: nothing.
  virtual void Loaded() {}
  // Destroys the owned components, the most recently created first. Derived destructors
  // that must outlive their children call it first; the base destructor calls it again.
  void DestroyComponents();
  // Marks the component as being destroyed.
  void SetDestroying() { destroying_ = true; }

 private:
  void InsertComponent(TnxComponentBase* component);
  void RemoveComponent(TnxComponentBase* component);

  std::string name_;
  TnxComponentBase* owner_;
  std::vector<TnxComponentBase*> components_;
  std::vector<TnxComponentBase*> freeNotifies_;
  bool loading_ = false;
  bool designing_ = false;
  bool destroying_ = false;
};

// Codes of the notifications linked components send each other.
enum class TnxNotification : int32_t {
  Destroying = 1,     // the sender is being destroyed and unlinks itself
  StateChanging = 4,  // the sender is about to take a state step (data: the next state)
  StateChanged = 5,   // the sender has taken a state step (data: the new state)
};

// The engine version, 1.0301, as an integer.
constexpr int32_t kEngineVersion = 10301;
// Build description shown after the version number.
inline constexpr std::string_view kBuildDescription = "Ostrevia Linux build";

class TnxComponent : public TnxComponentBase {
 public:
  explicit TnxComponent(TnxComponentBase* owner);
  // Tells every linked component of the destruction and unlinks.
  ~TnxComponent() override;

  // Falls back to the name, then to the class name.
  std::string DisplayName() const;
  // Stored only when it differs from both the name and the class name.
  void SetDisplayName(const std::string& displayName);
  const std::string& DisplayCategory() const { return displayCategory_; }
  void SetDisplayCategory(const std::string& category) { displayCategory_ = category; }
  // "1.0301 " and the build description: kEngineVersion / 10000 with "%5.4f".
  std::string Version() const;

  // Links two components both ways; linking twice is ignored.
  void LinkComponent(TnxComponent* other);
  void UnlinkComponent(TnxComponent* other);
  // A copy of the current links.
  std::vector<TnxComponent*> LinkedComponents() const;

  // Names and values of the component's statistics. Default: none; subclasses add theirs.
  virtual void GetStatistics(std::vector<std::pair<std::string, std::string>>& statistics) const;

  // Raise EnxComponentException naming this component:
  // with a code, only when the code is non-zero (after every server call);
  void nxcCheck(int32_t errorCode) const;
  // with a code and a printf-style format;
  template <typename... Args>
  [[noreturn]] void nxcRaise(int32_t errorCode, const char* format, Args... args) const {
    throw EnxComponentException(this, errorCode, nxFormat(format, args...));
  }
  // with a text (no code);
  [[noreturn]] void nxcRaise(const std::string& text) const;
  // with a resource text (our resource texts are plain constants: the text itself, no code).
  [[noreturn]] void nxcRaiseResource(std::string_view resourceText) const;

 protected:
  // A linked component's notification. Default: a destroyed component is unlinked.
  virtual void LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data);
  // Sends `code` to every linked component (outside the padlock). Exceptions of the receivers
  // pass to the caller.
  void NotifyLinked(TnxNotification code, int32_t data);

 private:
  void AddLink(TnxComponent* other);
  bool RemoveLink(TnxComponent* other);

  std::string displayName_;
  std::string displayCategory_;
  mutable TnxPadlock linksPadlock_;
  std::vector<TnxComponent*> links_;
};

// A factory of a registered class.
using TnxComponentFactory = std::function<TnxComponent*(TnxComponentBase* owner)>;

// Components whose classes are registered in the process-wide class registry, sorted by class
// name, so that a class can be found and created by name.
class TnxRegisterableComponent : public TnxComponent {
 public:
  using TnxComponent::TnxComponent;

  // Registers `className`. Raises Exception "The class \"%s\" is already registered" for a
  // name already present. Thread-safe.
  static void RegisterClass(const std::string& className, TnxComponentFactory factory);
  // Removes a registration; false when the name was not registered. Thread-safe.
  static bool UnregisterClass(const std::string& className);
  // The factory of `className`, empty when the class is not registered. Thread-safe.
  static TnxComponentFactory FindClass(const std::string& className);
  // The registered names in order. Thread-safe.
  static std::vector<std::string> RegisteredClasses();
};

// Registers class T under `className` while a static instance lives (at start-up).
template <typename T>
class TnxClassRegistration {
 public:
  explicit TnxClassRegistration(const char* className) : className_(className) {
    TnxRegisterableComponent::RegisterClass(
        className_, [](TnxComponentBase* owner) -> TnxComponent* { return new T(owner); });
  }
  ~TnxClassRegistration() { TnxRegisterableComponent::UnregisterClass(className_); }
  TnxClassRegistration(const TnxClassRegistration&) = delete;
  TnxClassRegistration& operator=(const TnxClassRegistration&) = delete;

 private:
  std::string className_;
};

}  // namespace tessera
