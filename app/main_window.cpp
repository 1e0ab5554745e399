/*
 * The program's main window: a folder tree, a file list filtered into plain, signed and encrypted
 * files, and lower lists that show a signed file's signers or an encrypted file's recipients,
 * together with the commands that sign, encrypt, decrypt, extract, revoke and mail the selected
 * file. Construction builds the widgets and actions, then the card component, then FormCreate
 * loads the settings and the contact certificates; FormShow applies them and, when a command-line
 * argument is given, opens that file. Selecting a file parses it into rows that own their signer
 * or recipient records, and UpdateActions works out every command's enabled state from the filter,
 * the selection, those rows and the card's login. Card events, a polling timer while logged out
 * and the event loop's idle signal keep the commands and the login offer in step with the card.
 * The command-line road chains folder choice, filter choice, item lookup, decryption and automatic
 * extraction of the original, then ends the program.
 */
#include "app/main_window.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <utility>

#include "app/about_box.h"
#include "app/contact_forms.h"
#include "app/data_sheet.h"
#include "app/email.h"
#include "app/file_associations.h"
#include "app/folder_tree.h"
#include "app/mbr_register.h"
#include "app/settings_dialog.h"
#include "app/signature_details.h"
#include "app/window_commands.h"
#include "card/acg_component.h"
#include "card/card_actions.h"
#include "card/card_objects.h"
#include "card/cert_list.h"
#include "card/certificate.h"
#include "card/cryptoki.h"
#include "card/registry.h"
#include "platform/scope_exit.h"
#include "platform/ui_services.h"
#include "signing/activity_log.h"
#include "signing/decrypt.h"
#include "signing/encrypt.h"
#include "signing/encrypted_container.h"
#include "signing/extract_revoke.h"
#include "signing/file_utils.h"
#include "signing/progress_window.h"
#include "signing/settings.h"
#include "signing/sign_file.h"
#include "signing/verify.h"

// When set, FormShow hands the first command-line argument to this in place of
// OpenCommandLineFile.
std::function<void(TfmMain&, const QString&)> TfmMain::CommandLineRoad;
// When set, Step passes each lifecycle step's name to it; when empty, Step does nothing.
std::function<void(const QString&)> TfmMain::Trace;

// ---- rows that own their records ---------------------------------------------------

template <class RecordType, int TypeOffset>
TRecordRow<RecordType, TypeOffset>::TRecordRow(QTreeWidget* list, std::unique_ptr<RecordType> record)
    : QTreeWidgetItem(list, kType), Record(std::move(record)) {
  // Only rows that actually hold a record are counted, so a row built with a null record leaves
  // LiveRecords unchanged.
  if (Record) ++live_;
}

template <class RecordType, int TypeOffset>
TRecordRow<RecordType, TypeOffset>::~TRecordRow() {
  // Mirrors the constructor's test, so each row subtracts only what it added.
  if (Record) --live_;
}

template <class RecordType, int TypeOffset>
RecordType* TRecordRow<RecordType, TypeOffset>::RecordOf(const QTreeWidgetItem* item) {
  // Only an item whose type() is this class's kType is cast; a null item or any other row kind
  // gives nullptr, so callers can pass any list item.
  return item && item->type() == kType ? static_cast<const TRecordRow*>(item)->Record.get() : nullptr;
}

template <class RecordType, int TypeOffset>
int TRecordRow<RecordType, TypeOffset>::LiveRecords() {
  return live_;
}

// The member definitions live in this file, so the two record kinds the lists use are instantiated
// here for other files to link against.
template class TRecordRow<TSignerRecord, 1>;
template class TRecordRow<TRecipientRecord, 2>;

namespace {

// Widths of the status panels at start; panel 3 takes what is left of the bar.
constexpr int kPanelWidths[4] = {300, 100, 140, 50};
// Panel 2's least width when panel 1 is hidden by the settings; it takes over the room panel 1
// would have used.
constexpr int kPanel2WidthWithoutMbr = 240;
// Each file-list row shows only the file's name and keeps its absolute path under this role;
// SelectedFile and FindCommandLineItem read it back.
constexpr int kPathRole = Qt::UserRole;

// The three tags that prefix this window's activity-log lines.
const QString kTagSelected = QStringLiteral("[Selektirana datoteka]");
const QString kTagDecrypt = QStringLiteral("[Dekripcija]");
const QString kTagCommandLine = QStringLiteral("[Otvaranje Preko Ext]");

// Writes nothing while logging is off; actZapAktivnostiExecute sets the flag only once a stream is
// open.
void Log(const QString& tag, const QString& text) {
  if (ActivityLogOn) WriteActivityLog(ActivityLogStream, tag, text);
}

// Whether upperName (upper-cased) ends in the extension ext (upper-cased, with
// its dot). Only the end of the name counts, whatever its length.
bool EndsIn(const QString& upperName, const QString& ext) { return upperName.endsWith(ext); }

// The packed extension, upper-cased, with a dot in front: "enc" before the settings exist gives
// ".ENC".
QString PackedExt() { return "." + (Settings ? Settings->PackedFileExt : QStringLiteral("enc")).toUpper(); }

// In the customer edition a name ending in ".QVD" also counts as packed, so such files appear
// under the encrypted filter.
bool IsPackedName(const QString& upperName) {
  return EndsIn(upperName, PackedExt()) || (IsCustomerEdition() && EndsIn(upperName, ".QVD"));
}

// Signed files are recognised by the fixed ".SGN" ending alone, regardless of the settings.
bool IsSignedName(const QString& upperName) { return EndsIn(upperName, ".SGN"); }

// Uses the decimal value only when the settings ask for it; otherwise, and before the settings
// exist, the hex text the caller passes.
QString SerialShown(int32_t value, const QString& hex) {
  if (Settings && Settings->ShowSNCertAsDecimal) return QString::number(value);
  return hex;
}

// Whether the card's owner made this signature: the card's own certificate, byte for
// byte, not a serial or a name that another issuer's certificate may carry too.
bool SignedWithCard(const TACGComponent* card, const TSignerRecord* record) {
  // Every link is tested: no card, no card certificate or no record means the signature is not the
  // card owner's.
  return card && card->UserCertificate() && record &&
         SameCertificate(card->UserCertificate()->DerBytes(), record->Certificate);
}

// Pads to three digits with zeros and never truncates: 7 gives "007", 1234 stays "1234".
QString Position(int i) { return QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')); }

// Lists are read-only, select whole rows and show no tree lines; widths are applied one per column
// in order, so fewer widths than columns leave the rest at the default.
QTreeWidget* MakeList(QWidget* parent, const char* name, const QStringList& columns, const QList<int>& widths) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(QLatin1String(name));
  list->setRootIsDecorated(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setColumnCount(int(columns.size()));
  list->setHeaderLabels(columns);
  for (int i = 0; i < widths.size(); ++i) list->setColumnWidth(i, widths[i]);
  return list;
}

// A lower panel of the window, 120 high, whose one list fills it.
QWidget* MakeListPanel(QWidget* parent, const char* name) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(QLatin1String(name));
  panel->setFixedHeight(120);
  auto* fill = new QVBoxLayout(panel);
  fill->setContentsMargins(0, 0, 0, 0);
  // The layout starts empty: the caller adds the panel's list through panel->layout().
  return panel;
}

}  // namespace

// The order matters: the widgets and menus must exist before the card component, which inserts its
// login command into "&Datoteka", and FormCreate reads the component's state right after Loaded.
TfmMain::TfmMain(const QStringList& arguments, QWidget* parent) : QMainWindow(parent), arguments_(arguments) {
  // The variable names the window from the start of its creation, as the card
  // events during loading may reach it.
  fmMain = this;
  setObjectName("fmMain");
  // Builds the actions and menus too, including loginSeparator_, which BuildCardComponent needs.
  BuildWidgets();
  // The recipient picker asks its question in the signature details window.
  SetRecipientWarning(ConfirmRecipientCertificates);
  BuildCardComponent();
  // FormCreate queries LoggedIn and LibraryInitialized immediately after this call.
  DUDComponent->Loaded();
  FormCreate();
}

// Clears the global only while it still names this window, so a newer window's entry is left
// alone.
TfmMain::~TfmMain() {
  if (fmMain == this) fmMain = nullptr;
}

void TfmMain::Step(const QString& name) {
  if (Trace) Trace(name);
}

