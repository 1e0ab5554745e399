/*
 * Provides two dialogs over the shared ContactCertList. TfmUser shows a single certificate's
 * fields and imports, adds or edits it, writing its file and description line. TfmUserCertList
 * lists root and user certificates on two tabs, either for administration with add, edit and
 * delete, or as a recipient picker with check boxes. Each row stores a certificate pointer and its
 * key name, and these are checked against the list again before use, because the list reloads from
 * disk on every show. Both windows are single instances kept in AppForms slots, made at start-up
 * through ContactStartUpForms or on first use by the entry points.
 */
#include "app/contact_forms.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "app/startup.h"
#include "app/window_commands.h"
#include "card/cert_list.h"
#include "platform/atomic_file.h"
#include "platform/program_locale.h"
#include "platform/replacement_file.h"
#include "platform/ui_services.h"
#include "signing/data_module.h"
#include "signing/settings.h"

namespace {

const QString kMsgNoFile = QStringLiteral("Datoteka s certifikatom mora biti definirana!");
const QString kMsgAlreadyListed = QStringLiteral("Ovaj certifikat je već u listi!");
const QString kMsgExpired = QStringLiteral("Validnost certifikata istekla. Želite li nastaviti s učitavanjem?");
const QString kMsgPathBad =
    QStringLiteral("Provjera puta certifikacije nije u redu. Želite li nastaviti s učitavanjem?");
const QString kMsgChooseOne = QStringLiteral("Morate odabrati barem jednu kontakt osobu !");
const QString kMsgRecipientBad = QStringLiteral("Odabrani certifikat je neispravan. Želite li nastaviti?");

// Custom item roles above Qt::UserRole, so they do not collide with the display or check-state
// roles. One holds the certificate's address and the other its key name for the later check.
constexpr int kCertRole = Qt::UserRole + 1;
constexpr int kKeyNameRole = Qt::UserRole + 2;

// Empty until SetRecipientWarning sets it; when empty, Accept asks with a plain confirmation box.
TRecipientWarning& RecipientWarning() {
  static TRecipientWarning warning;
  return warning;
}

// Joins with exactly one slash: "certs" + "a.crt" and "certs/" + "a.crt" both give "certs/a.crt".
// An empty folder gives the bare name.
QString InFolder(const QString& folder, const QString& name) {
  if (folder.isEmpty() || folder.endsWith(QLatin1Char('/'))) return folder + name;
  return folder + QLatin1Char('/') + name;
}

// Copies source over target through a new file in the target's folder, so a
// failed copy never leaves a part of a certificate under the listed name.
bool CopyWhole(const QString& source, const QString& target) {
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) return false;
  TReplacementFile out;
  if (!out.Create(target)) return false;
  // Copies in 64 KiB chunks. A read or write failure returns before Commit, so only a complete
  // copy is committed.
  char buf[65536];
  for (;;) {
    const qint64 n = in.read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(buf, static_cast<size_t>(n))) return false;
  }
  return out.Commit(true);
}

// The file a certificate is kept in: its key name, which comes from the issuer's
// name in a certificate that may have arrived in a received container, so a
// separator or a leading dot (a hidden file the folder scan skips) is replaced.
// Loading takes the key name from the certificate, never from the file name.
QString CertFileNameFor(const QString& keyName, const QString& extension) {
  QString name = keyName;
  for (QChar& c : name)
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20) c = QLatin1Char('_');
  // For example ".hidden" becomes "_hidden".
  if (name.startsWith(QLatin1Char('.'))) name[0] = QLatin1Char('_');
  return name + extension;
}

// Certificates may share a key name (a CA without a CN, a serial like 01 from two
// CAs): a further one gets "_2", "_3", ... after it, so no listed certificate's file
// is written over.
QString FreeCertFileName(const std::vector<std::unique_ptr<TCertifikat>>& listed, const QString& keyName,
                         const QString& extension) {
  QString name = CertFileNameFor(keyName, extension);
  auto taken = [&](const QString& n) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const auto& c) { return c->FileName.compare(n, Qt::CaseInsensitive) == 0; });
  };
  // Only names of listed certificates count as taken, compared without case. For key "01" with
  // "01.crt" and "01_2.crt" listed, the result is "01_3.crt".
  for (int n = 2; taken(name); ++n) name = CertFileNameFor(keyName + QStringLiteral("_%1").arg(n), extension);
  return name;
}

