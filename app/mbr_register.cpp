/*
 * Runs the registration-number window and the functions that read and write the numbers under the
 * settings' key. Every registry access goes through ReadMbrValue, WriteMbrValue and
 * DeleteMbrValue, which fail when there is no key name. The list in the window matches the values
 * "1" to "n" row for row: adding writes row n as value n, and deleting moves the later values down
 * one before it removes the last. SelectedMbr is shared state, set together with value "0", the
 * window's label and the main window's panel 1. RunMbrDialog reloads the window from the registry,
 * clears the edit, runs the window modally and then reports value "0".
 */
#include "app/mbr_register.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/main_window.h"
#include "app/window_commands.h"
#include "card/registry.h"
#include "platform/ui_services.h"
#include "platform/window_border.h"
#include "signing/settings.h"

namespace {

// The register is numbered from "1", so this name never collides with a registered number.
const QString kSelectedValue = QStringLiteral("0");

// Without Settings the key name is empty, and the three helpers below turn that into a nonzero
// result.
QString RegisterKey() { return Settings ? Settings->RegKeyNameForMBR : QString(); }

// An empty key name would address the hive's root: treat it as a failure.
long ReadMbrValue(const QString& name, QString& value) {
  const QString key = RegisterKey();
  // Callers only compare results with 0, so any nonzero value counts as a failure.
  if (key.isEmpty()) return 2;
  return RegReadValue(RegRootCurrentUser, key, name, value);
}

long WriteMbrValue(const QString& name, const QString& value) {
  const QString key = RegisterKey();
  if (key.isEmpty()) return 2;
  return RegWriteValue(RegRootCurrentUser, key, name, value);
}

long DeleteMbrValue(const QString& name) {
  const QString key = RegisterKey();
  if (key.isEmpty()) return 2;
  return RegDeleteValue(RegRootCurrentUser, key, name);
}

// Does nothing before the main window exists or when it has no panel 1.
void SetMainPanel(const QString& number) {
  if (fmMain)
    if (QLabel* panel = fmMain->StatusPanel(1)) panel->setText("Mbr: " + number);
}

void SetLabel(TfmMaticniBrojevi* window, const QString& number) {
  if (window) window->lblDefaultMbr->setText(kMbrLabel + " " + number);
}

// The button follows its action: a click triggers the action, and each change to the action copies
// its enabled state. With autoDefault off, no button becomes the dialog's default by taking focus.
QPushButton* MakeButton(QWidget* owner, QAction* action) {
  auto* b = new QPushButton(action->text(), owner);
  b->setToolTip(action->toolTip());
  b->setAutoDefault(false);
  QObject::connect(b, &QPushButton::clicked, action, &QAction::trigger);
  QObject::connect(action, &QAction::changed, b, [b, action] { b->setEnabled(action->isEnabled()); });
  return b;
}

}  // namespace

// Reading stops at the first value that fails. With values 1 to 3 present and 4 missing, the
// result has three numbers; a missing 2 hides 3 and everything after it. With no key, the result
// is empty.
QStringList ReadMbrRegister() {
  QStringList numbers;
  for (int n = 1;; ++n) {
    QString value;
    if (ReadMbrValue(QString::number(n), value) != 0) break;
    numbers << value;
  }
  return numbers;
}

// The range 65 to 122 covers A to Z, the six characters between Z and a, and a to z; digits and
// other punctuation pass.
bool MbrKeyDiscarded(QChar c) { return (c.unicode() >= 65 && c.unicode() <= 122) || c == QLatin1Char(' '); }