// ---- widgets ---------------------------------------------------------------------

QAction* TfmMain::MakeAction(const char* name, const QString& caption, const QString& hint,
                             void (TfmMain::*execute)()) {
  // A null execute leaves the action unconnected, so the caller can wire it itself, as actIzlaz is
  // wired to close.
  QAction* action = MakeCommand(this, QLatin1String(name), caption, hint);
  if (execute) connect(action, &QAction::triggered, this, execute);
  return action;
}

void TfmMain::BuildActions() {
  MakeCommands();
  BuildMenus();
  BuildToolBar();
}

void TfmMain::MakeCommands() {
  actPrikaziOrigDat = MakeAction("actPrikaziOrigDat", "&Otvori datoteku", "Pregledavanje originale datoteke",
                                 &TfmMain::actPrikaziOrigDatExecute);
  actQVDPotpisivanje =
      MakeAction("actQVDPotpisivanje", "&Potpiši", "Potpisivanje datoteke", &TfmMain::actQVDPotpisivanjeExecute);
  actQVDPakiranje = MakeAction("actQVDPakiranje", "&Kriptiraj", "Priprema potpisane datoteke za slanje",
                               &TfmMain::actQVDPakiranjeExecute);
  actKriptAndSend = MakeAction("actKriptAndSend", "Kriptiraj i pošalji e-mail",
                               "Kriptiranje potpisane datoteke i slanje na e-mail", &TfmMain::actKriptAndSendExecute);
  actIzvlacenjeIzvorne =
      MakeAction("actIzvlacenjeIzvorne", "Pohrani &izvornu datoteku", "Pohranjivanje izvorne datoteke iz potpisane",
                 &TfmMain::actIzvlacenjeIzvorneExecute);
  actCoverPage = MakeAction("actCoverPage", "Ispiši podatke o &datoteci", "Ispis podataka o potpisanoj datoteci",
                            &TfmMain::actCoverPageExecute);
  actProvjeraPotpisa =
      MakeAction("actProvjeraPotpisa", "Dek&riptiraj", "Dekriptiranje datoteke", &TfmMain::actProvjeraPotpisaExecute);
  actSendeMail =
      MakeAction("actSendeMail", "Pošalji &e-mail", "Slanje datoteke e-poštom", &TfmMain::actSendeMailExecute);
  actPovuciPotpis = MakeAction("actPovuciPotpis", "Pov&uci potpis", "Povlačenje potpisa iz datoteke",
                               &TfmMain::actPovuciPotpisExecute);
  actDodajUKO = MakeAction("actDodajUKO", "&Dodaj u kontakt osobe", "Dodavanje pošiljatelja u listu kontakt osoba",
                           &TfmMain::actDodajUKOExecute);
  actDetPotpisa = MakeAction("actDetPotpisa", "&Analitika potpisa",
                             "Detaljan prikaz izvršenih provjera i njihovih rezultata", &TfmMain::actDetPotpisaExecute);
  actOsvjeziPrikaz =
      MakeAction("actOsvjeziPrikaz", "&Osvježi", "Osvježavanje prikaza", &TfmMain::actOsvjeziPrikazExecute);
  // The refresh command sits in no menu and on no tool bar; adding it to the window is what makes
  // F5 work anywhere inside it.
  actOsvjeziPrikaz->setShortcut(QKeySequence(Qt::Key_F5));
  actOsvjeziPrikaz->setShortcutContext(Qt::WindowShortcut);
  addAction(actOsvjeziPrikaz);
  actEvidencijaMbr = MakeAction("actEvidencijaMbr", "&Evidencija matičnih brojeva",
                                "Ažuriranje evidencije matičnih brojeva", &TfmMain::actEvidencijaMbrExecute);
  actAdminKontaktOsoba = MakeAction("actAdminKontaktOsoba", "&Certifikati", "Administracija certifikata",
                                    &TfmMain::actAdminKontaktOsobaExecute);
  actPostavke = MakeAction("actPostavke", "&Postavke programa", "Podešavanje postavki rada programa",
                           &TfmMain::actPostavkeExecute);
  actOProgramu = MakeAction("actOProgramu", "&O programu", QString(), &TfmMain::actOProgramuExecute);
  actIzlaz = MakeAction("actIzlaz", "I&zlaz", "Kraj rada s programom", nullptr);
  connect(actIzlaz, &QAction::triggered, this, &QWidget::close);

  // Has no caption and appears in no menu: Ctrl+Alt+L, added to the window, is the only way to
  // reach the activity-log switch.
  actZapAktivnosti = new QAction(this);
  actZapAktivnosti->setObjectName("actZapAktivnosti");
  actZapAktivnosti->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L));
  actZapAktivnosti->setShortcutContext(Qt::WindowShortcut);
  connect(actZapAktivnosti, &QAction::triggered, this, &TfmMain::actZapAktivnostiExecute);
  addAction(actZapAktivnosti);
}

void TfmMain::BuildMenus() {
  // The file commands, as the "&Datoteka" menu holds them before its exit.
  auto fileCommands = [this](QMenu* menu) {
    // The same commands in the same order as the tool bar's first group.
    menu->addActions({actPrikaziOrigDat, actQVDPotpisivanje, actQVDPakiranje, actKriptAndSend, actIzvlacenjeIzvorne});
    menu->addSeparator();
    menu->addAction(actCoverPage);
    menu->addSeparator();
    menu->addActions({actProvjeraPotpisa, actSendeMail});
  };
  mnuDatoteka = menuBar()->addMenu("&Datoteka");
  fileCommands(mnuDatoteka);
  // The card's login command goes in front of this separator once the card
  // component exists.
  loginSeparator_ = mnuDatoteka->addSeparator();
  mnuDatoteka->addAction(actIzlaz);
  mnuPregled = menuBar()->addMenu("&Pregled");
  mnuMaticniBroj = mnuPregled->addMenu("&Matični broj");
  mnuPregled->addActions({actEvidencijaMbr, actAdminKontaktOsoba, actPostavke});
  mnuPomoc = menuBar()->addMenu("P&omoć");
  mnuPomoc->addAction(actOProgramu);
  // Before either menu opens, the enabled states are worked out afresh; the context menus get the
  // same treatment through PopUpOnRequest.
  for (QMenu* menu : {mnuDatoteka, mnuPregled}) connect(menu, &QMenu::aboutToShow, this, &TfmMain::UpdateActions);

  // The context menus hold the very same QAction objects as the main menus, so enabling a command
  // in one place enables it in both.
  pmDatoteke = new QMenu(this);
  pmDatoteke->setObjectName("pmDatoteke");
  fileCommands(pmDatoteke);
  pmPotpisnici = new QMenu(this);
  pmPotpisnici->setObjectName("pmPotpisnici");
  pmPotpisnici->addActions({actPovuciPotpis, actDodajUKO});
  pmPotpisnici->addSeparator();
  pmPotpisnici->addAction(actDetPotpisa);
}

void TfmMain::BuildToolBar() {
  // The tool bar's buttons carry the captions (the menus keep them on one line);
  // the longer ones take two lines, so that every command of the bar fits the
  // window's starting width instead of hiding behind the bar's overflow arrow.
  const std::pair<QAction*, const char*> twoLines[] = {
      {actPrikaziOrigDat, "Otvori\ndatoteku"},
      {actKriptAndSend, "Kriptiraj i\npošalji e-mail"},
      {actIzvlacenjeIzvorne, "Pohrani\nizvornu datoteku"},
      {actCoverPage, "Ispiši podatke\no datoteci"},
      {actPovuciPotpis, "Povuci\npotpis"},
  };
  // With ToolButtonTextOnly the tool bar shows each action's icon text, while the menus keep the
  // one-line text, so only the bar shows the line breaks.
  for (const auto& [action, text] : twoLines) action->setIconText(QString::fromUtf8(text));
  tbAlati = addToolBar("Alati");
  tbAlati->setObjectName("tbAlati");
  tbAlati->setMovable(false);
  tbAlati->setToolButtonStyle(Qt::ToolButtonTextOnly);
  tbAlati->addActions({actPrikaziOrigDat, actQVDPotpisivanje, actQVDPakiranje, actKriptAndSend, actIzvlacenjeIzvorne});
  tbAlati->addSeparator();
  tbAlati->addAction(actCoverPage);
  tbAlati->addSeparator();
  tbAlati->addAction(actProvjeraPotpisa);
  tbAlati->addSeparator();
  tbAlati->addAction(actPovuciPotpis);
}

