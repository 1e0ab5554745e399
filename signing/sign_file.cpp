#include "signing/sign_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "card/certificate.h"
#include "card/registry.h"
#include "card/tarvirsa_api.h"
#include "platform/codepage.h"
#include "platform/disk_steps.h"
#include "platform/scope_exit.h"
#include "platform/ui_services.h"
#include "signing/base64.h"
#include "signing/card_signing.h"
#include "signing/container.h"
#include "signing/container_lock.h"
#include "signing/data_module.h"
#include "signing/document_validator.h"
#include "signing/extract_revoke.h"
#include "signing/file_streams.h"
#include "signing/file_utils.h"
#include "signing/progress_window.h"
#include "signing/settings.h"
#include "signing/sign_limits.h"
#include "signing/step.h"
#include "signing/stored_guess.h"
#include "signing/verify.h"
#include "signing/work_threads.h"

namespace {

constexpr size_t kBlock = 65536;
constexpr size_t kWorkBufferSize = kBlock + 1;
constexpr unsigned kMaxEncoders = 6;
// A guess at a stored archive encodes beside a packing that keeps every core
// busy: two encoders keep up with its digest. With fewer than four threads the
// guess's own five would crowd the packing's.
constexpr unsigned kGuessEncoders = 2, kGuessFromThreads = 4;

SignClock& Clock() {
  static SignClock clock;
  return clock;
}

QDateTime Now() { return Clock() ? Clock()() : QDateTime::currentDateTime(); }

// The system's error number behind the last result 2, when the disk refused a step.
int g_lastSystemError = 0;

// Result 2, noting why when the container's file failed.
int32_t Unwritable(const TReplacementFile& out) {
  // A work file's disk error noted earlier in this run stays when the container's file has none.
  if (out.SystemError() != 0) g_lastSystemError = out.SystemError();
  return sfrOutputUnwritable;
}

void ErrorBox(const QString& text) {
  HideProgress();
  Ui().messageBox(MsgKind::Error, text);
}

// Result 2 for what signing refuses before any work: the container it would make
// cannot exist (a name too long for its folder, an archive that would need Zip64:
// the system's reason, which the shell shows with the result's line) or could not
// be read again (a signer past the reader's limit: the result's line alone).
int32_t Refused(int systemError) {
  g_lastSystemError = systemError;
  return sfrOutputUnwritable;
}

// Result 2 for a container that another writer holds or has changed.
int32_t InUse(const TContainerLock& lock) { return Refused(lock.SystemError()); }

// Thrown by the digest when the cryptographic library fails.
struct DigestFailure {};

class Sha1 {
 public:
  Sha1() {
    if (tarvirsa::SHAInit(&ctx_) != 0) throw DigestFailure{};
  }
  void update(const void* data, size_t n) {
    if (n > 0 && tarvirsa::SHAUpdate(&ctx_, static_cast<const uint8_t*>(data), uint32_t(n)) != 0) throw DigestFailure{};
  }
  void final(uint8_t out[20]) {
    const uint8_t* d = tarvirsa::SHAFinal(&ctx_);
    if (!d) throw DigestFailure{};
    std::memcpy(out, d, 20);
  }

 private:
  TR_SHA_CTX ctx_{};
};

// Reports the bytes that pass in blocks of 64 KiB: at the end of each block, and
// at a flush the end of the last, partial one.
class BlockProgress {
 public:
  void Passed(size_t n) {
    written_ += int64_t(n);
    pending_ += n;
    while (pending_ >= kBlock) {
      pending_ -= kBlock;
      if (report_) report_(written_ - int64_t(pending_));
    }
  }
  void Flush() {
    if (pending_ == 0) return;
    pending_ = 0;
    if (report_) report_(written_);
  }
  // Reports from here on to report, starting with what has passed so far.
  void StartReporting(std::function<void(int64_t passed)> report) {
    report_ = std::move(report);
    if (report_) report_(written_);
  }

 private:
  std::function<void(int64_t passed)> report_;
  size_t pending_ = 0;  // bytes since the last block reported
  int64_t written_ = 0;
};

// The signed range of a new container as it is written: each piece goes to the
// file and to the digest, each on a worker of its own (the calling thread does
// both when there is one thread), in order; progress follows the payload in
// blocks of 64 KiB. Finish() before the file or the digest is used.
class RangeWriter : public ByteSink {
 public:
  RangeWriter(TReplacementFile& out, Sha1& sha, bool threaded)
      : out_(out), sha_(sha), writer_(threaded), digest_(threaded) {}
  void Write(const void* data, size_t size) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    WritePiece(std::make_shared<const std::vector<char>>(p, p + size));
  }
  void WritePiece(const TTextPiece& piece) {
    if (piece->empty()) return;
    // A disk or digest that failed stops the writing within a piece or two, as
    // it would on one thread.
    writer_.ThrowIfFailed();
    digest_.ThrowIfFailed();
    writer_.Post([this, piece] {
      if (!out_.Write(piece->data(), piece->size())) throw EWriteError();
    });
    // The encoders' cores wrote the piece: the digest reads it from its own cache.
    digest_.Post([this, piece] {
      FromOwnCache(reinterpret_cast<const uint8_t*>(piece->data()), piece->size(),
                   [this](const uint8_t* slice, size_t k) { sha_.update(slice, k); });
    });
    progress.Passed(piece->size());
  }
  // The end of a run of bytes: its last, partial block is reported too.
  void Flush() { progress.Flush(); }
  // Flush, and the file and the digest have every byte; rethrows what failed.
  void Finish() {
    Flush();
    writer_.Finish();
    digest_.Finish();
  }
  BlockProgress progress;

