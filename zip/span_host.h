#pragma once
// What the span writer and the span joiner need of the component that runs
// them: the disk in the drive, the spanning properties, the disk services a
// subclass may change, the reading of an end record, and the component's
// messages, events and questions. TZipArchiver implements it; the two classes
// see nothing else of it.
#include <QString>
#include <cstdint>

#include "interfaces/zip_headers.h"
#include "zip/ezip_archiver.h"
#include "zip/zip_types.h"

struct ZipDiskState;

// The spanning properties as they stand when asked (a handler may change them
// while a set is written).
struct SpanSettings {
  SpanOpts options;
  bool unattended = false;
  int32_t keepFreeOnDisk1 = 0;
  uint32_t keepFreeOnAllDisks = 0;
  int32_t maxVolumeSize = 0;
  int32_t minFreeVolumeSize = 0;
};

// Where the end record of the archive last read lies: the record itself, and
// the bytes of a Zip64 record and locator in front of it.
struct SpanEndPlace {
  int64_t recordPos = 0;
  int64_t zip64Tail = 0;
};

class ISpanHost {
 public:
  virtual ~ISpanHost() = default;

  // ---- State and properties ----------------------------------------------------
  // The disk in the drive and the archive open on it, shared with the directory reader.
  virtual ZipDiskState& SpanDisk() = 0;
  virtual SpanSettings SpanSettingsNow() const = 0;
  virtual bool SpanCancelled() const = 0;
  // ErrCode, SystemError and Message cleared; writing, the adding library counts
  // as busy until SpanEnd.
  virtual void SpanStart(bool writing) = 0;
  virtual void SpanEnd() = 0;

  // ---- Disks (a subclass may know better than a folder) ------------------------
  virtual bool SpanDriveFixed(const QString& drive) = 0;
  virtual void SpanDiskFigures(int which) = 0;
  virtual bool SpanDiskReady() = 0;
  virtual QString SpanReadLabel(const QString& drive) = 0;
  virtual bool SpanWriteLabel(const QString& drive, const QString& label) = 0;
  virtual void SpanPromptForDisk(bool writing) = 0;
  virtual int32_t SpanClearDisk() = 0;
  virtual int32_t SpanMaxParts() const = 0;
  // Waits for the disk that holds part nr and opens it as the disk's input.
  virtual void SpanOpenPart(int32_t nr) = 0;

  // ---- The archive read --------------------------------------------------------
  // The file the directory reader reads; FindEndOfCentral opens it as the disk's input.
  virtual QString& SpanWorkFile() = 0;
  virtual bool SpanFindEnd(zipfmt::EndRecord& rec) = 0;
  virtual SpanEndPlace SpanEndPlaceNow() const = 0;

  // ---- Messages, events and questions ------------------------------------------
  virtual QString SpanText(int id) = 0;
  virtual void SpanShowMessage(int id, const QString& extra) = 0;
  virtual void SpanShowError(const EZipArchiver& e, const QString& extra, int sysError) = 0;
  virtual void SpanEvent(uint8_t code, int32_t error, uint32_t size, const QString& text) = 0;
  // OnStatusDisk, when one is bound (false: none is).
  virtual bool SpanStatusDisk(int32_t shown, const QString& name, TZipDiskStatus status, TZipDiskAction& action) = 0;
  virtual bool SpanHasStatusDisk() const = 0;
  // OnGetNextDisk for the last disk, when one is bound (false: none is).
  virtual bool SpanAskLastDisk(bool& abort) = 0;
  virtual bool SpanHasGetNextDisk() const = 0;
  virtual void SpanWaitCursor(bool on) = 0;

  // ---- Files of a join ---------------------------------------------------------
  // A new temporary name in folder (empty: the component's own place).
  virtual QString SpanTempName(const QString& folder) = 0;
  // Deletes a file as HowToDelete says.
  virtual void SpanErase(const QString& name) = 0;
};