void TfmMain::BuildWidgets() {
  resize(722, 482);
  // Centres the starting 722 by 482 window on the screen's available area, when a screen is known.
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());

  BuildActions();

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setChildrenCollapsible(false);
  BuildFolderTree(splitter);

  auto* right = new QWidget(splitter);
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  BuildFilter(right, column);
  BuildFileList(right, column);
  BuildLowerLists(right, column);

  // Both widgets are already children of the splitter; adding them again fixes their order, with
  // the tree on the left.
  splitter->addWidget(stvListaDirektoija);
  splitter->addWidget(right);
  // The two sizes add up to the starting window width of 722; the stretch factor then gives any
  // extra width to the right-hand side only.
  splitter->setSizes({185, 722 - 185});
  splitter->setStretchFactor(1, 1);
  setCentralWidget(splitter);

  BuildStatusBar();
}

void TfmMain::BuildFolderTree(QSplitter* splitter) {
  stvModel = new QFileSystemModel(this);
  // Only folders and drives appear in the tree, hidden ones included; the files are listed
  // separately.
  stvModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::Drives);
  stvModel->setRootPath(QDir::rootPath());
  stvListaDirektoija = new QTreeView(splitter);
  stvListaDirektoija->setObjectName("stvListaDirektoija");
  stvListaDirektoija->setModel(stvModel);
  stvListaDirektoija->setHeaderHidden(true);
  // Only the name column is kept; size, type and date columns are hidden.
  for (int c = 1; c < stvModel->columnCount(); ++c) stvListaDirektoija->hideColumn(c);
  stvListaDirektoija->setMinimumWidth(120);
  // SetCurrentFolder goes through this follower to move the tree to a path.
  stvFollower_ = new TFolderTreeFollower(stvListaDirektoija, stvModel);
  // Each change of the current folder clears the lower lists and refills the file list.
  connect(stvListaDirektoija->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { stvListaDirektoijaChange(); });
}

void TfmMain::BuildFilter(QWidget* right, QVBoxLayout* column) {
  auto* filter = new QGroupBox(" Filter ", right);
  auto* filterRow = new QHBoxLayout(filter);
  rbIzvorne = new QRadioButton("Izvorne", filter);
  rbIzvorne->setObjectName("rbIzvorne");
  rbPotpisane = new QRadioButton("Potpisane", filter);
  rbPotpisane->setObjectName("rbPotpisane");
  rbPakirane = new QRadioButton("Kriptirane", filter);
  rbPakirane->setObjectName("rbPakirane");
  rbIzvorne->setChecked(true);
  for (QRadioButton* rb : {rbIzvorne, rbPotpisane, rbPakirane}) {
    filterRow->addWidget(rb);
    // All three buttons share one handler, which reads which button is now checked.
    connect(rb, &QRadioButton::clicked, this, &TfmMain::rbIzvorneClick);
  }
  filterRow->addStretch(1);
  column->addWidget(filter);
}

void TfmMain::PopUpOnRequest(QTreeWidget* list, QMenu* menu) {
  list->setContextMenuPolicy(Qt::CustomContextMenu);
  // The enabled states are refreshed before the menu pops up, at the point clicked inside the
  // list's viewport.
  connect(list, &QTreeWidget::customContextMenuRequested, this, [this, list, menu](const QPoint& at) {
    UpdateActions();
    menu->popup(list->viewport()->mapToGlobal(at));
  });
}

void TfmMain::BuildFileList(QWidget* right, QVBoxLayout* column) {
  slvDatoteke = new QTreeWidget(right);
  slvDatoteke->setObjectName("slvDatoteke");
  slvDatoteke->setRootIsDecorated(false);
  slvDatoteke->setHeaderHidden(true);
  slvDatoteke->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Single selection: SelectedFile reads only the first selected row.
  slvDatoteke->setSelectionMode(QAbstractItemView::SingleSelection);
  PopUpOnRequest(slvDatoteke, pmDatoteke);
  connect(slvDatoteke, &QTreeWidget::itemSelectionChanged, this, &TfmMain::slvDatotekeChange);
  connect(slvDatoteke, &QTreeWidget::itemClicked, this, &TfmMain::slvDatotekeClick);
  connect(slvDatoteke, &QTreeWidget::itemDoubleClicked, this, &TfmMain::slvDatotekeDblClick);
  column->addWidget(slvDatoteke, 1);
}

void TfmMain::BuildLowerLists(QWidget* right, QVBoxLayout* column) {
  pnlPrimatelj = MakeListPanel(right, "pnlPrimatelj");
  lwPrimatelj = MakeList(pnlPrimatelj, "lwPrimatelj", {"SB certifikata", "Primatelj"}, {137, 320});
  pnlPrimatelj->layout()->addWidget(lwPrimatelj);
  // The recipient panel stays hidden until the encrypted filter is chosen; rbIzvorneClick toggles
  // both lower panels.
  pnlPrimatelj->hide();
  column->addWidget(pnlPrimatelj);

  pnlPotpisnici = MakeListPanel(right, "pnlPotpisnici");
  lvPotpisnici =
      MakeList(pnlPotpisnici, "lvPotpisnici", {"Rbr", "SB certifikata", "Potpisnik", "Potpis"}, {30, 137, 275, 70});
  PopUpOnRequest(lvPotpisnici, pmPotpisnici);
  // Changing the selected signer changes whether revoke and add-to-contacts are allowed.
  connect(lvPotpisnici, &QTreeWidget::itemSelectionChanged, this, &TfmMain::UpdateActions);
  pnlPotpisnici->layout()->addWidget(lvPotpisnici);
  column->addWidget(pnlPotpisnici);
}

void TfmMain::BuildStatusBar() {
  // Panel 0 is the bar's own message area, where the hints of the commands go;
  // panels 1 to 3 follow it in order on the right.
  QStatusBar* bar = statusBar();
  bar->setObjectName("sbStatusi");
  // texts[0] is never used: panel 0 is the bar's own message area, not a label.
  const QString texts[4] = {QString(), kPanelMbr, kPanelCertSerial, kPanelCardSerial};
  for (int i = 1; i < 4; ++i) {
    panels_[i] = new QLabel(texts[i], bar);
    panels_[i]->setObjectName(QStringLiteral("sbPanel%1").arg(i));
    panels_[i]->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    bar->addPermanentWidget(panels_[i]);
  }
  // The widths are each panel's least: a text that needs more (a long serial in
  // this font) widens its panel rather than being cut off.
  panels_[1]->setMinimumWidth(kPanelWidths[1]);
  panels_[2]->setMinimumWidth(kPanelWidths[2]);
  panels_[3]->setMinimumWidth(kPanelWidths[3]);
}

