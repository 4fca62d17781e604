/*
 * Ties edits, memos, combo boxes, radio groups and labels to single fields of a data set. The
 * link's callbacks run ShowField when the data or the active state changes, and write the
 * control's value when the link asks for it. A change by the user makes the control ask for edit
 * state, put the user's value back if that refilled it, and call Modified. Edits and memos then
 * wait for UpdateRecord, as on loss of focus; combo boxes and radio groups write at once. In these
 * four, showing_ marks changes made by the code itself.
 */
#include "app/ui/db_controls.h"

#include <QButtonGroup>
#include <QFocusEvent>
#include <QGridLayout>
#include <QRadioButton>
#include <exception>

#include "app/ui/text.h"
#include "platform/data/field.h"

namespace ostrevia::ui {

namespace {

// One handler shared by the controls; as a function-local static it is constructed on first use,
// whatever the order of static initialisation elsewhere.
std::function<void(const std::string&)>& ErrorHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

void ReportError(const std::exception& e) {
  if (ErrorHandler()) ErrorHandler()(e.what());
}

// Memo texts: CR LF in the field, LF in the control.
QString MemoFromField(const std::string& bytes) {
  QString t = FromCp1252(bytes);
  // Pairs go first: replacing single CRs first would turn one CR LF into two line breaks. A lone
  // CR also becomes LF, and so goes back to the field as CR LF.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}
std::string MemoToField(QString text) {
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return ToCp1252(text);
}

// The platform's edit mask "mask;keep;blank" in Qt's form: 9 (optional digit) becomes 0, 0
// (required digit) becomes 9; a leading '!' (trim) has no Qt counterpart.
QString QtInputMask(const std::string& mask) {
  // "!99/99/0000;1;_" becomes "00\/00\/9999;_". The separators are escaped so that Qt takes them
  // as literals; the middle part (here 1) is not used.
  const QString m = QString::fromStdString(mask);
  const QStringList parts = m.split(QLatin1Char(';'));
  QString body = parts.value(0);
  if (body.startsWith(QLatin1Char('!'))) body.remove(0, 1);
  QString out;
  for (QChar c : body) {
    if (c == QLatin1Char('9'))
      out += QLatin1Char('0');
    else if (c == QLatin1Char('0'))
      out += QLatin1Char('9');
    else if (c == QLatin1Char('/') || c == QLatin1Char(':') || c == QLatin1Char('-') ||
             c == QLatin1Char('.'))
      out += QStringLiteral("\\") + c;
    else
      out += c;
  }
  // Without a third part, or with an empty one, the blank is a space.
  const QString blank = parts.size() > 2 && !parts[2].isEmpty() ? parts[2].left(1) : " ";
  return out + QLatin1Char(';') + blank;
}

}  // namespace

void SetDataControlErrorHandler(std::function<void(const std::string&)> handler) {
  ErrorHandler() = std::move(handler);
}

// Accepts messages in either encoding: a replacement character after decoding as UTF-8 is taken as
// the sign of Windows-1252 bytes, and the message is decoded again from the start.
QString FromMessage(const std::string& message) {
  const QString utf8 = FromUtf8(message);
  if (!utf8.contains(QChar(0xFFFD))) return utf8;
  return FromCp1252(message);
}

// --- DBEdit --------------------------------------------------------------------------------------

DBEdit::DBEdit(QWidget* parent) : QLineEdit(parent) {
  link_.OnDataChange = [this] { ShowField(); };
  link_.OnActiveChange = [this] { ShowField(); };
  link_.OnEditingChange = [this] {};
  link_.OnUpdateData = [this] { WriteField(); };
  // textEdited, unlike textChanged, is not emitted for setText, so filling the control from the
  // field does not count as typing.
  connect(this, &QLineEdit::textEdited, this, &DBEdit::OnEdited);
  ShowField();
}

void DBEdit::SetEditMask(const std::string& mask) {
  masked_ = !mask.empty();
  // An empty mask removes the current one. The text is then shown again, because changing the mask
  // alters what the control holds.
  setInputMask(masked_ ? QtInputMask(mask) : QString());
  ShowField();
}

void DBEdit::ShowField() {
  showing_ = true;
  platform::TField* f = link_.Field();
  setReadOnly(!link_.Active() || !f);
  // The limit is set before the text, since the limit of the field shown before could cut off the
  // new value.
  if (f && f->DataType() == platform::TFieldType::ftString) setMaxLength(f->Size());
  setText(f && link_.Active() ? FromCp1252(f->AsString()) : QString());
  // Shows the start of a text longer than the control.
  setCursorPosition(0);
  showing_ = false;
}

void DBEdit::OnEdited(const QString& edited) {
  if (showing_) return;
  // Text and cursor are copied before Edit is called, because the link can call ShowField from
  // there and overwrite both.
  QString text = edited;
  int cursor = cursorPosition();
  if (upperCase_ && text != text.toUpper()) text = text.toUpper();
  if (!link_.Editing()) {
    // Entering edit (or insert) state refills the control from the record: keep what was typed.
    bool ok = false;
    try {
      ok = link_.Edit();
    } catch (const std::exception& e) {
      ReportError(e);
    }
    if (!ok) {
      // Edit state was refused or failed with an exception: the typed change is dropped and
      // nothing is marked as modified.
      link_.Reset();
      return;
    }
  } else {
    link_.Edit();
  }
  // Differs when entering edit state refilled the control or when upper case applies: a typed "a"
  // is still "a" here while text is "A". setText moves the cursor to the end, so it is put back
  // where the user was typing.
  if (this->text() != text) {
    showing_ = true;
    setText(text);
    setCursorPosition(cursor);
    showing_ = false;
  }
  link_.Modified();
}

void DBEdit::WriteField() {
  platform::TField* f = link_.Field();
  if (!f) return;
  QString t = text();
  // An edit mask leaves its literals in the text even when nothing was typed: an empty date reads
  // "//". Without separators and spaces nothing remains, so it is treated as empty.
  if (masked_) {
    QString bare = t;
    bare.remove(QLatin1Char('/')).remove(QLatin1Char(' ')).remove(QLatin1Char(':'));
    if (bare.isEmpty()) t.clear();
  }
  // An empty text clears a field of another type instead of being converted to its type; a string
  // field receives the empty string.
  if (t.isEmpty() && f->DataType() != platform::TFieldType::ftString)
    f->Clear();
  else
    f->SetAsString(ToCp1252(t));
}

bool DBEdit::UpdateRecord() {
  // With nothing to write the answer is true, so the focus may leave. False means that the field
  // refused the text, which has then already been reported.
  if (!link_.IsModified() || !link_.Editing()) return true;
  try {
    link_.UpdateRecord();
  } catch (const std::exception& e) {
    ReportError(e);
    return false;
  }
  return true;
}

void DBEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // A popup, such as the context menu, takes the focus only for a while; the text is not written
  // yet.
  if (event->reason() == Qt::PopupFocusReason) return;
  // The refused text stays in the control, selected, so that the user can correct it or type over
  // it.
  if (!UpdateRecord()) {
    selectAll();
    setFocus();
  }
}

// --- DBMemo --------------------------------------------------------------------------------------

DBMemo::DBMemo(QWidget* parent) : QPlainTextEdit(parent) {
  link_.OnDataChange = [this] { ShowField(); };
  link_.OnActiveChange = [this] { ShowField(); };
  link_.OnUpdateData = [this] { WriteField(); };
  connect(this, &QPlainTextEdit::textChanged, this, &DBMemo::OnChanged);
  // Tab moves to the next control instead of entering a tab character in the memo.
  setTabChangesFocus(true);
  ShowField();
}

void DBMemo::ShowField() {
  showing_ = true;
  platform::TField* f = link_.Field();
  setReadOnly(!link_.Active() || !f);
  setPlainText(f && link_.Active() ? MemoFromField(f->AsString()) : QString());
  showing_ = false;
}

void DBMemo::OnChanged() {
  // textChanged is also emitted for setPlainText, so without this test showing a record would put
  // the data set into edit state.
  if (showing_) return;
  if (!link_.Editing()) {
    const QString typed = toPlainText();
    const int cursor = textCursor().position();
    bool ok = false;
    try {
      ok = link_.Edit();
    } catch (const std::exception& e) {
      ReportError(e);
    }
    if (!ok) {
      link_.Reset();
      return;
    }
    // Edit can refill the memo from the record. What was typed is put back under showing_, so that
    // this method is not entered again, and the cursor is kept within the length of the text.
    if (toPlainText() != typed) {
      showing_ = true;
      setPlainText(typed);
      QTextCursor c = textCursor();
      c.setPosition(std::min<int>(cursor, static_cast<int>(typed.size())));
      setTextCursor(c);
      showing_ = false;
    }
  } else {
    link_.Edit();
  }
  link_.Modified();
}

void DBMemo::WriteField() {
  if (platform::TField* f = link_.Field()) f->SetAsString(MemoToField(toPlainText()));
}

bool DBMemo::UpdateRecord() {
  if (!link_.IsModified() || !link_.Editing()) return true;
  try {
    link_.UpdateRecord();
  } catch (const std::exception& e) {
    ReportError(e);
    return false;
  }
  return true;
}

void DBMemo::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  if (event->reason() == Qt::PopupFocusReason) return;
  if (!UpdateRecord()) setFocus();
}

