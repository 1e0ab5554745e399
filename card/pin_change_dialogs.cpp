/*
 * Builds the two PIN dialogs and runs their confirm step. The shared base lays out three masked
 * edits and two buttons, reads the entries into TPins and checks the new PIN against its
 * confirmation; only then does it call the module inside CallModule. Each subclass's OKBtnClick
 * picks the length rule and texts, calls C_SetPIN or C_UnlockPIN on the SessionHandle set by the
 * caller, and turns the result into a box. On success the edits are wiped before the box and the
 * dialog closes; on a refused entry or a module error it stays open with the edits as typed.
 */
#include "card/pin_change_dialogs.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "card/cryptoki.h"
#include "platform/ui_services.h"

namespace {

// Most characters of an entry the module is given.
constexpr qsizetype kEntryMaxChars = 50;

// The edit's maxLength limits typing, while Entry separately caps what the module gets at
// kEntryMaxChars (50). So TChangePINDlg's 25 is the tighter limit, and TUnlockPINDlg's 50 matches
// the cap.
QLineEdit* MaskedEdit(const char* name, int maxLength, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  e->setEchoMode(QLineEdit::Password);
  e->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // shown as "*"
  e->setMaxLength(maxLength);
  return e;
}

QPushButton* Button(const char* name, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

// The edit keeps the characters until the dialog clears it, which wipes them;
// this reads them without a copy of its own.
TPin Entry(const QLineEdit* edit) { return TPin::FromText(edit->text(), kEntryMaxChars); }

void ErrorBox(const QString& text) { Ui().messageBox(MsgKind::Error, text); }

// Decimal, so CKR_PIN_LEN_RANGE (0xA2) ends a failure text as "[ErorCode=162]".
QString Num(CK_RV rv) { return QString::number(static_cast<qulonglong>(rv)); }

}  // namespace

// ---------------------------------------------------------------------------
// TPinEditsDlg

TPinEditsDlg::TPinEditsDlg(const TLook& look, QWidget* parent) : QDialog(parent) {
  setWindowTitle(look.title);
  setModal(true);
  // The edit grid goes in at index 0 and the buttons at index 1; TChangePINDlg relies on that
  // order when it inserts its box at 1.
  Layout = new QVBoxLayout(this);

  auto* grid = new QGridLayout;
  CodeEdit = MaskedEdit(look.codeEditName, look.editMaxLength, this);
  NewPINCodeEdit = MaskedEdit("NewPINCodeEdit", look.editMaxLength, this);
  ConfNewPINCodeEdit = MaskedEdit("ConfNewPINCodeEdit", look.editMaxLength, this);
  const QString captions[] = {look.codeCaption, QStringLiteral("Novi PIN :"), QStringLiteral("Potvrdi novi PIN :")};
  QLineEdit* edits[] = {CodeEdit, NewPINCodeEdit, ConfNewPINCodeEdit};
  for (int i = 0; i < 3; ++i) {
    auto* label = new QLabel(captions[i], this);
    label->setBuddy(edits[i]);
    grid->addWidget(label, i, 0);
    grid->addWidget(edits[i], i, 1);
  }
  Layout->addLayout(grid);

  auto* buttons = new QHBoxLayout;
  OKBtn = Button("OKBtn", QStringLiteral("Potvrdi"), this);
  OKBtn->setDefault(true);
  CancelBtn = Button("CancelBtn", QStringLiteral("Odustani"), this);
  buttons->addStretch();
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  Layout->addLayout(buttons);

  connect(OKBtn, &QPushButton::clicked, this, &TPinEditsDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TPinEditsDlg::CancelBtnClick);
}

// The edits are child widgets, which Qt deletes only after this body has run, so they still exist
// to be wiped here.
TPinEditsDlg::~TPinEditsDlg() { ClearEdits(); }

void TPinEditsDlg::ClearEdits() {
  for (QLineEdit* edit : {CodeEdit, NewPINCodeEdit, ConfNewPINCodeEdit}) WipeEdit(*edit);
}

void TPinEditsDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FormShow();
}

void TPinEditsDlg::FormShow() { CodeEdit->setFocus(); }

bool TPinEditsDlg::ReadEntries(TPin& code, TPin& newPin, bool confirmationLength, const QString& lengthText,
                               const QString& mismatchText) {
  // Move assignment wipes whatever code and newPin held. The edits are left as typed, so a refused
  // entry can be corrected without retyping all three.
  code = Entry(CodeEdit);
  newPin = Entry(NewPINCodeEdit);
  const TPin confirmation = Entry(ConfNewPINCodeEdit);
  // The code (old PIN or unlock code) may be empty; only the new PIN is required. Example: new
  // "1234" with an empty confirmation gives lengthText in TChangePINDlg but mismatchText in
  // TUnlockPINDlg.
  if (newPin.empty() || (confirmationLength && confirmation.empty())) {
    ErrorBox(lengthText);
    return false;
  }
  // Compared as the code page 1250 bytes the module would get, not as the typed text.
  if (!newPin.SameBytes(confirmation)) {
    ErrorBox(mismatchText);
    return false;
  }
  return true;
}