void TfmMain::BuildCardComponent() {
  DUDComponent = new TACGComponent(this);
  DUDComponent->setObjectName("DUDComponent");
  TACGComponent& c = *DUDComponent;
  c.CheckInitRSAFunkc = true;
  c.DefaultPKCS11DLL = QStringLiteral("acpkcs.dll");
  c.DefaultProgramReg = QStringLiteral("SOFTWARE\\VodezOdir\\%s");
  // Login mode is what allows the card-insertion handler and the logged-out watch to offer the
  // login on their own.
  c.SetAutoMode(amLogin);
  // FormCreate ends the program when the card library is not initialised, unless this flag is set.
  c.EnableWorkWithoutPKCS = true;
  c.EnterPINfmCaption = QStringLiteral("Prijava na karticu");
  c.EnterPINlbCaption = QStringLiteral("Unesite PIN");
  // Off at creation; FormShow and actPostavkeExecute take the real value from the settings.
  c.LogOutOnClose = false;
  c.PinPrompt = true;
  c.PKCS11DLLReg = QStringLiteral("SOFTWARE\\VodezOdir\\%s\\PKCS #11 DLL");
  c.RootRegKey = HKEY_LOCAL_MACHINE;

  c.OnAfterLogin = [this](TACGComponent* s) { DUDComponentAfterLogin(s); };
  c.OnAfterLogout = [this](TACGComponent* s) { DUDComponentAfterLogout(s); };
  c.OnInsertRemoveCard = [this](CK_SESSION_HANDLE h, CK_NOTIFICATION e, void* app) {
    DUDComponentInsertRemoveCard(h, e, app);
  };
  // One handler serves all five error callbacks, and it shows only positive error codes.
  auto error = [this](TACGComponent* s, int code, const QString& text) { DUDComponentLoginError(s, code, text); };
  c.OnLoginError = error;
  c.OnLogoutError = error;
  c.OnCloseSessionError = error;
  c.OnOpenSessionError = error;
  c.OnOtherError = error;

  DUDLogin1 = new TACGLogin(this);
  DUDLogin1->setObjectName("DUDLogin1");
  DUDLogin1->setTarget(this);
  // In "&Datoteka" the P belongs to "&Potpiši": the login gets a letter of its own,
  // N (an underline under the j of "Prijava" would hide in its descender).
  DUDLogin1->setText(kLoginCaption);
  // Working without a card is not for the rest of the run: the login can be asked
  // for again from the menu, before the exit.
  mnuDatoteka->insertAction(loginSeparator_, DUDLogin1);
  // A separator in front of the login as well, so the login sits between two separators, apart
  // from the file commands and from the exit.
  mnuDatoteka->insertSeparator(DUDLogin1);

  // The commands follow every change of the card's state at once (a removal logs
  // out only after its logout event has run), and, as update handlers do, every
  // time the program falls idle.
  connect(DUDComponent, &TACGComponent::StateChanged, this, [this] {
    UpdateActions();
    FollowCardWhileLoggedOut();
  });
  // Polls the reader while no one is logged in, since without a session no card notice arrives.
  cardWatch_ = new QTimer(this);
  cardWatch_->setInterval(kCardWatchInterval);
  connect(cardWatch_, &QTimer::timeout, this, &TfmMain::CardWatchTick);
  // UpdateActions also runs each time the event loop is about to wait, so the commands stay
  // current after any change that sends no signal.
  if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance())
    connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &TfmMain::UpdateActions);
}

// ---- status bar ------------------------------------------------------------------

QLabel* TfmMain::StatusPanel(int index) const { return index >= 1 && index <= 3 ? panels_[index] : nullptr; }

// Index 0 is the bar's current message; 1 to 3 are the labels; any other index gives an empty
// text.
QString TfmMain::PanelText(int index) const {
  if (index == 0) return statusBar()->currentMessage();
  QLabel* p = StatusPanel(index);
  return p ? p->text() : QString();
}

// Index 0 reports its starting width; a hidden or unknown panel counts as 0; the others report
// their least width, which is what was set.
int TfmMain::PanelWidth(int index) const {
  if (index == 0) return kPanelWidths[0];
  QLabel* p = StatusPanel(index);
  if (!p || p->isHidden()) return 0;
  return p->minimumWidth();
}

// Decimal only when the settings ask for it; the card's hex serial otherwise, and before the
// settings exist.
QString TfmMain::SerialText() const {
  if (Settings && Settings->ShowSNCertAsDecimal) return QString::number(DUDComponent->UserCertSerial());
  return DUDComponent->UserCertSerialHex();
}

// The PKCS#11 token serial is a fixed-size field padded with blanks and carrying no terminator, so
// the scan stops at the first NUL or at the field's end, whichever comes first.
QString TfmMain::TokenSerial() const {
  const auto* s = reinterpret_cast<const char*>(DUDComponent->TokenInfo().serialNumber);
  const size_t max = sizeof DUDComponent->TokenInfo().serialNumber;
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return QString::fromLatin1(s, qsizetype(n));
}

void TfmMain::ShowLoginPanels() {
  panels_[2]->setText(kPanelCertSerial + SerialText());
  panels_[3]->setText(kPanelCardSerial + " " + TokenSerial());
}

// Hides or shows the registration-number menu, its command and panel 1, and widens panel 2 when
// panel 1 is gone.
void TfmMain::ApplyMbrVisibility(bool workWithMbr) {
  mnuMaticniBroj->menuAction()->setVisible(workWithMbr);
  actEvidencijaMbr->setVisible(workWithMbr);
  panels_[1]->setVisible(workWithMbr);
  panels_[2]->setMinimumWidth(workWithMbr ? kPanelWidths[2] : kPanel2WidthWithoutMbr);
}

// ---- lifecycle ---------------------------------------------------------------------

void TfmMain::FormCreate() {
  // Creates the temp-file list before anything else: FormClose deletes the files named in it.
  Step("FormCreate");
  TempFileList = std::make_unique<QStringList>();
  SetUpProgramGlobals(kApplicationTitle);
  setWindowTitle(VersionText);
  // The settings exist only from here on, which is why code that may run earlier checks Settings
  // for null.
  Settings = std::make_unique<TPostavkeRada>(InstallPath);
  if (DUDComponent->LoggedIn()) ShowLoginPanels();
  // The last folder is restored only when there is no command-line argument; otherwise the
  // argument's folder is chosen in FormShow.
  if (!Settings->LastPath.isEmpty() && arguments_.isEmpty()) SetCurrentFolder(Settings->LastPath);
  ApplyMbrVisibility(Settings->WorkWithMBR);
  // Without an initialised card library and without permission to work without one, the program is
  // asked to end, and the contact list below is never loaded.
  if (!DUDComponent->LibraryInitialized() && !DUDComponent->EnableWorkWithoutPKCS) {
    Ui().requestTerminate();
    return;
  }
  actOProgramu->setStatusTip("O programu " + kApplicationTitle);
  actOProgramu->setToolTip(actOProgramu->statusTip());
  // Replaces any contact list left from an earlier window, then loads it from the folders named in
  // the settings.
  delete ContactCertList;
  ContactCertList = new TCertList;
  ContactCertList->RootFolder = Settings->CaCertDirectory;
  ContactCertList->UserFolder = Settings->UserCertDirectory;
  ContactCertList->LoadAll();
}

void TfmMain::FormShow() {
  Step("FormShow");
  AutoExtract = false;
  // Resets the lists and the selection to match the checked filter, and fills the file list.
  rbIzvorneClick();
  SelectedMbr = ReadSelectedMbr();
  const bool mbr = Settings && Settings->WorkWithMBR;
  panels_[1]->setText(mbr ? "Mbr: " + SelectedMbr : QString());
  panels_[2]->setText(DUDComponent->LoggedIn() ? kPanelCertSerial + SerialText() : kPanelLoggedOut);
  panels_[3]->setText(kPanelCardSerial + " " + TokenSerial());
  // The registration-number menu is built only when the settings use registration numbers.
  if (mbr) BuildMbrMenu();
  if (Settings) DUDComponent->LogOutOnClose = Settings->LogoutOnExit;
  // Starts the reader watch if the card is logged out in login mode.
  FollowCardWhileLoggedOut();
  if (arguments_.isEmpty()) return;
  // Only the first argument is used; any further ones are ignored.
  if (CommandLineRoad)
    CommandLineRoad(*this, arguments_.first());
  else
    OpenCommandLineFile(arguments_.first());
}

void TfmMain::FormClose() {
  // closed_ makes the cleanup run once even if the window is closed again.
  if (closed_) return;
  closed_ = true;
  Step("FormClose");
  if (TempFileList) {
    // Deletes the extracted view copies collected by actPrikaziOrigDatExecute.
    for (const QString& file : *TempFileList) QFile::remove(file);
    TempFileList.reset();
  }
  DUDComponent->CloseSession();
  // Saves the folder shown at close under kRegLastPath in the user's settings key.
  RegWriteValue(RegRootCurrentUser, SettingsKey, QLatin1String(kRegLastPath), CurrentFolder());
}

void TfmMain::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

// ---- card events ---------------------------------------------------------------------

void TfmMain::DUDComponentAfterLogin(TACGComponent*) {
  // A login during loading can arrive before FormCreate has made the settings; it is traced
  // separately and leaves the panels alone.
  Step(Settings ? "AfterLogin" : "AfterLogin without settings");
  if (Settings && DUDComponent->LoggedIn()) ShowLoginPanels();
  UpdateActions();
}

void TfmMain::DUDComponentAfterLogout(TACGComponent*) {
  panels_[2]->setText(kPanelLoggedOut);
  UpdateActions();
}