// Compares addresses, not contents, so an equal certificate held elsewhere does not count.
bool Owns(const std::vector<std::unique_ptr<TCertifikat>>& list, const TCertifikat* cert) {
  return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.get() == cert; });
}

// Read-only and disabled: the field shows a value but cannot take focus or be changed.
QLineEdit* ReadOnlyField(QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setReadOnly(true);
  e->setEnabled(false);
  return e;
}

}  // namespace

QString CertSerialText(const TCertifikat& cert) {
  // With no settings loaded, the serial is shown in hex.
  if (Settings && Settings->ShowSNCertAsDecimal) return QString::number(cert.SerialInt);
  return cert.SerialHex;
}

QString CertDateTimeText(TDateTime value) { return ShortDateLongTimeText(ToQDateTime(value)); }

QString CertRowName(const TCertifikat& cert) {
  return cert.DisplayName.isEmpty() ? cert.SubjectText : cert.DisplayName;
}

// Any Expired or RootCheck value other than 0 counts as not good, including the value 1 that
// Confirm asks about.
bool CertIsGood(const TCertifikat& cert) { return cert.Expired == 0 && cert.RootCheck == 0; }

// --- TfmUser ---------------------------------------------------------------------

TfmUser::TfmUser(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmUser"));
  setModal(true);
  auto* grid = new QGridLayout;
  int row = 0;
  // Adds a label in column 0 and the field in column 1, with an optional extra widget beside the
  // field; row is captured by reference and advances after each call.
  auto addRow = [&](const QString& label, QWidget* field, QWidget* extra = nullptr) {
    auto* l = new QLabel(label, this);
    l->setBuddy(field);
    grid->addWidget(l, row, 0);
    if (extra) {
      auto* h = new QHBoxLayout;
      h->addWidget(field);
      h->addWidget(extra);
      grid->addLayout(h, row, 1);
    } else {
      grid->addWidget(field, row, 1);
    }
    ++row;
  };
  edCertDat = ReadOnlyField(this);
  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setText(QStringLiteral("..."));
  edNaziv = new QLineEdit(this);
  edeMail = new QLineEdit(this);
  edSBCert = ReadOnlyField(this);
  edIzdanZa = ReadOnlyField(this);
  edIzdanOd = ReadOnlyField(this);
  edValidanOd = ReadOnlyField(this);
  edValidanDo = ReadOnlyField(this);
  addRow(QStringLiteral("Cert. datoteka:"), edCertDat, SpeedButton1);
  addRow(QStringLiteral("Naziv:"), edNaziv);
  addRow(QStringLiteral("e-mail:"), edeMail);
  addRow(QStringLiteral("SB certifikata:"), edSBCert);
  addRow(QStringLiteral("Izdan za:"), edIzdanZa);
  addRow(QStringLiteral("Izdan od:"), edIzdanOd);
  addRow(QStringLiteral("Validan od:"), edValidanOd);
  addRow(QStringLiteral("Validan do:"), edValidanDo);

  btnPotvrdi = new QPushButton(QStringLiteral("&Potvrdi"), this);
  btnOdustani = new QPushButton(QStringLiteral("&Odustani"), this);
  btnPotvrdi->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnPotvrdi);
  buttons->addWidget(btnOdustani);

  auto* top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addLayout(buttons);
  setMinimumWidth(460);

  connect(SpeedButton1, &QToolButton::clicked, this, [this] { Browse(); });
  connect(btnPotvrdi, &QPushButton::clicked, this, [this] { Confirm(); });
  connect(btnOdustani, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

TfmUser::~TfmUser() = default;

void TfmUser::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The name field gets focus on every showing, because the certificate file field is disabled.
  edNaziv->setFocus();
}

void TfmUser::ClearFields() {
  for (QLineEdit* e : {edCertDat, edNaziv, edeMail, edSBCert, edIzdanZa, edIzdanOd, edValidanOd, edValidanDo})
    e->clear();
}

