/*
 * Builds and reads the encrypted container's text. The writer functions join the fixed literals
 * with texts that pass through a zero-terminated work buffer and have row-breaking characters
 * replaced. Reader walks a source once through a cursor in a fixed order: head, recipients,
 * payload, keys, end. It fills an EncLayout, stops at the first fault and records its offset, and
 * passes the payload's Base64 text to an optional EncSink. ParseRecipients and ParseRecipientsFile
 * turn a well-formed layout into recipient records, giving the k-th record the k-th key;
 * VerifySignedStream decodes the payload into a ByteSink; FindRecipientContact matches a record to
 * a contact by subject and serial.
 */
#include "signing/encrypted_container.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

#include "card/cert_list.h"
#include "card/certificate.h"
#include "platform/codepage.h"
#include "signing/base64.h"
#include "signing/file_streams.h"
#include "signing/progress_window.h"
#include "signing/settings.h"
#include "signing/source_cursor.h"

// ---- writer pieces -------------------------------------------------------------

std::string EncBufferedText(std::string_view text) {
  // The text is cut to kEncTextBuffer bytes first and then at the first zero byte inside that cut,
  // so "ab\0cd" gives "ab".
  size_t n = std::min(text.size(), kEncTextBuffer);
  size_t zero = text.substr(0, n).find('\0');
  if (zero != std::string_view::npos) n = zero;
  return std::string(text.substr(0, n));
}

std::string EncSubjectText(std::string_view subject) {
  std::string s = EncBufferedText(subject);
  // Replacing rather than dropping keeps the length. The reader's IsLineChar ends a text run at
  // CR, LF or "<", so any of them would end the subject before kEncSubjectToSerial and make the
  // file unreadable.
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '<') c = '?';
  return s;
}

std::string EncHeadText(std::string_view versionText) {
  std::string s;
  s.append(kEncXmlLine).append(kEncDoctypeLine).append(kEncRootLine);
  std::string v = EncBufferedText(versionText);
  // A line break would end the row early; the version is one line.
  for (char& c : v)
    if (c == '\r' || c == '\n' || c == '<') c = '?';
  s.append(kEncVersionOpen).append(v).append(kEncVersionClose);
  return s;
}

std::string EncRecipientText(std::string_view subject, std::string_view serial) {
  std::string s;
  s.append(kEncRecipientOpen).append(EncSubjectText(subject));
  s.append(kEncSubjectToSerial).append(EncBufferedText(serial)).append(kEncRecipientClose);
  return s;
}

std::string EncTailText(const uint8_t* wrappedKey, size_t wrappedLen) {
  std::string s;
  s.append(kEncFileClose).append(kEncSessionKeyOpen);
  // The reader's keys() accepts this text back only as an even, non-empty run of hex digits.
  s.append(BytesToHexText(wrappedKey, wrappedLen));
  s.append(kEncSessionKeyClose).append(kEncRootClose);
  return s;
}

std::string EncSerialText(int32_t serialValue, std::string_view serialHex, bool decimal) {
  // A negative value gives a leading "-", which the reader accepts only as the first character of
  // a serial.
  if (decimal) return std::to_string(serialValue);
  return EncBufferedText(serialHex);
}

// ---- small helpers -------------------------------------------------------------

namespace {
bool IsHexChar(uint8_t c) { return HexValue(c) >= 0; }
bool IsSerialChar(uint8_t c) { return IsHexChar(c) || c == '-'; }
// Text of the version and subject rows: one line, no tag can start inside it.
bool IsLineChar(uint8_t c) { return c != '\r' && c != '\n' && c != '<' && c != 0; }
}  // namespace

// Each pair of characters makes one byte, most significant first. For example, "0A1B" gives bytes
// 0x0A, 0x1B, 0, 0 and so 0x0A1B0000; characters past the eighth are ignored.
int32_t HexSerialValue(std::string_view hex) {
  uint32_t v = 0;
  for (size_t b = 0; b < 4; ++b) {
    uint32_t byte = 0;
    for (size_t k = 0; k < 2; ++k) {
      size_t i = 2 * b + k;
      int d = i < hex.size() ? HexValue(static_cast<unsigned char>(hex[i])) : 0;
      byte = (byte << 4) | uint32_t(d < 0 ? 0 : d);
    }
    v = (v << 8) | byte;
  }
  // A first byte of 0x80 or more gives a negative result.
  return static_cast<int32_t>(v);
}

