/*
 * Carries data set changes to controls and control edits back. Events enter at the source, which
 * passes them to its links and then raises its own handlers; each link turns them into virtual
 * notifications, and the field link turns those into callbacks for one control. Source and link
 * each cache the last state they reported, so a notification goes out only when that state
 * differs. Edit requests travel the other way, from link to source to data set, and their outcome
 * returns as a state event.
 */
#include "platform/data/data_source.h"

#include <algorithm>

namespace platform {

// --- TDataSource
// ----------------------------------------------------------------------------------

TDataSource::~TDataSource() {
  if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
  dataSet_ = nullptr;
  // The list is copied and emptied first, and each link loses its pointer before UpdateState, so
  // it computes dsInactive and reports the closing itself. A field link drops its field pointer
  // that way.
  const std::vector<TDataLink*> links = links_;
  links_.clear();
  for (TDataLink* l : links) {
    l->dataSource_ = nullptr;
    l->UpdateState();
  }
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet_ == dataSet) return;
  if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) dataSet_->AddDataSource(this);
  NotifyStateChange();
}

void TDataSource::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  NotifyStateChange();
}

TDataSetState TDataSource::State() const {
  return dataSet_ != nullptr && enabled_ ? dataSet_->State() : TDataSetState::dsInactive;
}

void TDataSource::Edit() {
  // State() is dsInactive without a data set, so the browse test also guards the pointer. A data
  // set already in edit or insert state is left alone.
  if (autoEdit_ && State() == TDataSetState::dsBrowse) dataSet_->Edit();
}

void TDataSource::NotifyStateChange() {
  const TDataSetState now = State();
  if (now == state_) return;
  const TDataSetState prior = state_;
  state_ = now;
  // Callbacks may attach or detach links, so the loop walks a copy and looks each link up in the
  // live list before touching it. A link detached by an earlier callback is skipped, not
  // dereferenced.
  const std::vector<TDataLink*> links = links_;
  for (TDataLink* l : links) {
    if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->UpdateState();
  }
  if (OnStateChange) OnStateChange(*this);
  // Opening and closing also change what is shown, so they raise OnDataChange too; browse to edit
  // raises OnStateChange alone.
  if ((prior == TDataSetState::dsInactive || now == TDataSetState::dsInactive) && OnDataChange) {
    OnDataChange(*this, nullptr);
  }
}

