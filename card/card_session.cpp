#include "card/card_session.h"

#include "card/cryptoki.h"

TCardSession::~TCardSession() {
  if (handle_ != 0) cryptoki::C_CloseSession(handle_);
}

CK_RV TCardSession::Open(CK_SLOT_ID slot, void* application, CK_NOTIFY notify) {
  slot_ = slot;
  CK_SESSION_HANDLE handle = 0;
  const CK_RV rv = cryptoki::C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, application, notify, &handle);
  if (rv == CKR_OK) handle_ = handle;
  return rv;
}

CK_RV TCardSession::Logout() const { return cryptoki::C_Logout(handle_); }

CK_RV TCardSession::CloseAll() const { return cryptoki::C_CloseAllSessions(slot_); }
