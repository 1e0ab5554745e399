/*
 * Checks signed containers. ReadSignedContainer walks the source once while a RangeDigest sink
 * takes the SHA-1 of the signed range, optionally keeps a copy of it, and passes bytes on to a
 * further sink. Each signer element found in the layout becomes a TSignerRecord, with certificate
 * fields drawn out through the tarvirsa library, and its signature is checked by an RSA public
 * operation against the SHA-1 DigestInfo. CheckSignerStates runs afterwards on a finished record:
 * it needs SignatureOk and adds validity, path and overall states.
 */
#include "signing/verify.h"

#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "card/cert_helpers.h"
#include "card/cert_list.h"
#include "card/certificate.h"
#include "card/tarvirsa_api.h"
#include "platform/codepage.h"
#include "signing/file_streams.h"
#include "signing/progress_window.h"
#include "signing/settings.h"

namespace {

// SHA-1 of the signed range as the reader passes it, and the optional copy.
class RangeDigest : public SgnSink {
 public:
  // When SHAInit fails, ok_ stays false: rangeBytes still forwards and copies its bytes but no
  // longer hashes them, and finish reports the failure.
  RangeDigest(std::string* copy, SgnSink* also) : copy_(copy), also_(also) { ok_ = tarvirsa::SHAInit(&ctx_) == 0; }
  // Payload bytes are only forwarded; the digest covers range bytes alone.
  void payloadBytes(const uint8_t* d, size_t n) override {
    if (also_) also_->payloadBytes(d, n);
  }
  void rangeBytes(const uint8_t* d, size_t n) override {
    if (also_) also_->rangeBytes(d, n);
    if (copy_) copy_->append(reinterpret_cast<const char*>(d), n);
    while (ok_ && n > 0) {
      // The library takes a 32-bit length, so the range is hashed in pieces of at most 1 GiB; 3
      // GiB at once goes in as three calls. After one failed update the remaining pieces are
      // skipped.
      const uint32_t k = uint32_t(std::min<size_t>(n, size_t(1) << 30));
      ok_ = tarvirsa::SHAUpdate(&ctx_, d, k) == 0;
      d += k;
      n -= k;
    }
  }
  // The 20 digest bytes, or false when the library failed.
  bool finish(uint8_t out[20]) {
    if (!ok_) return false;
    const uint8_t* d = tarvirsa::SHAFinal(&ctx_);
    if (!d) return false;
    std::memcpy(out, d, 20);
    return true;
  }

 private:
  TR_SHA_CTX ctx_{};
  std::string* copy_;
  SgnSink* also_;
  bool ok_ = false;
};

// Two-step extraction from a certificate whose outer TLV has been checked.
template <typename Fn>
bool TwoStep(Fn call, std::vector<uint8_t>& out, TRRESULT* rc = nullptr) {
  // The first call, with a null buffer, asks for the length. A length above TR_MAX_CERT_LEN
  // becomes TR_E_LEN before anything is allocated. The second call fills the buffer and may report
  // a shorter length, which trims it. On any failure out is emptied, and rc gets the library's
  // code.
  uint32_t len = 0;
  TRRESULT r = call(nullptr, &len);
  if (r == 0 && len > TR_MAX_CERT_LEN) r = TR_E_LEN;
  if (r == 0) {
    out.assign(len, 0);
    r = call(out.data(), &len);
    if (r == 0) out.resize(len);
  }
  if (rc) *rc = r;
  if (r != 0) out.clear();
  return r == 0;
}

bool CertFits(const std::vector<uint8_t>& cert) { return !cert.empty() && DerFits(cert.data(), cert.size()); }

}  // namespace