 private:
  TReplacementFile& out_;
  Sha1& sha_;
  // Last: they end, their jobs run, before the rest goes.
  TSerialWorker writer_, digest_;
};

// What a new container holds before its payload: the head, which is not digested,
// and the signed range's opening text with the time stamp.
struct RangeTexts {
  std::string head, prefix;
};

RangeTexts RangeTextsFor(const QDateTime& now) {
  QString dtd;
  RegReadValue(HKEY_LOCAL_MACHINE, SettingsKey, QStringLiteral("File"), dtd);
  return {SgnHeaderText(ToCp1250Std(dtd)), SgnRangePrefixText(SgnTimeStampText(now))};
}

// The head, then the signed range: the opening text, what payload writes into
// the range and the tail, digested into digest; progress (when given) hears of
// the range's bytes from the end of the opening text on. Throws what failed.
void WriteSignedRange(TReplacementFile& out, const RangeTexts& texts, bool threaded,
                      std::function<void(int64_t passed)> progress,
                      const std::function<void(RangeWriter& range)>& payload, uint8_t digest[20]) {
  Sha1 sha;
  if (!out.Write(texts.head.data(), texts.head.size())) throw EWriteError();
  RangeWriter range(out, sha, threaded);
  range.Write(texts.prefix.data(), texts.prefix.size());
  range.Flush();
  range.progress.StartReporting(std::move(progress));
  payload(range);
  range.Write(kSgnTail.data(), kSgnTail.size());
  range.Finish();
  sha.final(digest);
}

// The Base64 text's length for a payload of n bytes, CR LF of the 2304 rule included.
int64_t EncodedPayloadLength(int64_t n) {
  int64_t len = int64_t(Base64EncodedLength(size_t(n)));
  if (n > 0 && n % 2304 == 0) len += 2;
  return len;
}

// Same size and the same bytes, compared block by block from the start.
bool SameContent(QFile& input, const QString& otherPath, bool showProgress) {
  QFile other(otherPath);
  if (!other.open(QIODevice::ReadOnly)) throw EFileError(QStringLiteral("Unable to open %1").arg(otherPath));
  if (!input.seek(0)) throw EFileError(QStringLiteral("Unable to read %1").arg(input.fileName()));
  const int64_t size = input.size();
  auto progress = [&](int64_t position) {
    if (showProgress) ShowProgress64(position, size, kProgressSameName, kProgressSameNameCaption);
  };
  progress(0);
  bool same = other.size() == size;
  std::vector<char> a(kBlock), b(kBlock);
  for (int64_t done = 0; same && done < size;) {
    const qint64 want = qint64(std::min<int64_t>(int64_t(kBlock), size - done));
    const qint64 na = input.read(a.data(), want);
    const qint64 nb = other.read(b.data(), want);
    if (na < 0) throw EFileError(QStringLiteral("Unable to read %1").arg(input.fileName()));
    if (nb < 0) throw EFileError(QStringLiteral("Unable to read %1").arg(otherPath));
    if (na != want || nb != want || std::memcmp(a.data(), b.data(), size_t(want)) != 0) same = false;
    done += want;
    progress(done);
  }
  if (showProgress) HideProgress();
  return same;
}

enum class Existing { AddInPlace, Stop, Full };

// A container of the expected name exists: add to it only when it carries the
// same file and this card has not signed it yet.
Existing CheckExistingContainer(CK_SESSION_HANDLE session, QFile& input, const QString& container,
                                int32_t certSerialValue, bool showProgress) {
  try {
    QString extracted;
    ExtractOriginalFile(container, emCompare, extracted);
    Ui().setWaitCursor(true);
    if (extracted.isEmpty()) return Existing::Stop;
    bool same = false;
    try {
      same = SameContent(input, extracted, showProgress);
    } catch (...) {
      QFile::remove(extracted);
      throw;
    }
    QFile::remove(extracted);
    if (!same) {
      ErrorBox(kMsgSignDifferentContent);
      return Existing::Stop;
    }
    TSignerList signers;
    VerifySignedFile(container, signers);
    // The reader takes no container of more signers: the card is not asked for one.
    if (signers.size() >= kSgnMaxSigners) return Existing::Full;
    std::vector<uint8_t> cardCert;
    const bool haveCardCert = ReadCardCertificate(session, cardCert);
    for (const TSignerRecord& r : signers) {
      // The card's own certificate, byte for byte: a name, an issuer or a serial
      // can be given to any certificate by whoever issues it.
      const bool mine = haveCardCert ? SameCertificate(cardCert, r.Certificate) : r.SerialValue == certSerialValue;
      if (mine) {
        ErrorBox(kMsgSignAlreadySigned);
        return Existing::Stop;
      }
      if (r.SignatureOk != 1) break;
    }
    return Existing::AddInPlace;
  } catch (const EFileError& e) {
    ErrorBox(e.Text());
  } catch (const std::exception& e) {
    ErrorBox(QString::fromUtf8(e.what()));
  }
  return Existing::Stop;
}