void TfmUser::FillFields() {
  if (!cert_) return;
  // In import mode the file field is left for Browse, which puts the chosen source path there.
  if (mode_ != kCertModeImport) edCertDat->setText(cert_->FileName);
  edNaziv->setText(cert_->DisplayName);
  edeMail->setText(cert_->EMail);
  edSBCert->setText(CertSerialText(*cert_));
  edIzdanZa->setText(cert_->SubjectText);
  // The issuer's text as the certificate layer keeps it: its common name.
  edIzdanOd->setText(cert_->IssuerCommonName);
  edValidanOd->setText(CertDateTimeText(cert_->ValidFrom));
  edValidanDo->setText(CertDateTimeText(cert_->ValidTo));
}

// A certificate handed over in owned takes precedence over the borrowed pointer. Returns true only
// when Confirm ended the dialog with mrOk.
bool TfmUser::Run(int kind, int mode, TCertifikat* certificate, std::unique_ptr<TCertifikat> owned) {
  kind_ = kind;
  mode_ = mode;
  owned_ = std::move(owned);
  cert_ = owned_ ? owned_.get() : certificate;
  ClearFields();
  if (mode_ == kCertModeImport) {
    // A new import starts from nothing, whatever an earlier use left.
    owned_.reset();
    cert_ = nullptr;
    SpeedButton1->setVisible(true);
  } else {
    FillFields();
    SpeedButton1->setVisible(false);
  }
  setWindowTitle(kind_ == kCertKindRoot ? QStringLiteral("Certifikat izdavatelja")
                                        : QStringLiteral("Korisnički certifikat"));
  // Browse and Confirm run from button clicks while exec is blocked here.
  const bool ok = exec() == mrOk;
  // A certificate loaded or handed over here and not taken by the list is dropped.
  owned_.reset();
  // In edit mode cert_ keeps pointing at the certificate passed in; in the other modes it is
  // cleared.
  if (mode_ != kCertModeEdit) cert_ = nullptr;
  return ok;
}

void TfmUser::Browse() {
  // Only import mode has a file to choose; the button is hidden in the other modes.
  if (mode_ != kCertModeImport) return;
  const QString filter = kind_ == kCertKindRoot
                             ? QStringLiteral("PKCS #7 certifikati (*.p7c)|*.p7c|Sve datoteke (*.*)|*.*")
                             : QStringLiteral("X.509 certifikati (*.crt; *. cer)|*.crt; *.cer|Sve datoteke (*.*)|*.*");
  // The dialog opens in InstallPath. The filter text in "description|pattern" form is passed
  // through TSaveDialog::DialogFilter.
  const QString file = Ui().openFileName(QString(), InstallPath, TSaveDialog::DialogFilter(filter));
  if (file.isEmpty()) return;
  // A certificate left from an earlier Browse in this same import is loaded over again.
  if (!owned_) owned_ = std::make_unique<TCertifikat>();
  QString error;
  bool loaded = false;
  if (kind_ == kCertKindRoot) {
    loaded = owned_->LoadFromPkcs7File(file, true, error);
  } else {
    loaded = owned_->LoadFromCrtFile(file, true, error);
    // Only user certificates are checked against the listed root certificates.
    if (loaded && ContactCertList) ContactCertList->CheckAgainstRoots(*owned_);
  }
  // On failure the certificate is dropped and cert_ cleared, but the fields still show the earlier
  // file; Confirm checks cert_ for this case.
  if (!loaded) {
    owned_.reset();
    cert_ = nullptr;
    return;
  }
  cert_ = owned_.get();
  FillFields();
  edCertDat->setText(file);
}