void TfmMain::DUDComponentInsertRemoveCard(CK_SESSION_HANDLE, CK_NOTIFICATION event, void*) {
  // A removal asks for the card at once; a card put in while no one is logged in
  // (the user chose to work without one, or the card was out) offers the login
  // again, as the card's notice has just closed any session.
  if (event != 2 && event != kCardPresentEvent) return;
  if (event == 2) panels_[3]->setText(QString());
  // A present-card event while someone is logged in needs nothing.
  if (event == kCardPresentEvent && DUDComponent->LoggedIn()) return;
  // The login is offered only in login mode and never while a login is already running, so the PIN
  // dialog cannot open twice.
  if (DUDComponent->AutoMode() == amLogin && !DUDComponent->LoginInProgress()) {
    DUDLogin1->update();
    DUDLogin1->trigger();
  }
}

void TfmMain::FollowCardWhileLoggedOut() {
  TACGComponent& c = *DUDComponent;
  // The watch runs only while the library is up, no one is logged in and the component is in login
  // mode.
  const bool watch = c.LibraryInitialized() && !c.LoggedIn() && c.AutoMode() == amLogin;
  // Starting or stopping happens only when the needed state changes, so repeated state signals do
  // not reset watchedCardPresent_.
  if (watch == cardWatch_->isActive()) return;
  if (!watch) {
    cardWatch_->stop();
    return;
  }
  // A card that is in already when the watch begins was the user's choice to
  // work without; only a card put in from now on offers the login.
  watchedCardPresent_ = CardInReader();
  cardWatch_->start();
}

bool TfmMain::CardInReader() const {
  CK_ULONG count = 0;
  // Asks for the number of slots that hold a token; a failed call counts as no card.
  return cryptoki::C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count > 0;
}

void TfmMain::CardWatchTick() {
  TACGComponent& c = *DUDComponent;
  // Once the watch no longer applies (logged in, or library gone), this hands over to
  // FollowCardWhileLoggedOut, which stops the timer.
  if (!c.LibraryInitialized() || c.LoggedIn()) {
    FollowCardWhileLoggedOut();
    return;
  }
  const bool present = CardInReader();
  if (c.LoginInProgress()) {
    // The PIN dialog follows the card itself; whatever the user chooses there
    // was chosen with the card as it is now.
    watchedCardPresent_ = present;
    return;
  }
  // Another window the user is answering: the login waits for it.
  if (QApplication::activeModalWidget()) return;
  // Only a change from absent to present counts: successive ticks reading false, false, true
  // trigger one login; true, true trigger none.
  const bool inserted = present && !watchedCardPresent_;
  watchedCardPresent_ = present;
  // Without a session no card notice comes: the insertion is seen here.
  if (inserted) {
    DUDLogin1->update();
    DUDLogin1->trigger();
  }
}

void TfmMain::DUDComponentLoginError(TACGComponent*, int errorCode, const QString& errorString) {
  // Codes of zero or below are not reported.
  if (errorCode <= 0) return;
  Ui().messageBox(MsgKind::Error, errorString + " [Error code=" + QString::number(errorCode) + "]");
}

// ---- commands ------------------------------------------------------------------------

void TfmMain::actZapAktivnostiExecute() {
  ActivityLogOn = !ActivityLogOn;
  if (ActivityLogOn) {
    QFile* log = OpenActivityLogFile(InstallPath);
    if (!log) {
      // Without an open file the log stays off, so no writer ever sees the flag set
      // without a stream.
      ActivityLogOn = false;
      Ui().messageBox(MsgKind::Error, kMsgActivityLogFailed + ActivityLogFileName(InstallPath) + "]");
      return;
    }
    // Any earlier stream is freed before the new one takes its place.
    delete ActivityLogStream;
    ActivityLogStream = log;
    Ui().messageBox(MsgKind::Information, kMsgActivityLogOn);
  } else {
    // The stream is closed and freed, and the pointer is cleared, so Log cannot reach a dead
    // stream.
    if (ActivityLogStream) {
      ActivityLogStream->close();
      delete ActivityLogStream;
      ActivityLogStream = nullptr;
    }
    Ui().messageBox(MsgKind::Information, kMsgActivityLogOff);
  }
}

// ---- folder tree -----------------------------------------------------------------------

QString TfmMain::CurrentFolder() const {
  // Empty when the tree has no current folder; FillFileList then leaves the list empty.
  const QModelIndex index = stvListaDirektoija->currentIndex();
  if (!index.isValid()) return QString();
  return stvModel->filePath(index);
}

void TfmMain::SetCurrentFolder(const QString& folder) { stvFollower_->Follow(folder); }

// ---- registration numbers ----------------------------------------------------------

QString TfmMain::ReadSelectedMbr() {
  QString value;
  // The chosen number is the key's value named "0"; no settings or a failed read gives an empty
  // string.
  if (!Settings || RegReadValue(RegRootCurrentUser, Settings->RegKeyNameForMBR, QStringLiteral("0"), value) != 0)
    return QString();
  return value;
}

// Numbers are read from values "1", "2" and so on, stopping at the first value that is missing or
// cannot be read.
void TfmMain::BuildMbrMenu() {
  for (QAction* a : mnuMaticniBroj->actions()) {
    mnuMaticniBroj->removeAction(a);
    // deleteLater, because this runs from the triggered handler of one of these very actions.
    a->deleteLater();  // the item being clicked may be among them
  }
  const QString key = Settings ? Settings->RegKeyNameForMBR : QString();
  for (int n = 1;; ++n) {
    QString number;
    if (key.isEmpty() || RegReadValue(RegRootCurrentUser, key, QString::number(n), number) != 0) break;
    QString caption = number;
    // The caption doubles "&" so the menu shows it literally instead of taking it as a shortcut
    // letter; the number itself keeps its single "&" for comparing and storing.
    auto* item = new QAction(caption.replace('&', "&&"), mnuMaticniBroj);
    item->setCheckable(true);
    item->setChecked(number == SelectedMbr);
    connect(item, &QAction::triggered, this, [this, number] {
      SetSelectedMbr(number);
      BuildMbrMenu();
    });
    mnuMaticniBroj->addAction(item);
  }
  // With no numbers stored, a disabled kMbrNone item keeps the submenu from being empty.
  if (mnuMaticniBroj->actions().isEmpty()) {
    auto* none = new QAction(kMbrNone, mnuMaticniBroj);
    none->setEnabled(false);
    mnuMaticniBroj->addAction(none);
  }
}

void TfmMain::SetSelectedMbr(const QString& number) {
  SelectedMbr = number;
  panels_[1]->setText("Mbr: " + number);
  // Stored back under value "0", where ReadSelectedMbr finds it.
  if (Settings) RegWriteValue(RegRootCurrentUser, Settings->RegKeyNameForMBR, QStringLiteral("0"), number);
}

// ---- lists ---------------------------------------------------------------------------

void TfmMain::ClearLists() {
  // The rows own their records: deleting a row frees its record and its buffers.
  lvPotpisnici->clear();
  lwPrimatelj->clear();
  UpdateActions();
}

void TfmMain::rbIzvorneClick() {
  ClearLists();
  {
    // Blocks signals so that clearing the selection does not fire slvDatotekeChange in the middle
    // of the reset.
    const QSignalBlocker quiet(slvDatoteke);
    slvDatoteke->clearSelection();
    slvDatoteke->setCurrentItem(nullptr);
  }
  setWindowTitle(VersionText);
  pnlPotpisnici->setVisible(rbPotpisane->isChecked());
  pnlPrimatelj->setVisible(rbPakirane->isChecked());
  // Refills the list for the new filter and runs the click handler, which finds no selection.
  actOsvjeziPrikazExecute();
}

bool TfmMain::CheckedFilterIsSigned() const { return rbPotpisane->isChecked(); }

// Names are compared in upper case: "a.sgn" shows only under Potpisane, a packed name only under
// Kriptirane, and the plain filter shows everything that is neither.
bool TfmMain::FileShown(const QString& fileName) const {
  const QString name = fileName.toUpper();
  if (rbPotpisane->isChecked()) return IsSignedName(name);
  if (rbPakirane->isChecked()) return IsPackedName(name);
  return !IsPackedName(name) && !IsSignedName(name);
}

