// TnxLoggableComponent (components that write to an event log) and TnxStateComponent (the
// state machine every engine, session, database and cursor follows).
//
// States: 0 Inactive, 1 Unsupported, 2 Stopped, 3 Started. A component moves towards a target
// state one step at a time along two fixed tables (next state; transition kind), so that
// deactivating a started component passes through Stopped, and activating an inactive one
// too. Each step: OnStateTransChanged; the linked components are told (StateChanging) and may
// refuse by raising EnxAbortStateChange, which ends the walk without error; the transition's
// virtual operation runs (prepare and start require Enabled); the state is set and recorded
// in ActiveDesigntime or ActiveRuntime; the linked components are told (StateChanged);
// OnStateChanged; OnStateTransChanged again. Before a downward step (unprepare, stop) every
// linked component that depends on this one takes the same step first; before an upward step
// (prepare, start) every linked component this one depends on does. A step that fails is
// logged ("Error while changing state (%s -> %s): %s: %s"), the component tries to go back to
// Inactive, and the error is raised again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "infra/component/base_log.h"
#include "infra/component/component.h"

namespace tessera {

class TnxLoggableComponent : public TnxRegisterableComponent {
 public:
  using TnxRegisterableComponent::TnxRegisterableComponent;
  ~TnxLoggableComponent() override;

  // The log written to; borrowed (cleared when the log is destroyed). Default: none.
  TnxBaseLog* EventLog() const { return eventLog_; }
  void SetEventLog(TnxBaseLog* eventLog);
  // Default: false.
  bool EventLogEnabled() const { return eventLogEnabled_; }
  void SetEventLogEnabled(bool enabled) { eventLogEnabled_ = enabled; }

  // Written only when a log is set and EventLogEnabled.
  void lcLog(const std::string& text) const;
  void lcLogFmt(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void lcLogStrings(const std::vector<std::string>& lines) const;
  void lcLogBlock(const std::string& text, const void* data, size_t size) const;

 protected:
  void Notification(TnxComponentBase* component, TnxOperation operation) override;

 private:
  bool Logging() const { return eventLog_ != nullptr && eventLogEnabled_; }

  TnxBaseLog* eventLog_ = nullptr;
  bool eventLogEnabled_ = false;
};

enum class TnxState : int32_t { Inactive = 0, Unsupported = 1, Stopped = 2, Started = 3 };

enum class TnxStateTransition : int32_t {
  None = 0,
  Prepare = 1,
  Unprepare = 2,
  Start = 3,
  Stop = 4,
  Invalid = 5,
};

// "Inactive", "Unsupported", "Stopped", "Started".
const char* nxStateName(TnxState state);

// The next state on the way from `current` to `target`, and the kind of step between two
// states, from the fixed tables.
TnxState nxNextState(TnxState current, TnxState target);
TnxStateTransition nxTransitionKind(TnxState from, TnxState to);

// Raised by a linked component to refuse a state step; ends the walk without error.
class EnxAbortStateChange : public Exception {
 public:
  EnxAbortStateChange() : Exception("State change aborted") {}
};

class TnxStateComponent : public TnxLoggableComponent {
 public:
  using TnxLoggableComponent::TnxLoggableComponent;

  TnxState State() const { return state_; }
  // The step under way (None between steps).
  TnxStateTransition CurrentTransition() const { return transition_; }

  // True when Started. SetActive(true) asks for Started, SetActive(false) for Inactive (an
  // Unsupported component ignores that).
  bool Active() const { return state_ == TnxState::Started; }
  void SetActive(bool active);
  // Walks towards `target`. Raises what a step raises (after the recovery described above).
  void SetState(TnxState target);

  // Default: true.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // Whether the component was last started at run time / in the designer; after loading it
  // goes to the state these ask for. Default: false.
  bool ActiveRuntime() const { return activeRuntime_; }
  void SetActiveRuntime(bool active) { activeRuntime_ = active; }
  bool ActiveDesigntime() const { return activeDesigntime_; }
  void SetActiveDesigntime(bool active) { activeDesigntime_ = active; }

  std::function<void(TnxStateComponent& sender)> OnStateChanged;
  std::function<void(TnxStateComponent& sender)> OnStateTransChanged;

  // Operations that need a quiet component: deactivates it while designing or loading,
  // otherwise raises "This component must be inactive when performing this operation.".
  void CheckInactive();
  // Operations that need a working component: activates it while designing or loading,
  // otherwise raises "This component must be started when performing this operation.".
  void CheckStarted();

  // Adds "Uptime": whole days, ".", and "hh:mm:ss" since the component reached Started
  // ("0.00:00:00" when it is not started).
  void GetStatistics(std::vector<std::pair<std::string, std::string>>& statistics) const override;

  // Whether this component depends on `other` (a session on its server engine...). Default:
  // on nothing.
  virtual bool IsDependentOn(const TnxStateComponent* other) const;

 protected:
  // The transitions' operations. Defaults: nothing.
  virtual void scPrepare() {}
  virtual void scUnprepare() {}
  virtual void scStart() {}
  virtual void scStop() {}

  // Takes the single step to `next` (see the class comment). Returns false when a linked
  // component refused it.
  bool TakeStep(TnxState next);

  void Loaded() override;
  void LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) override;

 private:
  void RunTransition(TnxStateTransition kind);
  void FollowDependencies(TnxState next, TnxStateTransition kind);
  void FireTransChanged(TnxStateTransition kind);

  TnxState state_ = TnxState::Inactive;
  TnxStateTransition transition_ = TnxStateTransition::None;
  bool enabled_ = true;
  bool activeRuntime_ = false;
  bool activeDesigntime_ = false;
  uint64_t startedAt_ = 0;  // tick count of reaching Started
};

}  // namespace tessera