void TDataSource::DataEvent(TDataEvent event, const void* info) {
  if (event == TDataEvent::deUpdateState) {
    NotifyStateChange();
    return;
  }
  // Events from a closed or disabled set stop here. State updates are handled above this test,
  // since they are what moves state_ out of dsInactive.
  if (state_ == TDataSetState::dsInactive) return;
  const std::vector<TDataLink*> links = links_;
  for (TDataLink* l : links) {
    if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->DataEvent(event, info);
  }
  switch (event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      if (OnDataChange) {
        OnDataChange(*this, const_cast<TField*>(static_cast<const TField*>(info)));
      }
      break;
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deLayoutChange:
      if (OnDataChange) OnDataChange(*this, nullptr);
      break;
    case TDataEvent::deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

void TDataSource::AddLink(TDataLink* link) {
  if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
}

void TDataSource::RemoveLink(TDataLink* link) {
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

// --- TDataLink
// ------------------------------------------------------------------------------------

TDataLink::~TDataLink() {
  // Detaches without UpdateState: the derived part is already gone, so its overrides could no
  // longer be reached.
  if (dataSource_ != nullptr) dataSource_->RemoveLink(this);
  dataSource_ = nullptr;
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (dataSource_ == source) return;
  if (dataSource_ != nullptr) dataSource_->RemoveLink(this);
  dataSource_ = source;
  if (dataSource_ != nullptr) dataSource_->AddLink(this);
  UpdateState();
}

TDataSet* TDataLink::DataSet() const {
  return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr;
}

void TDataLink::SetReadOnly(bool v) {
  if (readOnly_ == v) return;
  readOnly_ = v;
  UpdateState();
}

// Recomputes both flags from the source and reports just those that changed. From dsBrowse to
// dsEdit, active stays true and only EditingChanged runs. Each flag is stored before its callback,
// so the callback reads the new value, and ActiveChanged comes first so that a field link has
// bound its field before EditingChanged.
void TDataLink::UpdateState() {
  const TDataSetState state =
      dataSource_ != nullptr ? dataSource_->State() : TDataSetState::dsInactive;
  const bool active = state != TDataSetState::dsInactive;
  const bool editing =
      !readOnly_ && (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert ||
                     state == TDataSetState::dsSetKey);
  if (active != active_) {
    active_ = active;
    ActiveChanged();
  }
  if (editing != editing_) {
    editing_ = editing;
    EditingChanged();
  }
}

bool TDataLink::Edit() {
  if (!readOnly_ && dataSource_ != nullptr) dataSource_->Edit();
  // editing_ changes only in UpdateState, so this answers true only once the state event has
  // reached the link.
  return editing_;
}

void TDataLink::UpdateRecord() {
  // Clears the flag even when UpdateData throws; otherwise the link would go on ignoring field and
  // record changes.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{updating_};
  updating_ = true;
  UpdateData();
}

void TDataLink::DataEvent(TDataEvent event, const void* info) {
  if (event == TDataEvent::deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      if (!updating_) RecordChanged(const_cast<TField*>(static_cast<const TField*>(info)));
      break;
    case TDataEvent::deDataSetChange:
      DataSetChanged();
      break;
    case TDataEvent::deDataSetScroll:
      // The type behind info depends on the event: an int distance here, a TField for field and
      // record changes.
      DataSetScrolled(info != nullptr ? *static_cast<const int*>(info) : 0);
      break;
    case TDataEvent::deLayoutChange:
      LayoutChanged();
      break;
    case TDataEvent::deUpdateRecord:
      UpdateRecord();
      break;
    case TDataEvent::deCheckBrowseMode:
      CheckBrowseMode();
      break;
    default:
      break;
  }
}

// --- TFieldDataLink
// -------------------------------------------------------------------------------

void TFieldDataLink::SetFieldName(std::string name) {
  if (fieldName_ == name) return;
  fieldName_ = std::move(name);
  UpdateField();
}

// Looks the field up again and drops any unsaved change, which belonged to the old binding.
// OnDataChange runs even when no field is found, so the control can show itself empty.
void TFieldDataLink::UpdateField() {
  TField* f = nullptr;
  if (Active() && DataSet() != nullptr && !fieldName_.empty()) {
    f = DataSet()->FindField(fieldName_);
  }
  field_ = f;
  modified_ = false;
  if (OnDataChange) OnDataChange();
}

bool TFieldDataLink::CanModify() const {
  return !ReadOnly() && field_ != nullptr && field_->CanModify();
}

bool TFieldDataLink::Edit() {
  // Tested first so that a control on an unmodifiable field does not put the whole data set into
  // edit state.
  if (CanModify()) TDataLink::Edit();
  return Editing();
}

void TFieldDataLink::Reset() { RecordChanged(nullptr); }

void TFieldDataLink::ActiveChanged() {
  // Binds first, so the OnActiveChange handler finds Field() current: set after opening if the
  // name exists, null after closing.
  UpdateField();
  if (OnActiveChange) OnActiveChange();
}

void TFieldDataLink::EditingChanged() {
  if (OnEditingChange) OnEditingChange();
}

void TFieldDataLink::LayoutChanged() { UpdateField(); }

void TFieldDataLink::RecordChanged(TField* field) {
  // Null stands for the whole record. A change to another field is ignored, so this control's
  // unsaved value survives it.
  if (field == nullptr || field == field_) {
    modified_ = false;
    if (OnDataChange) OnDataChange();
  }
}

void TFieldDataLink::UpdateData() {
  if (!modified_) return;
  // The control writes its value into the field; the field change that follows must not make
  // the control reload (the base suppresses RecordChanged while updating).
  if (OnUpdateData) OnUpdateData();
  // Cleared only after the handler returns; if it throws, the value still counts as unsaved.
  modified_ = false;
}

}  // namespace platform