void TfmMain::FillFileList() {
  // The selected path is kept so the same file can be selected again after the refill.
  const QString keep = SelectedFile();
  // Blocks signals while rebuilding, so clearing and reselecting fire no selection handlers.
  const QSignalBlocker quiet(slvDatoteke);
  slvDatoteke->clear();
  const QString folder = CurrentFolder();
  if (folder.isEmpty()) return;
  // Hidden and system files are included; the order is by name, ignoring case.
  const QFileInfoList entries =
      QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& entry : entries) {
    if (!FileShown(entry.fileName())) continue;
    auto* item = new QTreeWidgetItem(slvDatoteke, {entry.fileName()});
    item->setData(0, kPathRole, entry.absoluteFilePath());
    // A file is reselected only by an exact match of its absolute path.
    if (!keep.isEmpty() && entry.absoluteFilePath() == keep) {
      slvDatoteke->setCurrentItem(item);
      item->setSelected(true);
    }
  }
}

QString TfmMain::SelectedFile() const {
  const QList<QTreeWidgetItem*> selected = slvDatoteke->selectedItems();
  return selected.isEmpty() ? QString() : selected.first()->data(0, kPathRole).toString();
}

// Compares the shown name exactly, case included, and returns the first match or nullptr.
QTreeWidgetItem* TfmMain::FileItem(const QString& fileName) const {
  for (int i = 0; i < slvDatoteke->topLevelItemCount(); ++i)
    if (slvDatoteke->topLevelItem(i)->text(0) == fileName) return slvDatoteke->topLevelItem(i);
  return nullptr;
}

void TfmMain::SelectFileItem(QTreeWidgetItem* item) {
  // A null item only clears the selection; the current item is left as it was.
  if (!item) {
    slvDatoteke->clearSelection();
    return;
  }
  slvDatoteke->setCurrentItem(item);
  item->setSelected(true);
}

void TfmMain::ShowSelectedCaption() {
  const QString file = SelectedFile();
  setWindowTitle(file.isEmpty() ? VersionText : VersionText + " [" + file + "]");
}

void TfmMain::stvListaDirektoijaChange() {
  setWindowTitle(VersionText);
  ClearLists();
  // The list must be complete at once: the command-line road looks for its file in it.
  FillFileList();
  UpdateActions();
}

void TfmMain::slvDatotekeChange() {
  // Under the plain filter the lower lists are empty anyway, so there is nothing to clear.
  if (!rbIzvorne->isChecked()) ClearLists();
  ShowSelectedCaption();
  UpdateActions();
}

void TfmMain::slvDatotekeDblClick() {
  const QString file = SelectedFile();
  // Only plain files open in their own program on a double click.
  if (rbIzvorne->isChecked() && !file.isEmpty()) OpenWithItsProgram(file);
}

void TfmMain::actOsvjeziPrikazExecute() {
  if (!rbIzvorne->isChecked()) ClearLists();
  FillFileList();
  slvDatotekeClick();
}

void TfmMain::slvDatotekeClick() {
  const QList<QTreeWidgetItem*> selected = slvDatoteke->selectedItems();
  Log(kTagSelected, "Broj selektiranih: " + QString::number(selected.size()));
  const QString file = SelectedFile();
  // No selection, or a path that is no longer a regular file: only the enabled states are
  // refreshed.
  if (file.isEmpty() || !QFileInfo(file).isFile()) {
    UpdateActions();
    return;
  }
  setWindowTitle(VersionText + " [" + file + "]");
  Log(kTagSelected, "Naziv datoteke: " + file);

  if (rbPotpisane->isChecked()) {
    Ui().setWaitCursor(true);
    // Read through the strict reader in bounded memory, not into one buffer of the
    // file's size.
    TSignerList records;
    VerifySignedFile(file, records);
    // The old rows are cleared only after parsing, just before the new rows go in.
    ClearLists();
    const TDateTime now = TCertifikat::Now();
    int i = 0;
    for (TSignerRecord& record : records) {
      // Each record moves into a row that owns it from then on; ClearLists frees it by deleting
      // the row.
      auto owned = std::make_unique<TSignerRecord>(std::move(record));
      // Signer states are checked against the contacts and settings only when both exist;
      // otherwise a record keeps the states the verification gave it.
      if (ContactCertList && Settings) CheckSignerStates(*owned, *ContactCertList, *Settings, now);
      auto* row = new TSignerRow(lvPotpisnici, std::move(owned));
      const TSignerRecord& r = *row->Record;
      // Signers are numbered from 1 in file order.
      row->setText(0, QString::number(++i));
      row->setText(1, SerialShown(r.SerialValue, r.SerialText));
      row->setText(2, SignerDisplayName(r, ContactCertList));
      row->setText(3, r.ValidOverall ? kSigValid : kSigInvalid);
    }
    Ui().setWaitCursor(false);
  } else if (rbPakirane->isChecked()) {
    Ui().setWaitCursor(true);
    TRecipientList records;
    ParseRecipientsFile(file, records);
    ClearLists();
    for (TRecipientRecord& record : records) {
      auto* row = new TRecipientRow(lwPrimatelj, std::make_unique<TRecipientRecord>(std::move(record)));
      const TRecipientRecord& r = *row->Record;
      const QString name = RecipientDisplayName(r, ContactCertList);
      row->setText(0, SerialShown(r.SerialValue, r.SerialText));
      row->setText(1, name);
      Log(kTagSelected, "Primatelj kriptirane datoteke: " + name);
    }
    Ui().setWaitCursor(false);
  }
  UpdateActions();
}

// ---- enabling rules ---------------------------------------------------------------------

void TfmMain::UpdateActions() {
  // Does nothing until the actions and lower lists have been built.
  if (!actPrikaziOrigDat || !lvPotpisnici || !lwPrimatelj) return;
  const bool file = !SelectedFile().isEmpty();
  const bool loggedIn = DUDComponent && DUDComponent->LoggedIn();
  const bool plain = rbIzvorne->isChecked(), sgn = rbPotpisane->isChecked(), enc = rbPakirane->isChecked();
  const bool signers = lvPotpisnici->topLevelItemCount() > 0;
  const bool recipients = lwPrimatelj->topLevelItemCount() > 0;
  const QList<QTreeWidgetItem*> chosen = lvPotpisnici->selectedItems();
  const bool signerSelected = !chosen.isEmpty();

  actPrikaziOrigDat->setEnabled((plain || sgn) && file);
  // Signing needs a login and a file; a signed file qualifies only once its signers are listed,
  // which is how it is added to.
  actQVDPotpisivanje->setEnabled(loggedIn && file && (plain || (sgn && signers)));
  // Encrypting, extracting and the data sheet all need a signed file with at least one listed
  // signer.
  const bool signedWithSigners = sgn && file && signers;
  actQVDPakiranje->setEnabled(signedWithSigners);
  actKriptAndSend->setEnabled(signedWithSigners);
  actIzvlacenjeIzvorne->setEnabled(signedWithSigners);
  actCoverPage->setEnabled(signedWithSigners);
  actProvjeraPotpisa->setEnabled(loggedIn && enc && file && recipients);
  actSendeMail->setEnabled(enc && file && recipients);
  // Revoking needs a login, a non-encrypted view, and a selected signer whose certificate is byte
  // for byte the card's own.
  const bool own =
      loggedIn && !enc && file && signerSelected && SignedWithCard(DUDComponent, TSignerRow::RecordOf(chosen.first()));
  actPovuciPotpis->setEnabled(own);
  actDodajUKO->setEnabled(sgn && file && signerSelected);
  actDetPotpisa->setEnabled(sgn && signers);
}

// ---- commands on the selection -------------------------------------------------------------