void TfmUser::Confirm() {
  // Import checks run in order: a file name, an existing file, a loaded certificate, not already
  // listed, then two questions. Answering anything but Yes to either question keeps the dialog
  // open.
  if (mode_ == kCertModeImport) {
    const QString file = edCertDat->text();
    if (file.isEmpty()) {
      Ui().messageBox(MsgKind::Error, kMsgNoFile);
      return;
    }
    if (!QFileInfo::exists(file)) {
      Ui().messageBox(MsgKind::Error, QStringLiteral("Nema datoteke \"") + file + QStringLiteral("\""));
      return;
    }
    // The fields may still show an earlier file whose second load failed: there is
    // no certificate to save then.
    if (!cert_) {
      Ui().messageBox(MsgKind::Error, kMsgNoFile);
      return;
    }
    const bool listed = ContactCertList && (kind_ == kCertKindRoot ? ContactCertList->RootExists(*cert_)
                                                                   : ContactCertList->UserExists(*cert_));
    if (listed) {
      Ui().messageBox(MsgKind::Error, kMsgAlreadyListed);
      return;
    }
    if (cert_->Expired == 1 && Ui().messageBox(MsgKind::Confirmation, kMsgExpired) != mrYes) return;
    if (cert_->RootCheck == 1 && Ui().messageBox(MsgKind::Confirmation, kMsgPathBad) != mrYes) return;
  }
  // In add or edit mode, a missing certificate or list leaves the dialog open with no message.
  if (!cert_ || !ContactCertList) return;
  // A ";" or a line break would cut the description line into other fields.
  if (!TCertList::DescriptionTextAllowed(edNaziv->text()) || !TCertList::DescriptionTextAllowed(edeMail->text())) {
    Ui().messageBox(MsgKind::Error, TCertList::DescriptionTextRefused());
    return;
  }
  if (Save()) done(mrOk);
}

// The new texts are written into the certificate first, because the description save reads them
// from it. Each failure path puts the old texts back.
bool TfmUser::Save() {
  TCertList& list = *ContactCertList;
  const bool root = kind_ == kCertKindRoot;
  const QString oldName = cert_->DisplayName;
  const QString oldMail = cert_->EMail;
  cert_->DisplayName = edNaziv->text();
  cert_->EMail = edeMail->text();
  // The file name is chosen among listed certificates of the same kind: ".p7c" for root
  // certificates, ".crt" for user certificates.
  const QString fileName = FreeCertFileName(root ? list.RootCertificates : list.UserCertificates, cert_->KeyName,
                                            root ? QStringLiteral(".p7c") : QStringLiteral(".crt"));
  const QString target = InFolder(root ? list.RootFolder : list.UserFolder, fileName);

  // A certificate whose description line could not be saved is not listed: the
  // list has reported the failure, the certificate goes back to the form and a file
  // that this save made is removed again, so the folder does not list it either.
  auto appendAndSave = [&](bool targetExisted) {
    auto& certs = root ? list.RootCertificates : list.UserCertificates;
    // In import and add modes cert_ is owned_.get(), so the list now owns the object that cert_
    // still points to.
    certs.push_back(std::move(owned_));
    if (root ? list.SaveRootDescriptions() : list.SaveUserDescriptions()) return true;
    // Undoing the append gives the certificate back to owned_, which Run then drops.
    owned_ = std::move(certs.back());
    certs.pop_back();
    // The target can already exist when a file lies in the folder without being listed; such a
    // file is left in place.
    if (!targetExisted) QFile::remove(target);
    cert_->DisplayName = oldName;
    cert_->EMail = oldMail;
    return false;
  };

  switch (mode_) {
    case kCertModeImport: {
      const bool existed = QFileInfo::exists(target);
      // A failed copy is not reported: the refresh after the import reads the
      // folder again, and the certificate is then no longer listed.
      CopyWhole(edCertDat->text(), target);
      cert_->FileName = fileName;  // where it now lies, which deleting it needs
      return appendAndSave(existed);
    }
    case kCertModeAdd: {
      const bool existed = QFileInfo::exists(target);
      // The certificate's DER bytes held in memory are written whole to the target. On failure the
      // target and reason are reported, the texts restored and nothing is listed.
      const QByteArray der(reinterpret_cast<const char*>(cert_->Der), cert_->DerLength);
      QString why;
      if (!WriteFileAtomically(target, der, &why)) {
        Ui().messageBox(MsgKind::Error, QStringLiteral("Neuspješno spremanje certifikata u datoteku \"") + target +
                                            QStringLiteral("\". [") + why + QStringLiteral("]"));
        cert_->DisplayName = oldName;
        cert_->EMail = oldMail;
        return false;
      }
      cert_->FileName = fileName;
      return appendAndSave(existed);
    }
    // Edit mode writes only the description line; the certificate file stays as it is.
    default: {
      if (!(root ? list.SaveRootDescriptions() : list.SaveUserDescriptions())) {
        // The file on disk kept the old texts; so does the certificate.
        cert_->DisplayName = oldName;
        cert_->EMail = oldMail;
        return false;
      }
      return true;
    }
  }
}

