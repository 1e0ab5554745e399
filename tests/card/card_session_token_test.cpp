// The owner of a session on the card, over our middleware module and SoftHSM2:
// what it opened it closes when it goes (logging out first when it logged in),
// on every road and wherever it was moved to, and nothing more; a session the
// module's finalisation ended, or one that never opened, is not closed again. The
// PIN and wait dialogs' polls hold their sessions the same way.
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <stdexcept>

#include "acg_fixture.h"
#include "card/card_session.h"
#include "card/pin_dialogs.h"

using namespace acgfx;

namespace {

class CardSession : public CardTest {
 protected:
  static void SetUpTestSuite() { MakeTokens({{"Alpha", "0x1001"}}); }
  static void TearDownTestSuite() { DropTokens(); }
};

TEST_F(CardSession, WhatItOpenedItClosesWhenItGoes) {
  TACGComponent& c = Loaded();
  ASSERT_GE(c.ReaderCount(), 1);
  module_->ctl.acpkcs_ctl_record(1);
  CK_SESSION_HANDLE handle = 0;
  {
    TCardSession session;
    ASSERT_EQ(session.Open(c.SlotList()[0], nullptr, nullptr), CKR_OK);
    handle = session.Handle();
    ASSERT_NE(handle, 0u);
  }
  EXPECT_EQ(Names(Calls()), (std::vector<std::string>{"C_OpenSession", "C_CloseSession"}));
  CK_SESSION_INFO info{};
  EXPECT_EQ(module_->f->C_GetSessionInfo(handle, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(CardSession, AnEndedOrFailedSessionIsNotClosedAgain) {
  TACGComponent& c = Loaded();
  ASSERT_GE(c.ReaderCount(), 1);
  module_->ctl.acpkcs_ctl_record(1);
  {
    TCardSession session;
    ASSERT_EQ(session.Open(c.SlotList()[0], nullptr, nullptr), CKR_OK);
    session.Ended();  // as after C_Finalize
    EXPECT_EQ(session.Handle(), 0u);
  }
  {
    TCardSession session;
    EXPECT_NE(session.Open(0xFFFF, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(session.Handle(), 0u);
  }
  EXPECT_EQ(Names(Calls()), (std::vector<std::string>{"C_OpenSession", "C_OpenSession"}));
}

// A step after the login fails and the road out is an exception: the login made
// through the owner ends with it, and its session is closed.
TEST_F(CardSession, ALoginItMadeEndsWithItOnAFailingRoad) {
  TACGComponent& c = Loaded();
  ASSERT_GE(c.ReaderCount(), 1);
  module_->ctl.acpkcs_ctl_record(1);
  CK_SESSION_HANDLE handle = 0;
  auto failingStep = [&] {
    TCardSession session;
    ASSERT_EQ(session.Open(c.SlotList()[0], nullptr, nullptr), CKR_OK);
    handle = session.Handle();
    ASSERT_EQ(session.Login(TPin::FromText(QStringLiteral("1234"))), CKR_OK);
    throw std::runtime_error("the step after the login failed");
  };
  EXPECT_THROW(failingStep(), std::runtime_error);
  EXPECT_EQ(Names(Calls()), (std::vector<std::string>{"C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"}));
  CK_SESSION_INFO info{};
  EXPECT_EQ(module_->f->C_GetSessionInfo(handle, &info), CKR_SESSION_HANDLE_INVALID);
}

// Moved, a session is closed once, by the owner it ended up in; an owner given
// another session closes the one it held first.
TEST_F(CardSession, MovedItIsClosedOnceWhereItEndsUp) {
  TACGComponent& c = Loaded();
  ASSERT_GE(c.ReaderCount(), 1);
  module_->ctl.acpkcs_ctl_record(1);
  CK_SESSION_HANDLE first = 0;
  CK_SESSION_HANDLE second = 0;
  {
    TCardSession a;
    ASSERT_EQ(a.Open(c.SlotList()[0], nullptr, nullptr), CKR_OK);
    first = a.Handle();
    TCardSession b(std::move(a));
    EXPECT_EQ(a.Handle(), 0u);
    EXPECT_EQ(b.Handle(), first);
    TCardSession other;
    ASSERT_EQ(other.Open(c.SlotList()[0], nullptr, nullptr), CKR_OK);
    second = other.Handle();
    b = std::move(other);  // the first session goes here
    CK_SESSION_INFO info{};
    EXPECT_EQ(module_->f->C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(module_->f->C_GetSessionInfo(second, &info), CKR_OK);
    EXPECT_EQ(b.Handle(), second);
  }
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(Count(calls, "C_OpenSession"), 2);
  EXPECT_EQ(Count(calls, "C_CloseSession"), 2);
  CK_SESSION_INFO info{};
  EXPECT_EQ(module_->f->C_GetSessionInfo(second, &info), CKR_SESSION_HANDLE_INVALID);
}

// The PIN dialog's poll opens a session on the card it finds; the dialog going,
// however it goes, takes that session with it.
TEST_F(CardSession, APinDialogsPollSessionGoesWithTheDialog) {
  TACGComponent& c = Loaded();
  ASSERT_GE(c.ReaderCount(), 2) << "the poll opens a session only when it has readers to choose from";
  auto dialog = std::make_unique<TEnterPINDlg>();
  dialog->SlotList = c.SlotList();
  dialog->ReaderCount = c.ReaderCount();
  dialog->tInsCardTimer();
  const CK_SESSION_HANDLE poll = dialog->PollSession;
  ASSERT_NE(poll, 0u);
  EXPECT_EQ(CurrentSession, poll);
  CK_SESSION_INFO info{};
  ASSERT_EQ(module_->f->C_GetSessionInfo(poll, &info), CKR_OK);
  dialog.reset();
  EXPECT_EQ(module_->f->C_GetSessionInfo(poll, &info), CKR_SESSION_HANDLE_INVALID);
}

// The wait dialog finds the card put in and opens its poll session; the user then
// cancels: the session is closed all the same, and nothing of the dialog is left.
TEST_F(CardSession, AWaitDialogCancelledClosesItsPollSession) {
  ASSERT_EQ(module_->f->C_Initialize(nullptr), CKR_OK);
  IndexOfToken(0);  // remembered while the card is still in
  AllCardsOut();
  ASSERT_EQ(module_->f->C_Finalize(nullptr), CKR_OK);
  TACGComponent& c = Make(amNone);
  c.Loaded();
  ASSERT_GE(c.ReaderCount(), 2);
  CK_SESSION_HANDLE poll = 0;
  ModalDriver drive;
  drive.When<TfmWaitForCard>([&](TfmWaitForCard*) {
    SetCardPresent(0, true);
    return true;
  });
  drive.When<TfmWaitForCard>([&](TfmWaitForCard* d) {
    if (!d->btURedu->isEnabled()) return false;
    EXPECT_EQ(c.fmWaitForCard(), d);
    poll = d->PollSession;
    d->btOdustani->click();
    return true;
  });
  EXPECT_FALSE(c.WaitForCard(&TACGComponent::CardNotify));
  EXPECT_TRUE(drive.Done());
  ASSERT_NE(poll, 0u);
  CK_SESSION_INFO info{};
  EXPECT_EQ(module_->f->C_GetSessionInfo(poll, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(CurrentSession, 0u);
  EXPECT_EQ(c.fmWaitForCard(), nullptr);
  EXPECT_FALSE(ui_->terminateRequested());  // amNone: cancelling ends nothing
}

// The PIN dialog is open with its poll's session when a card notification
// closes the component's session, finalising the module: the poll's session
// ended with it, so the dialog forgets it, and nothing closes that number again
// on the re-initialised module (where it may name a new session).
TEST_F(CardSession, APollSessionEndedByFinalisingIsNotClosedAgain) {
  TACGComponent& c = Make(amNone);
  c.Loaded();
  ASSERT_GE(c.ReaderCount(), 2);
  ASSERT_GE(c.ModuleMajorVersion(), 2) << "older middleware ignores a card-present notification";
  c.SetConnected(true);
  ASSERT_TRUE(c.Connected());
  ModalDriver drive;
  drive.When<TEnterPINDlg>([&](TEnterPINDlg* d) {
    EXPECT_NE(d->PollSession, 0u);
    module_->ctl.acpkcs_ctl_record(1);
    c.HandleCardNotify(c.SessionHandle(), static_cast<CK_NOTIFICATION>(CardEvent::Inserted), nullptr);
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(d->PollSession, 0u);
    d->PINCodeEdit->setText(QStringLiteral("1234"));
    d->OKBtn->click();
    return true;
  });
  EXPECT_TRUE(c.Login()) << events_.Joined().toStdString();
  EXPECT_TRUE(drive.Done());
  const std::vector<std::string> names = Names(Calls());
  const auto reinit = std::find(names.rbegin(), names.rend(), "C_Initialize");
  ASSERT_NE(reinit, names.rend());
  const std::vector<std::string> after(reinit.base(), names.end());
  EXPECT_EQ(Count(after, "C_CloseSession") + Count(after, "C_CloseAllSessions"), 0) << ::testing::PrintToString(after);
  EXPECT_EQ(Count(after, "C_OpenSession"), 1);  // the login's own session
  EXPECT_TRUE(c.LoggedIn());
}

}  // namespace