TfmMaticniBrojevi::TfmMaticniBrojevi(QWidget* parent) : QDialog(parent) {
  setObjectName("fmMaticniBrojevi");
  setWindowTitle(QStringLiteral("Evidencija matičnih brojeva"));
  SetFixedDialogBorder(this);
  // As wide as its caption needs, at least 283.
  setFixedSize(WidthForCaption(283, windowTitle()), 264);

  actDodajMbr =
      AddWindowCommand(this, "actDodajMbr", "&Dodaj", QStringLiteral("Dodavanje matičnog broja u evidenciju"));
  actObrisiMbr = AddWindowCommand(this, "actObrisiMbr", QStringLiteral("&Obriši"),
                                  QStringLiteral("Brisanje označenog matičnog broja iz evidencije"));
  actPostaviMbr =
      AddWindowCommand(this, "actPostaviMbr", "Od&aberi", QStringLiteral("Postavljanje matičnog broja za \"radni\""));
  actOsvjezi = AddWindowCommand(this, "actOsvjezi", QStringLiteral("Evidencija matičnih brojeva"),
                                QStringLiteral("Osvježavanje prikaza evidencije matičnih brojeva"));
  actOsvjezi->setShortcut(Qt::Key_F5);
  actZatvori = AddWindowCommand(this, "actZatvori", "&Zatvori", QStringLiteral("Zatvaranje prozora"));

  lblDefaultMbr = new QLabel(kMbrLabel, this);
  lbMbr = new QListWidget(this);
  edMbr = new QLineEdit(this);
  // At most 13 characters.
  edMbr->setMaxLength(13);
  edMbr->installEventFilter(this);
  btnDodaj = MakeButton(this, actDodajMbr);
  btnObrisi = MakeButton(this, actObrisiMbr);
  btnPostavi = MakeButton(this, actPostaviMbr);
  btnZatvori = MakeButton(this, actZatvori);

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(btnDodaj);
  buttons->addWidget(btnObrisi);
  buttons->addWidget(btnPostavi);
  buttons->addStretch();
  buttons->addWidget(btnZatvori);
  auto* left = new QVBoxLayout;
  left->addWidget(edMbr);
  left->addWidget(lbMbr);
  auto* body = new QHBoxLayout;
  body->addLayout(left);
  body->addLayout(buttons);
  auto* top = new QVBoxLayout(this);
  top->addWidget(lblDefaultMbr);
  top->addLayout(body);

  connect(actDodajMbr, &QAction::triggered, this, [this] { actDodajMbrExecute(); });
  connect(actObrisiMbr, &QAction::triggered, this, [this] { actObrisiMbrExecute(); });
  connect(actPostaviMbr, &QAction::triggered, this, [this] { actPostaviMbrExecute(); });
  connect(actOsvjezi, &QAction::triggered, this, [this] { actOsvjeziExecute(); });
  connect(actZatvori, &QAction::triggered, this, &QDialog::reject);
  // textEdited fires only on user edits, not on setText, so SetEditText's reset of editChanged_ is
  // not undone.
  connect(edMbr, &QLineEdit::textEdited, this, [this] {
    editChanged_ = true;
    UpdateActions();
  });
  connect(lbMbr, &QListWidget::itemClicked, this, [this] { lbMbrClick(); });
  connect(lbMbr, &QListWidget::itemDoubleClicked, this, [this] { lbMbrDblClick(); });
  connect(lbMbr, &QListWidget::currentRowChanged, this, [this] { UpdateActions(); });
  UpdateActions();
}

