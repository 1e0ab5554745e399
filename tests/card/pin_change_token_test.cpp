// The PIN change and unlock dialogs over our middleware module and SoftHSM2: the
// card component makes them, the caller gives them its session; the checks before
// the module is called, the module's answers and the texts of every box.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "acg_fixture.h"
#include "card/cryptoki.h"
#include "card/pin_change_dialogs.h"

using namespace acgfx;

namespace {

// Fixture for one token, "Alpha", made once for the whole suite. Each test gets a connected
// component whose two PIN dialogs already hold the current session. A PIN that one test changes
// carries into the next test unless TearDown sets it back, so tests record the new PIN in pinNow_.
class PinChange : public CardTest {
 protected:
  static void SetUpTestSuite() { MakeTokens({{"Alpha", "0x1001"}}); }
  static void TearDownTestSuite() { DropTokens(); }

  void SetUp() override {
    CardTest::SetUp();
    TACGComponent& c = Make(amNone);
    c.PinPrompt = false;
    c.Loaded();
    c.SetConnected(true);
    // On a failed connection, the joined events are printed so the failure shows what the
    // component reported along the way.
    ASSERT_TRUE(c.Connected()) << events_.Joined().toStdString();
    ASSERT_TRUE(c.ChangePINDlg && c.UnlockPINDlg);
    // Whoever shows a dialog gives it the session first.
    c.ChangePINDlg->SessionHandle = CurrentSession;
    c.UnlockPINDlg->SessionHandle = CurrentSession;
    // The slot is kept for LoginWith and TearDown, which open sessions of their own on the same
    // token.
    slot_ = c.CurrentSlotId();
    // Boxes raised while connecting are dropped, so Boxes() in a test sees only the boxes that
    // test caused.
    ui_->boxes.clear();
  }
  void TearDown() override {
    // The token outlives the test: its PIN goes back to the one the suite made.
    if (module_ && !pinNow_.empty() && pinNow_ != "1234") {
      // Control settings a test left behind, such as a queued C_SetPIN failure, are reset first so
      // they do not hit the restore's own C_SetPIN.
      module_->ctl.acpkcs_ctl_reset();
      CK_SESSION_HANDLE s = module_->open(slot_);
      // Lengths are passed explicitly because Bytes adds no terminator that the module could
      // count.
      EXPECT_EQ(module_->f->C_SetPIN(s, Bytes(pinNow_), pinNow_.size(), Bytes("1234"), 4), CKR_OK);
      module_->f->C_CloseSession(s);
    }
    CardTest::TearDown();
  }

