// Data-aware controls on the platform's data-set layer: each holds a field data link to one
// field of a data source's data set.
//
// Common behaviour: the first change the user makes asks the link to edit, which puts the data
// set into edit state (or insert state on an empty set) through the data source's automatic
// edit; when that is refused the change is undone. The control writes its value into the field
// when it loses the focus and when the record is posted (the link's update-data request); it
// shows the field again whenever the record or the field changes. Without an open data set a
// control is read-only and empty.
//
// Errors while writing the field (a text the field refuses) go to the handler set with
// SetDataControlErrorHandler (the application's error box) and the focus stays in the control.
// Texts in fields are Windows-1252; memo line ends are stored as CR LF.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <functional>
#include <string>
#include <vector>

#include "platform/data/data_source.h"

class QButtonGroup;
class QRadioButton;

namespace ostrevia::ui {

// Default: none (errors are dropped).
void SetDataControlErrorHandler(std::function<void(const std::string&)> handler);

// One-line edit. The edit mask uses the platform's mask form "!99/99/0000;1;_" (9 optional
// digit, 0 required digit; literals kept in the text; the blank character after the last ';').
class DBEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit DBEdit(QWidget* parent = nullptr);
  void SetDataSource(platform::TDataSource* source) { link_.SetDataSource(source); }
  void SetDataField(const std::string& field) { link_.SetFieldName(field); }
  platform::TField* Field() const { return link_.Field(); }
  // Every typed character is converted to upper case. Default: false.
  void SetUpperCase(bool on) { upperCase_ = on; }
  void SetEditMask(const std::string& mask);
  // Writes the text into the field now (when changed). Answers false when the field refused it.
  bool UpdateRecord();

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void OnEdited(const QString& text);
  void ShowField();
  void WriteField();

  platform::TFieldDataLink link_;
  bool upperCase_ = false;
  bool masked_ = false;
  bool showing_ = false;
};

// Multi-line memo.
class DBMemo : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit DBMemo(QWidget* parent = nullptr);
  void SetDataSource(platform::TDataSource* source) { link_.SetDataSource(source); }
  void SetDataField(const std::string& field) { link_.SetFieldName(field); }
  bool UpdateRecord();

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void OnChanged();
  void ShowField();
  void WriteField();

  platform::TFieldDataLink link_;
  bool showing_ = false;
};

// Drop-down list of fixed values (no free text); a value outside the list shows as no choice.
class DBComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit DBComboBox(QWidget* parent = nullptr);
  void SetDataSource(platform::TDataSource* source) { link_.SetDataSource(source); }
  void SetDataField(const std::string& field) { link_.SetFieldName(field); }
  void SetValues(const std::vector<std::string>& valuesUtf8);

 private:
  void OnActivated(int index);
  void ShowField();

  platform::TFieldDataLink link_;
  bool showing_ = false;
};

// Radio group: one button per value, the caption being the value stored; laid out in columns.
class DBRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  DBRadioGroup(const QString& caption, QWidget* parent = nullptr);
  void SetDataSource(platform::TDataSource* source) { link_.SetDataSource(source); }
  void SetDataField(const std::string& field) { link_.SetFieldName(field); }
  void SetValues(const std::vector<std::string>& valuesUtf8, int columns);
  QRadioButton* Button(int i) const { return buttons_.at(static_cast<std::size_t>(i)); }

 private:
  void OnClicked(int index);
  void ShowField();

  platform::TFieldDataLink link_;
  QButtonGroup* group_;
  std::vector<QRadioButton*> buttons_;
  std::vector<QString> values_;
  bool showing_ = false;
};

// Read-only text of a field.
class DBText : public QLabel {
  Q_OBJECT
 public:
  explicit DBText(QWidget* parent = nullptr);
  void SetDataSource(platform::TDataSource* source) { link_.SetDataSource(source); }
  void SetDataField(const std::string& field) { link_.SetFieldName(field); }

 private:
  void ShowField();
  platform::TFieldDataLink link_;
};

}  // namespace ostrevia::ui
