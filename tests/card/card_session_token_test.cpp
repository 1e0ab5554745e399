// The owner of the card component's session, over our middleware module and
// SoftHSM2: what it opened it closes when it goes, and nothing more; a session
// the module's finalisation ended, or one that never opened, is not closed again.
#include "acg_fixture.h"
#include "card/card_session.h"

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

}  // namespace