bool SubjectNameText(const uint8_t* cert, size_t certLen, char separator, QString& error, QString& subject) {
  error.clear();
  subject.clear();
  std::vector<uint8_t> name;
  // A null certificate, or one whose outer TLV does not fit, reports TR_E_DATA without ever
  // reaching the library.
  TRRESULT rc = TR_E_DATA;
  if (cert && DerFits(cert, certLen)) {
    try {
      TwoStep([&](uint8_t* b, uint32_t* l) { return tarvirsa::X509ExtractSubject(cert, b, l); }, name, &rc);
    } catch (const std::bad_alloc&) {
      error = QString::fromUtf8("Greška kod rezerviranja memorije");
      return false;
    }
  }
  if (rc != 0) {
    error =
        QString::fromUtf8("Greška kod dohvata Subjecta iz certifikata banke. [Error code=") + QString::number(rc) + "]";
    return false;
  }
  // CN is always written first, even when empty. The other parts follow only when present, each
  // behind the separator. With ',' and no OU the text reads "CN=a,O=b,C=c".
  static const struct {
    int32_t id;
    const char* prefix;
  } parts[] = {{TR_COMPONENT_COMMON_NAME, "CN="},
               {TR_COMPONENT_ORG_UNIT, "OU="},
               {TR_COMPONENT_ORG, "O="},
               {TR_COMPONENT_COUNTRY, "C="}};
  QString text;
  for (const auto& p : parts) {
    std::vector<uint8_t> value;
    bool have = TwoStep(
        [&](uint8_t* b, uint32_t* l) { return tarvirsa::X509ExtractComponent(name.data(), p.id, b, l); }, value);
    if (p.id == TR_COMPONENT_COMMON_NAME) {
      text = QString::fromLatin1(p.prefix);
      // Component values are taken as CP1250 text.
      if (have) text += FromCp1250(reinterpret_cast<const char*>(value.data()), value.size());
    } else if (have) {
      text += QChar::fromLatin1(separator);
      text += QString::fromLatin1(p.prefix);
      text += FromCp1250(reinterpret_cast<const char*>(value.data()), value.size());
    }
  }
  subject = text;
  return true;
}

// Always returns true. When the certificate does not fit, or an extraction fails, the matching
// fields keep their empty defaults: serial -1, empty texts and ValidTo 0.
bool ParseSignerRecord(const SgnSignerElement& e, TSignerRecord& r) {
  r.Start = e.start;
  r.End = e.end;
  r.Certificate = e.certificate;
  r.Signature = e.signature;
  r.SigningTime = QString::fromLatin1(e.time.data(), qsizetype(e.time.size()));
  // When both limits are exceeded, the certificate limit is the one recorded.
  r.BeyondLimit = e.certificateBeyondLimit ? TSignerLimit::Certificate
                  : e.signatureBeyondLimit ? TSignerLimit::Signature
                                           : TSignerLimit::None;
  r.SerialValue = -1;
  r.SerialText.clear();
  r.Subject.clear();
  r.ValidTo = 0;
  // Received bytes: nothing reaches the library unless its outer TLV fits.
  if (!CertFits(r.Certificate)) return true;
  const uint8_t* der = r.Certificate.data();
  std::vector<uint8_t> serial;
  if (TwoStep([&](uint8_t* b, uint32_t* l) { return tarvirsa::X509ExtractSerial(der, b, l); }, serial)) {
    r.SerialText = SerialHexText(serial.data(), serial.size());
    r.SerialValue = ::SerialValue(serial.data(), serial.size());
  }
  QString error;
  // The error text is dropped. On failure Subject is simply left empty.
  SubjectNameText(der, r.Certificate.size(), ',', error, r.Subject);
  r.ValidTo = CertValidity(std::span<const uint8_t>(r.Certificate), false);
  return true;
}