// --- DBComboBox ----------------------------------------------------------------------------------

DBComboBox::DBComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(false);
  link_.OnDataChange = [this] { ShowField(); };
  link_.OnActiveChange = [this] { ShowField(); };
  link_.OnUpdateData = [this] {
    if (platform::TField* f = link_.Field())
      f->SetAsString(currentIndex() < 0 ? std::string() : ToCp1252(currentText()));
  };
  // activated comes from a choice by the user, not from setCurrentIndex, so showing a record does
  // not trigger a write.
  connect(this, &QComboBox::activated, this, &DBComboBox::OnActivated);
}

void DBComboBox::SetValues(const std::vector<std::string>& values) {
  showing_ = true;
  clear();
  for (const std::string& v : values) addItem(FromUtf8(v));
  showing_ = false;
  ShowField();
}

void DBComboBox::ShowField() {
  showing_ = true;
  platform::TField* f = link_.Field();
  setEnabled(true);
  // findText answers -1 for a value outside the list, which leaves the box without a choice.
  setCurrentIndex(f && link_.Active() ? findText(FromCp1252(f->AsString())) : -1);
  showing_ = false;
}

void DBComboBox::OnActivated(int index) {
  if (showing_) return;
  try {
    if (!link_.Edit()) {
      link_.Reset();
      return;
    }
    showing_ = true;
    // Edit may have shown the old field value again, so the chosen index is set once more before
    // UpdateRecord reads the current text.
    setCurrentIndex(index);
    showing_ = false;
    link_.Modified();
    link_.UpdateRecord();
  } catch (const std::exception& e) {
    // The exception may have come while the flag was set; left so, it would make the control
    // ignore later choices.
    showing_ = false;
    ReportError(e);
  }
}

