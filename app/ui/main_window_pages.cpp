// The seven tabs of the main window: every control at its place, bound to its field, with its
// label above it, its hint and the TAB order of its tab.
#include <QBoxLayout>
#include <QButtonGroup>
#include <QFontMetrics>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QToolButton>

#include "app/core/report_record.h"
#include "app/ui/db_controls.h"
#include "app/ui/main_window.h"
#include "app/ui/text.h"

namespace ostrevia::ui {

namespace {

// Fills the window's central area with seven pages and with rows of buttons that switch between
// them. BuildPages runs the page builders, which place their controls at fixed pixel positions
// taken from tables and bind them to fields through the shared dataSource_, so no builder copies
// record values itself. One-line edits are also entered in edits_ under their field name, and each
// weight edit reports its text changes to controller_.somma. The builders return pages without a
// parent, and the tab widget takes them over when BuildPages adds them. Accented texts are UTF-8
// literals and have to pass through U.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Shared width of the scrolled pages. The help page also derives its right margin from it, 650 -
// 640 = 10, so a change here moves that margin too.
constexpr int kPageWidth = 650;

// One row of the layout tables: x, y, w and h are pixels within the page, and y is the top of the
// control, not of its label. BuildPersonalPage also accepts kind 'c' for a drop-down list and 'r'
// for a radio group, while BuildGeneralPage turns anything but 'e' into a memo.
struct ControlPlace {
  const char* name;
  // A new letter needs its own case in BuildPersonalPage: without one the control pointer stays
  // null and is used right after the switch.
  char kind;  // 'e' one-line edit, 'm' memo
  const char* field;
  int x, y, w, h;
  const char* label;
  const char* hint;  // "short|long", a text that is both, or "" for none
};

// Tab 1, "Dati personali", in TAB order (the radio group and the drop-down list are placed
// among them by name).
const ControlPlace kPersonal[] = {
    {"dbCognome", 'e', "Cognome", 16, 24, 281, 21, "Cognome",
     "Cognome|Inserire il cognome del dirigente"},
    {"dbNome", 'e', "Nome", 312, 24, 281, 21, "Nome", "Nome|Inserire il nome del dirigente"},
    {"dbLuogo", 'e', "Luogo", 16, 72, 281, 21, "Luogo di nascita",
     "Luogo di nascita|Inserire il luogo di nascita del dirigente"},
    {"dbProvincia", 'e', "Provincia", 312, 72, 41, 21, "Provincia",
     "Provincia|Inserire la provincia del luogo di nascita del dirigente"},
    {"dbNascita", 'e', "Data", 376, 72, 81, 21, "Data di nascita",
     "Data di nascita|Inserire la data di nascita del dirigente"},
    // 175 pixels instead of 169: the longest values do not fit the narrower list in the fonts
    // of this desktop.
    {"dbQualifica", 'c', "Qualifica", 16, 120, 175, 21, "Qualifica",
     "Qualifica|Indicare la qualifica rivestita dal dirigente"},
    {"dbDecorrenza", 'e', "Decorrenza", 200, 120, 81, 21, "Decorrenza",
     "Decorrenza qualifica!Indicare la decorrenza della qualifica rivestita dal dirigente"},
    {"dbSede3112", 'e', "Sede3112", 16, 168, 121, 21, "Sede al 31 dicembre",
     "Sede|Indicare la sede di servizio alla data del 31 dicembre dell'anno oggetto della "
     "relazione (città)"},
    {"dbUfficio3112", 'e', "Ufficio3112", 144, 168, 321, 21, "Ufficio al 31 dicembre",
     "Ufficio|Indicare l'ufficio presso cui il dirigente prestava servizio alla data del 31 "
     "dicembre dell'anno oggetto della relazione"},
    {"dbIncarico3112", 'e', "Incarico3112", 16, 216, 449, 21, "Incarico ricoperto al 31 dicembre",
     "Incarico|Indicare l'incarico rivestito dal dirigente alla data del 31 dicembre dell'anno "
     "oggetto della relazione"},
    {"dbPrecedenti", 'm', "Precedenti", 16, 264, 585, 71,
     "Precedenti sedi ed uffici (nel corso dell'anno)",
     "Precedente sedi ed uffici|Indicare (eventuali) sedi ed uffici presso cui il dirigente "
     "abbia prestato servizio nel corso dell'anno oggetto della relazione"},
    {"dbIncarichi", 'm', "Incarichi", 16, 360, 585, 71, "Incarichi svolti",
     "Incarichi svolti|Indicare (eventuali) altri incarichi ricoperti nel corso dell'anno "
     "oggetto della relazione"},
    {"dbCorsi", 'm', "Corsi", 16, 456, 585, 71, "Corsi professionali frequentati",
     "Corsi professionali|Indicare eventuali corsi professionali superati nel corso dell'anno "
     "oggetto della relazione"},
    {"dbPubblicazioni", 'm', "Pubblicazioni", 16, 548, 585, 71,
     "Lavori originali elaborati per il servizio e pubblicazioni scientifiche",
     "Pubblicazioni|Indicare eventuali pubblicazioni scientifiche redatte dal dirigente nel "
     "corso dell'anno oggetto della relazione"},
    {"dbStudio", 'm', "Studio", 16, 641, 585, 71, "Titoli di studio posseduti",
     "Titoli di studio|Indicare i titoli di studio posseduti"},
    {"dbProfessionali", 'm', "Professionali", 16, 732, 585, 71, "Titoli professionali",
     "Titoli professionali|Indicare i titoli professionali posseduti"},
    {"dbIdoneita", 'r', "Idoneita", 16, 812, 185, 41, "Idoneità fisica al servizio",
     "Idoneità|Indicare se in possesso di idoneità al servizio assoluta o parziale"},
    {"dbDimora", 'e', "Dimora", 16, 872, 585, 21, "Dimora", "Dimora|Indicare la dimora attuale"},
    {"dbTelefono", 'e', "Telefono", 16, 912, 394, 21, "Telefono",
     "Telefono|Indicare il proprio recapito telefonico (se del caso, anche del cellulare)"},
    {"dbStatoCivile", 'e', "StatoCivile", 16, 952, 134, 21, "Stato civile",
     "Stato civile|Indicare il proprio stato civile attuale"},
    {"dbConiuge", 'e', "Coniuge", 16, 992, 585, 21, "Cognome e nome del coniuge",
     "Cognome e nome del coniuge|Indicare nome e cognome del proprio coniuge"},
    {"dbAttivitaConiuge", 'e', "AttivitaConiuge", 16, 1032, 585, 21, "Attività svolta dal coniuge",
     ""},
    {"dbFigli", 'm', "Figli", 16, 1072, 585, 71, "Nome e data di nascita dei figli",
     "Nome e data di nascita dei figli"},
    {"dbScuola", 'm', "Scuola", 16, 1162, 585, 71, "Corso scolastico frequentato dai figli",
     "Corso scolastico frequentato dai figli"},
    {"dbLingue", 'e', "Lingue", 16, 1250, 585, 21, "Conoscenza lingue estere",
     "Lingue estere|Indicare le lingue straniere conosciute ed il grado di competenza in "
     "ciascuna di esse"},
    {"dbInformatica", 'e', "Informatica", 16, 1290, 585, 21, "Conoscenze informatiche",
     "Conoscenze informatiche|Indicare eventuali conoscenze informatiche"},
    {"dbAltre", 'e', "Altre", 16, 1330, 585, 21, "Altre conoscenze / capacità",
     "Altre conosenze o capacità"},
    {"dbGradimento", 'e', "Gradimento", 16, 1370, 585, 21, "Gradimento dell'attuale incarico",
     "Gradimento dell'attuale incarico"},
    {"dbAspImpiego", 'e', "AspImpiego", 16, 1410, 585, 21, "Eventuali altre aspirazioni di impiego",
     "Altre aspirazioni|Indicare eventuali aspirazioni ad impieghi diversi"},
    {"dbAspUfficio", 'e', "AspUfficio", 16, 1450, 585, 21,
     "Eventuali aspirazioni di sede e / o di ufficio",
     "Altre sedi od uffici|Indicare eventuali aspirazioni per sedi od uffici diversi"},
    {"dbPersonali", 'e', "Personali", 16, 1490, 585, 21, "Situazioni personali particolari",
     "Situazioni personali particolari"},
    {"dbFamiliari", 'e', "Familiari", 16, 1530, 585, 21, "Situazioni familiari particolari",
     "Situazioni familiari particolari"},
    {"dbConvivente", 'e', "Convivente", 16, 1570, 585, 21, "Cognome e nome del convivente",
     "Cognome e nome del convivente"},
    {"dbAttivitaConvivente", 'e', "AttivitaConvivente", 16, 1610, 585, 21,
     "Attività svolta dal convivente", "Attività svolta dal convivente"},
    {"dbVarie", 'm', "Varie", 16, 1650, 585, 71, "Varie", "Varie"},
};

// Tab 2, in TAB order as well. Controls on one row must be neighbours here and share the same y,
// because the label width is worked out from the next entry only. BuildGeneralPage does not read
// the hint column.
const ControlPlace kGeneral[] = {
    {"dbAnno", 'e', "Anno", 16, 24, 49, 21, "Anno", ""},
    {"dbSedeAttuale", 'e', "SedeAttuale", 104, 24, 264, 21, "Sede attuale", ""},
    {"dbFunzione", 'e', "Funzione", 16, 72, 625, 21,
     "Posto di funzione ricoperto (indicare anche eventuali reggenze)", ""},
    {"dbTipologie", 'm', "TipologieGen", 16, 128, 625, 57,
     "Sintetici elementi, qualitativi e quantitativi, sulle principali tipologie di attività "
     "svolte",
     ""},
    {"dbUnita", 'm', "UnitaGen", 16, 208, 625, 57,
     "Numero complessivo di unità di personale impiegato, distinto per ruolo, qualifica o area "
     "di appartenenza",
     ""},
    {"dbSpesa", 'm', "SpesaGen", 16, 288, 625, 57,
     "Eventuali poteri di spesa esercitati e risorse finanziarie gestite", ""},
    {"dbProposte", 'm', "ProposteGen", 16, 368, 625, 57,
     "Eventuali proposte di interventi organizzativi per migliorare la prestazione in merito a "
     "quanto illustrato nel resto della scheda",
     ""},
};

struct Hint2 {
  QString shortPart, longPart;
};
// Cuts at the first bar, so a later one stays in the long part. "Nome|Inserire il nome del
// dirigente" gives "Nome" and the sentence, "Varie" has no bar and serves as both parts, and an
// empty hint gives two empty parts.
Hint2 Split(const QString& hint) {
  const int bar = hint.indexOf(QLatin1Char('|'));
  if (bar < 0) return {hint, hint};
  return {hint.left(bar), hint.mid(bar + 1)};
}

// The label belongs to `page` and is deleted with it. Callers that want another alignment must set
// it after this call, since a wrapped label gets its alignment here.
QLabel* Label(QWidget* page, const QString& text, int x, int y, int w, int h, bool wrap) {
  auto* l = new QLabel(text, page);
  l->setWordWrap(wrap);
  l->setGeometry(x, y, w, h);
  // Bottom alignment keeps a short text right above its control when the label's box has room for
  // more lines.
  if (wrap) l->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  return l;
}

// A one-line label above a control: as wide as its text (at least the control), unless
// `limit` (the next control on the row) stops it.
QLabel* LabelAbove(QWidget* page, const QString& text, QRect control, int limit = 0) {
  // The 4 extra pixels keep the text from filling the label to its very edge. The width is
  // measured once, while the page is being built.
  const int textWidth = QFontMetrics(page->font()).horizontalAdvance(text) + 4;
  int w = std::max(control.width(), textWidth);
  // Stops 2 pixels short of the next control. For Provincia at x 312 with Data at 376 the label
  // gets at most 376 - 312 - 2 = 62 pixels, though its edit is only 41 wide. The last control of a
  // row passes 0 and has no cap.
  if (limit > 0) w = std::min(w, limit - control.x() - 2);
  // Starting 16 pixels higher with a height of 15 leaves one free pixel between label and control.
  // A table row therefore needs at least 16 pixels free above its y.
  return Label(page, text, control.x(), control.y() - 16, w, 15, false);
}

// Wraps a page of fixed size in a frameless scroll area, which takes ownership of it. `height`
// must reach below the last control: the callers add its top, its height and a margin of 12, so
// tab 1 passes 1650 + 71 + 12 = 1733. A control added further down needs a larger value, or it is
// cut off.
QScrollArea* ScrollBox(QWidget* content, int height, const char* name, bool horizontal) {
  auto* box = new QScrollArea;
  box->setObjectName(QString::fromLatin1(name));
  box->setFrameShape(QFrame::NoFrame);
  box->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The controls are placed without a layout, so the content cannot report how much room it needs.
  // The fixed size is what the scroll bars go by.
  content->setFixedSize(kPageWidth, height);
  box->setWidget(content);
  return box;
}

}  // namespace

// Builds the pages first, then one checkable button per page, and last ties the two together. The
// button's id in the group equals the page index, and both signal connections rely on that.
void MainWindow::BuildPages() {
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl1"));
  pages_->setUsesScrollButtons(true);
  pages_->setElideMode(Qt::ElideNone);
  // The order of the entries is the order of the tabs and of the buttons. A braced list is
  // evaluated from left to right, so the builders also run in this order, and BuildWeightsPage
  // runs twice, once for each variant.
  struct Tab {
    QWidget* page;
    const char* caption;
    const char* hint;
    const char* icon;
  } tabs[] = {
      {BuildPersonalPage(), "Dati personali",
       "Dati personali|Consente l'inserimento dei dati personali (anagrafici, etc.)",
       "tab-personal"},
      {BuildGeneralPage(), "Dati generali",
       "Dati generali|Consente l'inserimento dei dati generali (ufficio, anno cui si riferisce "
       "la relazione, etc.)",
       "tab-general"},
      {BuildWeightsPage(true), "A.1- Risultati conseguiti: obiettivi",
       "Risultati conseguiti: obiettivi|Da compilare solo in caso di effettiva formalizzazione "
       "degli obiettivi",
       "tab-a1"},
      {BuildWeightsPage(false), "A.2- Risultati conseguiti: attività",
       "Risultati conseguiti: attività", "tab-a2"},
      {BuildBehaviourPage(), "B- Comportamenti organizzativi", "Comportamenti organizzativi",
       "tab-b"},
      {BuildEmergencyPage(), "C- Attività di emergenza ed innovazione",
       "Attività di emergenza ed innovazione", "tab-c"},
      {BuildHelpPage(), "Aiuto", "Aiuto|Fornisce informazioni sulle funzionalità dell'applicazione",
       "help-contents"},
  };
  for (const Tab& t : tabs) {
    const Hint2 h = Split(U(t.hint));
    // The tip goes on the widget handed to the tab widget, which for scrolled pages is the scroll
    // area. The button loop reads it back from there, so it has to be set before that loop.
    t.page->setStatusTip(h.longPart);
    const QString icon = QString::fromLatin1(t.icon);
    // The desktop theme's icon is preferred, and the SVG of the same name in the resources is used
    // when the theme has none.
    pages_->addTab(t.page,
                   QIcon::fromTheme(icon, QIcon(QStringLiteral(":/icons/") + icon + ".svg")),
                   U(t.caption));
  }
  // The tab captions do not fit one row of the window: they wrap onto several rows of
  // buttons (the tab bar's own single row is hidden), as many per row as fit.
  pages_->tabBar()->hide();
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 2, 0, 0);
  column->setSpacing(0);
  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(2, 0, 2, 0);
  rows->setSpacing(0);
  auto* group = new QButtonGroup(central);
  group->setExclusive(true);
  // Pixels one row of buttons may fill, 668. With button widths of 300, 300 and 100 the first two
  // share a row (600), and the third starts a new one because 700 is more than 668.
  const int available = 674 - 6;
  QHBoxLayout* row = nullptr;
  // Starts beyond the limit so that the first button always opens a row. `row` is null until then.
  int used = available + 1;
  for (int i = 0; i < pages_->count(); ++i) {
    auto* b = new QToolButton(central);
    b->setObjectName(QStringLiteral("tab%1").arg(i + 1));
    b->setText(pages_->tabText(i));
    b->setIcon(pages_->tabIcon(i));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setCheckable(true);
    b->setAutoRaise(false);
    b->setStatusTip(pages_->widget(i)->statusTip());
    // Keeps the buttons out of the TAB chain, so that TAB moves through the fields of the page.
    b->setFocusPolicy(Qt::NoFocus);
    b->setIconSize(QSize(16, 16));
    // The size hint depends on text, icon, style and icon size, so it is read only after all of
    // them are set.
    const int width = b->sizeHint().width();
    // A button wider than a whole row still gets a row to itself, since the width is not tested
    // again after the new row is opened.
    if (used + width > available) {
      row = new QHBoxLayout;
      row->setSpacing(0);
      rows->addLayout(row);
      used = 0;
    }
    row->addWidget(b);
    used += width;
    group->addButton(b, i);
  }
  // The stretch has to be the last item of a row, so it is added once the rows are complete. It
  // packs the buttons to the left instead of spreading them over the width.
  for (int i = 0; i < rows->count(); ++i)
    if (auto* r = qobject_cast<QHBoxLayout*>(rows->itemAt(i)->layout())) r->addStretch(1);
  // Clicking a button selects the page with the same number.
  connect(group, &QButtonGroup::idClicked, pages_, &QTabWidget::setCurrentIndex);
  // The other direction: a page change made in code checks the matching button. setChecked does
  // not emit idClicked, so the two connections cannot call each other in a loop. The null test
  // covers index -1, which the tab widget reports when it has no page left.
  connect(pages_, &QTabWidget::currentChanged, group, [group](int i) {
    if (QAbstractButton* b = group->button(i)) b->setChecked(true);
  });
  column->addLayout(rows);
  column->addWidget(pages_, 1);
  setCentralWidget(central);
  pages_->setCurrentIndex(0);
  // The first addTab already made page 0 current, before the connection above existed, so
  // setCurrentIndex(0) emits no signal and the first button has to be checked by hand.
  group->button(0)->setChecked(true);
}