bool SignatureMatchesDigest(const std::vector<uint8_t>& certificate, const std::vector<uint8_t>& signature,
                            const uint8_t digest[20]) {
  TR_RSA_PUBLIC_KEY key;
  std::memset(&key, 0, sizeof key);
  if (!ExtractRsaPublicKey(std::span<const uint8_t>(certificate), &key)) return false;
  if (key.bits < TR_MIN_MODULUS_BITS || key.bits > TR_MAX_MODULUS_BITS) return false;
  // The modulus length in bytes, rounded up: 2048 bits gives 256 and 2047 bits gives 256 as well.
  const size_t k = (size_t(key.bits) + 7) / 8;
  if (signature.empty() || signature.size() > k) return false;
  // The operation takes a modulus-length input; a shorter value is the same number.
  uint8_t in[TR_MAX_MODULUS_LEN] = {};
  // Zeros pad the signature on the left: a 255-byte signature under a 256-byte modulus starts at
  // in + 1.
  std::memcpy(in + (k - signature.size()), signature.data(), signature.size());
  uint8_t out[TR_MAX_MODULUS_LEN] = {};
  // outLen goes in as the buffer's capacity and comes back as the recovered length.
  uint32_t outLen = sizeof out;
  if (tarvirsa::RSAPublicDecrypt(out, &outLen, in, uint32_t(k), &key) != 0) return false;
  // The whole recovered block must be the DigestInfo: its length, prefix and digest.
  return outLen == kSha1DigestInfoLength &&
         std::memcmp(out, kSha1DigestInfoPrefix, sizeof kSha1DigestInfoPrefix) == 0 &&
         std::memcmp(out + sizeof kSha1DigestInfoPrefix, digest, 20) == 0;
}

bool DigestSignedRange(SgnSource& source, SgnLayout& layout, uint8_t digest[20], std::string* rangeCopy,
                       SgnSink* also) {
  if (rangeCopy) rangeCopy->clear();
  RangeDigest sink(rangeCopy, also);
  // finish runs only after a successful read, so the digest is taken from a complete range alone.
  const bool ok = ReadSignedContainer(source, layout, &sink) && sink.finish(digest);
  // A partial copy from a failed read is not left behind.
  if (!ok && rangeCopy) rangeCopy->clear();
  return ok;
}

bool VerifySignedContainer(SgnSource& source, TSignerList& list, SgnLayout* layoutOut, std::string* rangeCopy) {
  list.clear();
  SgnLayout local;
  SgnLayout& layout = layoutOut ? *layoutOut : local;
  uint8_t d[20];
  // Even without a digest, the layout may hold signers. They are still listed, but none can get
  // SignatureOk.
  const bool haveDigest = DigestSignedRange(source, layout, d, rangeCopy);
  const bool wellFormed = layout.wellFormed;

  const QString docTime = QString::fromLatin1(layout.timeStamp.data(), qsizetype(layout.timeStamp.size()));
  const QString docDigest = haveDigest ? QString::fromLatin1(BytesToHexText(d, sizeof d).c_str()) : QString();
  list.reserve(layout.signers.size());
  for (const SgnSignerElement& e : layout.signers) {
    TSignerRecord r;
    r.DocumentTime = docTime;
    r.DocumentDigest = docDigest;
    // Its result is ignored, since it always returns true.
    ParseSignerRecord(e, r);
    r.SignatureOk = 0;
    // A signer beyond the limits is not judged by its parts, so its certificate
    // speaks up for no key it could not hand over.
    if (haveDigest && r.BeyondLimit == TSignerLimit::None && SignatureMatchesDigest(r.Certificate, r.Signature, d))
      r.SignatureOk = 1;
    list.push_back(std::move(r));
  }
  // The result reports only whether the container is well formed. Whether any signature matched is
  // found in the list.
  return wellFormed;
}

bool VerifySignedText(const char* text, int64_t length, std::string* rangeCopy, TSignerList& list, bool copyFlag,
                      SgnLayout* layout) {
  // A null text reads as empty, and a negative length as zero.
  SgnMemorySource src(text, text ? std::max<int64_t>(0, length) : 0);
  // Its result is dropped: this function always returns true, and the outcome lives in list and
  // layout.
  VerifySignedContainer(src, list, layout, copyFlag ? rangeCopy : nullptr);
  // Without copyFlag, a given rangeCopy is cleared rather than left holding stale contents.
  if (!copyFlag && rangeCopy) rangeCopy->clear();
  return true;
}

