// The PIN retry policy and the vendor functions of our middleware module.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "acpkcs_harness.h"
#include "support/temp_dir.h"

namespace {

constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

CK_UTF8CHAR_PTR Bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); }

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : std::string();
}

class AcpkcsPin : public AcpkcsTokenTest {
 protected:
  void SetUp() override {
    AcpkcsTokenTest::SetUp();
    slot_ = m_.slotOf("Alpha");
    unlock_ = m_.symbol<CK_C_UnlockPIN>("C_UnlockPIN");
    ASSERT_NE(unlock_, nullptr);
  }
  CK_STATE state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(m_.f->C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  CK_RV unlock(CK_SESSION_HANDLE h, std::string code, std::string pin) {
    return unlock_(h, reinterpret_cast<CK_UTF8CHAR_PTR>(code.data()), code.size(),
                   reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  }
  CK_RV soLogin(CK_SESSION_HANDLE h, std::string pin) { return m_.f->C_Login(h, CKU_SO, Bytes(pin), pin.size()); }
  CK_RV setPin(CK_SESSION_HANDLE h, std::string old, std::string neu) {
    return m_.f->C_SetPIN(h, Bytes(old), old.size(), Bytes(neu), neu.size());
  }
  void lockIt(CK_SESSION_HANDLE h) {
    m_.ctl.acpkcs_ctl_set_pin_policy(3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m_.login(h, "9999"), CKR_PIN_INCORRECT);
    ASSERT_EQ(m_.tokenFlags(slot_) & kPinFlags, CKF_USER_PIN_LOCKED);
  }
  CK_SLOT_ID slot_ = 0;
  CK_C_UnlockPIN unlock_ = nullptr;
};

TEST_F(AcpkcsPin, WrongPinsCountDownToLockedAndLockedIsNotForwarded) {
  ASSERT_EQ(m_.ctl.acpkcs_ctl_set_pin_policy(3), 0);
  CK_SESSION_HANDLE h = m_.open(slot_);
  struct Step {
    const char* pin;
    CK_RV rv;
    CK_FLAGS flags;
  } steps[] = {
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"1234", CKR_OK, 0},  // a good login starts the count again
      {nullptr, 0, 0},      // logout
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
      {"1234", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pin ? s.pin : "logout");
    if (!s.pin) {
      ASSERT_EQ(m_.f->C_Logout(h), CKR_OK);
      continue;
    }
    EXPECT_EQ(m_.login(h, s.pin), s.rv);
    EXPECT_EQ(m_.tokenFlags(slot_) & kPinFlags, s.flags);
  }
  // The right PIN never reached the token.
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  // The lock belongs to the card, not to the session.
  CK_SESSION_HANDLE h2 = m_.open(slot_);
  EXPECT_EQ(m_.login(h2, "1234"), CKR_PIN_LOCKED);
  std::string old = "1234", neu = "5678";
  EXPECT_EQ(m_.f->C_SetPIN(h2, reinterpret_cast<CK_UTF8CHAR_PTR>(old.data()), 4,
                           reinterpret_cast<CK_UTF8CHAR_PTR>(neu.data()), 4),
            CKR_PIN_LOCKED);
}

TEST_F(AcpkcsPin, WithoutPolicyWrongPinsNeverLock) {
  CK_SESSION_HANDLE h = m_.open(slot_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m_.login(h, "0000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(m_.tokenFlags(slot_) & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
  EXPECT_EQ(m_.login(h, "1234"), CKR_OK);
}

TEST_F(AcpkcsPin, UnlockWithWrongAndRightCode) {
  CK_SESSION_HANDLE h = m_.open(slot_);
  lockIt(h);
  EXPECT_EQ(unlock(h, "00000000", "4321"), CKR_PIN_INCORRECT);
  EXPECT_EQ(unlock(h, "8765432", "4321"), CKR_PIN_INCORRECT);
  EXPECT_EQ(m_.tokenFlags(slot_) & kPinFlags, CKF_USER_PIN_LOCKED);

  ASSERT_EQ(m_.ctl.acpkcs_ctl_set_unlock_code("24681357"), 0);
  ASSERT_EQ(unlock(h, "24681357", "4321"), CKR_OK);
  EXPECT_EQ(m_.tokenFlags(slot_) & kPinFlags, 0u);
  EXPECT_EQ(m_.login(h, "1234"), CKR_PIN_INCORRECT);
  EXPECT_EQ(m_.login(h, "4321"), CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
}

TEST_F(AcpkcsPin, UnlockFailsWhenTheTokenRefusesTheSoPinOrTheCardIsOut) {
  CK_SESSION_HANDLE h = m_.open(slot_);
  lockIt(h);
  ASSERT_EQ(m_.ctl.acpkcs_ctl_set_so_pin("11111111"), 0);
  EXPECT_EQ(unlock(h, "87654321", "4321"), CKR_PIN_INCORRECT);
  EXPECT_EQ(m_.tokenFlags(slot_) & kPinFlags, CKF_USER_PIN_LOCKED);
  ASSERT_EQ(m_.ctl.acpkcs_ctl_set_so_pin("12345678"), 0);
  EXPECT_EQ(unlock(h, "87654321", "4321"), CKR_OK);

  // C_ResetToken is there for binding only.
  auto reset = m_.symbol<CK_C_ResetToken>("C_ResetToken");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset(slot_, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);

  ASSERT_EQ(m_.ctl.acpkcs_ctl_set_card_present_id(slot_, 0), 0);
  EXPECT_EQ(unlock(h, "87654321", "4321"), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(reset(slot_, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
}

// One of the processes of the test below: loads the module, finds the token and
// opens a session, says it is ready, and at the start signal tries its PIN once
// and writes down the answer. Runs only when the test starts it.
TEST(AcpkcsPinTry, OneProcessTriesOnePin) {
  const char* dir = std::getenv("TARVI_ACPKCS_TRY_DIR");
  const char* me = std::getenv("TARVI_ACPKCS_TRY_ID");
  if (!dir || !me) GTEST_SKIP() << "started by WrongPinsFromManyProcessesAtOnceNeverPassTheLimit";
  const std::string d = dir;
  // Not through the harness: its end would reset the card that the others share.
  void* lib = dlopen((std::string(TARVI_BIN_DIR) + "/libacpkcs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))(&f), CKR_OK);
  ASSERT_EQ(reinterpret_cast<int (*)(int)>(dlsym(lib, "acpkcs_ctl_set_pin_policy"))(3), 0);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  for (CK_ULONG i = 0; i < n && !h; ++i) {
    CK_TOKEN_INFO ti;
    if (f->C_GetTokenInfo(slots[i], &ti) == CKR_OK && std::string(reinterpret_cast<char*>(ti.label), 6) == "Alpha ") {
      ASSERT_EQ(f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
  }
  ASSERT_NE(h, 0u);
  WriteAll(d + "/ready." + me, "");
  while (::access((d + "/go").c_str(), F_OK) != 0) ::usleep(1000);
  std::string pin = "0000";
  const CK_RV rv = f->C_Login(h, CKU_USER, Bytes(pin), pin.size());
  WriteAll(d + "/out." + me, std::to_string(rv));
  f->C_Finalize(nullptr);
}

// Eight programs try a wrong PIN at the same moment, each a process of its own,
// with the card set to lock after three: as on a card, exactly three of them
// reach the token's check and hear the PIN was wrong, the others find the card
// locked, and it stays locked. A race shows only over several rounds.
TEST_F(AcpkcsPin, WrongPinsFromManyProcessesAtOnceNeverPassTheLimit) {
  TempDir t;
  std::string round = "cd '" + t.path() + "' && rm -f go ready.* out.* && for i in 1 2 3 4 5 6 7 8; do " +
                      "TARVI_ACPKCS_TRY_DIR='" + t.path() + "' TARVI_ACPKCS_TRY_ID=$i '" + SelfPath() +
                      "' --gtest_filter=AcpkcsPinTry.OneProcessTriesOnePin >log.$i 2>&1 & done; " +
                      "until [ \"$(ls ready.* 2>/dev/null | wc -l)\" = 8 ]; do sleep 0.02; done; touch go; wait";
  CK_SESSION_HANDLE h = m_.open(slot_);
  for (int r = 1; r <= 6; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    ASSERT_EQ(m_.ctl.acpkcs_ctl_reset(), 0);  // a fresh card
    ASSERT_EQ(m_.ctl.acpkcs_ctl_set_pin_policy(3), 0);
    ASSERT_EQ(::Run(round), 0);
    std::multiset<std::string> answers;
    for (int i = 1; i <= 8; ++i) answers.insert(ReadText(t.file("out." + std::to_string(i))));
    EXPECT_EQ(answers.count(std::to_string(CKR_PIN_INCORRECT)), 3u);
    EXPECT_EQ(answers.count(std::to_string(CKR_PIN_LOCKED)), 5u);
    EXPECT_EQ(m_.tokenFlags(slot_) & kPinFlags, CKF_USER_PIN_LOCKED);
    EXPECT_EQ(m_.login(h, "1234"), CKR_PIN_LOCKED);
  }
}

// The SO's PIN has a count of its own: the SO's mistakes, at the login or in the
// SO's own PIN change, never touch the user's count, and with the user's PIN
// locked the SO still logs in, changes the SO PIN and gives the user a new PIN,
// which unlocks the user.
TEST_F(AcpkcsPin, TheSoWorksWithTheUserPinLockedAndNeverSpendsTheUsersTries) {
  CK_SESSION_HANDLE user = m_.open(slot_);
  lockIt(user);
  CK_SESSION_HANDLE so = m_.open(slot_);
  struct Step {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV rv;
    CK_FLAGS soFlags;
  } steps[] = {
      {"wrong SO login", [&] { return soLogin(so, "11111111"); }, CKR_PIN_INCORRECT, CKF_SO_PIN_COUNT_LOW},
      {"SO login", [&] { return soLogin(so, "12345678"); }, CKR_OK, 0},
      {"SO's change, wrong old PIN", [&] { return setPin(so, "11111111", "22222222"); }, CKR_PIN_INCORRECT,
       CKF_SO_PIN_COUNT_LOW},
      {"again", [&] { return setPin(so, "11111111", "22222222"); }, CKR_PIN_INCORRECT,
       CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY},
      {"SO's change", [&] { return setPin(so, "12345678", "22222222"); }, CKR_OK, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.call(), s.rv);
    EXPECT_EQ(m_.tokenFlags(slot_) & (kPinFlags | kSoPinFlags), CKF_USER_PIN_LOCKED | s.soFlags);
  }
  std::string pin = "4321";
  ASSERT_EQ(m_.f->C_InitPIN(so, Bytes(pin), pin.size()), CKR_OK);
  EXPECT_EQ(m_.tokenFlags(slot_) & (kPinFlags | kSoPinFlags), 0u);
  ASSERT_EQ(m_.f->C_Logout(so), CKR_OK);
  EXPECT_EQ(soLogin(so, "12345678"), CKR_PIN_INCORRECT);  // the SO PIN did change
  EXPECT_EQ(soLogin(so, "22222222"), CKR_OK);
  ASSERT_EQ(m_.f->C_Logout(so), CKR_OK);
  EXPECT_EQ(m_.login(user, "4321"), CKR_OK);
}

// Without a locked user PIN, the SO's wrong PINs still leave the user's flags alone,
// and the SO's PIN locks on its own count: then the SO is refused, the vendor
// unlock (an SO login of the middleware's) too, and the user is not.
TEST_F(AcpkcsPin, TheSoPinLocksOnItsOwnCount) {
  ASSERT_EQ(m_.ctl.acpkcs_ctl_set_pin_policy(3), 0);
  CK_SESSION_HANDLE user = m_.open(slot_);
  CK_SESSION_HANDLE so = m_.open(slot_);
  EXPECT_EQ(soLogin(so, "11111111"), CKR_PIN_INCORRECT);
  EXPECT_EQ(m_.tokenFlags(slot_) & (kPinFlags | kSoPinFlags), CKF_SO_PIN_COUNT_LOW);
  ASSERT_EQ(soLogin(so, "12345678"), CKR_OK);
  EXPECT_EQ(setPin(so, "11111111", "22222222"), CKR_PIN_INCORRECT);
  EXPECT_EQ(setPin(so, "11111111", "22222222"), CKR_PIN_INCORRECT);
  EXPECT_EQ(setPin(so, "11111111", "22222222"), CKR_PIN_INCORRECT);
  EXPECT_EQ(m_.tokenFlags(slot_) & (kPinFlags | kSoPinFlags), CKF_SO_PIN_LOCKED);
  EXPECT_EQ(setPin(so, "12345678", "22222222"), CKR_PIN_LOCKED);
  ASSERT_EQ(m_.f->C_Logout(so), CKR_OK);
  EXPECT_EQ(soLogin(so, "12345678"), CKR_PIN_LOCKED);
  EXPECT_EQ(unlock(user, "87654321", "4321"), CKR_PIN_LOCKED);
  EXPECT_EQ(m_.login(user, "1234"), CKR_OK);
  EXPECT_EQ(m_.tokenFlags(slot_) & (kPinFlags | kSoPinFlags), CKF_SO_PIN_LOCKED);
}

// The counts belong to the card, so they are found wherever SoftHSM2 finds the
// token: here through the user's own configuration ($HOME/.config/softhsm2), with
// SOFTHSM2_CONF unset, over separate starts of a peer client. Where no count can
// be kept, the PIN is not tried at all.
TEST_F(AcpkcsPin, CountsFollowTheTokenToTheUsersOwnConfigurationAndNeverLiveInMemory) {
  TempDir home("home");
  ASSERT_EQ(::Run("mkdir -p '" + home.path() + "/.config/softhsm2' && cp '" + hsm_.conf() + "' '" + home.path() +
                  "/.config/softhsm2/softhsm2.conf'"),
            0);
  TempDir t;
  WriteAll(t.file("card"), "pin-tries 3\n");
  auto start = [&](const std::string& env, const std::string& pin) {
    std::string out;
    ::Run("env -u SOFTHSM2_CONF HOME='" + home.path() + "' TARVI_CARD_CONTROL='" + t.file("card") + "' " + env +
              PeerEnv() + "pkcs11-tool --module '" + m_.path() + "' --token-label Alpha --login --pin " + pin +
              " --list-objects 2>&1",
          &out);
    return out;
  };
  const struct {
    const char* pin;
    const char* answer;
  } starts[] = {{"0000", "CKR_PIN_INCORRECT"},
                {"0000", "CKR_PIN_INCORRECT"},
                {"0000", "CKR_PIN_INCORRECT"},
                {"1234", "CKR_PIN_LOCKED"}};
  int n = 0;
  for (const auto& s : starts) {
    SCOPED_TRACE("start " + std::to_string(++n));
    const std::string out = start("", s.pin);
    EXPECT_NE(out.find(s.answer), std::string::npos) << out;
  }
  // The test's own module reads the same count, through SOFTHSM2_CONF.
  ASSERT_EQ(m_.ctl.acpkcs_ctl_set_pin_policy(3), 0);
  EXPECT_EQ(m_.tokenFlags(slot_) & kPinFlags, CKF_USER_PIN_LOCKED);

  // A folder where the count cannot be written: the right PIN is not tried.
  ASSERT_EQ(m_.ctl.acpkcs_ctl_reset(), 0);
  std::string out = start("TARVI_CARD_STATE_DIR='" + t.file("missing") + "' ", "1234");
  EXPECT_NE(out.find("CKR_DEVICE_ERROR"), std::string::npos) << out;
  // Another real module and no folder named: no count, no try.
  out = start("TARVI_CARD_BACKEND=/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so PKCS11SPY=" +
                  std::string(SoftHsm::module()) + " PKCS11SPY_OUTPUT=/dev/null ",
              "1234");
  EXPECT_NE(out.find("CKR_DEVICE_ERROR"), std::string::npos) << out;
  // Without the policy nothing is counted, and the PIN opens the card.
  WriteAll(t.file("card"), "pin-tries 0\n");
  out = start("TARVI_CARD_STATE_DIR='" + t.file("missing") + "' ", "1234");
  EXPECT_EQ(out.find("CKR_"), std::string::npos) << out;
}

}  // namespace