// Turns kPersonal into controls, one per entry: the kind picks the class, then the shared code
// after the switch sets name, place, label, tip and TAB order. Only the one-line edits enter
// edits_, so memos, the drop-down list and the radio group cannot be found through that map.
QWidget* MainWindow::BuildPersonalPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("pDatiPersonali"));
  QWidget* previous = nullptr;
  const std::vector<std::string> qualifica(kQualificaValues.begin(), kQualificaValues.end());
  const std::vector<std::string> idoneita(kIdoneitaValues.begin(), kIdoneitaValues.end());
  for (std::size_t i = 0; i < std::size(kPersonal); ++i) {
    const ControlPlace& s = kPersonal[i];
    const QRect rect(s.x, s.y, s.w, s.h);
    // The next control on the same row stops the label.
    int limit = 0;
    // Only the next entry is looked at, so entries on one row must stand from left to right.
    // Cognome at x 16 is followed by Nome at 312, which caps its label at 294 pixels.
    if (i + 1 < std::size(kPersonal) && kPersonal[i + 1].y == s.y) limit = kPersonal[i + 1].x;
    QWidget* control = nullptr;
    switch (s.kind) {
      case 'e': {
        auto* e = new DBEdit(page);
        e->SetDataSource(&dataSource_);
        e->SetDataField(s.field);
        // Special treatment goes by field name, not by kind. A renamed field loses its upper case
        // or its date mask unless these comparisons are changed along with the table.
        if (std::string_view(s.field) == "Provincia") e->SetUpperCase(true);
        if (std::string_view(s.field) == "Data" || std::string_view(s.field) == "Decorrenza")
          e->SetEditMask(std::string(kDateEditMask));
        // The key is the field name, not the control name: "Cognome", not "dbCognome".
        edits_[s.field] = e;
        control = e;
        break;
      }
      case 'm': {
        auto* m = new DBMemo(page);
        m->SetDataSource(&dataSource_);
        m->SetDataField(s.field);
        control = m;
        break;
      }
      case 'c': {
        auto* c = new DBComboBox(page);
        c->SetDataSource(&dataSource_);
        c->SetDataField(s.field);
        c->SetValues(qualifica);
        control = c;
        break;
      }
      case 'r': {
        auto* r = new DBRadioGroup(U(s.label), page);
        r->setObjectName(QString::fromLatin1(s.name));
        r->SetDataSource(&dataSource_);
        r->SetDataField(s.field);
        r->SetValues(idoneita, 2);
        control = r;
        break;
      }
    }
    control->setObjectName(QString::fromLatin1(s.name));
    control->setGeometry(rect);
    // The radio group shows its label as its own title, so it gets none above it.
    if (s.kind != 'r') LabelAbove(page, U(s.label), rect, limit);
    const Hint2 h = Split(U(s.hint));
    control->setStatusTip(h.longPart);
    // The buttons cover much of the group, so each carries the tip as well. findChildren sees only
    // the buttons that exist by now, which is why this comes after the switch has filled the
    // group.
    if (auto* r = qobject_cast<DBRadioGroup*>(control))
      for (QRadioButton* b : r->findChildren<QRadioButton*>()) b->setStatusTip(h.longPart);
    // The one use of the short part. The other controls show their hint only as a status tip.
    if (std::string_view(s.name) == "dbCognome") control->setToolTip(h.shortPart);
    // Links each control to the one before it, so moving an entry in the table also moves it in
    // the TAB order.
    if (previous) QWidget::setTabOrder(previous, control);
    previous = control;
  }
  // A radio group takes the focus through its checked (or first) button.
  return ScrollBox(page, 1650 + 71 + 12, "sbDatiPersonali", false);
}

