// Who the main window says signed a container, on containers signed with the
// program's card (a SoftHSM2 token) and by further signers made with openssl:
// names that code page 1250 reads alike, a contact without a CN, contacts of two
// CAs that share a key name, a T61String name, and a signer beyond the limits.
// The signer rows, the signature details and the data sheet are read as shown.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "app/data_sheet.h"
#include "app/signature_details.h"
#include "card/cert_list.h"
#include "main_fixture.h"
#include "signing/sign_file.h"
#include "support/openssl_signer.h"

using namespace appfx;

namespace {

class SignerIdentityTest : public MainTokenTest {
 protected:
  void SetUp() override {
    MainTokenTest::SetUp();
    const std::string d = folders_.path();
    RunOrThrow("mkdir -p '" + d + "/ca' '" + d + "/users' '" + d + "/made'");
    RunOrThrow("openssl crl2pkcs7 -nocrl -certfile '" + hsm_->caCert() + "' -outform DER -out '" + d + "/ca/ca.p7c'");
    // Two CAs without a CN and with serial 00: both have the key name "00".
    for (const char* root : {"roota", "rootb"}) {
      const std::string base = d + "/made/" + root;
      RunOrThrow("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + base + ".key' -subj '/C=AA/O=" + root +
                 "' -set_serial 0 -days 365 -addext basicConstraints=critical,CA:TRUE -out '" + base + ".pem' 2>&1");
      RunOrThrow("openssl crl2pkcs7 -nocrl -certfile '" + base + ".pem' -outform DER -out '" + d + "/ca/" + root +
                 ".p7c'");
    }
    ivan_ = Make("ivan", "/C=RS/O=Firma/CN=Иван Петров", "0x21");
    petr_ = Make("petr", "/C=RS/O=Firma/CN=Пётр Иванов", "0x22");
    nocn_ = Make("nocn", "/C=HR/O=Firma", "0x23");
    kontaktA_ = Make("kontakta", "/C=AA/O=Firma/CN=Kontakt A", "0x01", "roota");
    kontaktB_ = Make("kontaktb", "/C=AA/O=Firma/CN=Kontakt B", "0x01", "rootb");
    OpensslCertSpec t61("/C=DK/O=Firma/CN=Ørsted Müller Ñandú", "0x61");
    t61.stringMask = "default";
    t61_ = MakeOpensslCert(d + "/made", "t61", t61, hsm_->caCert(), hsm_->caKey());
    OpensslCertSpec big("/C=HR/O=Firma/CN=Veliki Potpisnik", "0x62");
    big.extensions = "nsComment = \"" + std::string(24000, 'x') + "\"\n";
    big_ = MakeOpensslCert(d + "/made", "big", big, hsm_->caCert(), hsm_->caKey());
    for (const OpensslCert* c : {&ivan_, &nocn_, &kontaktA_, &kontaktB_}) {
      const std::string name = c->der.substr(c->der.rfind('/') + 1);
      RunOrThrow("cp '" + c->der + "' '" + d + "/users/" + name.substr(0, name.size() - 4) + ".crt'");
    }
    // The contacts' lines: the two of key name "01" each under its certificate's SHA-1.
    WriteAll(d + "/users/ucertdesc.txt",
             "test_ca21;Ivan Petrov (kontakt);ivan@x;\r\n"
             "test_ca23;Bez imena (kontakt);;\r\n"
             "01#" +
                 Sha1(kontaktA_) +
                 ";Kontakt A;;\r\n"
                 "01#" +
                 Sha1(kontaktB_) + ";Kontakt B;;\r\n");
    SetUserValue("CaCertDirectory", QString::fromStdString(d + "/ca/"));
    SetUserValue("UserCertDirectory", QString::fromStdString(d + "/users/"));
  }
  // A certificate of the tokens' CA, or of one of the two CAs without a CN.
  OpensslCert Make(const std::string& name, const std::string& subject, const std::string& serial,
                   const std::string& ca = "") {
    const std::string made = folders_.path() + "/made";
    return MakeOpensslCert(made, name, OpensslCertSpec(subject, serial),
                           ca.empty() ? hsm_->caCert() : made + "/" + ca + ".pem",
                           ca.empty() ? hsm_->caKey() : made + "/" + ca + ".key");
  }
  static std::string Sha1(const OpensslCert& c) {
    std::string out;
    EXPECT_EQ(::Run("openssl x509 -in '" + c.pem +
                        "' -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\\n' | "
                        "tr A-F a-f",
                    &out),
              0);
    return out;
  }
  // name.txt signed with the sign command into name_txt.sgn.
  void SignWithCard(const std::string& name) {
    WriteAll(work_.file(name + ".txt"), "Ugovor " + name + "\n");
    ShowWork();
    Filter(fmMain->rbIzvorne);
    ASSERT_TRUE(ClickFile(QString::fromStdString(name + ".txt")));
    fmMain->actQVDPotpisivanjeExecute();
    ASSERT_EQ(ui_->lastText(), kMsgSignSuccess);
  }
  void ShowSigners(const std::string& container) {
    ShowWork();
    Filter(fmMain->rbPotpisane);
    ASSERT_TRUE(ClickFile(QString::fromStdString(container)));
  }
  void SelectSigner(int row) {
    fmMain->lvPotpisnici->clearSelection();
    fmMain->lvPotpisnici->topLevelItem(row)->setSelected(true);
    fmMain->UpdateActions();
  }

