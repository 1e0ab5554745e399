#pragma once
// The one session the card component works with. It alone opens it, logs out of
// it and closes it, so no handle of a closed session is kept anywhere. Finalising
// the module ends every session: whoever finalises tells it so (Ended), and it
// forgets the handle without calling the module.
#include "interfaces/pkcs11.h"

class TCardSession {
 public:
  TCardSession() = default;
  TCardSession(const TCardSession&) = delete;
  TCardSession& operator=(const TCardSession&) = delete;
  // A session still open when the owner goes is closed.
  ~TCardSession();

  // 0 when no session is open.
  CK_SESSION_HANDLE Handle() const { return handle_; }

  // C_OpenSession, serial and read-write, on slot with the notify callback; the
  // session stays closed when it fails.
  CK_RV Open(CK_SLOT_ID slot, void* application, CK_NOTIFY notify);
  CK_RV Logout() const;
  // Every session of the slot it was last opened on (or tried), this one with
  // them. The handle is kept until the module is finalised (Ended).
  CK_RV CloseAll() const;
  void Ended() { handle_ = 0; }

 private:
  CK_SESSION_HANDLE handle_ = 0;
  CK_SLOT_ID slot_ = 0;
};