// A new packed container's one showing of the progress window: the packing takes
// the first 40 of the whole, the encoding, digest and writing of the payload the
// rest, so the window never goes back when the one step follows the other.
constexpr TProgressShare kPackShare{0, kProgressWhole * 2 / 5};
constexpr TProgressShare kPackedWriteShare{kPackShare.last, kProgressWhole};

// Packs the file into a ZIP archive in a private work folder: archive is its
// path, or empty when packing failed. The step's end comes back as the ZIP step's
// one value: its code (-1 when no ZIP step ran: the work folder could not be
// made), the errno of a system call that failed under it, and the component's
// text; an exception has shown its own box and carries nothing.
TZipStepResult PackInput(const QString& file, int64_t inputSize, const QString& shortName, bool showProgress,
                         TWorkFolder& work, QString& archive,
                         const std::function<void(const QString& folder)>& packing) {
  archive.clear();
  try {
    TZipArchiver* zip = dmCollector ? &dmCollector->ZipArchiver1 : nullptr;
    // A signing nested in another operation's ZIP callback finds the component
    // busy: it leaves the running operation's settings alone.
    if (!zip || zip->IsBusy()) return {kZipBusyCode, 0, QString()};
    work.path = CreatePrivateWorkFolder(QStringLiteral("ZipSgnDat"));
    if (work.path.isEmpty()) return {-1, errno, QString()};
    const QString packed = work.path + QStringLiteral("/ZipSgnDat.tmp");
    zip->SetZipFileName(packed);
    zip->SetAddOptions({});
    zip->FSpecArgs().clear();
    zip->FSpecArgs().append(QFileInfo(file).absoluteFilePath());
    if (showProgress) kPackShare.Show(0, 1, kProgressZipping, shortName);
    TZipStepResult step;
    if (packing) packing(work.path);
    {
      // The packing moves the window on as the component packs, through its share.
      TZipProgress progress(*zip, showProgress, kPackShare.first, kPackShare.last, kProgressZipping, shortName,
                            kProgressWhole);
      step = TZipStepResult::Of(*zip, zip->Add());
    }
    if (step.code != 0) return step;
    // Only an archive that holds exactly the file, whole, is ever signed.
    zip->SetZipFileName(packed);
    if (zip->Count() != 1 || QFileInfo(packed).size() <= 0) return {-1, 0, QString()};
    if (inputSize <= int64_t(UINT32_MAX) && zip->DirEntry(0).UncompressedSize != uint32_t(inputSize))
      return {-1, 0, QString()};
    if (showProgress) kPackShare.Show(1, 1, kProgressZipping, shortName);
    archive = packed;
    return step;
  } catch (...) {
    ErrorBox(kMsgSignAddError);
  }
  return {-1, 0, QString()};
}

// The bytes written so far into a replacement file, followed by a fixed text: a
// container read back exactly as it will be committed.
class ReplacementSource : public SgnSource {
 public:
  ReplacementSource(TReplacementFile& file, int64_t written, std::string_view suffix = {})
      : file_(file), written_(written), suffix_(suffix) {}
  int64_t size() const override { return written_ + int64_t(suffix_.size()); }
  int64_t readAt(int64_t offset, void* buf, size_t n) override {
    if (offset < 0) return -1;
    if (offset < written_) return file_.ReadAt(offset, buf, size_t(std::min<int64_t>(int64_t(n), written_ - offset)));
    const int64_t at = offset - written_;
    if (at >= int64_t(suffix_.size())) return 0;
    const size_t k = std::min(n, suffix_.size() - size_t(at));
    std::memcpy(buf, suffix_.data() + at, k);
    return int64_t(k);
  }

 private:
  TReplacementFile& file_;
  int64_t written_;
  std::string_view suffix_;
};

// Hands a work folder to a worker that removes it while the operation goes on:
// freeing a large work file's blocks takes a good part of a second that nothing
// but the operation's end has to wait for. Without a worker, or not threaded, the
// folder is removed at once, as before.
void RemoveLater(TWorkFolder& work, TSerialWorker* remover) {
  if (!remover || work.path.isEmpty()) {
    work.remove();
    return;
  }
  remover->Post([folder = std::exchange(work.path, QString())] { QDir(folder).removeRecursively(); });
}

