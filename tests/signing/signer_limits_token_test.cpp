// Who a signer is and what a signer beyond the program's limits does to a
// container, on containers signed on SoftHSM2 tokens, with further signers that
// only openssl can make: a certificate of 24 KB, a key of more than 4096 bits, a
// certificate that carries a card's issuer and serial without being its own.
#include <gtest/gtest.h>

#include <QDir>

#include "card/cert_list.h"
#include "card/certificate.h"
#include "card/registry.h"
#include "container_fixture.h"
#include "sign_token_fixture.h"
#include "signing/data_module.h"
#include "signing/extract_revoke.h"
#include "signing/settings.h"
#include "signing/sign_file.h"
#include "signing/verify.h"
#include "support/openssl_signer.h"

namespace {

class SignerLimitsTest : public CardTokenTest {
 protected:
  std::vector<TokenSpec> tokenSpecs() const override { return {{"Alpha", 1024, "0x1001"}, {"Beta", 1024, "0x1002"}}; }
  void SetUp() override {
    CardTokenTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(BindTarviRsaForTests(&error)) << error;
    dm_ = std::make_unique<TdmCollector>();
    dmCollector = dm_.get();
    WriteAll(dir_.file("report.txt"), "Zapisnik sa sastanka\n");
    // The CA folder holds the tokens' CA.
    QDir().mkpath(Q(dir_.file("ca")));
    RunOrThrow("openssl crl2pkcs7 -nocrl -certfile '" + hsm_.caCert() + "' -outform DER -out '" +
               dir_.file("ca/ca.p7c") + "'");
    roots_.LoadRoots(Q(dir_.file("ca/")));
    ASSERT_EQ(roots_.RootCertificates.size(), 1u);
  }
  void TearDown() override {
    dmCollector = nullptr;
    CardTokenTest::TearDown();
  }
  static QString Q(const std::string& s) { return QString::fromStdString(s); }
  std::string container() const { return dir_.file("report_txt.sgn"); }
  int32_t sign(size_t token, const std::string& file) {
    useToken(token);
    return SignFile(session(token), InstallPath, Q(file), true, 0x1001, 0, false);
  }
  OpensslCert make(const std::string& name, const OpensslCertSpec& spec) {
    return MakeOpensslCert(dir_.path(), name, spec, hsm_.caCert(), hsm_.caKey());
  }
  TSignerList verify(SgnLayout* layout = nullptr) {
    TSignerList list;
    VerifySignedFile(Q(container()), list, layout);
    for (TSignerRecord& r : list) CheckSignerStates(r, roots_, true, true, TCertifikat::Now());
    return list;
  }
  std::vector<QString> boxTexts() {
    std::vector<QString> v;
    for (const auto& b : ui_.boxes) v.push_back(b.text);
    ui_.boxes.clear();
    return v;
  }

  TempDir dir_{"limits"};
  std::unique_ptr<TdmCollector> dm_;
  TCertList roots_;
};

}  // namespace

