/*
 * Builds the component with its default settings, runs Add and Extract inside a frame that refuses
 * a second operation and holds the operation's work folder, and turns message ids into shown text.
 * Add and Extract differ only in the driver they hand to RunOperation, whose result is the ErrCode
 * the driver left. The parameter records own NUL-terminated copies of the texts the libraries
 * read. ShowZipMessage and ShowExceptionError both set Message, ErrCode and SystemError together,
 * then show a box unless Unattended and fire OnMessage.
 */
#include "zip/zip_archiver.h"

#include <QCoreApplication>
#include <cstring>
#include <mutex>

#include "platform/disk_steps.h"
#include "platform/scope_exit.h"
#include "platform/ui_services.h"
#include "zip/zip_messages.h"

ZipLibParams::ZipLibParams() { std::memset(&rec, 0, sizeof rec); }

// Each copy is its own heap block held by a unique_ptr, so the returned pointer stays valid when
// texts grows and reallocates. It is freed only with this object. An empty array still gives a
// one-byte string holding just the NUL.
char* ZipLibParams::Text(const QByteArray& bytes) {
  auto copy = std::make_unique<char[]>(static_cast<size_t>(bytes.size()) + 1);
  std::memcpy(copy.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
  copy[static_cast<size_t>(bytes.size())] = '\0';
  texts.push_back(std::move(copy));
  return texts.back().get();
}

UnzLibParams::UnzLibParams() { std::memset(&rec, 0, sizeof rec); }

char* UnzLibParams::Text(const QByteArray& bytes) {
  auto copy = std::make_unique<char[]>(static_cast<size_t>(bytes.size()) + 1);
  std::memcpy(copy.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
  copy[static_cast<size_t>(bytes.size())] = '\0';
  texts.push_back(std::move(copy));
  return texts.back().get();
}

TZipArchiver::TZipArchiver() {
  destroying_ = false;
  // What crashed or killed runs left behind goes at the program's start.
  static std::once_flag staleOnce;
  // Only the first component built in a run triggers the sweep; later constructions skip it, even
  // from other instances.
  std::call_once(staleOnce, &TZipArchiver::RemoveStaleWorkFolders);
  // The libraries only learn whether a window exists; any nonzero value will do.
  windowHandle_ = QCoreApplication::instance() ? reinterpret_cast<uintptr_t>(QCoreApplication::instance()) : 1;
  zipLib_ = std::make_unique<TZipLib>(*this);
  unzLib_ = std::make_unique<TUnzLib>(*this);
  zipBusy_ = unzBusy_ = opBusy_ = false;
  zipParams_ = nullptr;
  unzParams_ = nullptr;

  verbose_ = false;
  trace_ = false;
  addCompLevel_ = 9;
  addOptions_ = {};
  addFrom_ = QDate(1899, 12, 30);  // the date whose serial number is 0
  extrOptions_ = {};
  unattended_ = false;
  codePage_ = cpAuto;
  howToDelete_ = htdAllowUndo;
  addStoreSuffixes_ = AddStoreExts::Range(assGIF, assJAR);
  passwordReqCount_ = 1;
  useDirOnlyEntries_ = false;
  spanOptions_ = {};
  confirmErase_ = true;
  keepFreeOnDisk1_ = 0;
  keepFreeOnAllDisks_ = 0;
  maxVolumeSize_ = 0;
  minFreeVolumeSize_ = 65536;
  sfxSlave_ = nullptr;
  sfxCaption_ = QStringLiteral("Self-extracting Archive");
  sfxOptions_ = {SFXCheckSize};
  sfxOverWriteMode_ = OvrConfirm;
  sfxPath_ = QStringLiteral("ZASFXUS.BIN");
  errCode_ = errCodeFull_ = processedCount_ = 0;
  cancel_ = false;
}

TZipArchiver::~TZipArchiver() {
  // The flag is set before the stream and the directory list are cleared, so anything those steps
  // start is already answered with cancel.
  BeforeDestruction();
  zipStream_.Clear();
  ClearDirectory();
}

void TZipArchiver::BeforeDestruction() { destroying_ = true; }

int32_t TZipArchiver::Count() const { return zipFileName_.isEmpty() ? 0 : static_cast<int32_t>(dirList_.size()); }

int32_t TZipArchiver::RunOperation(void (TZipArchiver::*driver)()) {
  // The busy answer comes before the WorkFolderScope exists, so a refused call neither makes nor
  // removes a work folder and leaves ErrCode as it was.
  if (IsBusy()) return kZipBusyCode;
  const WorkFolderScope work(*this);
  opBusy_ = true;
  // Not busy any more however the driver ends, before the work folder goes.
  ScopeExit notBusy([this] { opBusy_ = false; });
  (this->*driver)();
  // The result is whatever ErrCode the driver left; a driver that reports nothing returns the
  // previous value.
  return errCode_;
}

int32_t TZipArchiver::Add() { return RunOperation(&TZipArchiver::AddFiles); }

int32_t TZipArchiver::Extract() { return RunOperation(&TZipArchiver::ExtractFiles); }

void TZipArchiver::ClearDirectory() {
  while (!dirList_.empty()) dirList_.pop_back();
}

// ---- Messages ---------------------------------------------------------------------

QString TZipArchiver::LoadZipString(int id) {
  QString text = ZipMessageText(id);
  if (OnZipStr) OnZipStr(*this, id, text);
  return text;
}

QString TZipArchiver::LoadZipStringDef(int id, const QString& def) {
  QString text = LoadZipString(id);
  return text.isEmpty() ? def : text;
}

namespace {
QString MissingText(int id) {
  return QStringLiteral("ZipMsgXX.res is probably not linked to the executable\nMissing String ID is: ") +
         QString::number(id);
}
}  // namespace

void TZipArchiver::ShowZipMessage(int id, const QString& extra, const QStringList& args, int sysError) {
  QString text = LoadZipString(id);
  // A missing text ignores args and ends with a space before extra, e.g. id 123 gives "...Missing
  // String ID is: 123 " followed by extra.
  if (text.isEmpty())
    text = MissingText(id) + u' ';
  else if (!args.isEmpty())
    text = FormatZipText(text, args);
  text += extra;
  message_ = text;
  // ErrCode takes the id even for a plain notice, while OnMessage below is still passed 0 as its
  // code.
  errCode_ = id;
  systemError_ = sysError;
  if (!unattended_) Ui().messageBox(MsgKind::Information, text, QString());
  if (OnMessage) OnMessage(*this, 0, text);
}

void TZipArchiver::ShowExceptionError(const EZipArchiver& e, const QString& extra, int sysError) {
  errCode_ = e.Id();
  // A failed system call the exception carries is named after its text, unless
  // the caller names the cause itself.
  QString more = extra;
  // With sysError 0 and an exception carrying errno n, SystemError becomes n and the text gains
  // "\n" plus DiskErrorText(n). A caller's own nonzero sysError suppresses that line.
  if (sysError == 0 && e.SystemError() != 0) {
    sysError = e.SystemError();
    more += u'\n' + DiskErrorText(sysError);
  }
  systemError_ = sysError;
  QString text = LoadZipString(e.Id());
  if (text.isEmpty()) {
    text = MissingText(e.Id());
  } else if (!e.TextArg().isEmpty()) {
    text = FormatZipText(text, {e.TextArg(), e.NumberArg()});
  } else if (!e.NumberArg().isEmpty()) {
    text = FormatZipText(text, {e.NumberArg()});
  }
  text += more;
  // The box depends on the exception's Display flag, but OnMessage always fires, here with the
  // exception's id rather than 0.
  if (e.Display() && !unattended_) Ui().messageBox(MsgKind::Information, text, QString());
  message_ = text;
  if (OnMessage) OnMessage(*this, errCode_, text);
}