// Reads the packed file, which is removed right after this one reading, and
// frees on the remover what lies well behind the reading as it goes on (holes
// punched into the work file, which nothing reads again): the removal at the end
// then finds its blocks mostly gone. The bytes read are not touched. Finish()
// before the work file is closed or removed.
class FreeingSource : public ByteSource {
 public:
  FreeingSource(ByteSource& inner, const QString& path, TSerialWorker* remover) : inner_(inner), remover_(remover) {
    if (remover_) fd_ = open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
  }
  ~FreeingSource() { Finish(); }
  FreeingSource(const FreeingSource&) = delete;
  FreeingSource& operator=(const FreeingSource&) = delete;
  size_t Read(void* buffer, size_t max) override {
    const size_t n = inner_.Read(buffer, max);
    read_ += int64_t(n);
    // The reader's own buffer runs ahead of what it returned by far less than the margin.
    while (fd_ >= 0 && read_ >= freed_ + kMargin + kStep) {
      const int64_t at = freed_;
      // A file system that cannot punch holes frees everything at the removal, as before.
      remover_->Post([fd = fd_, at] { fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, kStep); });
      freed_ += kStep;
    }
    return n;
  }
  // Every hole punched, the work file's second handle closed.
  void Finish() {
    if (fd_ < 0) return;
    try {
      remover_->Finish();
    } catch (...) {  // the punching throws nothing; a removal before it neither
    }
    close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr int64_t kStep = int64_t(4) << 20, kMargin = int64_t(4) << 20;
  ByteSource& inner_;
  TSerialWorker* remover_;
  int fd_ = -1;
  int64_t read_ = 0, freed_ = 0;
};

// The look at what a container about to be signed carries, with a silent ZIP
// component of its own, so that neither a running ZIP operation nor the user is
// disturbed by it.
struct PayloadLook {
  TWorkFolder work;  // before the component: removed after it has let go of the archive
  // Between the two: hands the folder to the remover (when given) once the
  // component has let go of it.
  struct Handover {
    TWorkFolder& work;
    TSerialWorker* remover;
    ~Handover() { RemoveLater(work, remover); }
  } handover;
  TZipArchiver zip;
  int err = 0;  // the work disk's error number, where the look sets it
  explicit PayloadLook(TSerialWorker* remover = nullptr) : handover{work, remover} { zip.SetUnattended(true); }
  // A work disk that refused the look is the disk's failure, named as such.
  TPayloadCheck Named(TPayloadCheck check) const {
    if (check == TPayloadCheck::Failed && err != 0) g_lastSystemError = err;
    return check;
  }
};

// Whether a container about to be signed carries one file that can be shown.
TPayloadCheck CheckPayloadToSign(SgnSource& container) {
  PayloadLook look;
  return look.Named(CheckContainerPayload(container, look.zip, look.work, &look.err));
}

enum class CopyOutcome { Done, Malformed, NotOneFile, BadEntry, Full, NameTooLong, Failed, DigestFailed };

// The SHA-1 of the signed range, as the reader passes it. A failure of the
// library ends the digest, not the reading.
class RangeSha1 : public SgnSink {
 public:
  RangeSha1() {
    try {
      sha_.emplace();
    } catch (const DigestFailure&) {
    }
  }
  void rangeBytes(const uint8_t* d, size_t n) override {
    try {
      if (sha_) sha_->update(d, n);
    } catch (const DigestFailure&) {
      sha_.reset();
    }
  }
  // The 20 digest bytes, or false when the library failed.
  bool Final(uint8_t out[20]) {
    try {
      if (!sha_) return false;
      sha_->final(out);
      return true;
    } catch (const DigestFailure&) {
      return false;
    }
  }

 private:
  std::optional<Sha1> sha_;
};

