#pragma once
// The span writer: spreads a finished archive over the parts of a set, part
// after part, asking for disks and answering for files already there through
// the component (ISpanHost). It owns the part being written and the parts
// already finished, each a file of the program's writer under a hidden name
// beside its own.
//
// In a folder of a fixed drive the set is one change: every part waits, synced,
// under its hidden name until the last one is whole, and CommitParts then gives
// them their names. On a removable disk a part is renamed into place as soon as
// it is whole (the next disk replaces it in the drive).
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/replacement_file.h"
#include "zip/span_copy.h"
#include "zip/span_host.h"

class TSpanWriter {
 public:
  // A writer of the set named target (the spanned archive's name).
  TSpanWriter(ISpanHost& host, const QString& target);
  TSpanWriter(const TSpanWriter&) = delete;
  TSpanWriter& operator=(const TSpanWriter&) = delete;

  // Spreads the archive inFile over the parts and gives the set its names.
  // 0 when done; -7, -8, -9 after the failure was shown.
  int32_t Run(const QString& inFile);

  // Writes length bytes, opening parts as needed; minRoom > 0: a structure of
  // that size that must not be split (it begins a new part when this one has
  // less room left).
  void Write(const uint8_t* data, uint32_t length, uint32_t minRoom);
  // Copies length bytes of the archive being spread (the disk's input) into the
  // parts through buffer (at least min(length, 10240) bytes).
  void CopyFromSource(uint8_t* buffer, uint32_t length, int messageId);

 private:
  // A part the writer finished: the hidden file it waits in (empty once it is
  // under its own name), its name, and which file it is, so that a part of the
  // set being written is known again whatever name or disk it is met under.
  struct Part {
    std::unique_ptr<TReplacementFile> held;
    QString name;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  struct PartPlan {
    QString name;
    int32_t shown = 0;  // the number of the disk as its questions show it
  };
  enum class PartDecision { Go, OtherDisk, Cancel };

  // Before each part: the disk and the part's name, the question on a file of that
  // name, the other disk asked for, or the new part opened with its room (false
  // when none was, and the disk is looked at again).
  bool BeginPart();
  PartPlan PlanPart();
  void WipeDisk();
  PartDecision AskAboutPart(const PartPlan& plan);
  PartDecision Decide(const PartPlan& plan, TZipDiskStatus status, const QString& question);
  void AskForAnotherDisk();
  bool OpenPart(const PartPlan& plan);
  void AskAfterNoRoom(const PartPlan& plan);
  uint32_t WriteToPart(const uint8_t* data, uint32_t length);
  // Gives the part its date and puts it on disk; it is then one of the set's.
  // False, with the reason in failedErrno_, when a step failed.
  bool FinishPart();
  void NextPart();
  bool IsPartOfThisSet(const QString& name) const;

  // The copy: 0, or the result after the failure was shown.
  int32_t SpreadOverParts(const QString& inFile);
  int32_t ReportFailure(const EZipArchiver& e);
  void OpenSource(const QString& inFile, zipspan::SpanCopy& copy);
  void CopyEntries(zipspan::SpanCopy& copy);
  void CopyCentral(zipspan::SpanCopy& copy);
  void WriteEnd(zipspan::SpanCopy& copy);

  // The end: the unfinished part dropped (with the lines that tell what stays
  // once a part was begun), and the finished set given its names.
  QString DropUnfinishedPart();
  QString KeptText();
  bool KeepsTargetOfCompatSet();
  int32_t PlaceSet();
  // The commit of the set: in a folder of a fixed drive the held parts are
  // renamed into place in order (the last one to lastName), and the earlier
  // set's parts beyond the new set's last removed in the same change, the files
  // replaced or removed kept until the set is whole and put back if a step fails;
  // on removable
  // disks the last part is moved to lastName when that is another name. False,
  // with the reason in failedErrno_, when a step failed.
  bool CommitParts(const QString& lastName);
  // The parts of an earlier set of the same names that follow the new set's last
  // number (the files a reader of the set would count on to).
  QStringList PartsBeyond(const QString& lastName);

  int Input() const;

  ISpanHost& host_;
  QString target_;  // the spanned archive's name
  // The part being written, under its hidden name, with its name, bytes written,
  // room left; the time every part is given (that of the archive being spread).
  std::unique_ptr<TReplacementFile> part_;
  QString partName_;
  int64_t partBytes_ = 0;
  int64_t roomLeft_ = 0;
  int64_t dateStamp_ = 0;
  TZipDiskAction lastAction_ = zdaOk;
  TZipDiskStatus lastStatus_;
  bool holdParts_ = false;
  bool showProgress_ = false;
  std::vector<Part> written_;  // the parts of the set being written, in order
  int failedErrno_ = 0;        // the system's reason of the last failed part step
};