  // The PKCS#11 prototypes take a non-const pointer, so const is cast away. The pointer stays
  // valid only while the string lives, and callers must pass the length themselves.
  static CK_UTF8CHAR_PTR Bytes(const std::string& s) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
  }
  // A login on a session of its own: the PIN the token takes now.
  CK_RV LoginWith(const std::string& pin) {
    // A separate session keeps the component's own session and login state untouched. Only the
    // login's return value is reported; the close result is ignored.
    CK_SESSION_HANDLE s = module_->open(slot_);
    CK_RV rv = module_->login(s, pin);
    module_->f->C_CloseSession(s);
    return rv;
  }
  // Collects every recorded box and fails for any box of another kind. A test that expects one
  // error box therefore also catches a stray information box.
  QStringList Boxes(MsgKind kind) const {
    QStringList texts;
    for (const auto& b : ui_->boxes) {
      EXPECT_EQ(b.kind, kind) << b.text.toStdString();
      texts << b.text;
    }
    return texts;
  }
  static void Fill(QLineEdit* a, const QString& ta, QLineEdit* b, const QString& tb, QLineEdit* c, const QString& tc) {
    a->setText(ta);
    b->setText(tb);
    c->setText(tc);
  }
  // With the PIN policy set to 2, two wrong logins with "0000" are expected to lock the user PIN.
  // The flag check confirms the lock before any test relies on it.
  void LockPin() {
    module_->ctl.acpkcs_ctl_set_pin_policy(2);
    EXPECT_EQ(LoginWith("0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(LoginWith("0000"), CKR_PIN_INCORRECT);
    ASSERT_TRUE(module_->tokenFlags(slot_) & CKF_USER_PIN_LOCKED);
  }

  CK_SLOT_ID slot_ = 0;
  // Holds the PIN the token has at the end of the test. Tests that change it update this right
  // after exec, so TearDown can restore it.
  std::string pinNow_ = "1234";
};

TEST_F(PinChange, TheComponentMakesBothDialogsAndFreesThem) {
  // QPointer clears itself when its QDialog is deleted, so after Destroy the test can check that
  // both dialogs were freed without touching freed memory.
  QPointer<QDialog> change = c_->ChangePINDlg.get();
  QPointer<QDialog> unlock = c_->UnlockPINDlg.get();
  EXPECT_EQ(change->windowTitle(), QStringLiteral("Promjena PINa ..."));
  EXPECT_EQ(unlock->windowTitle(), QStringLiteral("Otključavanje kartice ..."));
  EXPECT_FALSE(change->isVisible());
  EXPECT_FALSE(unlock->isVisible());
  EXPECT_EQ(c_->ChangePINDlg->OldPINCodeEdit->maxLength(), 25);
  EXPECT_EQ(c_->ChangePINDlg->OldPINCodeEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(c_->ChangePINDlg->MinPinLenLabel->text(), QStringLiteral("/"));
  EXPECT_TRUE(c_->ChangePINDlg->OKBtn->isDefault());
  Destroy();
  EXPECT_TRUE(change.isNull());
  EXPECT_TRUE(unlock.isNull());
}

TEST_F(PinChange, ChangeWithTheRightOldPinTakesTheNewOne) {
  TChangePINDlg* d = c_->ChangePINDlg.get();
  int shown = -1;
  QWidget* focused = nullptr;
  // A zero-delay timer runs inside exec's modal event loop. Without it, exec would block before
  // the fields are filled and OK is clicked.
  QTimer::singleShot(0, [&] {
    focused = d->focusWidget();
    Fill(d->OldPINCodeEdit, "1234", d->NewPINCodeEdit, "56789", d->ConfNewPINCodeEdit, "56789");
    d->OKBtn->click();
  });
  shown = d->exec();
  pinNow_ = "56789";
  EXPECT_EQ(shown, mrOk);
  EXPECT_EQ(focused, d->OldPINCodeEdit);
  EXPECT_EQ(Boxes(MsgKind::Information), QStringList{"PIN kod je uspješno izmijenjen !"});
  EXPECT_TRUE(d->OldPINCodeEdit->text().isEmpty());
  EXPECT_TRUE(d->NewPINCodeEdit->text().isEmpty());
  EXPECT_TRUE(d->ConfNewPINCodeEdit->text().isEmpty());
  EXPECT_FALSE(ui_->waitCursor());
  // Two fresh logins prove the token itself changed: the old PIN is now refused and the new one is
  // accepted.
  EXPECT_EQ(LoginWith("1234"), CKR_PIN_INCORRECT);
  EXPECT_EQ(LoginWith("56789"), CKR_OK);
}

TEST_F(PinChange, EntriesThatNeverReachTheModule) {
  struct Case {
    const char* what;
    bool unlock;
    QString first, next, confirm;
    QString box;
  };
  // The dialogs check differently. Change reports an empty new PIN or an empty confirmation as a
  // length error. Unlock reports only an empty new PIN that way, and an empty confirmation as a
  // mismatch. The "abcd"/"ABCD" case shows the comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"change: no new PIN", false, "1234", "", "5678", "Neispravna duljina PIN koda!"},
      {"change: no confirmation", false, "1234", "5678", "", "Neispravna duljina PIN koda!"},
      {"change: confirmation differs", false, "1234", "5678", "5679", "PIN kod nije ispravno unesen!"},
      {"change: differs in case only", false, "1234", "abcd", "ABCD", "PIN kod nije ispravno unesen!"},
      {"unlock: no new PIN", true, "87654321", "", "5678", "Pogrešna duljina PINa !"},
      {"unlock: no confirmation", true, "87654321", "5678", "", "Novi PIN kod nije ispravno unesen !"},
      {"unlock: confirmation differs", true, "87654321", "5678", "5677", "Novi PIN kod nije ispravno unesen !"},
  };
  // Calls are recorded so the final check can prove that none of the cases reached the module.
  module_->ctl.acpkcs_ctl_record(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ui_->boxes.clear();
    QDialog* d = nullptr;
    QLineEdit* edits[3];
    if (k.unlock) {
      TUnlockPINDlg* u = c_->UnlockPINDlg.get();
      d = u;
      // The dialogs differ only in the first field: the old PIN or the unlock code.
      edits[0] = u->UnlockCodeEdit, edits[1] = u->NewPINCodeEdit, edits[2] = u->ConfNewPINCodeEdit;
    } else {
      TChangePINDlg* ch = c_->ChangePINDlg.get();
      d = ch;
      edits[0] = ch->OldPINCodeEdit, edits[1] = ch->NewPINCodeEdit, edits[2] = ch->ConfNewPINCodeEdit;
    }
    Fill(edits[0], k.first, edits[1], k.next, edits[2], k.confirm);
    // The result is reset before the click, so a result still 0 afterwards shows that OKBtnClick
    // refused to accept and close the dialog.
    d->setResult(0);
    // OKBtnClick is called directly, without exec, so the dialog is never shown and only its
    // checks run.
    if (k.unlock)
      c_->UnlockPINDlg->OKBtnClick();
    else
      c_->ChangePINDlg->OKBtnClick();
    EXPECT_EQ(Boxes(MsgKind::Error), QStringList{k.box});
    EXPECT_EQ(d->result(), 0);            // not closed
    EXPECT_EQ(edits[1]->text(), k.next);  // the entries stay for the user to mend
  }
  EXPECT_TRUE(Calls().empty());
}

// What the user typed stays only in the edits after the dialog read it, so the
// dialog's clearing overwrites it where it lies: no copy of the dialog's keeps it.
TEST_F(PinChange, ARefusedEntryLeavesTheCharactersToTheEditsAlone) {
  for (bool unlock : {false, true}) {
    SCOPED_TRACE(unlock ? "unlock" : "change");
    // Both dialogs share the TPinEditsDlg base, which owns the new-PIN and confirmation edits.
    TPinEditsDlg* d = unlock ? static_cast<TPinEditsDlg*>(c_->UnlockPINDlg.get()) : c_->ChangePINDlg.get();
    QLineEdit* code = unlock ? c_->UnlockPINDlg->UnlockCodeEdit : c_->ChangePINDlg->OldPINCodeEdit;
    // insert, unlike setText from a QString the test keeps, leaves the edit as the only holder of
    // the characters. That is what allows WipeEdit to return true.
    code->insert(QStringLiteral("1234"));
    d->NewPINCodeEdit->insert(QStringLiteral("5678"));
    d->ConfNewPINCodeEdit->insert(QStringLiteral("5679"));
    // "5678" and "5679" differ, so the click is refused with exactly one box.
    d->OKBtnClick();
    ASSERT_EQ(ui_->boxes.size(), 1u);
    ui_->boxes.clear();
    // WipeEdit returns true only if no other QString still shares each edit's text after the
    // dialog has read it.
    for (QLineEdit* e : {code, d->NewPINCodeEdit, d->ConfNewPINCodeEdit}) EXPECT_TRUE(WipeEdit(*e));
  }
}

TEST_F(PinChange, ChangeFailuresKeepTheDialogOpen) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    QString old, next;
    QString box;
  };
  // A wrong old PIN gets a text of its own without a code. Other results show the return value in
  // decimal: 162 is CKR_PIN_LEN_RANGE (0xA2), 48 is the injected CKR_DEVICE_ERROR (0x30), and 164
  // is CKR_PIN_LOCKED (0xA4).
  const std::vector<Case> cases = {
      {"wrong old PIN", [] {}, "4321", "5678", "Uneseni PIN kod nije valjan !"},
      // The module's own length rule: the number in decimal.
      {"new PIN too short", [] {}, "1234", "12", "PIN kod se ne može promijeniti ! [ErorCode=162]"},
      {"the module fails", [this] { module_->ctl.acpkcs_ctl_fail("C_SetPIN", CKR_DEVICE_ERROR, 1); }, "1234", "5678",
       "PIN kod se ne može promijeniti ! [ErorCode=48]"},
      {"a locked PIN", [this] { LockPin(); }, "1234", "5678", "PIN kod se ne može promijeniti ! [ErorCode=164]"},
  };
  TChangePINDlg* d = c_->ChangePINDlg.get();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ui_->boxes.clear();
    k.arrange();
    bool stillOpen = false;
    QTimer::singleShot(0, [&] {
      Fill(d->OldPINCodeEdit, k.old, d->NewPINCodeEdit, k.next, d->ConfNewPINCodeEdit, k.next);
      d->OKBtn->click();
      // Visibility is read right after the click, while still inside exec. A refused change must
      // leave the dialog open; Cancel then ends exec.
      stillOpen = d->isVisible();
      d->CancelBtn->click();
    });
    EXPECT_EQ(d->exec(), mrCancel);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(Boxes(MsgKind::Error), QStringList{k.box});
    // Cancel empties every entry.
    EXPECT_TRUE(d->OldPINCodeEdit->text().isEmpty());
    EXPECT_TRUE(d->NewPINCodeEdit->text().isEmpty());
    EXPECT_TRUE(d->ConfNewPINCodeEdit->text().isEmpty());
    EXPECT_FALSE(ui_->waitCursor());
    module_->ctl.acpkcs_ctl_reset();
  }
  // After the loop, the suite's PIN still logs in, so none of the refused changes altered it.
  EXPECT_EQ(LoginWith("1234"), CKR_OK);
}