// Reads the container once: checks it strictly, digests its signed range, copies
// it into out, cut where the next Signer goes (over its closing text), and
// decodes its payload for the look at what it carries, all in the same pass. The
// copy, the digest and the decoding each run on a worker of their own, so the
// pass takes about as long as the slowest of them; where the file system can
// share the container's extents, the copy is made so, and nothing is written.
CopyOutcome CopyForNewSigner(const QString& container, TReplacementFile& out, uint8_t digest[20],
                             const SgnCopyingSource::Progress& progress, TSerialWorker& remover) {
  // Through a symbolic link the shared container itself gets the signer; one with
  // other hard links is refused rather than split from them.
  if (!out.Create(container, TReplacementFile::HardLinks::Refuse)) return CopyOutcome::Failed;
  SgnFileSource source(container);
  if (!source.isOpen()) return CopyOutcome::Failed;
  const bool threaded = EngineThreadCount() > 1;
  const int64_t size = source.size();
  const bool cloned = out.CloneFrom(source.handle());
  TSerialWorker writer(threaded);
  SgnCopyingSource reading(source, cloned ? nullptr : &out, progress, &writer);
  SgnLayout layout;
  PayloadLook look(&remover);
  TPayloadArchive payload(look.work, true);
  RangeSha1 range;
  TSplitSgnSink split(range, payload, threaded);
  const bool wellFormed = ReadSignedContainer(reading, layout, &split);
  split.Finish();
  const bool digested = wellFormed && range.Final(digest);
  writer.Finish();
  if (reading.WriteFailed() || layout.fault == SgnFault::ReadError) return CopyOutcome::Failed;
  if (!layout.wellFormed || reading.Covered() != size) return CopyOutcome::Malformed;
  if (!digested) return CopyOutcome::DigestFailed;
  if (layout.signers.size() >= kSgnMaxSigners) return CopyOutcome::Full;
  // A signer signs what the others can be shown: the one file of the payload.
  // Its two ends decide that for the common one document; anything else is told
  // from the whole archive, decoded from a second reading of the container.
  std::optional<TPayloadCheck> check = payload.CheckFromEnds(look.zip, &look.err);
  if (!check) {
    TPayloadArchive whole(look.work);
    SgnFileSource again(container);
    SgnLayout seen;
    check = again.isOpen() && ReadSignedContainer(again, seen, &whole) ? whole.Check(look.zip, &look.err)
                                                                       : TPayloadCheck::Failed;
  }
  switch (look.Named(*check)) {
    case TPayloadCheck::OneFile: break;
    case TPayloadCheck::Failed: return CopyOutcome::Failed;
    case TPayloadCheck::Malformed:
    case TPayloadCheck::NotOneFile: return CopyOutcome::NotOneFile;
    case TPayloadCheck::Empty:
    case TPayloadCheck::UnsafeName:
    case TPayloadCheck::Irregular: return CopyOutcome::BadEntry;
  }
  // The file that the next signer is shown must be able to come out.
  if (!NameThatCannotExist(look.zip.DirEntry(0).FileName, container).isEmpty()) return CopyOutcome::NameTooLong;
  // The reader has seen the closing text; the copy must hold it too.
  const int64_t at = SgnAppendPosition(size);
  char tail[kSgnClose.size()];
  if (at < 0 || out.ReadAt(at, tail, sizeof tail) != int64_t(sizeof tail) ||
      std::memcmp(tail, kSgnClose.data(), sizeof tail) != 0)
    return CopyOutcome::Failed;
  return out.Truncate(at) ? CopyOutcome::Done : CopyOutcome::Failed;
}

// What a copy for a new signer means for signing: nothing to say when it is done.
// A file that only looked like a container (Malformed) is packed into a new one
// when malformedIsPlainFile, else it is a container that cannot be written.
StepEnd<int32_t> CopyRefusal(CopyOutcome outcome, const TReplacementFile& out, bool malformedIsPlainFile) {
  switch (outcome) {
    case CopyOutcome::Done: return std::nullopt;
    case CopyOutcome::Malformed:
      if (malformedIsPlainFile) return std::nullopt;
      return Unwritable(out);
    case CopyOutcome::Failed: return Unwritable(out);
    // A container whose payload cannot be shown as its one file gets the box that
    // the comparison would show for it, and no signer; result 0.
    case CopyOutcome::NotOneFile: Ui().messageBox(MsgKind::Warning, kMsgFormatCompare); return sfrOk;
    case CopyOutcome::BadEntry: Ui().messageBox(MsgKind::Information, kMsgNotInterpreted); return sfrOk;
    // A container past the signer limit, or whose file could not come out under
    // its name, is refused before the card is asked.
    case CopyOutcome::Full: return Refused(0);
    case CopyOutcome::NameTooLong: return Refused(ENAMETOOLONG);
    case CopyOutcome::DigestFailed: return sfrNoSignature;
  }
  return std::nullopt;
}

// One signing, step by step; a step's end is SignFile's result.
class Signing {
 public:
  Signing(CK_SESSION_HANDLE session, const QString& file, QFile& input, bool packInput)
      : session_(session),
        file_(file),
        input_(input),
        packInput_(packInput),
        inputSize_(input.size()),
        showProgress_(inputSize_ > ProgressMinSize),
        shortName_(QFileInfo(file).fileName()) {}

  StepEnd<int32_t> AddToDocument();
  StepEnd<int32_t> ChooseContainer(int32_t certSerialValue);
  StepEnd<int32_t> OpenPayload(const QDateTime& now);
  StepEnd<int32_t> WriteNewContainer(std::vector<uint8_t>& buffer);
  int32_t SignAndCommit(const QDateTime& now, bool showSuccess);