// Works like the personal page, but with two kinds of control and no status tips. The page is
// returned without a scroll area: its last memo ends at 368 + 57 = 425, and anything placed below
// the visible height of the tab could not be reached.
QWidget* MainWindow::BuildGeneralPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("pDatiGenerali"));
  QWidget* previous = nullptr;
  for (std::size_t i = 0; i < std::size(kGeneral); ++i) {
    const ControlPlace& s = kGeneral[i];
    const QRect rect(s.x, s.y, s.w, s.h);
    QWidget* control;
    if (s.kind == 'e') {
      auto* e = new DBEdit(page);
      e->SetDataSource(&dataSource_);
      e->SetDataField(s.field);
      edits_[s.field] = e;
      control = e;
    } else {
      auto* m = new DBMemo(page);
      m->SetDataSource(&dataSource_);
      m->SetDataField(s.field);
      m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      control = m;
    }
    control->setObjectName(QString::fromLatin1(s.name));
    control->setGeometry(rect);
    int limit = 0;
    if (i + 1 < std::size(kGeneral) && kGeneral[i + 1].y == s.y) limit = kGeneral[i + 1].x;
    // Memo labels may wrap, so they get a taller box that ends 2 pixels above the memo. For
    // dbTipologie at y 128 it runs from 106 to 126, below the edit that ends at 93.
    if (s.kind == 'm')
      Label(page, U(s.label), s.x, s.y - 22, s.w, 20, true);
    else
      LabelAbove(page, U(s.label), rect, limit);
    if (previous) QWidget::setTabOrder(previous, control);
    previous = control;
  }
  return page;
}

