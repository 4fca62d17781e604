// TDataSource and the data links: how data-aware controls follow a data set.
//
// A data source stands between one data set and any number of data links (one per control).
// The data set tells its data sources of every change (TDataEvent); each source forwards to its
// links, which turn the events into the calls below. A control that wants to change a value asks
// its link to Edit(): with the source's AutoEdit on, that puts the data set into edit state (or
// insert state on an empty set); with AutoEdit off, or a read-only link, the request is refused
// and the control must not change the value.
//
// Ownership: sources and links never own data sets or each other; they detach themselves when
// destroyed, and a data set that is destroyed detaches its sources. Not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/data/dataset.h"

namespace platform {

class TDataLink;
class TDataSource;

using TNotifyEvent = std::function<void(TDataSource&)>;
using TDataChangeEvent = std::function<void(TDataSource&, TField*)>;

class TDataSource {
 public:
  TDataSource() = default;
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;
  ~TDataSource();

  // The component name. Default: empty.
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  // The data set followed; null for none. Default: null. Links see the change as a change of
  // Active and of the state.
  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  // When false, links see the source as inactive. Default: true.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  // Whether a control's change may put the data set into edit state. Default: true.
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool v) { autoEdit_ = v; }
  // The data set's state, or dsInactive when there is none or the source is disabled.
  TDataSetState State() const;
  // Puts the data set into edit state when AutoEdit is on and it is in browse state.
  void Edit();

  // Events: a record or field changed (field null for a whole-record change), the state changed,
  // controls are asked to store pending edits.
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnStateChange;
  TNotifyEvent OnUpdateData;

  // The links attached, in attach order.
  const std::vector<TDataLink*>& DataLinks() const { return links_; }

 private:
  friend class TDataSet;
  friend class TDataLink;

  void DataEvent(TDataEvent event, const void* info);
  void NotifyStateChange();
  void AddLink(TDataLink* link);
  void RemoveLink(TDataLink* link);
  void DataSetDestroyed() {
    dataSet_ = nullptr;
    NotifyStateChange();
  }

  std::string name_;
  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true;
  bool autoEdit_ = true;
  TDataSetState state_ = TDataSetState::dsInactive;
  std::vector<TDataLink*> links_;
};

// A connection of one control to a data source. Derive and override the notifications.
class TDataLink {
 public:
  TDataLink() = default;
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  virtual ~TDataLink();

  TDataSource* DataSource() const { return dataSource_; }
  // Attaches to `source` (null detaches); the link's Active and Editing follow at once.
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const;
  // Whether the source has an open data set and is enabled.
  bool Active() const { return active_; }
  // Whether the data set is in edit or insert state (and the link not read-only).
  bool Editing() const { return editing_; }
  // A read-only link never asks for edit. Default: false.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v);
  // Asks the source to put the data set into edit state (AutoEdit rule); answers Editing().
  bool Edit();
  // Asks this link to write pending control data into its field(s) (UpdateData).
  void UpdateRecord();

 protected:
  // Notifications (defaults do nothing).
  virtual void ActiveChanged() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void EditingChanged() {}
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent event, const void* info);
  void UpdateState();

  TDataSource* dataSource_ = nullptr;
  bool active_ = false;
  bool editing_ = false;
  bool readOnly_ = false;
  bool updating_ = false;
};

// A link for a control that shows one field. The control sets the events; FieldName picks the
// field (by name, without case) whenever the data set opens or its layout changes.
class TFieldDataLink : public TDataLink {
 public:
  // Default: empty (no field).
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(std::string name);
  // The bound field, or null (closed set, empty name, or a name not in the set).
  TField* Field() const { return field_; }
  // Whether the control may change the value: link not read-only, field present and modifiable.
  bool CanModify() const;
  // The control changed its value (marks it modified; UpdateData follows at post). Answers
  // whether editing is possible: false when the AutoEdit rule refuses, and then the control must
  // restore the field's value (Reset).
  bool Edit();
  void Modified() { modified_ = true; }
  bool IsModified() const { return modified_; }
  // Drops the control's change: OnDataChange runs so the control shows the field again.
  void Reset();

  // Events for the control.
  std::function<void()> OnDataChange;     // show the field's value again
  std::function<void()> OnEditingChange;  // Editing() changed
  std::function<void()> OnUpdateData;     // write the control's value into Field()
  std::function<void()> OnActiveChange;   // Active() changed

 protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override;
  void RecordChanged(TField* field) override;
  void UpdateData() override;

 private:
  void UpdateField();

  std::string fieldName_;
  TField* field_ = nullptr;
  bool modified_ = false;
};

}  // namespace platform