void TfmMain::actQVDPotpisivanjeExecute() {
  // Refuses to sign when any listed signature was already made with the card.
  for (int i = 0; i < lvPotpisnici->topLevelItemCount(); ++i) {
    if (SignedWithCard(DUDComponent, TSignerRow::RecordOf(lvPotpisnici->topLevelItem(i)))) {
      Ui().messageBox(MsgKind::Warning, kMsgAlreadySigner);
      return;
    }
  }
  const QString file = SelectedFile();
  if (file.isEmpty()) return;
  Ui().setWaitCursor(true);
  // Restores the normal cursor on every return below.
  ScopeExit normalCursor([] { Ui().setWaitCursor(false); });
  Ui().processPendingMessages();

  CK_OBJECT_HANDLE key = 0;
  const int found = FindPrivateKey(CurrentSession, key, true);
  // A result of 0 means no private key was found and warns; a negative result returns with no
  // message of its own.
  if (found == 0) {
    Ui().messageBox(MsgKind::Warning, kMsgNoPrivateKey);
    return;
  }
  if (found < 0) return;
  if (DUDComponent->UserCertSerial() == 0 || !DUDComponent->UserCertificate()) {
    Ui().messageBox(MsgKind::Warning, kMsgNoCertificate);
    return;
  }
  TCertifikat& card = *DUDComponent->UserCertificate();
  // An expired card certificate asks for confirmation instead of refusing.
  if (card.UpdateExpired() >= 1) {
    const QString question = "Validnost certifikata na kartici istekla [vrijedi do " + ValidToText(card.ValidTo) +
                             "]. Želite li nastaviti potpisivanje?";
    if (Ui().messageBox(MsgKind::Confirmation, question) != mrYes) return;
  }
  // A zero-length file is refused before signing.
  if (FileSizeByStream(file) == 0) {
    Ui().messageBox(MsgKind::Error, "Datoteka " + file + " je prazna !");
    return;
  }
  const int32_t result = SignFile(CurrentSession, InstallPath, file, true, DUDComponent->UserCertSerial(), 0, true);
  Ui().setWaitCursor(false);
  Ui().processPendingMessages();
  if (result == sfrOk) {
    // After a successful signing, the signer list is reloaded if it is on screen.
    if (rbPotpisane->isChecked()) slvDatotekeClick();
    return;
  }
  const QString why = SignFileSystemErrorText();
  // The error box holds the heading, the file, the result's line and, when there is one, the
  // system's reason, each on its own line.
  Ui().messageBox(MsgKind::Error, kMsgSignErrorHead + "\r\n" + file + "\r\n" + SignFileResultLine(result) +
                                      (why.isEmpty() ? QString() : "\r\n" + why));
}

void TfmMain::actQVDPakiranjeExecute() { EncryptSelected(false); }

void TfmMain::actKriptAndSendExecute() { EncryptSelected(true); }

void TfmMain::EncryptSelected(bool send) {
  const QString file = SelectedFile();
  if (file.isEmpty()) return;
  // When registration numbers are in use, a number must be chosen first.
  if (Settings && Settings->WorkWithMBR && SelectedMbr.isEmpty()) {
    Ui().messageBox(MsgKind::Information, kMsgNoMbr);
    return;
  }
  if (!ContactCertList || ContactCertList->UserCertificates.empty()) {
    Ui().messageBox(MsgKind::Error, kMsgNoContacts);
    return;
  }
  if (!fmUserCertList) fmUserCertList = new TfmUserCertList;
  const int good = fmUserCertList->CheckGoodContacts();
  // The recipient dialog is skipped only when there is exactly one contact and CheckGoodContacts
  // counts at least one good contact; cancelling the dialog stops here.
  if ((ContactCertList->UserCertificates.size() > 1 || good == 0) && !SelectRecipients()) return;
  // Each checked contact gets an encrypted file of its own, made and then sent or reported one by
  // one.
  for (TCertifikat* cert : fmUserCertList->CheckedContacts()) {
    const QString name = cert->DisplayName.isEmpty() ? cert->SubjectText : cert->DisplayName;
    QString out;
    const int32_t result = EncryptForRecipient(SelectedMbr, InstallPath, file, out, true, kReportBoxes, *cert);
    // Positive results other than kEncryptOk show one general error; any other result shows
    // nothing here.
    if (result == kEncryptOk) {
      // Mailing shows its own warning when the message is not sent.
      if (send)
        SendFileByMail(out, cert->EMail, name);
      else
        Ui().messageBox(MsgKind::Information, kMsgEncSuccess1 + name + "\"!");
    } else if (result > 0) {
      Ui().messageBox(MsgKind::Error, kMsgEncPackingFailed);
    }
  }
  Ui().setWaitCursor(false);
}

void TfmMain::actProvjeraPotpisaExecute() {
  Log(kTagDecrypt, "Ulaz u Dekripciju");
  LastDecryptedFile.clear();
  TRecipientList recipients;
  // The records are copied, so decryption works on copies while the rows keep theirs.
  for (int i = 0; i < lwPrimatelj->topLevelItemCount(); ++i)
    if (const TRecipientRecord* r = TRecipientRow::RecordOf(lwPrimatelj->topLevelItem(i))) recipients.push_back(*r);
  // The command-line road runs this without a recipient row as well.
  Log(kTagDecrypt, "Primatelj: " + (recipients.empty() ? QString() : recipients.front().Subject));
  const QString file = SelectedFile();
  if (file.isEmpty()) return;
  QString folder;
  // The output folder from the settings is used only when it names an existing folder; otherwise
  // the encrypted file's own folder.
  if (Settings && !Settings->OutputPath.isEmpty() && QFileInfo(Settings->OutputPath).isDir())
    folder = Settings->OutputPath;
  else
    folder = QFileInfo(file).absolutePath();
  Ui().setWaitCursor(true);
  Log(kTagDecrypt, "Datoteka: " + file + "; Izlazni direktorij: " + folder);
  DecryptEncodedFile(DUDComponent->SessionHandle(), InstallPath, file, folder, DUDComponent->UserCertSerialHex(),
                     kReportBoxes, recipients);
  Ui().setWaitCursor(false);
}

void TfmMain::actSendeMailExecute() {
  const QString file = SelectedFile();
  // Only the first recipient row is used for mailing.
  const TRecipientRecord* first =
      lwPrimatelj->topLevelItemCount() > 0 ? TRecipientRow::RecordOf(lwPrimatelj->topLevelItem(0)) : nullptr;
  if (file.isEmpty() || !first) return;
  const TCertifikat* contact = FindRecipientContact(ContactCertList, *first);
  // With no matching contact the address is empty, and SendFileByMail then offers the message with
  // no recipient.
  SendFileByMail(file, contact ? contact->EMail : QString(), RecipientDisplayName(*first, ContactCertList));
}

void TfmMain::actPovuciPotpisExecute() {
  const QString file = SelectedFile();
  const QList<QTreeWidgetItem*> chosen = lvPotpisnici->selectedItems();
  const TSignerRecord* record = chosen.isEmpty() ? nullptr : TSignerRow::RecordOf(chosen.first());
  if (file.isEmpty() || !record) return;
  // On an EFileError the message is shown; either way the signer list is reloaded.
  try {
    RevokeSignature(file, *record);
  } catch (const EFileError& e) {
    // The container is unchanged; the user sees why.
    Ui().messageBox(MsgKind::Error, e.Text());
  }
  slvDatotekeClick();
}

void TfmMain::actIzvlacenjeIzvorneExecute() {
  int bad = 0;
  for (int i = 0; i < lvPotpisnici->topLevelItemCount(); ++i) {
    const TSignerRecord* r = TSignerRow::RecordOf(lvPotpisnici->topLevelItem(i));
    // A signature counts as bad when ValidOverall is 0.
    if (r && r->ValidOverall == 0) ++bad;
  }
  QString question;
  // One bad signature asks the fixed question; more than one gives the count, as in "(3)"; none
  // asks nothing.
  if (bad == 1)
    question = kMsgOneBadSignature;
  else if (bad > 1)
    question = "Potpisana datoteka ima neispravnih potpisa (" + QString::number(bad) + "). Želite li nastaviti?";
  if (!question.isEmpty() && ConfirmSignatures(question, lvPotpisnici) != mrYes) return;
  const QString file = SelectedFile();
  if (file.isEmpty()) return;
  QString target;
  try {
    // Set only by SaveDecryptedOriginal: the original is saved without a dialog, and reported only
    // when the target file exists.
    if (AutoExtract) {
      ExtractOriginalFile(file, emAutomatic, target);
      if (!target.isEmpty() && QFileInfo::exists(target))
        Ui().messageBox(MsgKind::Information, kMsgOriginalSaved + target + "]");
    } else {
      ExtractOriginalFile(file, emSaveAs, target);
    }
  } catch (const EFileError& e) {
    Ui().messageBox(MsgKind::Error, e.Text());
  }
  Ui().setWaitCursor(false);
}

void TfmMain::actPrikaziOrigDatExecute() {
  const QString file = SelectedFile();
  if (file.isEmpty()) return;
  QString copy;
  try {
    ExtractOriginalFile(file, emView, copy);
  } catch (const EFileError& e) {
    Ui().messageBox(MsgKind::Error, e.Text());
  }
  Ui().setWaitCursor(false);
  // The view copy is recorded so FormClose deletes it; a copy is recorded even when an error came
  // after it was named.
  if (!copy.isEmpty() && TempFileList) TempFileList->append(copy);
}