// Builds tab A.1 or A.2 from the same code. `a1` selects the field prefix, the numbers, the lower
// table and small differences in position. The page holds four rows of description, weight and
// result, then the total, then four memos.
QWidget* MainWindow::BuildWeightsPage(bool a1) {
  auto* page = new QWidget;
  page->setObjectName(a1 ? QStringLiteral("pA1") : QStringLiteral("pA2"));
  const QFont large = WindowFont(24);
  const QFont weight = WindowFont(19);
  const char* headings[3] = {a1 ? "Obiettivi" : "Attività", "Peso", "Risultati"};
  const int hx[3] = {40, 246, 336}, hw[3] = {201, 86, 265};
  for (int i = 0; i < 3; ++i) {
    QLabel* h = Label(page, U(headings[i]), hx[i], 16, hw[i], 32, false);
    h->setFont(large);
    // Has to follow Label, which leaves the text at the left.
    h->setAlignment(Qt::AlignCenter);
  }
  // The tops are 88 pixels apart and the controls are 89 high, so neighbouring borders share one
  // pixel and the rows look like a table. The columns meet exactly: 41 + 203 = 244 and 244 + 89 =
  // 333.
  const int tops[4] = {51, 139, 227, 315};
  // A.1 uses the fields numbered 1 to 4 and A.2 those from 5 to 8, so the weight fields of the two
  // pages never collide in edits_.
  const int first = a1 ? 1 : 5;
  QWidget* previous = nullptr;
  for (int row = 0; row < 4; ++row) {
    const int n = first + row;
    auto* left = new DBMemo(page);
    left->setObjectName(QStringLiteral("db%1%2").arg(a1 ? "Obiettivi" : "Attivita").arg(n));
    left->SetDataSource(&dataSource_);
    // The field name is written without the accent that the heading shows. Row 0 of A.2 binds to
    // "Attivita5".
    left->SetDataField((a1 ? "Obiettivi" : "Attivita") + std::to_string(n));
    left->setGeometry(41, tops[row], 203, 89);

    auto* w = new DBEdit(page);
    const std::string field = "Peso" + std::to_string(n);
    w->setObjectName(QStringLiteral("dbPeso%1").arg(n));
    w->SetDataSource(&dataSource_);
    w->SetDataField(field);
    w->setFont(weight);
    w->setGeometry(244, tops[row], 89, 89);
    edits_[field] = w;
    // textChanged also fires when code sets the text, so somma(n) runs when a record's weight is
    // put into the edit, not only while the user types. The connection comes after the binding and
    // the entry in edits_, so the edit can already be found by name when the first call arrives.
    // `n` is captured by value because the loop variable is gone by then.
    connect(w, &QLineEdit::textChanged, this, [this, n] { controller_.somma(n); });

    auto* right = new DBMemo(page);
    right->setObjectName(QStringLiteral("dbRisultati%1").arg(n));
    right->SetDataSource(&dataSource_);
    right->SetDataField("Risultati" + std::to_string(n));
    right->setGeometry(333, row == 3 ? 314 : tops[row], 267, 89);

    // TAB goes across the row, from description to weight to result, and then to the next row.
    for (QWidget* c :
         {static_cast<QWidget*>(left), static_cast<QWidget*>(w), static_cast<QWidget*>(right)}) {
      if (previous) QWidget::setTabOrder(previous, c);
      previous = c;
    }
  }
  // The total is a field of the record like the others and is only displayed here; this page does
  // no adding. It is left out of the TAB chain and of edits_.
  auto* total = new DBText(page);
  total->setObjectName(a1 ? QStringLiteral("dbTotalePesiA1") : QStringLiteral("dbTotalePesiA2"));
  total->SetDataSource(&dataSource_);
  total->SetDataField(a1 ? "TotalePesiA1" : "TotalePesiA2");
  total->setFont(weight);
  total->setAlignment(Qt::AlignCenter);
  total->setGeometry(a1 ? 248 : 253, 408, 81, 33);

  struct Bottom {
    const char* name;
    const char* field;
    int top;
    const char* label;
  };
  const Bottom a1Rows[] = {
      {"dbTipologiaA1", "TipologieA1", 484,
       "Sintetici elementi, qualitativi e quantitativi, in merito alle principali attività "
       "svolte ai fini del perseguimento degli obiettivi programmati ed ai risultati "
       "complessivamente conseguiti"},
      {"dbUnitaA1", "UnitaA1", 620,
       "Numero complessivo di unità di personale assegnato alle attività di cui sopra, e "
       "relativi criteri di utilizzazione, con particolare riferimento alle modalità utilizzate "
       "per la verifica periodica dell'assolvimento delle disposizioni e dei compiti assegnati"},
      {"dbSpesaA1", "SpesaA1", 732,
       "Modalità di gestione delle risorse finanziarie, in caso di poteri di spesa, e delle "
       "risorse strumentali"},
      {"dbPropostaA1", "ProposteA1", 860,
       "Osservazioni in ordine alle difficoltà riscontrate nel perseguimento degli obiettivi, "
       "nonché proposte di interventi organizzativi per migliorare la prestazione"},
  };
  // Two labels are taken from a1Rows, so a change to those texts appears on both tabs, and a1Rows
  // must be declared first.
  const Bottom a2Rows[] = {
      {"dbTipologiaA2", "TipologieA2", 474,
       "Sintetici elementi, qualitativi e quantitativi, in merito alle principali attività "
       "svolte e ai risultati complessivamente conseguiti"},
      {"dbUnitaA2", "UnitaA2", 610, a1Rows[1].label},
      {"dbSpesaA2", "SpesaA2", 722, a1Rows[2].label},
      {"dbProposteA2", "ProposteA2", 854,
       "Osservazioni in ordine alle difficoltà riscontrate nella gestione degli incarichi "
       "espletati, nonché proposte di interventi organizzativi per migliorare la prestazione"},
  };
  const Bottom* rows = a1 ? a1Rows : a2Rows;
  const int left = a1 ? 41 : 49;
  // Bottom edge of the total. In the loop it becomes the bottom edge of the memo just placed.
  int above = 408 + 33;
  for (int i = 0; i < 4; ++i) {
    // The label fills the gap between two controls with 2 pixels free on either side. For the
    // first row of A.1 it starts at 443 and is 484 - 441 - 4 = 39 high. Tops set too close
    // together leave no height for the text.
    Label(page, U(rows[i].label), left, above + 2, 561, rows[i].top - above - 4, true);
    auto* m = new DBMemo(page);
    m->setObjectName(QString::fromLatin1(rows[i].name));
    m->SetDataSource(&dataSource_);
    m->SetDataField(rows[i].field);
    m->setGeometry(left, rows[i].top, 561, 89);
    // Needs no null test: the rows above have already set `previous` to the last result memo, so
    // TAB continues from there into the lower memos.
    QWidget::setTabOrder(previous, m);
    previous = m;
    above = rows[i].top + 89;
  }
  // 860 and 854 repeat the top of the last entry in each table and must change with it. The
  // heights come to 961 and 955.
  return ScrollBox(page, (a1 ? 860 : 854) + 89 + 12, a1 ? "sbA1" : "sbA2", true);
}