// A good signature by a signer the program cannot take (a 24 KB certificate, a
// 4200-bit key) makes that signer alone not valid; the container stays readable,
// its other signers keep their verdicts, and a card can still sign it.
TEST_F(SignerLimitsTest, ASignerBeyondTheLimitsIsJudgedAlone) {
  ASSERT_EQ(sign(0, dir_.file("report.txt")), sfrOk);
  OpensslCertSpec big{"/C=HR/O=Tarvi Test/CN=Veliki Potpisnik", "0x3001"};
  big.extensions = "nsComment = \"" + std::string(24000, 'x') + "\"\n";
  const OpensslCert bigCert = make("big", big);
  ASSERT_GT(ReadAll(bigCert.der).size(), 24000u);
  AppendOpensslSigner(container(), bigCert);
  OpensslCertSpec longKey{"/C=HR/O=Tarvi Test/CN=Dugi Kljuc", "0x3002"};
  longKey.bits = 4200;
  AppendOpensslSigner(container(), make("longkey", longKey));
  // Both are good signatures, as openssl sees them.
  EXPECT_EQ(OpensslVerifyContainerSigner(container(), 1, bigCert.pem), "");
  EXPECT_EQ(OpensslVerifyContainerSigner(container(), 2, dir_.file("longkey.pem")), "");

  // The container is well formed: the second card signs it in place.
  ASSERT_EQ(sign(1, container()), sfrOk);
  EXPECT_EQ(boxTexts(), std::vector<QString>{});

  SgnLayout layout;
  TSignerList list = verify(&layout);
  EXPECT_TRUE(layout.wellFormed);
  ASSERT_EQ(list.size(), 4u);
  const TSignerRecord &alpha = list[0], &bigOne = list[1], &longOne = list[2], &beta = list[3];
  for (const TSignerRecord* r : {&alpha, &beta}) {
    EXPECT_EQ(r->BeyondLimit, TSignerLimit::None);
    EXPECT_EQ(r->SignatureOk, 1);
    EXPECT_EQ(r->ValidityState, 0);
    EXPECT_EQ(r->PathState, 0);
    EXPECT_EQ(r->ValidOverall, 1);
  }
  EXPECT_EQ(alpha.Certificate, ReadAll(token(0).certDer()));
  EXPECT_EQ(beta.Certificate, ReadAll(token(1).certDer()));

  EXPECT_EQ(bigOne.BeyondLimit, TSignerLimit::Certificate);
  EXPECT_TRUE(bigOne.Certificate.empty());
  EXPECT_EQ(bigOne.SignatureOk, 0);
  EXPECT_EQ(bigOne.ValidOverall, 0);
  EXPECT_EQ(bigOne.ValidityState, -1);
  EXPECT_EQ(bigOne.PathState, -1);
  EXPECT_EQ(SignerLimitText(bigOne.BeyondLimit), "certifikat potpisnika veći je od 20480 bajtova");

  // The long key's certificate itself is within the limits: who signed is known.
  EXPECT_EQ(longOne.BeyondLimit, TSignerLimit::Signature);
  EXPECT_EQ(longOne.Subject, "CN=Dugi Kljuc,O=Tarvi Test,C=HR");
  EXPECT_EQ(longOne.SerialText, "3002");
  EXPECT_EQ(longOne.SignatureOk, 0);
  EXPECT_EQ(longOne.ValidOverall, 0);
  EXPECT_EQ(SignerLimitText(longOne.BeyondLimit),
            "potpis je dulji od 512 bajtova, ključ potpisnika veći je od 4096 bitova");
  // Nothing was said: no key was asked of a certificate beyond the limits.
  EXPECT_EQ(boxTexts(), std::vector<QString>{});

  // The signer beyond the limits can be taken out like any other.
  RevokeSignature(Q(container()), bigOne);
  list = verify();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ValidOverall, 1);
  EXPECT_EQ(list[1].BeyondLimit, TSignerLimit::Signature);
  EXPECT_EQ(list[2].ValidOverall, 1);
}

// Already a signer means the card's own certificate is in the container: a
// certificate that carries the card's issuer and serial is somebody else's.
TEST_F(SignerLimitsTest, OnlyTheCardsOwnCertificateMakesItASigner) {
  ASSERT_EQ(sign(1, dir_.file("report.txt")), sfrOk);
  OpensslCertSpec twin{"/C=HR/O=Tarvi Test/CN=Netko Drugi", "0x1001"};
  const OpensslCert lookalike = make("lookalike", twin);
  TCertifikat card, other;
  QString error;
  ASSERT_TRUE(card.LoadFromCrtFile(Q(token(0).certDer()), false, error));
  ASSERT_TRUE(other.LoadFromCrtFile(Q(lookalike.der), false, error));
  ASSERT_EQ(card.SerialHex, other.SerialHex);
  ASSERT_EQ(card.KeyName, other.KeyName);
  AppendOpensslSigner(container(), lookalike);
  boxTexts();

  // Alpha has not signed: its signature is added after the lookalike's.
  ASSERT_EQ(sign(0, dir_.file("report.txt")), sfrOk);
  EXPECT_EQ(boxTexts(), std::vector<QString>{});
  TSignerList list = verify();
  ASSERT_EQ(list.size(), 3u);
  for (const TSignerRecord& r : list) EXPECT_EQ(r.ValidOverall, 1);
  EXPECT_EQ(list[2].Certificate, ReadAll(token(0).certDer()));

  // Now it has.
  const std::string signedOnce = ReadText(container());
  ASSERT_EQ(sign(0, dir_.file("report.txt")), sfrOk);
  EXPECT_EQ(boxTexts(), std::vector<QString>{kMsgSignAlreadySigned});
  EXPECT_EQ(ReadText(container()), signedOnce);
}