  TempDir folders_{"identity"};
  OpensslCert ivan_, petr_, nocn_, kontaktA_, kontaktB_, t61_, big_;
};

}  // namespace

TEST_F(SignerIdentityTest, RowsDetailsAndDataSheetNameWhomTheCertificateNames) {
  ASSERT_TRUE(StartLoggedIn());
  ASSERT_EQ(ContactCertList->RootCertificates.size(), 3u);
  ASSERT_EQ(ContactCertList->UserCertificates.size(), 4u);
  SignWithCard("a");
  const std::string sgn = work_.file("a_txt.sgn");
  for (const OpensslCert* c : {&petr_, &ivan_, &nocn_, &kontaktA_, &kontaktB_, &t61_, &big_})
    AppendOpensslSigner(sgn, *c);
  ShowSigners("a_txt.sgn");
  ASSERT_EQ(fmMain->lvPotpisnici->topLevelItemCount(), 8);
  const QString card = TSignerRow::RecordOf(fmMain->lvPotpisnici->topLevelItem(0))->Subject;
  const QString cyrillic = "CN=???? ??????,O=Firma,C=RS";
  const QString t61 = QString::fromUtf8("CN=?rsted Müller ?andú,O=Firma,C=DK");
  EXPECT_EQ(Rows(fmMain->lvPotpisnici), (QStringList{
                                            "1 | 1001 | " + card + " | Ispravan",
                                            // Reads as the contact Иван Петров does; is not he.
                                            "2 | 22 | " + cyrillic + " | Ispravan",
                                            "3 | 21 | Ivan Petrov (kontakt) | Ispravan",
                                            // A contact without a CN is still recognised.
                                            "4 | 23 | Bez imena (kontakt) | Ispravan",
                                            // Both CAs of key name "00" are in the folder and used.
                                            "5 | 01 | Kontakt A | Ispravan",
                                            "6 | 01 | Kontakt B | Ispravan",
                                            "7 | 61 | " + t61 + " | Ispravan",
                                            // Beyond the limits: not valid, on its own row only.
                                            "8 |  |  | Neispravan",
                                        }));

  // The details name them alike and give the reason for the last.
  QStringList tops, last;
  ModalDriver details;
  details.When<TfmDetPotpisa>([&](TfmDetPotpisa* d) {
    for (int i = 0; i < d->tvPotpisi->topLevelItemCount(); ++i) tops << d->tvPotpisi->topLevelItem(i)->text(0);
    const QTreeWidgetItem* big = d->tvPotpisi->topLevelItem(7);
    for (int c = 0; big && c < big->childCount(); ++c) last << big->child(c)->text(0);
    d->btnZatvori->click();
    return true;
  });
  fmMain->actDetPotpisaExecute();
  EXPECT_TRUE(details.Done());
  EXPECT_EQ(tops, (QStringList{"1001 - " + card, "22 - " + cyrillic, "21 - Ivan Petrov (kontakt)",
                               "23 - Bez imena (kontakt)", "01 - Kontakt A", "01 - Kontakt B", "61 - " + t61, " - "}));
  EXPECT_EQ(last,
            (QStringList{"Provjera potpisa - nije redu [certifikat potpisnika veći je od 20480 bajtova]",
                         "Validnost certifikata nije provjeravana", "Provjera puta certifikacije nije provedena"}));

  // The data sheet lists every signer's subject as its certificate has it, and only
  // the signer beyond the limits as not OK.
  QStringList sheet;
  ModalDriver preview;
  preview.When<TfmPodaciSGN>([&](TfmPodaciSGN* d) {
    sheet = d->memoPodaci->toPlainText().split('\n');
    d->btnZatvori->click();
    return true;
  });
  fmMain->actCoverPageExecute();
  EXPECT_TRUE(preview.Done());
  QStringList rows;
  for (const QString& line : sheet)
    if (line.endsWith("     OK") || line.endsWith("   NijeOK")) rows << line;
  ASSERT_EQ(rows.size(), 8) << sheet.join('\n').toStdString();
  EXPECT_TRUE(rows[1].contains(cyrillic)) << rows[1].toStdString();
  EXPECT_TRUE(rows[2].contains(cyrillic)) << rows[2].toStdString();
  EXPECT_TRUE(rows[3].contains(",O=Firma,C=HR")) << rows[3].toStdString();
  EXPECT_TRUE(rows[6].contains(t61)) << rows[6].toStdString();
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(rows[i].endsWith("     OK")) << rows[i].toStdString();
  EXPECT_TRUE(rows[7].endsWith("   NijeOK")) << rows[7].toStdString();
  EXPECT_FALSE(sheet.join('\n').contains("Ivan Petrov"));
}