// --- TfmUserCertList ---------------------------------------------------------------

namespace {

// Builds a flat three-column list with one selectable row at a time and no in-place editing.
QTreeWidget* MakeCertList(QWidget* parent, const QString& name) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setColumnCount(3);
  list->setHeaderLabels({QStringLiteral("Naziv"), QStringLiteral("SB certifikata"), QStringLiteral("Izdavatelj")});
  list->setColumnWidth(0, 215);
  list->setColumnWidth(1, 135);
  list->setColumnWidth(2, 205);
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setAllColumnsShowFocus(true);
  return list;
}

}  // namespace

TfmUserCertList::TfmUserCertList(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmUserCertList"));
  setWindowTitle(QStringLiteral("Lista evidentiranih certifikata"));
  setModal(true);

  pcLists = new QTabWidget(this);
  tsRootCert = new QWidget(pcLists);
  tsKontaktOsoba = new QWidget(pcLists);
  lwRootCert = MakeCertList(tsRootCert, QStringLiteral("lwRootCert"));
  lwKontaktOsoba = MakeCertList(tsKontaktOsoba, QStringLiteral("lwKontaktOsoba"));
  (new QVBoxLayout(tsRootCert))->addWidget(lwRootCert);
  (new QVBoxLayout(tsKontaktOsoba))->addWidget(lwKontaktOsoba);
  pcLists->addTab(tsRootCert, QStringLiteral("&Certifikati izdavatelja"));
  pcLists->addTab(tsKontaktOsoba, QStringLiteral("Korisnički &certifikati"));

  actDodaj = AddWindowCommand(this, QStringLiteral("actDodaj"), QStringLiteral("&Dodavanje"),
                              QStringLiteral("Dodavanje nove kontakt osobe"));
  actIzmjeni = AddWindowCommand(this, QStringLiteral("actIzmjeni"), QStringLiteral("&Izmjena"),
                                QStringLiteral("Izmjena kontakt osobe"));
  actObrisi = AddWindowCommand(this, QStringLiteral("actObrisi"), QStringLiteral("&Brisanje"),
                               QStringLiteral("Brisanje kontakt osobe"));
  actOsvjezi = AddWindowCommand(this, QStringLiteral("actOsvjezi"), QStringLiteral("O&svježi"),
                                QStringLiteral("Osvježavanje prikaza"));
  actOsvjezi->setShortcut(QKeySequence(Qt::Key_F5));
  actPotvrdi = AddWindowCommand(this, QStringLiteral("actPotvrdi"), QStringLiteral("&Kriptiraj"), QString());
  actZatvori = AddWindowCommand(this, QStringLiteral("actZatvori"), QStringLiteral("I&zlaz"),
                                QStringLiteral("Zatvaranje prozora"));

  auto* buttons = new QHBoxLayout;
  // Parallel arrays: index i pairs a button slot with its command, and the order sets the buttons
  // from left to right.
  QPushButton** bound[] = {&btnDodaj, &btnIzmjeni, &btnObrisi, &btnOsvjezi, &btnPotvrdi, &btnZatvori};
  QAction* const commands[] = {actDodaj, actIzmjeni, actObrisi, actOsvjezi, actPotvrdi, actZatvori};
  for (size_t i = 0; i < std::size(commands); ++i) {
    QAction* a = commands[i];
    // A push button, not a tool button: its caption's "&" gives the Alt shortcut,
    // and one of them can be the window's default button.
    auto* b = new QPushButton(this);
    *bound[i] = b;
    // Takes the command's name without its first three characters, so "actDodaj" gives "btnDodaj".
    b->setObjectName(QStringLiteral("btn") + a->objectName().mid(3));
    b->setMinimumWidth(80);
    // A hidden command's button is hidden with it, not merely greyed.
    auto follow = [a, b] {
      b->setText(a->text());
      b->setToolTip(a->toolTip());
      b->setStatusTip(a->statusTip());
      b->setEnabled(a->isEnabled());
      b->setVisible(a->isVisible());
    };
    follow();
    // Because the button follows each change to its command, the setEnabled and setVisible calls
    // in UpdateActions, RunAdministration and RunPicker also reach the buttons.
    connect(a, &QAction::changed, b, follow);
    // A click triggers the command, so the button and the command's shortcut, such as F5, run the
    // same handler connected below.
    connect(b, &QPushButton::clicked, a, &QAction::trigger);
    buttons->addWidget(b);
  }
  buttons->addStretch();

  auto* top = new QVBoxLayout(this);
  top->addWidget(pcLists);
  top->addLayout(buttons);
  resize(600, 360);

  connect(actDodaj, &QAction::triggered, this, [this] { Add(); });
  connect(actIzmjeni, &QAction::triggered, this, [this] { Edit(); });
  connect(actObrisi, &QAction::triggered, this, [this] { Delete(); });
  connect(actOsvjezi, &QAction::triggered, this, [this] { Refresh(); });
  connect(actPotvrdi, &QAction::triggered, this, [this] { Accept(); });
  connect(actZatvori, &QAction::triggered, this, [this] { done(mrCancel); });
  connect(pcLists, &QTabWidget::currentChanged, this, [this] { UpdateActions(); });
  for (QTreeWidget* l : {lwRootCert, lwKontaktOsoba})
    connect(l, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });

  // The lists and command states are filled before the first show; showEvent fills them again each
  // time the window is shown.
  Refresh();
}