// Stacks five memos under a heading. Each name serves twice, as the field name and, after "db", as
// the object name.
QWidget* MainWindow::BuildBehaviourPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("pB"));
  QLabel* heading = Label(page, U("Comportamenti organizzativi"), 0, 4, 625, 33, false);
  heading->setFont(WindowFont(24));
  heading->setAlignment(Qt::AlignCenter);
  const struct {
    const char* name;
    int top;
    const char* label;
  } rows[] = {
      {"B1", 73,
       "Pianificazione del lavoro e dell'impiego delle risorse, anche tecnologiche, "
       "reingegnerizzazione dei processi di lavoro, gestione per progetti e verifica dei "
       "risultati"},
      {"B2", 185, "Direzione, sviluppo professionale e formazione dei collaboratori "},
      {"B3", 297, "Attività di comunicazione"},
      {"B4", 409, "Cooperazione interfunzionale e interistituzionale"},
      {"B5", 521, "Rispetto delle regole"},
  };
  QWidget* previous = nullptr;
  // Bottom edge of the heading, 4 + 33. The first label then gets 73 - 37 - 4 = 32 pixels, and
  // each later one the gap below the previous memo.
  int above = 37;
  for (const auto& r : rows) {
    Label(page, U(r.label), 6, above + 2, 615, r.top - above - 4, true);
    auto* m = new DBMemo(page);
    m->setObjectName(QStringLiteral("db") + r.name);
    m->SetDataSource(&dataSource_);
    m->SetDataField(r.name);
    m->setGeometry(6, r.top, 615, 75);
    if (std::string_view(r.name) != "B5") m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    if (previous) QWidget::setTabOrder(previous, m);
    previous = m;
    above = r.top + 75;
  }
  return ScrollBox(page, 521 + 75 + 12, "sbB", true);
}