CK_RV TPinEditsDlg::CallModule(const std::function<CK_RV()>& call) {
  const WaitCursor wait;
  return call();
}

void TPinEditsDlg::Succeeded(const QString& doneText) {
  // Wiped before the box opens, so the characters are gone while the box waits; done(mrOk) then
  // ends the modal run.
  ClearEdits();
  Ui().messageBox(MsgKind::Information, doneText);
  done(mrOk);
}

void TPinEditsDlg::CancelBtnClick() {
  ClearEdits();
  done(mrCancel);
}

// QDialog sends Esc and the window's close box to reject, so this override makes them wipe the
// edits too.
void TPinEditsDlg::reject() { CancelBtnClick(); }

// ---------------------------------------------------------------------------
// TChangePINDlg

TChangePINDlg::TChangePINDlg(QWidget* parent)
    : TPinEditsDlg(
          {QStringLiteral("Promjena PINa ..."), "OldPINCodeEdit", QStringLiteral("Stari PIN :"), kEditMaxLength},
          parent) {
  // Only an alias: OldPINCodeEdit and CodeEdit are the same widget, which the base reads and
  // wipes.
  OldPINCodeEdit = CodeEdit;
  CardConfParamsBox = new QGroupBox(QStringLiteral("Informacije o PIN-u :"), this);
  CardConfParamsBox->setObjectName(QStringLiteral("CardConfParamsBox"));
  auto* boxGrid = new QGridLayout(CardConfParamsBox);
  boxGrid->addWidget(new QLabel(QStringLiteral("Min. duljina PIN-a :"), CardConfParamsBox), 0, 0);
  MinPinLenLabel = new QLabel(QStringLiteral("/"), CardConfParamsBox);
  MinPinLenLabel->setObjectName(QStringLiteral("MinPinLenLabel"));
  boxGrid->addWidget(MinPinLenLabel, 0, 1);
  boxGrid->addWidget(new QLabel(QStringLiteral("Max. duljina PIN-a :"), CardConfParamsBox), 1, 0);
  MaxPinLenLabel = new QLabel(QStringLiteral("/"), CardConfParamsBox);
  MaxPinLenLabel->setObjectName(QStringLiteral("MaxPinLenLabel"));
  boxGrid->addWidget(MaxPinLenLabel, 1, 1);
  LeftPINText = new QLabel(CardConfParamsBox);
  LeftPINText->setObjectName(QStringLiteral("LeftPINText"));
  boxGrid->addWidget(LeftPINText, 2, 0, 1, 2);
  // Between the edits and the buttons.
  Layout->insertWidget(1, CardConfParamsBox);
}

void TChangePINDlg::OKBtnClick() {
  TPin oldPin, newPin;
  if (!ReadEntries(oldPin, newPin, true, kMsgChangePinLength, kMsgChangePinMismatch)) return;
  // An empty old PIN goes as length 0 (a card whose PIN was never set).
  const CK_RV rv = CallModule(
      [&] { return cryptoki::C_SetPIN(SessionHandle, oldPin.data(), oldPin.size(), newPin.data(), newPin.size()); });
  // The lambda takes oldPin and newPin by reference, so their data pointers stay valid through the
  // call; both are wiped when the handler returns, whatever rv was. Only CKR_OK closes the dialog.
  if (rv == CKR_OK)
    Succeeded(kMsgChangePinDone);
  else if (rv == CKR_PIN_INCORRECT)
    ErrorBox(kMsgChangePinIncorrect);
  else
    ErrorBox(kMsgChangePinFailed + Num(rv) + "]");
}

// ---------------------------------------------------------------------------
// TUnlockPINDlg

TUnlockPINDlg::TUnlockPINDlg(QWidget* parent)
    : TPinEditsDlg({QStringLiteral("Otključavanje kartice ..."), "UnlockCodeEdit",
                    QStringLiteral("Šifra za otključavanje :"), kEditMaxLength},
                   parent) {
  UnlockCodeEdit = CodeEdit;
}

void TUnlockPINDlg::OKBtnClick() {
  TPin code, newPin;
  // Only the new PIN's length is checked: an empty confirmation is a mismatch.
  if (!ReadEntries(code, newPin, false, kMsgUnlockPinLength, kMsgUnlockPinMismatch)) return;
  // A module without the vendor function answers CKR_FUNCTION_NOT_SUPPORTED here.
  const CK_RV rv = CallModule(
      [&] { return cryptoki::C_UnlockPIN(SessionHandle, code.data(), code.size(), newPin.data(), newPin.size()); });
  // No result here has a text of its own: CKR_PIN_INCORRECT also ends in the ErorCode form.
  if (rv == CKR_OK)
    Succeeded(kMsgUnlockDone);
  else
    ErrorBox(kMsgUnlockFailed + Num(rv) + "]");
}