// --- DBRadioGroup --------------------------------------------------------------------------------

DBRadioGroup::DBRadioGroup(const QString& caption, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
  group_->setExclusive(true);
  link_.OnDataChange = [this] { ShowField(); };
  link_.OnActiveChange = [this] { ShowField(); };
  link_.OnUpdateData = [this] {
    if (platform::TField* f = link_.Field()) {
      const int id = group_->checkedId();
      f->SetAsString(id < 0 ? std::string() : ToCp1252(values_[static_cast<std::size_t>(id)]));
    }
  };
  connect(group_, &QButtonGroup::idClicked, this, &DBRadioGroup::OnClicked);
}

// Call once, after setObjectName: it installs the layout, appends to the button and value lists
// and builds the button names from the group's name. columns must be at least 1.
void DBRadioGroup::SetValues(const std::vector<std::string>& values, int columns) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 2, 8, 2);
  grid->setVerticalSpacing(0);
  // Rounded up, and filled column by column: 5 values in 2 columns give (5 + 2 - 1) / 2 = 3 rows,
  // and value 4 lands in row 1, column 1.
  const int rows = (static_cast<int>(values.size()) + columns - 1) / columns;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto* b = new QRadioButton(FromUtf8(values[i]), this);
    b->setObjectName(QStringLiteral("%1_%2").arg(objectName()).arg(i));
    // The button id is the index into values_, which the update callback relies on when it looks
    // up the text to store.
    group_->addButton(b, static_cast<int>(i));
    grid->addWidget(b, static_cast<int>(i) % rows, static_cast<int>(i) / rows);
    buttons_.push_back(b);
    values_.push_back(FromUtf8(values[i]));
  }
  ShowField();
}

void DBRadioGroup::ShowField() {
  showing_ = true;
  platform::TField* f = link_.Field();
  const QString value = f && link_.Active() ? FromCp1252(f->AsString()) : QString();
  // An exclusive group does not let its checked button be unchecked. With exclusivity off, a value
  // that matches no caption leaves the whole group unchecked.
  group_->setExclusive(false);
  for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(values_[i] == value);
  group_->setExclusive(true);
  showing_ = false;
}

void DBRadioGroup::OnClicked(int index) {
  if (showing_) return;
  try {
    if (!link_.Edit()) {
      link_.Reset();
      return;
    }
    showing_ = true;
    // Entering edit state may have checked the button of the old value again, and the write below
    // reads the checked id.
    buttons_[static_cast<std::size_t>(index)]->setChecked(true);
    showing_ = false;
    link_.Modified();
    link_.UpdateRecord();
  } catch (const std::exception& e) {
    showing_ = false;
    ReportError(e);
  }
}

// --- DBText --------------------------------------------------------------------------------------

DBText::DBText(QWidget* parent) : QLabel(parent) {
  link_.OnDataChange = [this] { ShowField(); };
  link_.OnActiveChange = [this] { ShowField(); };
  link_.SetReadOnly(true);
}

void DBText::ShowField() {
  platform::TField* f = link_.Field();
  // DisplayText gives the field's form for display, where the editable controls use AsString.
  setText(f && link_.Active() ? FromCp1252(f->DisplayText()) : QString());
}

}  // namespace ostrevia::ui