// Same scheme as the behaviour page, with two taller memos and no scroll area, since the last memo
// ends at 242 + 89 = 331.
QWidget* MainWindow::BuildEmergencyPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("pC"));
  QLabel* heading =
      Label(page, U("Risultati conseguiti nelle attività di emergenza ed innovazione"), 0, 4, 625,
            61, true);
  heading->setFont(WindowFont(24));
  // Replaces the bottom left alignment that Label gives to wrapped text.
  heading->setAlignment(Qt::AlignCenter);
  const struct {
    const char* name;
    int top;
    const char* label;
  } rows[] = {
      {"C1", 106,
       "Gestione di situazioni di emergenza, di situazioni e/o eventi straordinari o comunque di "
       "esigenze preventivamente non pianificabili"},
      {"C2", 242,
       "Gestione del cambiamento. Implementazione di innovazioni organizzative, gestionali e "
       "tecnologiche e realizzazione di progetti innovativi"},
  };
  QWidget* previous = nullptr;
  // Bottom edge of the two-line heading, 4 + 61. It must follow any change to the heading's
  // height.
  int above = 65;
  for (const auto& r : rows) {
    Label(page, U(r.label), 6, above + 2, 635, r.top - above - 4, true);
    auto* m = new DBMemo(page);
    m->setObjectName(QStringLiteral("db") + r.name);
    m->SetDataSource(&dataSource_);
    m->SetDataField(r.name);
    m->setGeometry(6, r.top, 635, 89);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    if (previous) QWidget::setTabOrder(previous, m);
    previous = m;
    above = r.top + 89;
  }
  return page;
}