void TfmUserCertList::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Refresh();
}

// Reloads both lists from disk and rebuilds every row, so check marks set earlier are lost.
void TfmUserCertList::Refresh() {
  Ui().setWaitCursor(true);
  if (ContactCertList) ContactCertList->LoadAll();
  Fill();
  Ui().setWaitCursor(false);
}

void TfmUserCertList::AddRow(QTreeWidget* list, TCertifikat* cert) {
  auto* item = new QTreeWidgetItem(list);
  item->setText(0, CertRowName(*cert));
  item->setText(1, CertSerialText(*cert));
  item->setText(2, cert->IssuerCommonName);
  // The address is stored as an integer, and the key name beside it for RowCertificate's check.
  item->setData(0, kCertRole, QVariant::fromValue(reinterpret_cast<quintptr>(cert)));
  item->setData(0, kKeyNameRole, cert->KeyName);
  // Check boxes appear only in the user list and only in picker mode. RunPicker sets checkBoxes_
  // before exec, and the Refresh in showEvent then builds rows with boxes.
  if (checkBoxes_ && list == lwKontaktOsoba) {
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
  }
}

void TfmUserCertList::Fill() {
  lwRootCert->clear();
  lwKontaktOsoba->clear();
  if (ContactCertList) {
    for (const auto& c : ContactCertList->RootCertificates) AddRow(lwRootCert, c.get());
    for (const auto& c : ContactCertList->UserCertificates) AddRow(lwKontaktOsoba, c.get());
  }
  UpdateActions();
}

TCertifikat* TfmUserCertList::RowCertificate(QTreeWidgetItem* item) const {
  if (!item || !ContactCertList) return nullptr;
  auto* cert = reinterpret_cast<TCertifikat*>(item->data(0, kCertRole).value<quintptr>());
  // Rows outlive a reload of the contact list that nobody refilled them after:
  // only a certificate the list still holds, and still the row's own (a new one
  // may sit at a freed one's address), is handed out.
  const auto& certs =
      item->treeWidget() == lwRootCert ? ContactCertList->RootCertificates : ContactCertList->UserCertificates;
  if (!cert || !Owns(certs, cert) || cert->KeyName != item->data(0, kKeyNameRole).toString()) return nullptr;
  return cert;
}