 private:
  StepEnd<int32_t> AddToExisting(int32_t certSerialValue);
  void LetContainerCacheGo();
  StepEnd<int32_t> WriteRange(std::vector<uint8_t>& buffer);
  bool StartContainerAgain();
  // The new container's signed range in the window: its bytes passed, the
  // opening text included.
  std::function<void(int64_t passed)> RangeProgress() {
    const int64_t prefixSize = int64_t(texts_.prefix.size());
    const int64_t payloadSize = packInput_ ? EncodedPayloadLength(payload_.size()) : payload_.size();
    return [prefixSize, payloadSize,
            signingProgress = SigningProgress(packInput_ ? kPackedWriteShare : TProgressShare{})](int64_t passed) {
      signingProgress(std::min(passed - prefixSize, payloadSize), payloadSize);
    };
  }
  // The signed range's progress, inside share: the whole window, or the part that
  // follows the packing.
  SgnCopyingSource::Progress SigningProgress(TProgressShare share = {}) {
    return [this, share](int64_t position, int64_t size) {
      if (showProgress_) share.Show(position, size, shortName_, kProgressSigningCaption);
    };
  }

  // First, so it ends last: the work folders handed to it are gone before
  // SignFile returns, their removal running beside the card's work, the commit
  // and the freeing of a replaced container.
  TSerialWorker remover_{EngineThreadCount() > 1};
  TSerialWorker cacheDropper_{EngineThreadCount() > 1};
  const CK_SESSION_HANDLE session_;
  const QString file_;
  QFile& input_;
  const bool packInput_;
  const int64_t inputSize_;
  const bool showProgress_;
  const QString shortName_;
  // Declared before the new file, so the lock goes only after the new file has
  // been renamed into place or removed.
  TContainerLock lock_;
  TReplacementFile out_;
  uint8_t digest_[20] = {};
  QString target_;
  bool inPlace_ = false;
  // The head and signed range are written, and digest_ holds the range's
  // digest, by a guess that came true during the packing.
  bool guessed_ = false;
  // A new container's head and opening text, made once before the packing.
  RangeTexts texts_;
  TWorkFolder work_;
  QFile payload_;
};

// The file is itself a container: the signer goes into it, unless the strict
// reading finds it is none after all.
StepEnd<int32_t> Signing::AddToDocument() {
  if (!lock_.Acquire(file_) && lock_.Busy()) return InUse(lock_);
  const CopyOutcome outcome = CopyForNewSigner(file_, out_, digest_, SigningProgress(), remover_);
  if (const auto end = CopyRefusal(outcome, out_, true)) return end;
  if (outcome == CopyOutcome::Malformed) {
    out_.Discard();
    lock_.Release();
    return std::nullopt;
  }
  if (!QFileInfo(file_).isWritable()) return sfrOutputUnwritable;
  input_.close();
  target_ = file_;
  inPlace_ = true;
  LetContainerCacheGo();
  return std::nullopt;
}