void TfmMain::actDodajUKOExecute() {
  const QList<QTreeWidgetItem*> chosen = lvPotpisnici->selectedItems();
  const TSignerRecord* record = chosen.isEmpty() ? nullptr : TSignerRow::RecordOf(chosen.first());
  if (!record || !ContactCertList) return;
  auto cert = std::make_unique<TCertifikat>();
  QString error;
  // A certificate that cannot be loaded ends the command silently.
  if (!cert->LoadFromMemory(record->Certificate.data(), record->CertificateLength(), error, true)) return;
  // Checked against the root certificates before the duplicate test and the dialog.
  ContactCertList->CheckAgainstRoots(*cert);
  if (ContactCertList->UserExists(*cert)) {
    Ui().messageBox(MsgKind::Error, kMsgContactExists);
    return;
  }
  if (RunAddContactDialog(cert)) Ui().messageBox(MsgKind::Information, kMsgContactAdded);
}

void TfmMain::actDetPotpisaExecute() { ShowSignatureDetails(lvPotpisnici); }

void TfmMain::actCoverPageExecute() {
  const QString file = SelectedFile();
  if (file.isEmpty()) return;
  RunDataSheet(file, SignerRecordsOf(lvPotpisnici));
}

// ---- commands of the program -----------------------------------------------------------------

void TfmMain::actEvidencijaMbrExecute() {
  // Whatever the dialog returns becomes the chosen number, an empty one included, and the menu is
  // rebuilt from the stored values.
  SelectedMbr = RunMbrDialog();
  panels_[1]->setText("Mbr: " + SelectedMbr);
  BuildMbrMenu();
}

void TfmMain::actAdminKontaktOsobaExecute() { RunContactListDialog(); }

void TfmMain::actPostavkeExecute() {
  // Nothing is reapplied when the dialog is cancelled.
  if (!RunSettingsDialog() || !Settings) return;
  if (ContactCertList) {
    ContactCertList->RootFolder = Settings->CaCertDirectory;
    ContactCertList->UserFolder = Settings->UserCertDirectory;
    ContactCertList->LoadAll();
  }
  RefreshContactListWindow();
  DUDComponent->LogOutOnClose = Settings->LogoutOnExit;
  if (DUDComponent->LoggedIn()) panels_[2]->setText(kPanelCertSerial + SerialText());
  // Reparses the selected file, since signer states and serial display may depend on the new
  // settings.
  if (!rbIzvorne->isChecked()) slvDatotekeClick();
  const bool mbr = Settings->WorkWithMBR;
  mnuMaticniBroj->menuAction()->setVisible(mbr);
  actEvidencijaMbr->setVisible(mbr);
  panels_[1]->setVisible(mbr);
  // Panel 1's width is reset only when it is shown; panel 2 widens when panel 1 is hidden.
  if (mbr) panels_[1]->setMinimumWidth(kPanelWidths[1]);
  panels_[2]->setMinimumWidth(mbr ? kPanelWidths[2] : kPanel2WidthWithoutMbr);
  SelectedMbr = ReadSelectedMbr();
  panels_[1]->setText(mbr ? "Mbr: " + SelectedMbr : QString());
  if (mbr) BuildMbrMenu();
}

void TfmMain::actOProgramuExecute() { RunAboutBox(); }

void TfmMain::RefreshContactListWindow() {
  if (fmUserCertList) fmUserCertList->Refresh();
}

// ---- the command line -------------------------------------------------------------------------

void TfmMain::OpenCommandLineFile(const QString& argument) {
  Log(kTagCommandLine, "Ulazni parametar:" + argument);
  const QFileInfo given(argument);
  // Moving the tree to the argument's folder refills the file list before the file is looked for.
  SetCurrentFolder(given.absolutePath());
  // Names are compared as they are: the file system tells upper and lower case apart.
  const QString name = given.fileName();
  Log(kTagCommandLine, "Datoteka za pozicioniranje:" + name.toUpper());
  ShowCommandLineKind(name);

  // A name missing from the list ends the road with only the folder and filter shown.
  if (!FindCommandLineItem(name)) return;
  slvDatotekeClick();
  // Only encrypted files go on to decryption; a signed or plain file stays selected with its lists
  // filled.
  if (!rbPakirane->isChecked()) return;
  DecryptCommandLineFile();
}

void TfmMain::ShowCommandLineKind(const QString& name) {
  // The kind comes from the file's own name, never from a folder on its path.
  const QString upper = name.toUpper();
  QRadioButton* filter = nullptr;
  // The packed extension is tested first, then ".SGN", then the customer ".QVD": "x.sgn.enc"
  // counts as encrypted, since only the end of the name is compared.
  if (EndsIn(upper, PackedExt())) {
    filter = rbPakirane;
    Log(kTagCommandLine, "Prepoznata ekstenzija kao KRIPTIRANA");
  } else if (IsSignedName(upper)) {
    filter = rbPotpisane;
    Log(kTagCommandLine, "Prepoznata ekstenzija kao POTPISANA");
  } else if (IsCustomerEdition() && EndsIn(upper, ".QVD")) {
    filter = rbPakirane;
    Log(kTagCommandLine, "Prepoznata ekstenzija kao KRIPTIRANA");
  }
  if (filter) {
    filter->setChecked(true);
    // A recognised kind resets and refills through the filter handler; an unknown one is listed
    // under whatever filter is already checked.
    rbIzvorneClick();
  } else {
    FillFileList();
  }
}

QTreeWidgetItem* TfmMain::FindCommandLineItem(const QString& name) {
  for (int i = 0; i < slvDatoteke->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = slvDatoteke->topLevelItem(i);
    // The name is taken from the stored path and compared exactly, upper and lower case included.
    const QString itemName = QFileInfo(item->data(0, kPathRole).toString()).fileName();
    Log(kTagCommandLine, "Analiza imena datoteka " + Position(i + 1) + ":" + itemName.toUpper());
    if (itemName == name) {
      SelectFileItem(item);
      Log(kTagCommandLine, "Pronađena datoteka na poziciji " + Position(i + 1));
      return item;
    }
  }
  return nullptr;
}

void TfmMain::DecryptCommandLineFile() {
  Log(kTagCommandLine, "Broj primatelja " + QString::number(lwPrimatelj->topLevelItemCount()));
  // A progress window is made here only when none exists, and only that one is deleted again when
  // the road ends early.
  const bool ownProgress = !fmProgres;
  if (ownProgress) fmProgres = new TfmProgres;
  Log(kTagCommandLine, "Prije poziva Dekripcije");
  UpdateActions();
  // Only logs whether decryption would be allowed; the call below depends on the login alone.
  if (actProvjeraPotpisa->isEnabled()) Log(kTagCommandLine, "Poziv Dekripcije - omogućen");
  if (DUDComponent->LoggedIn()) {
    actProvjeraPotpisaExecute();
  } else {
    // Without a logged-in card the card has no key to offer: the user is told so,
    // not that the card holds no private key; and told that the card could not be
    // used, unless they chose to work without it.
    LastDecryptedFile.clear();
    Ui().messageBox(MsgKind::Warning, DUDComponent->WorkWithoutCardChosen() ? kMsgNoCardLoggedIn : kMsgCardNotUsable);
  }

  // The file name stays empty unless the decryption records a decrypted file.
  if (LastDecryptedFile.isEmpty()) {
    // Start-up makes the window anew once the road is over.
    if (ownProgress) {
      delete fmProgres;
      fmProgres = nullptr;
    }
    return;
  }
  SaveDecryptedOriginal();
  // After the original is saved, the program is asked to end.
  Ui().requestTerminate();
}

void TfmMain::SaveDecryptedOriginal() {
  // The decrypted file is a signed container: its folder is chosen and the signed filter checked
  // so it can be found in the list.
  const QFileInfo decrypted(LastDecryptedFile);
  SetCurrentFolder(decrypted.absolutePath());
  rbPotpisane->setChecked(true);
  rbIzvorneClick();
  // Looks the file up by its shown name; if it is not listed, nothing is extracted.
  if (QTreeWidgetItem* item = FileItem(decrypted.fileName())) {
    SelectFileItem(item);
    slvDatotekeClick();
    // AutoExtract is set only around this call, so the extraction saves the original without
    // asking where.
    AutoExtract = true;
    actIzvlacenjeIzvorneExecute();
    AutoExtract = false;
  }
}