QTreeWidget* TfmUserCertList::ActiveList() const {
  return pcLists->currentWidget() == tsRootCert ? lwRootCert : lwKontaktOsoba;
}

int TfmUserCertList::ActiveKind() const { return ActiveList() == lwRootCert ? kCertKindRoot : kCertKindUser; }

void TfmUserCertList::UpdateActions() {
  // Edit and delete need a selected row on the visible tab; the other commands stay enabled.
  const bool selected = !ActiveList()->selectedItems().isEmpty();
  actIzmjeni->setEnabled(selected);
  actObrisi->setEnabled(selected);
}

// Checks every user row whose certificate is still listed and good, without unchecking any, and
// returns how many it checked.
int TfmUserCertList::CheckGoodContacts() {
  int count = 0;
  for (int i = 0; i < lwKontaktOsoba->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = lwKontaktOsoba->topLevelItem(i);
    TCertifikat* cert = RowCertificate(item);
    if (!cert || !CertIsGood(*cert)) continue;
    item->setCheckState(0, Qt::Checked);
    ++count;
  }
  return count;
}

std::vector<TCertifikat*> TfmUserCertList::CheckedContacts() const {
  std::vector<TCertifikat*> out;
  for (int i = 0; i < lwKontaktOsoba->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = lwKontaktOsoba->topLevelItem(i);
    // Rows without a check state, as in administration mode, are skipped, so the result is then
    // empty.
    if (item->data(0, Qt::CheckStateRole).isNull() || item->checkState(0) != Qt::Checked) continue;
    if (TCertifikat* cert = RowCertificate(item)) out.push_back(cert);
  }
  return out;
}

void TfmUserCertList::Add() {
  // After a successful import the whole list is read again from disk, which also shows the new
  // file.
  if (RunUserCertDialog(ActiveKind(), kCertModeImport, nullptr)) Refresh();
}

void TfmUserCertList::Edit() {
  const QList<QTreeWidgetItem*> selected = ActiveList()->selectedItems();
  if (selected.isEmpty()) return;
  QTreeWidgetItem* item = selected.front();
  TCertifikat* cert = RowCertificate(item);
  if (!cert) return;
  // Only the name column is updated; the serial and issuer are not changed by the editor.
  if (RunUserCertDialog(ActiveKind(), kCertModeEdit, cert)) item->setText(0, cert->DisplayName);
}

void TfmUserCertList::Delete() {
  QTreeWidget* list = ActiveList();
  const QList<QTreeWidgetItem*> selected = list->selectedItems();
  if (selected.isEmpty()) return;
  QTreeWidgetItem* item = selected.front();
  TCertifikat* cert = RowCertificate(item);
  if (!cert) return;
  const QString question = QStringLiteral("Da li ste sigurni da želite obrisati certifikat iz liste ?\r\n[") +
                           item->text(0) + QStringLiteral("; SB=") + item->text(1) + QStringLiteral("]");
  if (Ui().messageBox(MsgKind::Confirmation, question) != mrYes) return;
  const bool root = list == lwRootCert;
  // On success the description line is saved and the row removed.
  if (root ? ContactCertList->DeleteRoot(cert) : ContactCertList->DeleteUser(cert)) {
    root ? ContactCertList->SaveRootDescriptions() : ContactCertList->SaveUserDescriptions();
    delete item;
  }
  // Rebuilt from the list in memory in every case, including a refused deletion, so the rows match
  // the list.
  Fill();
}

// With 3 checked of which 2 are good, the user is asked. Yes and No pass through unchanged, any
// other answer becomes mrCancel, and RunPicker returns true only for mrYes.
void TfmUserCertList::Accept() {
  std::vector<const TCertifikat*> checked;
  int good = 0;
  for (TCertifikat* cert : CheckedContacts()) {
    checked.push_back(cert);
    if (CertIsGood(*cert)) ++good;
  }
  // With nothing checked the warning is shown and the window stays open.
  if (checked.empty()) {
    Ui().messageBox(MsgKind::Warning, kMsgChooseOne);
    return;
  }
  if (good == static_cast<int>(checked.size())) {
    done(mrYes);
    return;
  }
  const TRecipientWarning& warning = RecipientWarning();
  const int answer =
      warning ? warning(kMsgRecipientBad, checked) : Ui().messageBox(MsgKind::Confirmation, kMsgRecipientBad);
  done(answer == mrYes ? mrYes : answer == mrNo ? mrNo : mrCancel);
}