// The container's cached pages are no use once its copy is checked and digested.
// Dropped now, on a worker beside the card's work and the commit, they no longer
// hold up the last close after the rename, which would free them all on this
// thread (about 20 ms for 100 MiB). With one thread the close does it, as before.
void Signing::LetContainerCacheGo() {
  if (EngineThreadCount() <= 1 || lock_.Handle() < 0) return;
  // Its own descriptor: the lock's may be closed before the worker gets to it.
  const int fd = fcntl(lock_.Handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  cacheDropper_.Post([fd] {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  });
}

// The document's container: an existing one gets the signer, else a new one is made.
StepEnd<int32_t> Signing::ChooseContainer(int32_t certSerialValue) {
  if (inPlace_) return std::nullopt;
  target_ = SignedFileName(file_);
  // What this document's container, its work files and its file shown again
  // will be called must be possible names, before anything is made.
  if (!NameThatCannotExist(shortName_, target_).isEmpty()) return Refused(ENAMETOOLONG);
  if (QFileInfo::exists(target_) || QFileInfo(target_).isSymLink()) return AddToExisting(certSerialValue);
  // Its archive would need Zip64, which our ZIP libraries do not write: say so
  // now, not after packing.
  if (packInput_ && inputSize_ >= kMaxPackedFileSize) return Refused(EFBIG);
  if (!out_.Create(target_)) return Unwritable(out_);
  return std::nullopt;
}

StepEnd<int32_t> Signing::AddToExisting(int32_t certSerialValue) {
  // Adding to an existing container rewrites it: held from the comparison on.
  if (!lock_.Acquire(target_) && lock_.Busy()) return InUse(lock_);
  switch (CheckExistingContainer(session_, input_, target_, certSerialValue, showProgress_)) {
    case Existing::AddInPlace: break;
    case Existing::Stop: return sfrOk;
    case Existing::Full: return Refused(0);
  }
  if (!QFileInfo(target_).isWritable()) return sfrOutputUnwritable;
  if (const auto end = CopyRefusal(CopyForNewSigner(target_, out_, digest_, SigningProgress(), remover_), out_, false))
    return end;
  inPlace_ = true;
  LetContainerCacheGo();
  return std::nullopt;
}

// What the new container carries: the file packed into an archive, or the file.
// A large file's container is written during its packing on a guess that the
// archive will store it, when there are cores to spare for that.
StepEnd<int32_t> Signing::OpenPayload(const QDateTime& now) {
  if (inPlace_) return std::nullopt;
  texts_ = RangeTextsFor(now);
  if (packInput_) {
    // The digest first: the guess's thread writes it until the guess has ended.
    uint8_t guessDigest[20] = {};
    std::optional<TStoredArchiveGuess> guess;
    if (EngineThreadCount() >= kGuessFromThreads && TStoredArchiveGuess::Worthwhile(inputSize_)) {
      guess.emplace(file_, inputSize_, [this, &guessDigest](ByteSource& archive) {
        WriteSignedRange(
            out_, texts_, true, {},
            [&](RangeWriter& range) {
              ParallelMimeEncode(
                  archive, [&](const TTextPiece& text) { range.WritePiece(text); }, kGuessEncoders);
            },
            guessDigest);
      });
    }
    QString archive;
    TZipStepResult packed =
        PackInput(file_, inputSize_, shortName_, showProgress_, work_, archive, [&](const QString& folder) {
          if (guess) guess->Start(folder);
        });
    // The guess's thread has ended: out_ is this thread's again.
    guessed_ = guess && guess->Finish(archive);
    if (guessed_) std::memcpy(digest_, guessDigest, sizeof digest_);
    if (!guessed_ && guess && !guess->ArchiveWhole() && !archive.isEmpty()) {
      // A guess that freed the archive's bytes and then did not come true: the
      // file is packed again, as if for the first time.
      work_.remove();
      packed = PackInput(file_, inputSize_, shortName_, showProgress_, work_, archive, {});
    }
    Ui().setWaitCursor(true);
    // The system's refusal under the packing (a full or failing work disk, a file
    // that cannot be read, no descriptors left) is named by its errno, with result 2.
    if (archive.isEmpty()) {
      if (packed.SystemFailed()) g_lastSystemError = packed.sysError;
      return sfrOutputUnwritable;
    }
    payload_.setFileName(archive);
    if (!payload_.open(QIODevice::ReadOnly)) return sfrOutputUnwritable;
  } else {
    input_.close();
    payload_.setFileName(file_);
    if (!payload_.open(QIODevice::ReadOnly)) return sfrInputUnreadable;
  }
  return std::nullopt;
}

// A container that gets its signer in place was copied and digested already.
StepEnd<int32_t> Signing::WriteNewContainer(std::vector<uint8_t>& buffer) {
  if (inPlace_) return std::nullopt;
  if (guessed_) {
    // Written during the packing: the window passes the signing's share as the
    // writing would have moved it (as WriteSignedRange reports it), so that it
    // moves the same way however the container was made.
    BlockProgress shown;
    shown.Passed(texts_.prefix.size());
    shown.Flush();
    shown.StartReporting(RangeProgress());
    shown.Passed(size_t(EncodedPayloadLength(payload_.size())) + kSgnTail.size());
    shown.Flush();
  } else {
    if (!StartContainerAgain()) return Unwritable(out_);
    if (const auto end = WriteRange(buffer)) return end;
  }
  payload_.close();
  RemoveLater(work_, &remover_);
  // Unpacked, the file's bytes stand as the payload unchecked until here: they
  // must make the one-file archive that every reader of the container expects.
  if (!packInput_) {
    ReplacementSource written(out_, out_.Size(), kSgnClose);
    if (CheckPayloadToSign(written) != TPayloadCheck::OneFile) return sfrOutputUnwritable;
  }
  return std::nullopt;
}

// A guess that did not come true may have written into the new container, or
// lost it to a failed write (which the usual way then meets on its own).
bool Signing::StartContainerAgain() {
  if (out_.IsOpen() && (out_.Size() == 0 || out_.Truncate(0))) return true;
  return out_.Create(target_);
}

// The head and the signed range of a new container, digested as they are written.
StepEnd<int32_t> Signing::WriteRange(std::vector<uint8_t>& buffer) {
  try {
    const unsigned threads = EngineThreadCount();
    WriteSignedRange(
        out_, texts_, threads > 1, RangeProgress(),
        [&](RangeWriter& range) {
          QIODeviceSource source(payload_);
          if (packInput_) {
            // The file and the digest have a worker each; the other threads encode, six
            // at the most: they already outrun the digest, and each holds its pieces.
            const unsigned encoders = std::min(threads > 3 ? threads - 3 : threads - 1, kMaxEncoders);
            FreeingSource packed(source, payload_.fileName(), threads > 1 ? &remover_ : nullptr);
            ParallelMimeEncode(
                packed, [&](const TTextPiece& text) { range.WritePiece(text); }, encoders);
          } else {
            for (size_t n; (n = source.Read(buffer.data(), kBlock)) > 0;) range.Write(buffer.data(), n);
          }
        },
        digest_);
  } catch (const DigestFailure&) {
    return sfrNoSignature;
  } catch (const EWriteError&) {
    return Unwritable(out_);
  } catch (const EStreamError&) {
    return sfrOutputUnwritable;
  }
  return std::nullopt;
}

// The card's certificate and signature, checked, then the signer into the file.
int32_t Signing::SignAndCommit(const QDateTime& now, bool showSuccess) {
  if (showProgress_) ShowProgress(100, 100, QString(), kProgressCertificateCaption);
  std::vector<uint8_t> cert;
  if (!ReadCardCertificate(session_, cert)) return sfrNoCertificate;

  if (showProgress_) ShowProgress(100, 100, QString(), kProgressSignatureCaption);
  uint8_t signature[kCardSignatureBufferSize] = {};
  CK_ULONG signatureLen = 0;
  if (!SignDigestOnCard(session_, digest_, signature, sizeof signature, signatureLen)) return sfrNoSignature;
  // The signature must open with the certificate that goes beside it, or every
  // verifier would call "signed" a signature that is not.
  if (!SignatureMatchesDigest(cert, std::vector<uint8_t>(signature, signature + signatureLen), digest_))
    return sfrNoSignature;

  std::string signer = SgnSignerText(cert.data(), cert.size(), signature, signatureLen, SgnSigningTimeText(now));
  signer.append(kSgnClose);
  // A signer lands only in the very file that was read and digested.
  if (inPlace_) out_.CheckBeforeRename([this] { return lock_.Changed(); });
  if (!out_.Write(signer.data(), signer.size()) || !out_.Commit(inPlace_)) return Unwritable(out_);

  HideProgress();
  Ui().setWaitCursor(false);
  if (showSuccess) Ui().messageBox(MsgKind::Information, kMsgSignSuccess);
  return sfrOk;
}

}  // namespace