// Shows a fixed help text with the data folder inserted, and below it the address for suggestions.
// Unlike the other pages it uses a layout, so the text box grows with the window.
QWidget* MainWindow::BuildHelpPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("pAiuto"));
  auto* help = new QTextBrowser(page);
  help->setObjectName(QStringLiteral("reHelp"));
  help->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  help->setMinimumHeight(120);
  // A click on a link in the text does not make the browser leave the help page.
  help->setOpenLinks(false);
  // The folder name goes into HTML, so it is escaped: a folder called "A&B" becomes "A&amp;B" and
  // cannot be read as markup. It is fetched once, when the page is built.
  const QString dataDir = FromUtf8(controller_.DataDir()).toHtmlEscaped();
  help->setHtml(
      U("<p>L'applicazione consente ai dirigenti dei vari ruoli della Corvanza di inserire i dati "
        "della relazione annuale sull'attività svolta e, successivamente, di stamparla e/o di "
        "inviarla per posta elettronica ai competenti uffici centrali. Il contenuto della "
        "relazione è disciplinato dalle istruzioni già impartite con circolare ministeriale.</p>"
        "<p><b>INTERFACCIA</b></p>"
        "<p>I dati sono suddivisi in sei schede (Dati personali, Dati generali, A.1- Risultati "
        "conseguiti: obiettivi, A.2- Risultati conseguiti: attività, B- Comportamenti "
        "organizzativi, C- Attività di emergenza ed innovazione), che possono essere compilate "
        "in qualsiasi ordine. Per salvare la relazione è però necessario avere compilato almeno "
        "il cognome ed il nome.</p>"
        "<p><b>INSERIMENTO DEI DATI</b></p>"
        "<p>La barra di stato, in basso, fornisce indicazioni sul campo in cui ci si trova. Per "
        "passare da un campo all'altro si usano i tasti TAB (campo successivo) e Maiusc+TAB "
        "(campo precedente). Alcune schede sono più lunghe dello schermo e vanno fatte scorrere "
        "con la barra di scorrimento verticale.</p>"
        "<p><b>SALVATAGGIO</b></p>"
        "<p>La relazione può essere salvata in qualsiasi cartella o su un supporto rimovibile: "
        "si prenda nota di dove la si salva. La cartella proposta è quella predefinita del "
        "programma, ") +
      dataDir +
      U(", nella cartella dei documenti dell'utente. Il file ha estensione .nx1.</p>"
        "<p><b>STAMPA</b></p>"
        "<p>L'applicazione non stampa direttamente, ma crea un file di testo ed avvia il "
        "programma di elaborazione testi predefinito (MS Word o analogo, ad esempio LibreOffice "
        "Writer), da cui si stampa la relazione. SI RACCOMANDA DI CHIUDERE IL PROGRAMMA DI "
        "ELABORAZIONE TESTI PRIMA DI MODIFICARE NUOVAMENTE LA RELAZIONE. La stampa si ottiene "
        "dal menu File -&gt; Prepara per la stampa oppure con il pulsante \"anteprima\"; il "
        "pulsante di stampa si limita a ricordare come stampare. Il menu File -&gt; Esporta "
        "PDF… scrive la relazione in un file PDF accanto al file di dati.</p>"
        "<p><b>INVIO</b></p>"
        "<p>Per l'invio è necessario un programma di posta elettronica configurato (ad esempio "
        "Thunderbird, Evolution, MS Outlook o Outlook Express). Si invii soltanto la versione "
        "definitiva della relazione. SI RICORDA CHE L'INVIO PER POSTA ELETTRONICA NON "
        "SOSTITUISCE LA COPIA CARTACEA.</p>"));
  // The layout below takes over the position of both lines. Of this geometry only the width of 400
  // still counts, as their minimum width.
  QLabel* prompt = Label(page, U("Per inviare suggerimenti sull'applicazione:"), 8, 400, 400, 15,
                         false);
  auto* link = new QLabel(FromUtf8(controller_.SuggestionRecipient()), page);
  link->setObjectName(QStringLiteral("lbEMail"));
  link->setGeometry(8, 418, 400, 15);
  QPalette navy = link->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  link->setPalette(navy);
  link->setCursor(Qt::PointingHandCursor);
  // A QLabel has no clicked signal, so its mouse events are passed to MainWindow::eventFilter. The
  // mailLink property can tell this label from other watched objects there.
  link->installEventFilter(this);
  link->setProperty("mailLink", true);
  // The help text is the one part of the page that scrolls: the box takes the height the tab
  // has (393 at the window's first size), so the page itself never needs a scroll bar of its own
  // beside the text box's.
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, kPageWidth - 640, 7);
  column->setSpacing(7);
  // The stretch of 1 gives the spare height to the text, while the two lines under it keep their
  // 15 pixels.
  column->addWidget(help, 1);
  for (QLabel* line : {prompt, link}) {
    line->setFixedHeight(15);
    // Reads the width set earlier by setGeometry, so it has to run before the layout resizes the
    // label.
    line->setMinimumWidth(line->width());
    // Restores the indent of 8 pixels that the layout would otherwise drop, as it ignores the x
    // given above.
    line->setContentsMargins(8, 0, 0, 0);
    column->addWidget(line, 0, Qt::AlignLeft);
  }
  return page;
}

}  // namespace ostrevia::ui
