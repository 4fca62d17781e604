/*
 * Moves a component between its states one step at a time and gives it optional event logging.
 * SetActive and SetState choose a target; the loop in SetState looks up the next state in a fixed
 * table and hands each hop to TakeStep, which moves linked components first, announces the step,
 * runs the virtual operation and only then commits the new state. FollowDependencies calls
 * SetState on other components, so one request can spread recursively along the links. Errors met
 * on the way are logged through the event log held by the base class.
 */
#include "infra/component/state_component.h"

#include <cstdarg>

#include "infra/str_format.h"
#include "infra/tick_count.h"

namespace tessera {
namespace {

// Next state on the way from the current state (row) to the target (column).
constexpr TnxState kNextState[4][4] = {
    {TnxState::Inactive, TnxState::Unsupported, TnxState::Stopped, TnxState::Stopped},
    {TnxState::Unsupported, TnxState::Unsupported, TnxState::Unsupported, TnxState::Unsupported},
    {TnxState::Inactive, TnxState::Inactive, TnxState::Stopped, TnxState::Started},
    {TnxState::Stopped, TnxState::Stopped, TnxState::Stopped, TnxState::Started},
};

// Kind of the step from a state (row) to the next state (column).
constexpr TnxStateTransition kTransition[4][4] = {
    {TnxStateTransition::None, TnxStateTransition::None, TnxStateTransition::Prepare,
     TnxStateTransition::Invalid},
    {TnxStateTransition::Invalid, TnxStateTransition::None, TnxStateTransition::Invalid,
     TnxStateTransition::Invalid},
    {TnxStateTransition::Unprepare, TnxStateTransition::Invalid, TnxStateTransition::None,
     TnxStateTransition::Start},
    {TnxStateTransition::Invalid, TnxStateTransition::Invalid, TnxStateTransition::Stop,
     TnxStateTransition::None},
};

// The enumerator values 0 to 3 serve as row and column numbers of both tables, so renumbering
// TnxState means rearranging the tables too.
int Index(TnxState state) { return static_cast<int>(state); }

// Order of the states that a walk goes through (Unsupported stands aside).
bool Below(TnxState a, TnxState b) { return Index(a) < Index(b); }

}  // namespace

const char* nxStateName(TnxState state) {
  switch (state) {
    case TnxState::Inactive:
      return "Inactive";
    case TnxState::Unsupported:
      return "Unsupported";
    case TnxState::Stopped:
      return "Stopped";
    case TnxState::Started:
      return "Started";
  }
  // Reached only by a value that matches no enumerator; the switch has no default, so a compiler
  // can warn when a new state lacks a name.
  return "Unknown";
}

// Gives one hop, not the whole route: from Inactive towards Started it yields Stopped, and from
// Stopped it then yields Started. Getting the current state back means there is no way on. Neither
// argument is range-checked, so both must be real enumerators.
TnxState nxNextState(TnxState current, TnxState target) {
  return kNextState[Index(current)][Index(target)];
}

// Meaningful for neighbouring states: Started to Stopped is Stop, while Inactive to Started is
// Invalid because that route has to pass through Stopped.
TnxStateTransition nxTransitionKind(TnxState from, TnxState to) {
  return kTransition[Index(from)][Index(to)];
}

// --- TnxLoggableComponent ---

TnxLoggableComponent::~TnxLoggableComponent() { SetEventLog(nullptr); }

void TnxLoggableComponent::SetEventLog(TnxBaseLog* eventLog) {
  // Setting the same log again must change nothing, so the free notification is neither dropped
  // nor requested twice.
  if (eventLog == eventLog_) return;
  if (eventLog_ != nullptr) RemoveFreeNotification(eventLog_);
  eventLog_ = eventLog;
  if (eventLog_ != nullptr) FreeNotification(eventLog_);
}

// The log is borrowed, so its pointer is dropped as soon as its removal is announced; later log
// calls then find Logging() false and do nothing.
void TnxLoggableComponent::Notification(TnxComponentBase* component, TnxOperation operation) {
  TnxRegisterableComponent::Notification(component, operation);
  if (operation == TnxOperation::Remove && component == eventLog_) eventLog_ = nullptr;
}

void TnxLoggableComponent::lcLog(const std::string& text) const {
  if (Logging()) eventLog_->WriteString(text);
}

void TnxLoggableComponent::lcLogFmt(const char* format, ...) const {
  // Tested before formatting, so a component that doesn't log skips the cost of building the text.
  if (!Logging()) return;
  va_list args;
  va_start(args, format);
  std::string text = nxVFormat(format, args);
  va_end(args);
  eventLog_->WriteString(text);
}

void TnxLoggableComponent::lcLogStrings(const std::vector<std::string>& lines) const {
  if (Logging()) eventLog_->WriteStrings(lines);
}

void TnxLoggableComponent::lcLogBlock(const std::string& text, const void* data,
                                      size_t size) const {
  if (Logging()) eventLog_->WriteBlock(text, data, size);
}

// --- TnxStateComponent ---

void TnxStateComponent::SetActive(bool active) {
  SetState(active ? TnxState::Started : TnxState::Inactive);
}

void TnxStateComponent::SetState(TnxState target) {
  // state_ is read afresh on each pass, so the next hop starts from wherever the last step really
  // left the component.
  while (state_ != target) {
    const TnxState next = nxNextState(state_, target);
    if (next == state_) return;  // e.g. an Unsupported component stays where it is
    if (!TakeStep(next)) return;
  }
}

void TnxStateComponent::FireTransChanged(TnxStateTransition kind) {
  transition_ = kind;
  if (OnStateTransChanged) OnStateTransChanged(*this);
}

void TnxStateComponent::FollowDependencies(TnxState next, TnxStateTransition kind) {
  const bool down = kind == TnxStateTransition::Unprepare || kind == TnxStateTransition::Stop;
  const bool up = kind == TnxStateTransition::Prepare || kind == TnxStateTransition::Start;
  if (!down && !up) return;
  for (TnxComponent* linked : LinkedComponents()) {
    auto* other = dynamic_cast<TnxStateComponent*>(linked);
    if (other == nullptr || other->State() == TnxState::Unsupported) continue;
    // Below leaves alone a dependent that is already low enough. When this component goes to
    // Stopped (2), a Started (3) dependent is stopped first, but an Inactive (0) one is not
    // raised.
    if (down && other->IsDependentOn(this) && Below(next, other->State())) {
      other->SetState(next);
    } else if (up && IsDependentOn(other) && Below(other->State(), next)) {
      // May take several hops: if this component is about to start, an Inactive dependency is
      // first prepared and then started.
      other->SetState(next);
    }
  }
}

void TnxStateComponent::RunTransition(TnxStateTransition kind) {
  switch (kind) {
    case TnxStateTransition::None:
      break;
    case TnxStateTransition::Prepare:
      // Only the upward steps test enabled_, so a component disabled while running can still be
      // stopped and unprepared.
      if (!enabled_) nxcRaise("The Component is disabled.");
      scPrepare();
      break;
    case TnxStateTransition::Unprepare:
      scUnprepare();
      break;
    case TnxStateTransition::Start:
      if (!enabled_) nxcRaise("The Component is disabled.");
      scStart();
      break;
    case TnxStateTransition::Stop:
      scStop();
      break;
    case TnxStateTransition::Invalid:
      nxcRaise("Invalid state transition.");
  }
}

bool TnxStateComponent::TakeStep(TnxState next) {
  const TnxState old = state_;
  const TnxStateTransition kind = nxTransitionKind(old, next);
  try {
    FollowDependencies(next, kind);
    FireTransChanged(kind);
    try {
      NotifyLinked(TnxNotification::StateChanging, Index(next));
    } catch (const EnxAbortStateChange&) {
      FireTransChanged(TnxStateTransition::None);
      return false;
    }
    // Runs while state_ still holds the old state; if the operation raises, the new state is never
    // recorded.
    RunTransition(kind);
    state_ = next;
    if (Designing()) {
      activeDesigntime_ = next == TnxState::Started;
    } else {
      activeRuntime_ = next == TnxState::Started;
    }
    NotifyLinked(TnxNotification::StateChanged, Index(next));
    if (OnStateChanged) OnStateChanged(*this);
    if (next == TnxState::Started) startedAt_ = nxTickCount();
    FireTransChanged(TnxStateTransition::None);
    return true;
  } catch (const std::exception& error) {
    // Assigned directly instead of through FireTransChanged, so OnStateTransChanged is not called
    // on the error path.
    transition_ = TnxStateTransition::None;
    lcLogFmt("Error while changing state (%s -> %s): %s: %s", nxStateName(old), nxStateName(next),
             nxExceptionClassName(error).c_str(), error.what());
    // Back to Inactive as far as possible; the original error is the one that counts.
    if (state_ != TnxState::Inactive && next != TnxState::Inactive) {
      try {
        SetState(TnxState::Inactive);
      } catch (...) {
      }
    }
    throw;
  }
}

void TnxStateComponent::CheckInactive() {
  if (state_ == TnxState::Inactive) return;
  if (Designing() || Loading()) {
    SetActive(false);
    // Checked again because SetActive can return without arriving, for example when a linked
    // component refuses the step or this one is Unsupported.
    if (state_ == TnxState::Inactive) return;
  }
  nxcRaise("This component must be inactive when performing this operation.");
}

void TnxStateComponent::CheckStarted() {
  if (state_ == TnxState::Started) return;
  if (Designing() || Loading()) {
    SetActive(true);
    if (state_ == TnxState::Started) return;
  }
  nxcRaise("This component must be started when performing this operation.");
}

void TnxStateComponent::GetStatistics(
    std::vector<std::pair<std::string, std::string>>& statistics) const {
  TnxLoggableComponent::GetStatistics(statistics);
  uint64_t seconds = 0;
  if (state_ == TnxState::Started) {
    const uint64_t now = nxTickCount();
    // The comparison keeps the unsigned subtraction from wrapping when the clock does not read
    // later than startedAt_; the uptime is then 0.
    seconds = now > startedAt_ ? (now - startedAt_) / 1000 : 0;
  }
  // For example, 93784 seconds is 1 day, 2 hours, 3 minutes and 4 seconds, printed as
  // "1.02:03:04".
  statistics.emplace_back(
      "Uptime",
      nxFormat("%llu.%02u:%02u:%02u", static_cast<unsigned long long>(seconds / 86400),
               static_cast<unsigned>(seconds / 3600 % 24), static_cast<unsigned>(seconds / 60 % 60),
               static_cast<unsigned>(seconds % 60)));
}

bool TnxStateComponent::IsDependentOn(const TnxStateComponent*) const { return false; }

void TnxStateComponent::Loaded() {
  TnxLoggableComponent::Loaded();
  // The flag is read before the walk begins, which matters because each step overwrites it:
  // passing through Stopped on the way up stores false until Started stores true.
  SetActive(Designing() ? activeDesigntime_ : activeRuntime_);
}

void TnxStateComponent::LinkedNotification(TnxComponent* sender, TnxNotification code,
                                           int32_t data) {
  TnxLoggableComponent::LinkedNotification(sender, code, data);
}

}  // namespace tessera