bool IsAllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool StreamTagAt(SgnSource& source, int64_t pos, std::string_view tag) {
  const int64_t size = source.size();
  // The bound is checked as tag length against size - pos, so that pos plus the length is never
  // computed and cannot overflow.
  if (pos < 0 || size < 0 || pos > size || int64_t(tag.size()) > size - pos) return false;
  char buf[64];
  size_t done = 0;
  while (done < tag.size()) {
    // Comparing in pieces of at most 64 bytes handles any tag length with a fixed stack buffer; a
    // short read counts as no match.
    size_t n = std::min(sizeof buf, tag.size() - done);
    if (source.readAt(pos + int64_t(done), buf, n) != int64_t(n)) return false;
    if (std::memcmp(buf, tag.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

const char* EncFaultName(EncFault fault) {
  switch (fault) {
    case EncFault::None: return "none";
    case EncFault::ReadError: return "read error";
    case EncFault::Truncated: return "truncated";
    case EncFault::BadHeader: return "bad header";
    case EncFault::BadVersion: return "bad version";
    case EncFault::BadRecipient: return "bad recipient";
    case EncFault::BadSerial: return "bad certificate serial";
    case EncFault::NoRecipient: return "no recipient";
    case EncFault::TooManyRecipients: return "too many recipients";
    case EncFault::BadPayload: return "bad payload";
    case EncFault::BadSessionKey: return "bad session key";
    case EncFault::BadHex: return "bad hex field";
    case EncFault::KeyCount: return "session keys and recipients differ in number";
    case EncFault::BadEnd: return "bad end";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// ---- the reader ----------------------------------------------------------------

namespace {

using sgnread::Cursor;
using sgnread::Match;

class Reader {
 public:
  Reader(SgnSource& src, EncLayout& layout, EncSink* sink, size_t block)
      : src_(src), cur_(src, block, 4096), l_(layout), sink_(sink) {}

  bool read() {
    // Resetting first keeps a reused layout from carrying elements of an earlier read. On failure,
    // whatever was filled in before the fault stays in the layout, along with the fault.
    l_ = EncLayout{};
    l_.size = src_.size();
    if (l_.size < 0) return fail(EncFault::ReadError, 0);
    // Each stage starts where the previous one left the cursor. Short-circuiting stops at the
    // first fault, so the layout records only that one.
    if (!head() || !recipients() || !payload() || !keys() || !end()) return false;
    l_.wellFormed = true;
    return true;
  }

 private:
  bool fail(EncFault f, int64_t at) { return sgnread::NoteFault(l_, f, at); }
  bool fromMatch(Match m, EncFault f, int64_t at) { return sgnread::NoteMatch(l_, m, f, at); }
  bool expect(std::string_view lit, EncFault f) { return sgnread::ExpectLiteral(cur_, l_, lit, f); }
  // A run of one line's text up to the literal that must close it.
  bool text(bool (*ok)(uint8_t), size_t limit, std::string& out, EncFault f) {
    // The position is taken before the run so that a fault points at the first byte of the text.
    int64_t at = cur_.pos();
    if (!cur_.run(ok, limit, out)) return fail(EncFault::ReadError, at);
    // A run longer than limit is reported with the row's own fault; a failed run is reported as a
    // read error.
    if (out.size() > limit) return fail(f, at);
    return true;
  }

  bool head() {
    if (!expect(kEncXmlLine, EncFault::BadHeader) || !expect(kEncDoctypeLine, EncFault::BadHeader) ||
        !expect(kEncRootLine, EncFault::BadHeader) || !expect(kEncVersionOpen, EncFault::BadVersion))
      return false;
    if (!text(IsLineChar, kEncTextBuffer, l_.version, EncFault::BadVersion)) return false;
    return expect(kEncVersionClose, EncFault::BadVersion);
  }

  bool recipients() {
    for (;;) {
      const int64_t at = cur_.pos();
      // Any peek result other than Mismatch goes to fromMatch, which decides whether it is a
      // fault.
      Match m = cur_.peek(kEncRecipientOpen);
      if (m == Match::Mismatch) {
        if (l_.recipients.empty()) {
          // Tell a missing recipient from a broken one.
          if (cur_.peek(kEncFileOpen.substr(0, 5)) == Match::Ok) return fail(EncFault::NoRecipient, at);
          return fail(EncFault::BadRecipient, at);
        }
        // After at least one recipient, a mismatch ends the list; payload() then checks what
        // follows.
        return true;
      }
      if (!fromMatch(m, EncFault::BadRecipient, at)) return false;
      // The check runs before an element is read, so at most kEncMaxRecipients elements are ever
      // stored.
      if (l_.recipients.size() >= kEncMaxRecipients) return fail(EncFault::TooManyRecipients, at);
      cur_.advance(kEncRecipientOpen.size());
      EncRecipientElement e;
      e.start = at;
      e.subjectAt = cur_.pos();
      if (!text(IsLineChar, kEncTextBuffer, e.subject, EncFault::BadRecipient)) return false;
      if (!expect(kEncSubjectToSerial, EncFault::BadRecipient)) return false;
      e.serialAt = cur_.pos();
      if (!text(IsSerialChar, kEncMaxSerialText, e.serial, EncFault::BadSerial)) return false;
      if (e.serial.empty()) return fail(EncFault::BadSerial, e.serialAt);
      // A minus sign only leads a decimal value.
      if (e.serial.find('-', 1) != std::string::npos) return fail(EncFault::BadSerial, e.serialAt);
      if (!expect(kEncRecipientClose, EncFault::BadRecipient)) return false;
      // This is a running total over all recipients so far; going above the bound fails at this
      // element's start.
      recipientBytes_ += e.subject.size() + e.serial.size();
      if (recipientBytes_ > kEncMaxRecipientBytes) return fail(EncFault::TooManyRecipients, at);
      l_.recipients.push_back(std::move(e));
    }
  }

  // The Base64 text up to the first byte outside the alphabet and CR LF. Its last
  // two bytes are the CR LF that begins the end of File, so the sink lags two
  // bytes behind.
  bool payload() {
    if (!expect(kEncFileOpen, EncFault::BadPayload)) return false;
    const int64_t start = cur_.pos();
    uint64_t symbols = 0;
    auto payloadText = [this](const uint8_t* d, size_t n) {
      if (sink_) sink_->payloadText(d, n);
    };
    const sgnread::Base64Walk walk = sgnread::WalkBase64Text(
        cur_, &symbols, [](const uint8_t*, size_t) {}, payloadText);
    if (!walk.complete) return fail(cur_.ioError() ? EncFault::ReadError : EncFault::Truncated, cur_.pos());
    const int64_t at = cur_.pos();
    if (!walk.endsWithCrLf) return fail(EncFault::BadPayload, at);
    l_.payloadStart = start;
    // The last two bytes walked are the CR LF that opens kEncFileClose, so they are left out of
    // the payload range.
    l_.payloadEnd = at - 2;
    // The CR LF before "]]>" was counted as text; it holds no symbol.
    l_.cipherLength = symbols / 4 * 3 + (symbols % 4 == 3 ? 2 : symbols % 4 == 2 ? 1 : 0);
    // A single leftover symbol cannot complete a byte. The length above is already stored in the
    // layout when this fails.
    if (symbols % 4 == 1) return fail(EncFault::BadPayload, at);
    // The walk has already consumed the leading CR LF of kEncFileClose, so only the rest is
    // matched.
    return expect(kEncFileClose.substr(2), EncFault::BadPayload);
  }

  bool keys() {
    for (;;) {
      const int64_t at = cur_.pos();
      Match m = cur_.peek(kEncSessionKeyOpen);
      if (m == Match::Mismatch) {
        // At least one key is required.
        if (l_.sessionKeys.empty()) return fail(EncFault::BadSessionKey, at);
        return true;
      }
      if (!fromMatch(m, EncFault::BadSessionKey, at)) return false;
      // An extra key fails here, at the first one too many; too few keys are caught in end().
      if (l_.sessionKeys.size() >= l_.recipients.size()) return fail(EncFault::KeyCount, at);
      cur_.advance(kEncSessionKeyOpen.size());
      EncSessionKeyElement e;
      e.start = at;
      e.hexAt = cur_.pos();
      std::string hex;
      // The limit of 2·kEncMaxWrappedKeyBytes hex digits keeps a key at 512 bytes at most.
      if (!text(IsHexChar, 2 * kEncMaxWrappedKeyBytes, hex, EncFault::BadHex)) return false;
      if (hex.empty() || hex.size() % 2 != 0) return fail(EncFault::BadHex, e.hexAt);
      if (!expect(kEncSessionKeyClose, EncFault::BadSessionKey)) return false;
      int64_t n = HexTextToBytes(hex.data(), int64_t(hex.size()));
      // The n bytes are taken from the start of hex's own buffer, so HexTextToBytes leaves them
      // there.
      e.key.assign(hex.data(), hex.data() + n);
      l_.sessionKeys.push_back(std::move(e));
    }
  }

  bool end() {
    const int64_t at = cur_.pos();
    if (!expect(kEncRootClose, EncFault::BadEnd)) return false;
    // A key for every recipient, or the file is no whole container.
    if (l_.sessionKeys.size() != l_.recipients.size()) return fail(EncFault::KeyCount, at);
    // Any byte after the root close line means the container does not end where it must.
    if (cur_.need(1)) return fail(EncFault::BadEnd, cur_.pos());
    // This is checked after need(1), so a failed read at the end is not taken for a clean end of
    // data.
    if (cur_.ioError()) return fail(EncFault::ReadError, cur_.pos());
    return true;
  }

  SgnSource& src_;
  Cursor cur_;
  EncLayout& l_;
  EncSink* sink_;
  size_t recipientBytes_ = 0;
};

}  // namespace

// Without arguments, no sink is used and the block size is 1 MiB.
bool ReadEncodedContainer(SgnSource& source, EncLayout& layout, EncSink* sink, size_t blockSize) {
  Reader r(source, layout, sink, blockSize);
  return r.read();
}

// ---- recipient records ---------------------------------------------------------

void ParseRecipient(const EncRecipientElement& element, TRecipientRecord& record) {
  // The serial text as the reader's zero-filled work area holds it.
  std::string sn = element.serial.substr(0, std::min(element.serial.size(), kEncSerialWorkArea - 1));
  // The serial is first kept to kEncSerialWorkArea - 1 = 34 bytes and then cut at a zero byte.
  size_t zero = sn.find('\0');
  if (zero != std::string::npos) sn.resize(zero);
  record.SerialText.clear();
  // Ten digits fit in uint64_t without overflow. Only the low 32 bits are kept: "4294967297" gives
  // 1, and "255" gives the value 255 with SerialText "FF".
  if (sn.size() <= 10 && IsAllDigits(sn)) {
    uint64_t v = 0;
    for (char c : sn) v = v * 10 + uint64_t(c - '0');
    const uint32_t low = static_cast<uint32_t>(v);
    record.SerialValue = static_cast<int32_t>(low);
    record.SerialText = QString::number(low, 16).toUpper();
  } else {
    record.SerialText = QString::fromLatin1(sn.data(), qsizetype(sn.size()));
    // Only the first 8 characters feed the value; the whole kept text stays in SerialText.
    record.SerialValue = HexSerialValue(std::string_view(sn).substr(0, 8));
  }
  record.Subject = FromCp1250(element.subject);
}

namespace {
void RecordsFromLayout(const EncLayout& layout, TRecipientList& list) {
  list.clear();
  list.reserve(layout.recipients.size());
  for (size_t i = 0; i < layout.recipients.size(); ++i) {
    TRecipientRecord r;
    ParseRecipient(layout.recipients[i], r);
    // After a successful read the counts are equal; this guard only keeps the index in range.
    if (i < layout.sessionKeys.size()) {
      r.SessionKey = layout.sessionKeys[i].key;
      r.SessionKeyLength = int32_t(r.SessionKey.size());
    }
    list.push_back(std::move(r));
  }
}

// A source that cannot be read at all: a read error before its first byte.
bool Unreadable(EncLayout& layout) {
  layout = EncLayout{};
  layout.fault = EncFault::ReadError;
  return false;
}
}  // namespace

bool ParseRecipients(const char* text, int64_t length, int32_t* outPair, TRecipientList& list, EncLayout* layout) {
  // outPair is only zeroed here and is written nowhere else.
  if (outPair) outPair[0] = outPair[1] = 0;
  list.clear();
  EncLayout own;
  EncLayout& l = layout ? *layout : own;
  // A null text or a negative length fails as a read error without reading anything.
  if (!text || length < 0) return Unreadable(l);
  SgnMemorySource src(text, length);
  // On failure the list stays as cleared above.
  if (!ReadEncodedContainer(src, l)) return false;
  RecordsFromLayout(l, list);
  return true;
}

bool ParseRecipientsFile(const QString& path, TRecipientList& list, EncLayout* layout) {
  list.clear();
  EncLayout own;
  EncLayout& l = layout ? *layout : own;
  SgnFileSource src(path);
  if (!src.isOpen()) return Unreadable(l);
  const bool showProgress = src.size() > ProgressMinSize;
  // If the progress window was already visible, an outer operation owns it, and it is left showing
  // afterwards.
  const bool shownBefore = fmProgres && fmProgres->isVisible();
  const QString shortName = QFileInfo(path).fileName();
  SgnCopyingSource reading(src, nullptr, [&](int64_t position, int64_t size) {
    if (showProgress) ShowProgress64(position, size, shortName, kProgressReadingEncrypted);
  });
  const bool ok = ReadEncodedContainer(reading, l);
  // The window is hidden before a failure returns too.
  if (showProgress && !shownBefore) HideProgress();
  if (!ok) return false;
  RecordsFromLayout(l, list);
  return true;
}

namespace {
// Decodes the Base64 text as it arrives, through a bounded buffer.
class DecodingSink : public EncSink {
 public:
  // A chunk of 65536 Base64 characters decodes to at most 49152 bytes; three more bytes are added
  // to the buffer.
  explicit DecodingSink(ByteSink& out) : out_(out), buf_(kChunk / 4 * 3 + 3) {}
  void payloadText(const uint8_t* data, size_t n) override {
    while (n) {
      // Splitting the input into chunks keeps the buffer bound valid whatever size the reader
      // delivers.
      size_t k = std::min(n, kChunk);
      size_t got = Base64DecodeChunk(reinterpret_cast<const char*>(data), k, buf_.data(), missing_, acc_);
      if (got) out_.Write(buf_.data(), got);
      data += k;
      n -= k;
    }
  }
  void finish() {
    // Called only after a successful read, to write what the decode state still holds.
    size_t got = Base64DecodeFlush(buf_.data(), acc_, missing_);
    if (got) out_.Write(buf_.data(), got);
  }

 private:
  static constexpr size_t kChunk = 65536;
  ByteSink& out_;
  std::vector<char> buf_;
  uint32_t missing_ = 4, acc_ = 0;
};
}  // namespace

bool VerifySignedStream(const QString& name, std::string* rangeCopy, ByteSink& destination, EncLayout* layout) {
  // rangeCopy is only cleared here.
  if (rangeCopy) rangeCopy->clear();
  EncLayout own;
  EncLayout& l = layout ? *layout : own;
  SgnFileSource src(name);
  if (!src.isOpen()) return Unreadable(l);
  DecodingSink sink(destination);
  // On failure, bytes already written to destination stay there.
  if (!ReadEncodedContainer(src, l, &sink)) return false;
  sink.finish();
  return true;
}

namespace {

// 34 characters.
constexpr qsizetype kSerialTextKept = qsizetype(kEncSerialWorkArea) - 1;  // as ParseRecipient keeps it

// A CertificateSN of at most 10 decimal digits was read as a decimal number, even
// when the writer meant it as hexadecimal digits that happen to be decimal ones.
bool ReadAsDecimal(const QString& hex, int32_t value) {
  // True when SerialHex is 1 to 10 decimal digits whose value, cut to its low 32 bits, equals
  // value. For example, SerialHex "1234" read as decimal gives 1234.
  if (hex.isEmpty() || hex.size() > 10 || !IsAllDigits(hex.toStdString())) return false;
  return static_cast<int32_t>(static_cast<uint32_t>(hex.toULongLong())) == value;
}

// Written in hexadecimal the text is the contact's serial (as much as the work area
// keeps); in decimal it is the value of the first four bytes, which a negative value
// keeps only as its text.
bool SerialAgrees(const TCertifikat& c, const TRecipientRecord& r) {
  // When the record's text has reached the kept length, only the same prefix of the contact's hex
  // is compared, so a text cut to 34 characters still matches.
  const QString hex = r.SerialText.size() >= kSerialTextKept ? c.SerialHex.left(kSerialTextKept) : c.SerialHex;
  // Four forms are accepted: the hex text ignoring case, the numeric value, the value's decimal
  // text (which covers negatives), or hex digits that were read as decimal.
  return r.SerialText.compare(hex, Qt::CaseInsensitive) == 0 || r.SerialValue == c.SerialInt ||
         r.SerialText == QString::number(c.SerialInt) || ReadAsDecimal(c.SerialHex, r.SerialValue);
}

}  // namespace

const TCertifikat* FindRecipientContact(const TCertList* contacts, const TRecipientRecord& record) {
  if (!contacts) return nullptr;
  // The subject must match exactly. The first contact that matches is returned.
  for (const auto& c : contacts->UserCertificates)
    if (c->SubjectText == record.Subject && SerialAgrees(*c, record)) return c.get();
  return nullptr;
}

QString RecipientDisplayName(const TRecipientRecord& record, const TCertList* contacts) {
  const TCertifikat* contact = FindRecipientContact(contacts, record);
  // A display name that is blank after trimming falls back to the record's subject.
  return contact && !contact->DisplayName.trimmed().isEmpty() ? contact->DisplayName : record.Subject;
}