// Only key presses whose text is a single character are checked; returning true drops the key
// before the edit sees it. Text that arrives other than as a key press is not filtered.
bool TfmMaticniBrojevi::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edMbr && event->type() == QEvent::KeyPress) {
    const QString text = static_cast<QKeyEvent*>(event)->text();
    if (text.size() == 1 && MbrKeyDiscarded(text.at(0))) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfmMaticniBrojevi::SetEditText(const QString& text) {
  edMbr->setText(text);
  editChanged_ = false;
  UpdateActions();
}

void TfmMaticniBrojevi::UpdateActions() {
  // currentRow can be -1 even when there are rows. This test keeps currentItem() non-null for the
  // comparison below.
  const bool selected = lbMbr->count() > 0 && lbMbr->currentRow() >= 0;
  actDodajMbr->setEnabled(editChanged_);
  actObrisiMbr->setEnabled(selected);
  // Choosing is offered only for a number other than the one already chosen.
  actPostaviMbr->setEnabled(selected && lbMbr->currentItem()->text() != SelectedMbr);
  actOsvjezi->setEnabled(true);
  actZatvori->setEnabled(true);
}

void TfmMaticniBrojevi::lbMbrClick() {
  if (lbMbr->count() == 0 || !lbMbr->currentItem()) return;
  SetEditText(lbMbr->currentItem()->text());
}

void TfmMaticniBrojevi::lbMbrDblClick() {
  // The enabled state is worked out first, so a double click on the chosen number does nothing.
  UpdateActions();
  if (actPostaviMbr->isEnabled()) actPostaviMbr->trigger();
}

void TfmMaticniBrojevi::actDodajMbrExecute() {
  const QString t = edMbr->text().trimmed();
  if (t.isEmpty()) {
    Ui().messageBox(MsgKind::Error, kMbrMustEnter);
    return;
  }
  // The trimmed edit text must differ exactly from every row.
  for (int i = 0; i < lbMbr->count(); ++i)
    if (lbMbr->item(i)->text() == t) {
      Ui().messageBox(MsgKind::Error, kMbrExists);
      return;
    }
  // The row is added before the write so that the count names its value. With three rows, the new
  // one is value "4"; if the write fails, the row is removed again.
  lbMbr->addItem(t);
  const int n = lbMbr->count();
  if (WriteMbrValue(QString::number(n), t) != 0) {
    Ui().messageBox(MsgKind::Error, kMbrWriteFailed);
    delete lbMbr->takeItem(n - 1);
    UpdateActions();
    return;
  }
  editChanged_ = false;
  lbMbr->setCurrentRow(n - 1);
  // When no number is chosen yet, the first number added becomes the chosen one.
  if (SelectedMbr.isEmpty()) {
    if (WriteMbrValue(kSelectedValue, t) == 0) {
      SelectedMbr = t;
      SetLabel(this, t);
    } else {
      Ui().messageBox(MsgKind::Error, kMbrWriteSelectedFailed);
    }
  }
  UpdateActions();
}

void TfmMaticniBrojevi::actObrisiMbrExecute() {
  QListWidgetItem* item = lbMbr->currentItem();
  if (!item) return;
  if (Ui().messageBox(MsgKind::Confirmation, QStringLiteral("Da li ste sigurni da želite obrisati matični broj \"") +
                                                 item->text() + QStringLiteral("\" iz evidencije")) != mrYes)
    return;
  const QString sel = item->text().trimmed();
  // k is the row's value name (1-based).
  const int k = lbMbr->row(item) + 1;
  const int count = lbMbr->count();
  // Example: with four numbers, deleting the second (k = 2) writes value 2 from row 3 and value 3
  // from row 4, then deletes value "4".
  for (int j = k + 1; j <= count; ++j) {
    if (WriteMbrValue(QString::number(j - 1), lbMbr->item(j - 1)->text().trimmed()) != 0) {
      Ui().messageBox(MsgKind::Error, kMbrDeleteFailed);
      return;
    }
  }
  if (DeleteMbrValue(QString::number(count)) != 0) {
    Ui().messageBox(MsgKind::Error, kMbrDeleteFailed);
    return;
  }
  delete lbMbr->takeItem(k - 1);
  // After a removal, the first row becomes current.
  if (lbMbr->count() > 0) lbMbr->setCurrentRow(0);
  // The comparison uses the trimmed text, as the stored values do.
  if (SelectedMbr == sel) {
    if (DeleteMbrValue(kSelectedValue) == 0) {
      SelectedMbr.clear();
      SetLabel(this, QString());
    } else {
      Ui().messageBox(MsgKind::Error, kMbrDeleteSelectedFailed);
    }
  }
  UpdateActions();
}

void TfmMaticniBrojevi::actPostaviMbrExecute() {
  if (QListWidgetItem* item = lbMbr->currentItem()) SetSelectedMbr(this, item->text().trimmed());
  UpdateActions();
}

void TfmMaticniBrojevi::actOsvjeziExecute() {
  LoadSelectedMbr(this, true);
  UpdateActions();
}

void LoadSelectedMbr(TfmMaticniBrojevi* window, bool refresh) {
  QString value;
  // A value that cannot be read clears SelectedMbr.
  SelectedMbr = ReadMbrValue(kSelectedValue, value) == 0 ? value : QString();
  if (!refresh || !window) return;
  window->lbMbr->clear();
  SetLabel(window, SelectedMbr);
  SetMainPanel(SelectedMbr);
  window->lbMbr->addItems(ReadMbrRegister());
  window->UpdateActions();
}

void SetSelectedMbr(TfmMaticniBrojevi* window, const QString& number) {
  SelectedMbr = number;
  SetLabel(window, number);
  SetMainPanel(number);
  WriteMbrValue(kSelectedValue, number);  // the choice stands for this run even when it cannot be stored
  if (window) window->UpdateActions();
}

QString RunMbrDialog() {
  // The window is made here when start-up has not made it.
  if (!fmMaticniBrojevi) CreateMbrWindow();
  TfmMaticniBrojevi* w = fmMaticniBrojevi;
  // The refresh reloads the list, the label and panel 1 from the registry before the window is
  // shown.
  w->actOsvjezi->trigger();
  w->SetEditText(QString());
  w->edMbr->setFocus();
  w->exec();
  QString value;
  // The result is read back from the registry rather than from SelectedMbr, so a choice whose
  // write failed is not reported.
  return ReadMbrValue(kSelectedValue, value) == 0 ? value : QString();
}

void CreateMbrWindow() {
  if (!fmMaticniBrojevi) fmMaticniBrojevi = new TfmMaticniBrojevi;
}

void DestroyMbrWindow() {
  // Clearing the pointer lets a later RunMbrDialog make a new window.
  delete fmMaticniBrojevi;
  fmMaticniBrojevi = nullptr;
}
