/*
 * Runs the card side of login. Login walks a chain of steps (open session, obtain the PIN, switch
 * to the chosen reader, check the token flags, C_Login); each step returns a LoginRoad that either
 * continues the chain or ends it. TEnterPINDlg asks for the PIN while a 300 ms timer polls the
 * readers through TCardPoll::ChooseReader, which opens a poll session on the first slot whose
 * token answers. TfmWaitForCard polls the same way until a card is in or the user cancels.
 * ShowEnterPin and WaitForCard each make a dialog for one use, close its poll session and then
 * drop it.
 */
#include "card/pin_dialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "card/acg_component.h"
#include "card/card_objects.h"
#include "card/cryptoki.h"
#include "card/pkcs11_codes.h"
#include "card/registry.h"
#include "platform/codepage.h"
#include "platform/scope_exit.h"
#include "platform/ui_services.h"
#include "platform/window_border.h"

namespace {

// The index of the first slot (of the first count) whose token answers, or -1.
int FirstTokenSlot(const CK_SLOT_ID* slotIds, int count) {
  // A null list has no slot to try, and only the first kMaxReaders entries are looked at even when
  // count is larger. The result is a list index, not a slot ID.
  if (!slotIds) return -1;
  for (int i = 0; i < count && i < kMaxReaders; ++i) {
    CK_TOKEN_INFO info{};
    if (cryptoki::C_GetTokenInfo(slotIds[i], &info) == CKR_OK) return i;
  }
  return -1;
}

enum class PinState { Unknown, Locked, FinalTry };

// The PIN state that the token flags give; without a flag of either group the
// earlier state stays.
PinState ClassifyPin(CK_FLAGS flags, PinState earlier) {
  // Locked outranks FinalTry, and the SO flags count as the user ones do: flags with both
  // CKF_USER_PIN_LOCKED and CKF_SO_PIN_FINAL_TRY give Locked.
  if (flags & (CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED)) return PinState::Locked;
  if (flags & (CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_FINAL_TRY)) return PinState::FinalTry;
  return earlier;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCardPoll

int TCardPoll::ChooseReader(QTimer* timer) {
  CK_ULONG count = 0;
  // CK_TRUE counts only slots with a token present, so with no card in any reader this returns -1
  // and leaves the timer as it was.
  if (cryptoki::C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return -1;
  // With one reader, index 0 is used without asking for token info, and no poll session is opened
  // or timer stopped here.
  if (ReaderCount < 2) return 0;
  // Stopped so no timeout re-enters while the slots are probed. It is started again only when no
  // card was found, so after a find on several readers the caller's polling stays off.
  if (timer) timer->stop();
  IUiServices& ui = Ui();
  ui.setWaitCursor(true);
  // A poll session is opened on the found slot only when none is open yet, and CurrentSession
  // follows it only when that open succeeds.
  const int chosen = FirstTokenSlot(SlotList, ReaderCount);
  // A slot list with cards but no slot whose token answers is no card to use.
  if (chosen >= 0 && PollSession.Handle() == 0 &&
      PollSession.Open(SlotList[chosen], NotifyApplication, NotifyCallback) == CKR_OK)
    CurrentSession = PollSession.Handle();
  ui.setWaitCursor(false);
  if (chosen < 0 && timer) timer->start();
  return chosen;
}

// ---------------------------------------------------------------------------
// TEnterPINDlg

TEnterPINDlg::TEnterPINDlg(QWidget* parent) : QDialog(parent) {
  SetFixedDialogBorder(this);
  setWindowTitle(QStringLiteral("Unos inicijalnog PINa ..."));
  setModal(true);
  // From top to bottom: reader list, PIN row, card status, the "Rad bez kartice" box, status bar.
  auto* layout = new QVBoxLayout(this);

  pnlBirajCitac = new QWidget(this);
  auto* readerLayout = new QVBoxLayout(pnlBirajCitac);
  readerLayout->setContentsMargins(0, 0, 0, 0);
  lbCitaca = new QListWidget(pnlBirajCitac);
  lbCitaca->setObjectName(QStringLiteral("lbCitaca"));
  readerLayout->addWidget(lbCitaca);
  layout->addWidget(pnlBirajCitac);

  pnlUnosPina = new QWidget(this);
  auto* pinLayout = new QHBoxLayout(pnlUnosPina);
  pinLayout->setContentsMargins(0, 0, 0, 0);
  Label1 = new QLabel(QStringLiteral("Unesite inicijalni PIN :"), pnlUnosPina);
  PINCodeEdit = new QLineEdit(pnlUnosPina);
  PINCodeEdit->setObjectName(QStringLiteral("PINCodeEdit"));
  PINCodeEdit->setEchoMode(QLineEdit::Password);
  PINCodeEdit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
  // Limits typing; actPotvrdiExecute takes at most the same kMaxPinLength characters.
  PINCodeEdit->setMaxLength(kMaxPinLength);
  Label1->setBuddy(PINCodeEdit);
  actPotvrdi = new QAction(QStringLiteral("Potvrdi"), this);
  OKBtn = new QPushButton(actPotvrdi->text(), pnlUnosPina);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Odustani"), pnlUnosPina);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  pinLayout->addWidget(Label1);
  pinLayout->addWidget(PINCodeEdit);
  pinLayout->addWidget(OKBtn);
  pinLayout->addWidget(CancelBtn);
  layout->addWidget(pnlUnosPina);

  pnlStatusKartice = new QWidget(this);
  auto* statusLayout = new QHBoxLayout(pnlStatusKartice);
  statusLayout->setContentsMargins(0, 0, 0, 0);
  lbInfo = new QLabel(QStringLiteral("Umetnite karticu, molim"), pnlStatusKartice);
  lbInfo->setObjectName(QStringLiteral("lbInfo"));
  statusLayout->addWidget(lbInfo);
  layout->addWidget(pnlStatusKartice);

  pnlSaKarticom = new QWidget(this);
  auto* cardLayout = new QHBoxLayout(pnlSaKarticom);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  cbWorkWithoutCard = new QCheckBox(QStringLiteral("Rad bez kartice"), pnlSaKarticom);
  cbWorkWithoutCard->setObjectName(QStringLiteral("cbWorkWithoutCard"));
  cardLayout->addWidget(cbWorkWithoutCard);
  layout->addWidget(pnlSaKarticom);

  sbStatus = new QStatusBar(this);
  sbStatus->setSizeGripEnabled(false);
  layout->addWidget(sbStatus);

  // Created but not started; ShowEnterPin or CardNotified starts it.
  tInsCard = new QTimer(this);
  tInsCard->setInterval(300);
  Wire();
  // FormCreate sets the default texts, and actPotvrdiUpdate gives the action and button their
  // first enabled state.
  FormCreate();
  actPotvrdiUpdate();
}

void TEnterPINDlg::Wire() {
  connect(tInsCard, &QTimer::timeout, this, &TEnterPINDlg::tInsCardTimer);
  // The reader the user picks is the one logged in to and signed on: a PIN meant
  // for that card must not be tried on another.
  connect(lbCitaca, &QListWidget::currentRowChanged, this, [this](int row) {
    // SelectingReader is set while tInsCardTimer moves the row itself, so only a row the user
    // picks becomes PickedReader; ChosenReader follows it only while a card is in.
    if (SelectingReader || row < 0 || row >= ReaderCount) return;
    PickedReader = row;
    if (CardPresentFlag) ChosenReader = row;
  });
  connect(PINCodeEdit, &QLineEdit::textChanged, this, &TEnterPINDlg::actPotvrdiUpdate);
  connect(cbWorkWithoutCard, &QCheckBox::toggled, this, [this] {
    cbWorkWithoutCardClick();
    actPotvrdiUpdate();
  });
  // Clicks go through the action, so the same enabled check guards every trigger; enabledChanged
  // keeps the button in step with it.
  connect(OKBtn, &QPushButton::clicked, actPotvrdi, &QAction::trigger);
  connect(actPotvrdi, &QAction::triggered, this, &TEnterPINDlg::actPotvrdiExecute);
  connect(actPotvrdi, &QAction::enabledChanged, OKBtn, &QPushButton::setEnabled);
  connect(CancelBtn, &QPushButton::clicked, this, &TEnterPINDlg::reject);
}

// The edit is a child widget and still exists here; it is wiped whether the dialog was accepted or
// not.
TEnterPINDlg::~TEnterPINDlg() { WipeEdit(*PINCodeEdit); }

void TEnterPINDlg::FormCreate() {
  PresentText = QStringLiteral("Kartica umetnuta");
  AbsentText = QStringLiteral("Umetnite karticu, molim");
}

void TEnterPINDlg::showEvent(QShowEvent* e) {
  // Fixed at the size of what it shows this time (the reader list may be hidden).
  FixDialogSize(this);
  QDialog::showEvent(e);
  FormShow();
}

void TEnterPINDlg::FormShow() {
  PINCodeEdit->clear();
  // A disabled edit (working without a card) cannot take focus.
  if (PINCodeEdit->isEnabled()) PINCodeEdit->setFocus();
  sbStatus->showMessage(cbWorkWithoutCard->isChecked() ? kStatusWithoutCard : kStatusWithCard);
}

void TEnterPINDlg::cbWorkWithoutCardClick() {
  const bool without = cbWorkWithoutCard->isChecked();
  sbStatus->showMessage(without ? kStatusWithoutCard : kStatusWithCard);
  PINCodeEdit->setEnabled(!without);
  pnlBirajCitac->setEnabled(!without);
  QPalette pal = PINCodeEdit->palette();
  // While disabled, the edit's background takes the button colour so it reads as greyed; otherwise
  // it has the normal base colour.
  pal.setColor(QPalette::Base, without ? palette().color(QPalette::Button) : palette().color(QPalette::Base));
  PINCodeEdit->setPalette(pal);
}

void TEnterPINDlg::keyPressEvent(QKeyEvent* e) {
  // Keys typed outside the PIN field while a card is in the reader are the PIN,
  // also while "Rad bez kartice" is ticked: a PIN is meant for the card, so the
  // box goes and the keys land in the PIN field. Return alone still confirms the
  // ticked box.
  const QString text = e->text();
  // Return gives "\r", which is not printable, and Space is left out so it still toggles a focused
  // box; both fall through to QDialog.
  const bool typed = !text.isEmpty() && text.at(0).isPrint() && !text.at(0).isSpace() &&
                     !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (typed && CardPresentFlag && (cbWorkWithoutCard->isChecked() || PINCodeEdit->isEnabled())) {
    // Unticking emits toggled, whose handler re-enables the edit, so setFocus and insert act on an
    // enabled edit.
    cbWorkWithoutCard->setChecked(false);
    PINCodeEdit->setFocus();
    PINCodeEdit->insert(text);
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

void TEnterPINDlg::actPotvrdiUpdate() {
  // Blank text is not enough: with a card in, "   " keeps Potvrdi off while " 1 " turns it on, and
  // the PIN is then taken untrimmed.
  const bool enabled = cbWorkWithoutCard->isChecked() || (CardPresentFlag && !PINCodeEdit->text().trimmed().isEmpty());
  actPotvrdi->setEnabled(enabled);
  OKBtn->setEnabled(enabled);
}

void TEnterPINDlg::actPotvrdiExecute() {
  // Checked again when triggered, since the card may have gone since the last update.
  actPotvrdiUpdate();
  if (!actPotvrdi->isEnabled()) return;
  // The temporary from text() dies at the end of this statement, so WipeEdit can find the edit's
  // characters unshared and overwrite them.
  Pin = TPin::FromText(PINCodeEdit->text(), kMaxPinLength);
  WipeEdit(*PINCodeEdit);
  accept();
}

void TEnterPINDlg::CancelBtnClick() { WipeEdit(*PINCodeEdit); }

void TEnterPINDlg::reject() {
  CancelBtnClick();
  QDialog::reject();
}

void TEnterPINDlg::tInsCardTimer() {
  // With several readers, ChooseReader stops tInsCard itself and restarts it only when no card is
  // found.
  int chosen = ChooseReader(tInsCard);
  // A reader the user picked stays chosen while any card is in.
  if (chosen >= 0 && PickedReader >= 0 && PickedReader < ReaderCount) chosen = PickedReader;
  ChosenReader = chosen;
  // Held for the whole body so the setCurrentRow calls below do not count as user picks; the
  // ScopeExit clears it on every way out.
  SelectingReader = true;
  ScopeExit endSelecting([this] { SelectingReader = false; });
  if (chosen < 0) {
    lbInfo->setText(AbsentText);
    CardPresentFlag = false;
    lbCitaca->setCurrentRow(-1);
    lbCitaca->clearSelection();
  } else {
    lbInfo->setText(PresentText);
    CardPresentFlag = true;
    lbCitaca->setCurrentRow(chosen);
  }
  actPotvrdiUpdate();
}

void TEnterPINDlg::CardNotified(CK_NOTIFICATION event) {
  // Any event other than an insertion is handled as a removal: the poll session closes, polling
  // restarts and Potvrdi is checked again.
  if (IsCardInserted(event)) {
    tInsCard->stop();
    CardPresentFlag = true;
  } else {
    // The component closes the session when it exists; without it the session is closed here and
    // marked ended.
    if (TACGComponent* c = TACGComponent::Instance()) {
      c->ClosePollSession(PollSession);
    } else if (PollSession.Handle() != 0) {
      PollSession.CloseAll();
      PollSession.Ended();
    }
    tInsCard->start();
    CardPresentFlag = false;
  }
  actPotvrdiUpdate();
}

// ---------------------------------------------------------------------------
// TfmWaitForCard

TfmWaitForCard::TfmWaitForCard(QWidget* parent) : QDialog(parent, Qt::Tool) {
  setWindowTitle(QStringLiteral("Unesite karticu"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  lbInfo = new QLabel(QStringLiteral("Umetnite karticu, molim"), this);
  lbInfo->setObjectName(QStringLiteral("lbInfo"));
  layout->addWidget(lbInfo);
  pnlCitaci = new QWidget(this);
  auto* panelLayout = new QVBoxLayout(pnlCitaci);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  lbCitaca = new QListWidget(pnlCitaci);
  lbCitaca->setObjectName(QStringLiteral("lbCitaca"));
  panelLayout->addWidget(lbCitaca);
  // Disabled, so the list only shows which reader has the card and cannot be picked from.
  pnlCitaci->setEnabled(false);
  layout->addWidget(pnlCitaci);
  auto* buttons = new QHBoxLayout;
  btURedu = new QPushButton(QStringLiteral("&U redu"), this);
  btURedu->setObjectName(QStringLiteral("btURedu"));
  btOdustani = new QPushButton(QStringLiteral("&Odustani"), this);
  btOdustani->setObjectName(QStringLiteral("btOdustani"));
  buttons->addWidget(btURedu);
  buttons->addWidget(btOdustani);
  layout->addLayout(buttons);
  connect(btURedu, &QPushButton::clicked, this, &QDialog::accept);
  connect(btOdustani, &QPushButton::clicked, this, &QDialog::reject);
}

// The first call comes from WaitForCard before the timer starts; later calls come on each timeout.
void TfmWaitForCard::Poll() {
  const int chosen = ChooseReader(Timer);
  ChosenReader = chosen;
  if (chosen < 0) {
    // Also covers ChooseReader's early return on no card at all, where it neither stopped nor
    // started the timer.
    if (Timer) Timer->start();
    lbInfo->setText(QStringLiteral("Umetnite karticu, molim"));
    btURedu->setEnabled(false);
    CardFound = false;
    lbCitaca->setCurrentRow(-1);
    lbCitaca->clearSelection();
  } else {
    lbInfo->setText(QStringLiteral("Kartica umetnuta"));
    // "U redu" can be pressed only while a card is found.
    btURedu->setEnabled(true);
    CardFound = true;
    lbCitaca->setCurrentRow(chosen);
  }
}

// ---------------------------------------------------------------------------
// The component's login, PIN prompt and wait for a card

bool TACGComponent::ShowEnterPin(bool showReaderChoice, TPin& pin, bool& workWithoutCard) {
  // A dialog is made per call and destroyed at the end, so each prompt starts with a fresh edit.
  if (!enterPinDlg_) enterPinDlg_ = std::make_unique<TEnterPINDlg>();
  TEnterPINDlg* dlg = enterPinDlg_.get();
  dlg->setWindowTitle(EnterPINfmCaption);
  dlg->PresentText = AfterCardInsertText;
  dlg->AbsentText = WaitForCardText;
  dlg->Label1->setText(EnterPINlbCaption);
  dlg->lbCitaca->clear();
  dlg->lbCitaca->addItems(readerNames_);
  // Shown only when asked for and with more than one reader; with the list hidden, showEvent fixes
  // the dialog at the smaller size.
  dlg->pnlBirajCitac->setVisible(showReaderChoice && readerCount_ > 1);
  dlg->CardPresentFlag = cardPresent_;
  dlg->NotifyCallback = &TACGComponent::CardNotify;
  dlg->NotifyApplication = this;
  dlg->ReaderCount = readerCount_;
  dlg->SlotList = slotList_;

  // One poll before showing sets the card state, the row and the status text, so the dialog opens
  // with them in place.
  dlg->tInsCardTimer();
  dlg->cbWorkWithoutCard->setChecked(workWithoutCard);
  // Called directly because setChecked emits toggled only on a change, and the edit's enabled
  // state must match the box either way.
  dlg->cbWorkWithoutCardClick();
  dlg->actPotvrdiUpdate();
  // Polling runs only while no card is in; CardNotified restarts it after a removal.
  if (!dlg->CardPresentFlag) dlg->tInsCard->start();

  bool result = false;
  if (dlg->exec() == QDialog::Accepted) {
    workWithoutCard = dlg->cbWorkWithoutCard->isChecked();
    if (!workWithoutCard) {
      // The PIN moves out of the dialog before the dialog is destroyed. With the box ticked, the
      // caller's pin is left as it was.
      pin = std::move(dlg->Pin);
      // No reader chosen (the card went while the dialog was open): keep the index.
      if (dlg->ChosenReader >= 0) SetReaderIndex(dlg->ChosenReader);
      cardPresent_ = dlg->CardPresentFlag;
    }
    // True on any acceptance, also when working without a card.
    result = true;
  }
  dlg->tInsCard->stop();
  ClosePollSession(dlg->PollSession);
  // Destruction wipes the edit again, after its poll session has been closed.
  enterPinDlg_.reset();
  return result;
}

bool TACGComponent::WaitForCard(CK_NOTIFY callback) {
  QStringList names;
  CK_ULONG count = 0;
  // A module that lists no reader at all has none to wait at.
  if (!GetReaderList(slotList_, kMaxReaders, count, names) || count == 0) {
    Ui().messageBox(MsgKind::Error, kMsgNoReaders);
    return false;
  }
  auto form = std::make_unique<TfmWaitForCard>();
  waitForCardDlg_ = form.get();
  // However the wait ends, the form's poll session goes (the caller opens its own)
  // before the form does, and the component forgets the form.
  ScopeExit end([&] {
    form->Timer->stop();
    ClosePollSession(form->PollSession);
    waitForCardDlg_ = nullptr;
  });
  form->NotifyCallback = callback;
  form->NotifyApplication = this;
  form->SlotList = slotList_;
  // At most kMaxReaders readers are polled even when the module lists more; the list still shows
  // every name.
  form->ReaderCount = static_cast<int>(std::min<CK_ULONG>(count, kMaxReaders));
  form->lbCitaca->addItems(names);
  // Parented to the form, so it goes when the form does.
  form->Timer = new QTimer(form.get());
  form->Timer->setInterval(300);
  connect(form->Timer, &QTimer::timeout, form.get(), &TfmWaitForCard::Poll);
  form->CardFound = false;

  // A card already in ends the wait at once, and the form is never shown.
  form->Poll();
  if (form->CardFound) return true;
  form->Timer->start();
  form->btURedu->setEnabled(false);
  form->btOdustani->setEnabled(true);
  if (form->exec() == QDialog::Accepted) return true;
  // In any automatic mode, cancelling the wait also asks the program to end.
  if (autoMode_ != amNone) Ui().requestTerminate();
  return false;
}

void TACGComponent::LoginFailed(int code, const QString& text, bool endProgram) {
  Ui().setWaitCursor(false);
  FireError(OnLoginError, code, text);
  // Only failures with endProgram set end the program, and only in amLogin; the others are
  // reported and the program goes on.
  if (endProgram && autoMode_ == amLogin) Ui().requestTerminate();
}

TACGComponent::LoginRoad TACGComponent::LoginOnOpenSession() {
  IUiServices& ui = Ui();
  // True only for exactly one reader with a card but no open connection.
  auto openFailed = [this] { return !Connected() && readerCount_ == 1 && cardPresent_; };
  if (openFailed()) OpenSession();
  ui.setWaitCursor(true);
  ui.processPendingMessages();
  // One reader with a card that would not open: reported, but the program goes on.
  if (openFailed()) {
    LoginFailed(-3, kMsgSessionOpenFailed, false);
    return LoginRoad::Failed;
  }
  // No session, or one whose info cannot be read, counts as a read-only public session, that is
  // not logged in, and the login continues.
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  CK_SESSION_INFO info{};
  if (session_.Handle() != 0 && cryptoki::C_GetSessionInfo(session_.Handle(), &info) == CKR_OK) state = info.state;
  if (state != CKS_RO_USER_FUNCTIONS && state != CKS_RW_USER_FUNCTIONS) return LoginRoad::Continue;
  ui.setWaitCursor(false);
  loggedIn_ = true;
  if (userCertSerial_ == 0) FindUserCertificate();
  // An existing user session ends the login as a success, yet it is still reported through
  // OnLoginError with -2.
  FireError(OnLoginError, -2, kMsgAlreadyLoggedIn);
  return LoginRoad::Succeeded;
}

TACGComponent::LoginRoad TACGComponent::LoginObtainPin(bool offeredForCard, bool& workWithoutCard) {
  IUiServices& ui = Ui();
  ui.processPendingMessages();
  TPin obtained;
  if (OnLogin) {
    // The handler supplies the PIN instead of the dialog. Whatever it gives, even an empty PIN,
    // replaces PIN, and workWithoutCard stays false.
    OnLogin(this, obtained);
    PIN = std::move(obtained);
    return LoginRoad::Continue;
  }
  QString last;
  // The box starts ticked only when the card was not offered, the registry key is set, and its
  // last value is YES in any letter case (so "yes" counts).
  workWithoutCard = !offeredForCard && !DefaultProgramReg.isEmpty() &&
                    RegReadValue(HKEY_CURRENT_USER, DefaultProgramReg, kRegLastWorkWithoutCard, last) == 0 &&
                    last.toUpper() == QStringLiteral("YES");
  if (!ShowEnterPin(true, obtained, workWithoutCard)) {
    ui.setWaitCursor(false);
    if (autoMode_ == amLogin) ui.requestTerminate();
    return LoginRoad::Failed;
  }
  // The choice is stored for the next prompt.
  RegWriteValue(HKEY_CURRENT_USER, DefaultProgramReg, kRegLastWorkWithoutCard,
                workWithoutCard ? QStringLiteral("YES") : QStringLiteral("NO"));
  workWithoutCardChosen_ = workWithoutCard;
  // Working without a card keeps the PIN the owner set.
  if (!workWithoutCard) PIN = std::move(obtained);
  return LoginRoad::Continue;
}

TACGComponent::LoginRoad TACGComponent::LoginOnChosenReader() {
  // A session still open on another reader than the one chosen goes first: the
  // login and the signing happen on the chosen reader's card.
  const int chosen = ReaderIndex();
  // The index is compared as a slot ID through slotList_, so a session already on the chosen
  // reader stays open.
  if (Connected() && chosen >= 0 && chosen < readerCount_ && slotList_[chosen] != currentSlotId_) CloseSession();
  if (!Connected()) OpenSession();
  if (!Connected()) {
    LoginFailed(-3, kMsgSessionOpenFailed, true);
    return LoginRoad::Failed;
  }
  return LoginRoad::Continue;
}

TACGComponent::LoginRoad TACGComponent::LoginCheckCard(CK_FLAGS& flagsBefore) {
  IUiServices& ui = Ui();
  ui.setWaitCursor(true);
  ui.processPendingMessages();
  CK_TOKEN_INFO token{};
  // A failed token query gives flags 0, which reads as not locked, and the login goes on.
  flagsBefore = cryptoki::C_GetTokenInfo(currentSlotId_, &token) == CKR_OK ? token.flags : 0;
  if (ClassifyPin(flagsBefore, PinState::Unknown) == PinState::Locked) {
    LoginFailed(164, kMsgCardLocked, true);
    return LoginRoad::Failed;
  }
  if (PIN.empty()) {
    LoginFailed(-1, kMsgPinNotDefined, true);
    return LoginRoad::Failed;
  }
  // Reached with a session already logged in; no second C_Login is made.
  if (loggedIn_) {
    FireError(OnLoginError, -2, kMsgAlreadyLoggedIn);
    ui.setWaitCursor(false);
    return LoginRoad::Succeeded;
  }
  return LoginRoad::Continue;
}

bool TACGComponent::LoginWithPin(CK_FLAGS flagsBefore) {
  const CK_RV rv = session_.Login(PIN);
  if (rv == CKR_OK) {
    loggedIn_ = true;
    if (userCertSerial_ == 0) FindUserCertificate();
    FireNotify(OnAfterLogin);
  } else {
    QString text = PkcsRetCodeText(rv);
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID) {
      // The flags from before and after the attempt are combined, and a later flag wins. Example:
      // no flag before and CKF_USER_PIN_LOCKED after gives kMsgWrongPinLocked;
      // CKF_USER_PIN_FINAL_TRY before and a failed query after keeps kMsgWrongPinFinalTry.
      PinState state = ClassifyPin(flagsBefore, PinState::Unknown);
      CK_TOKEN_INFO after{};
      if (cryptoki::C_GetTokenInfo(currentSlotId_, &after) == CKR_OK) state = ClassifyPin(after.flags, state);
      text = state == PinState::Locked     ? kMsgWrongPinLocked
             : state == PinState::FinalTry ? kMsgWrongPinFinalTry
                                           : kMsgWrongPin;
    } else if (rv == CKR_PIN_LOCKED) {
      text = kMsgCardLocked;
    }
    // The PKCS#11 return value itself is the reported error code.
    FireError(OnLoginError, static_cast<int>(rv), text);
    if (autoMode_ == amLogin) Ui().requestTerminate();
  }
  // The cursor goes off on both outcomes.
  Ui().setWaitCursor(false);
  return rv == CKR_OK;
}

bool TACGComponent::Login(bool offeredForCard) {
  loginInProgress_ = true;
  workWithoutCardChosen_ = false;
  // Runs on every return, the early ones included, so loginInProgress_ is always reset and
  // StateChanged is always emitted.
  ScopeExit done([this] {
    loginInProgress_ = false;
    emit StateChanged();
  });
  // Before the library is initialised nothing is tried, but StateChanged still goes out.
  if (!libraryInitialized_) return false;
  LoginRoad road = LoginOnOpenSession();
  if (road != LoginRoad::Continue) return road == LoginRoad::Succeeded;
  bool workWithoutCard = false;
  if (PinPrompt && LoginObtainPin(offeredForCard, workWithoutCard) == LoginRoad::Failed) return false;
  // A PIN that was asked for serves this login only: it does not stay in memory
  // after Login, whichever road it takes out (the owner's own PIN, given without a
  // prompt, is the owner's to keep).
  ScopeExit wipePrompted([this, wipe = PinPrompt && !workWithoutCard] {
    // Declared after done, so this runs before it and PIN is cleared before StateChanged goes out.
    // wipe was fixed when declared, so a PIN from OnLogin under PinPrompt is cleared too.
    if (wipe) PIN.clear();
  });
  // Working without a card is not a login: Login returns false and fires no error.
  if (workWithoutCard) {
    Ui().setWaitCursor(false);
    return false;
  }
  road = LoginOnChosenReader();
  CK_FLAGS flagsBefore = 0;
  if (road == LoginRoad::Continue) road = LoginCheckCard(flagsBefore);
  if (road != LoginRoad::Continue) return road == LoginRoad::Succeeded;
  return LoginWithPin(flagsBefore);
}