QString SignFileSystemErrorText() { return g_lastSystemError != 0 ? DiskErrorText(g_lastSystemError) : QString(); }

SignClock SetSignClock(SignClock clock) {
  SignClock previous = std::move(Clock());
  Clock() = std::move(clock);
  return previous;
}

int SplitFileName(const QString& path, QString& folder, QString& baseName, QString& extension) {
  const qsizetype slash = path.lastIndexOf('/');
  folder = slash >= 0 ? path.left(slash) : QString();
  const QString rest = slash >= 0 ? path.mid(slash + 1) : path;
  const qsizetype dot = rest.lastIndexOf('.');
  baseName = dot >= 0 ? rest.left(dot) : rest;
  extension = dot >= 0 ? rest.mid(dot + 1) : QString();
  return 1;
}

QString SignedFileName(const QString& file) {
  QString folder, base, ext;
  SplitFileName(file, folder, base, ext);
  const QString name = base + "_" + ext + ".sgn";
  return file.contains('/') ? folder + "/" + name : name;
}

QString SignFileResultLine(int32_t result) {
  switch (result) {
    case sfrInputUnreadable: return QStringLiteral(" >> Ulazna datoteka se ne može otvoriti !<<");
    case sfrOutputUnwritable: return QStringLiteral(" >> Izlazana datoteka se ne može kreirati !<<");
    case sfrNoBuffer: return QStringLiteral(" >> Nema dovoljno slobodne memorije za memorijski buffer !<<");
    case sfrNoCertificate: return QStringLiteral(" >> Certifikat se ne može pročitati s kartice !<<");
    case sfrNoSignature: return QStringLiteral(" >> Digitialni potpis se ne može generirati !<<");
    default: return QString();
  }
}

int32_t SignFile(CK_SESSION_HANDLE session, const QString& installFolder, const QString& file, bool packInput,
                 int32_t certSerialValue, int32_t reserved, bool showSuccess) {
  g_lastSystemError = 0;
  QFile input(file);
  if (!input.open(QIODevice::ReadOnly)) return sfrInputUnreadable;

  // Whether the file is itself a container is the document validator's decision:
  // its element walk here, its strict half in the pass that copies the container
  // for the new signer, so a container is read once, not twice. A file that fails
  // either half is packed into a new container.
  bool walks = false;
  {
    SgnFileSource source(input);
    walks = sgnvalidator::WalkSignedDocument(source);
  }
  // The cursor and the progress window go back to normal however SignFile ends.
  Ui().setWaitCursor(true);
  ScopeExit restore([] {
    HideProgress();
    Ui().setWaitCursor(false);
  });
  Signing run(session, file, input, packInput);
  if (walks) {
    if (const auto end = run.AddToDocument()) return *end;
  }
  if (const auto end = run.ChooseContainer(certSerialValue)) return *end;
  // The clock is read once, before the packing: the signed range, which begins
  // with its time stamp, is written while the file is packed where it can be.
  const QDateTime now = Now();
  if (const auto end = run.OpenPayload(now)) return *end;
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(kWorkBufferSize, 0);
  } catch (const std::bad_alloc&) {
    return sfrNoBuffer;
  }
  if (const auto end = run.WriteNewContainer(buffer)) return *end;
  return run.SignAndCommit(now, showSuccess);
}
