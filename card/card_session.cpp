/*
 * Owns one PKCS#11 session handle, where 0 means no session. Open first closes any held session,
 * then opens a serial read-write session on the slot. Login sets the logged-in flag only on
 * success, so Close logs out only a login made here. Close also runs from the destructor and from
 * move-assignment. Moving hands over the handle and the flag and leaves the source empty.
 */
#include "card/card_session.h"

#include <utility>

#include "card/cryptoki.h"
#include "card/pin.h"

TCardSession::TCardSession(TCardSession&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), slot_(other.slot_), loggedIn_(std::exchange(other.loggedIn_, false)) {}

TCardSession& TCardSession::operator=(TCardSession&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, 0);
    slot_ = other.slot_;
    loggedIn_ = std::exchange(other.loggedIn_, false);
  }
  return *this;
}

TCardSession::~TCardSession() { Close(); }

CK_RV TCardSession::Open(CK_SLOT_ID slot, void* application, CK_NOTIFY notify) {
  Close();
  slot_ = slot;
  CK_SESSION_HANDLE handle = 0;
  const CK_RV rv = cryptoki::C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, application, notify, &handle);
  // On failure handle_ stays 0, so a later Close does nothing.
  if (rv == CKR_OK) handle_ = handle;
  return rv;
}

CK_RV TCardSession::Login(const TPin& pin) {
  const CK_RV rv = cryptoki::C_Login(handle_, CKU_USER, pin.data(), pin.size());
  if (rv == CKR_OK) loggedIn_ = true;
  return rv;
}

CK_RV TCardSession::Logout() {
  // The flag is cleared before the call, so Close does not log out again after a failed logout.
  loggedIn_ = false;
  return cryptoki::C_Logout(handle_);
}

CK_RV TCardSession::Close() {
  if (handle_ == 0) return CKR_OK;
  // The login belongs to the token, not to this session: it is ended here only
  // when it was made through this owner.
  if (loggedIn_) cryptoki::C_Logout(handle_);
  const CK_RV rv = cryptoki::C_CloseSession(handle_);
  Ended();
  return rv;
}

CK_RV TCardSession::CloseAll() const { return CloseSlot(slot_); }

CK_RV TCardSession::CloseSlot(CK_SLOT_ID slot) { return cryptoki::C_CloseAllSessions(slot); }