bool VerifySignedFile(const QString& path, TSignerList& list, SgnLayout* layout) {
  list.clear();
  SgnFileSource src(path);
  if (!src.isOpen()) {
    if (layout) {
      *layout = SgnLayout{};
      layout->fault = SgnFault::ReadError;
    }
    return false;
  }
  // A large container takes a while to read: the progress window shows the pass and
  // goes afterwards, unless an operation around this one showed it.
  const bool showProgress = src.size() > ProgressMinSize;
  // Taken before reading, so the window is hidden afterwards only if this call was the one that
  // showed it.
  const bool shownBefore = fmProgres && fmProgres->isVisible();
  const QString shortName = QFileInfo(path).fileName();
  SgnCopyingSource reading(src, nullptr, [&](int64_t position, int64_t size) {
    if (showProgress) ShowProgress64(position, size, shortName, kProgressVerifyCaption);
  });
  const bool ok = VerifySignedContainer(reading, list, layout);
  if (showProgress && !shownBefore) HideProgress();
  return ok;
}

QString SignerLimitText(TSignerLimit limit) {
  switch (limit) {
    case TSignerLimit::None: break;
    case TSignerLimit::Certificate:
      return QStringLiteral("certifikat potpisnika veći je od %1 bajtova").arg(kSgnMaxCertificateBytes);
    case TSignerLimit::Signature:
      return QStringLiteral("potpis je dulji od %1 bajtova, ključ potpisnika veći je od %2 bitova")
          .arg(kSgnMaxSignatureBytes)
          .arg(8 * kSgnMaxSignatureBytes);
  }
  return QString();
}

QString SignerDisplayName(const TSignerRecord& r, const TCertList* contacts) {
  return contacts ? contacts->GetUserDisplayName(r.Certificate, r.Subject) : r.Subject;
}

void CheckSignerStates(TSignerRecord& r, const TCertList& roots, bool checkValidity, bool checkPath, TDateTime nowUtc) {
  if (r.BeyondLimit != TSignerLimit::None) {
    // Beyond what the program can judge: nothing about it is checked, and it is not valid.
    r.ValidityState = -1;
    r.PathState = -1;
    r.ValidOverall = 0;
    return;
  }
  // A ValidTo of 0, meaning no validity was read, counts as expired for any later time.
  r.ValidityState = nowUtc > r.ValidTo ? 1 : 0;
  // A certificate without a usable key has already been reported by the signature
  // check; it cannot be loaded, so it is not loaded again (which would report twice).
  TR_RSA_PUBLIC_KEY key;
  // Loading needs a fitting outer TLV, a size within the TCertifikat buffer, and an RSA key the
  // library can extract.
  bool loadable = CertFits(r.Certificate) && r.Certificate.size() <= size_t(TCertifikat::kDerCapacity) &&
                  tarvirsa::X509ExtractRSAPublicKey(r.Certificate.data(), &key) == 0;
  // A path state of 1 stays whenever the certificate cannot be loaded or its load fails.
  r.PathState = 1;
  if (loadable) {
    auto cert = std::make_unique<TCertifikat>();
    QString error;
    if (cert->LoadFromMemory(r.Certificate.data(), int32_t(r.Certificate.size()), error, false)) {
      roots.CheckAgainstRoots(*cert);
      r.PathState = cert->RootCheck;
    }
  }
  // A valid signature is always required; validity and path count only when their checks are
  // switched on. An expired certificate with a matching signature, with checkValidity off and
  // PathState 0, still gives 1.
  r.ValidOverall =
      (r.SignatureOk == 1 && (!checkValidity || r.ValidityState == 0) && (!checkPath || r.PathState == 0)) ? 1 : 0;
}

// The same check, with both switches taken from the settings.
void CheckSignerStates(TSignerRecord& r, const TCertList& roots, const TPostavkeRada& settings, TDateTime nowUtc) {
  CheckSignerStates(r, roots, settings.CheckCertValidity, settings.CheckCertPath, nowUtc);
}