TEST_F(PinChange, AnEmptyOldPinGoesWithLengthZero) {
  TChangePINDlg* d = c_->ChangePINDlg.get();
  // Recording shows that an empty old PIN is not stopped in the dialog: it still reaches C_SetPIN.
  module_->ctl.acpkcs_ctl_record(1);
  Fill(d->OldPINCodeEdit, "", d->NewPINCodeEdit, "5678", d->ConfNewPINCodeEdit, "5678");
  d->OKBtnClick();
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"C_SetPIN"});
  // The trailing blank keeps the match exact. "ulNewLen=4 " cannot match a logged "ulNewLen=40".
  EXPECT_NE(calls[0].find("ulOldLen=0 "), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("ulNewLen=4 "), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].find("5678"), std::string::npos) << "PINs never reach the log";
  EXPECT_EQ(Boxes(MsgKind::Error), QStringList{"Uneseni PIN kod nije valjan !"});
}

TEST_F(PinChange, UnlockWithTheRightCodeSetsTheNewPin) {
  LockPin();
  // The unlock code is set before exec so the module accepts "24681357" as typed.
  module_->ctl.acpkcs_ctl_set_unlock_code("24681357");
  TUnlockPINDlg* d = c_->UnlockPINDlg.get();
  QWidget* focused = nullptr;
  QTimer::singleShot(0, [&] {
    focused = d->focusWidget();
    Fill(d->UnlockCodeEdit, "24681357", d->NewPINCodeEdit, "97531", d->ConfNewPINCodeEdit, "97531");
    d->OKBtn->click();
  });
  EXPECT_EQ(d->exec(), mrOk);
  pinNow_ = "97531";
  EXPECT_EQ(focused, d->UnlockCodeEdit);
  EXPECT_EQ(Boxes(MsgKind::Information), QStringList{"Kartica uspješno otključana!"});
  EXPECT_TRUE(d->UnlockCodeEdit->text().isEmpty());
  EXPECT_TRUE(d->NewPINCodeEdit->text().isEmpty());
  EXPECT_TRUE(d->ConfNewPINCodeEdit->text().isEmpty());
  EXPECT_FALSE(ui_->waitCursor());
  // A successful unlock also clears the token's locked flag, not just the PIN.
  EXPECT_FALSE(module_->tokenFlags(slot_) & CKF_USER_PIN_LOCKED);
  EXPECT_EQ(LoginWith("97531"), CKR_OK);
}

