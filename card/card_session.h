#pragma once
// A session on the card, owned: the one thing in the card layer that opens, logs
// into, logs out of and closes sessions, so no handle of a closed session is kept
// anywhere and none is left open behind an error. The card component holds one for
// the session the program works with; the PIN and wait dialogs hold one for the
// session their poll opens on the card it finds. Finalising the module ends every
// session: whoever finalises tells the owner so (Ended), and it forgets the handle
// without calling the module.
#include "interfaces/pkcs11.h"

class TPin;

class TCardSession {
 public:
  TCardSession() = default;
  TCardSession(TCardSession&& other) noexcept;
  // Closes the session it held before taking the other's.
  TCardSession& operator=(TCardSession&& other) noexcept;
  TCardSession(const TCardSession&) = delete;
  TCardSession& operator=(const TCardSession&) = delete;
  // A session still open when the owner goes is logged out of (when logged in
  // through it) and closed.
  ~TCardSession();

  // 0 when no session is open.
  CK_SESSION_HANDLE Handle() const { return handle_; }
  // Reads as its handle where a handle is asked for.
  operator CK_SESSION_HANDLE() const { return handle_; }
  // The slot it was last opened on (or tried).
  CK_SLOT_ID Slot() const { return slot_; }

  // C_OpenSession, serial and read-write, on slot with the notify callback; the
  // session stays closed when it fails. One still open goes first.
  CK_RV Open(CK_SLOT_ID slot, void* application, CK_NOTIFY notify);
  // C_Login as the user with the PIN's bytes.
  CK_RV Login(const TPin& pin);
  CK_RV Logout();
  // C_CloseSession on this session alone; the handle is gone whatever the result.
  CK_RV Close();
  // Every session of the slot it was last opened on (or tried), this one with
  // them. The handle is kept until the owner is told the session ended (Ended),
  // so that the caller decides when the session reads as closed.
  CK_RV CloseAll() const;
  // The session was ended by another call (the module finalised, or every session
  // of its slot closed): forget it without calling the module.
  void Ended() {
    handle_ = 0;
    loggedIn_ = false;
  }

  // C_CloseAllSessions on any slot: the card object function that closes a slot's
  // sessions, for a caller that holds no session of its own there.
  static CK_RV CloseSlot(CK_SLOT_ID slot);

 private:
  CK_SESSION_HANDLE handle_ = 0;
  CK_SLOT_ID slot_ = 0;
  bool loggedIn_ = false;  // logged in through this owner
};