void TfmUserCertList::RunAdministration() {
  checkBoxes_ = false;
  // Shows both tabs and opens on the user tab, with Izmjena as the default button.
  pcLists->setTabVisible(pcLists->indexOf(tsRootCert), true);
  pcLists->setCurrentWidget(tsKontaktOsoba);
  for (QAction* a : {actDodaj, actIzmjeni, actObrisi}) a->setVisible(true);
  actPotvrdi->setVisible(false);
  btnPotvrdi->setDefault(false);
  btnIzmjeni->setDefault(true);
  exec();
}

bool TfmUserCertList::RunPicker() {
  checkBoxes_ = true;
  // The user tab is made current before the root tab is hidden, so the hidden tab is never the
  // current one.
  pcLists->setCurrentWidget(tsKontaktOsoba);
  pcLists->setTabVisible(pcLists->indexOf(tsRootCert), false);
  // Only Kriptiraj, O&svježi and I&zlaz remain visible.
  for (QAction* a : {actDodaj, actIzmjeni, actObrisi}) a->setVisible(false);
  actPotvrdi->setVisible(true);
  btnIzmjeni->setDefault(false);
  btnPotvrdi->setDefault(true);
  return exec() == mrYes;
}

// --- entry points ------------------------------------------------------------------

namespace {
// Start-up may already have made these windows; otherwise they are created on first use and stay
// in their AppForms slots.
TfmUser& Editor() {
  if (!fmUser) fmUser = new TfmUser;
  return *fmUser;
}
TfmUserCertList& ListWindow() {
  if (!fmUserCertList) fmUserCertList = new TfmUserCertList;
  return *fmUserCertList;
}
}  // namespace

bool RunUserCertDialog(int kind, int mode, TCertifikat* certificate) {
  // Adding a given certificate hands it over: that road is RunAddContactDialog.
  if (mode == kCertModeAdd) return false;
  if (mode == kCertModeEdit && !certificate) return false;
  return Editor().Run(kind, mode, certificate);
}

bool RunAddContactDialog(std::unique_ptr<TCertifikat>& certificate) {
  if (!certificate) return false;
  TCertifikat* cert = certificate.get();
  // The editor drops what it holds when the window is cancelled; the caller keeps
  // its certificate then, so hand over a copy only on success.
  auto copy = std::make_unique<TCertifikat>(*cert);
  TCertifikat* listed = copy.get();
  const bool ok = Editor().Run(kCertKindUser, kCertModeAdd, nullptr, std::move(copy));
  // The caller's certificate is released only when the copy now sits in the user list; on cancel
  // or failure the caller keeps it.
  if (ok && ContactCertList && Owns(ContactCertList->UserCertificates, listed)) certificate.reset();
  return ok;
}

void RunContactListDialog() { ListWindow().RunAdministration(); }

bool SelectRecipients() { return ListWindow().RunPicker(); }

void SetRecipientWarning(TRecipientWarning warning) { RecipientWarning() = std::move(warning); }

// Gives the start-up two entries, each with a name, an existence test, a create and a destroy.
// Destroy deletes the window and clears its slot, so Editor and ListWindow create a new one on
// next use.
std::vector<TStartUpForm> ContactStartUpForms() {
  return {{QStringLiteral("fmUser"), true, [] { return fmUser != nullptr; }, [] { fmUser = new TfmUser; },
           [] {
             delete fmUser;
             fmUser = nullptr;
           }},
          {QStringLiteral("fmUserCertList"), true, [] { return fmUserCertList != nullptr; },
           [] { fmUserCertList = new TfmUserCertList; },
           [] {
             delete fmUserCertList;
             fmUserCertList = nullptr;
           }}};
}