// The card owner's signature is the one made with the card's own certificate: a
// certificate with the card's issuer and serial is somebody else's, whose row
// cannot be revoked and does not make the owner a signer.
TEST_F(SignerIdentityTest, OnlyTheCardsOwnCertificateIsTheOwnersSignature) {
  ASSERT_TRUE(StartLoggedIn());
  SignWithCard("b");
  const OpensslCert lookalike = Make("lookalike", "/C=HR/O=Tarvi Test/CN=Netko Drugi", "0x1001");
  AppendOpensslSigner(work_.file("b_txt.sgn"), lookalike);
  ShowSigners("b_txt.sgn");
  ASSERT_EQ(fmMain->lvPotpisnici->topLevelItemCount(), 2);
  EXPECT_EQ(Rows(fmMain->lvPotpisnici).value(1), "2 | 1001 | CN=Netko Drugi,O=Tarvi Test,C=HR | Ispravan");
  SelectSigner(1);
  EXPECT_FALSE(fmMain->actPovuciPotpis->isEnabled());
  SelectSigner(0);
  EXPECT_TRUE(fmMain->actPovuciPotpis->isEnabled());
  ui_->boxes.clear();
  fmMain->actPovuciPotpisExecute();
  EXPECT_EQ(BoxTexts(), QStringList{});
  ASSERT_EQ(Rows(fmMain->lvPotpisnici), QStringList{"1 | 1001 | CN=Netko Drugi,O=Tarvi Test,C=HR | Ispravan"});

  // The owner has not signed now: the sign command adds the signature.
  fmMain->actQVDPotpisivanjeExecute();
  EXPECT_EQ(BoxTexts(), QStringList{kMsgSignSuccess});
  ASSERT_EQ(fmMain->lvPotpisnici->topLevelItemCount(), 2);
  EXPECT_EQ(Rows(fmMain->lvPotpisnici).value(1).section(" | ", 3), "Ispravan");
  ui_->boxes.clear();
  fmMain->actQVDPotpisivanjeExecute();
  EXPECT_EQ(BoxTexts(), QStringList{kMsgAlreadySigner});
}