TEST_F(PinChange, UnlockFailuresKeepTheDialogOpen) {
  struct Case {
    const char* what;
    bool vendorFunction;
    QString code;
    QString box;
  };
  const std::vector<Case> cases = {
      {"wrong code", true, "11111111", "Greška kod otključavanja ! [ErorCode=160]"},
      {"no code", true, "", "Greška kod otključavanja ! [ErorCode=160]"},
      // A module without the vendor function leaves its entry unbound.
      {"no vendor function", false, "87654321", "Greška kod otključavanja ! [ErorCode=84]"},
  };
  TUnlockPINDlg* d = c_->UnlockPINDlg.get();
  // The bound entry is saved so a case can unbind C_UnlockPIN and have it restored right after
  // exec, before the next case or test uses the table.
  const CK_C_UnlockPIN bound = Cryptoki.C_UnlockPIN;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Every case starts from a freshly locked PIN, because the previous case ended with a reset.
    LockPin();
    ui_->boxes.clear();
    // With no function bound, the box shows 84, which is CKR_FUNCTION_NOT_SUPPORTED (0x54).
    if (!k.vendorFunction) Cryptoki.C_UnlockPIN = nullptr;
    bool stillOpen = false;
    QTimer::singleShot(0, [&] {
      Fill(d->UnlockCodeEdit, k.code, d->NewPINCodeEdit, "5678", d->ConfNewPINCodeEdit, "5678");
      d->OKBtn->click();
      stillOpen = d->isVisible();
      // Rejecting from inside exec makes exec return mrCancel, as Esc would.
      d->reject();  // Esc
    });
    EXPECT_EQ(d->exec(), mrCancel);
    Cryptoki.C_UnlockPIN = bound;
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(Boxes(MsgKind::Error), QStringList{k.box});
    EXPECT_TRUE(d->UnlockCodeEdit->text().isEmpty());
    // No failed unlock may release the lock.
    EXPECT_TRUE(module_->tokenFlags(slot_) & CKF_USER_PIN_LOCKED);
    module_->ctl.acpkcs_ctl_reset();
  }
  EXPECT_EQ(LoginWith("1234"), CKR_OK);
}

}  // namespace
