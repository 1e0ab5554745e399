#pragma once
// Shell associations of the program's file types.
//
// The keys live under HKEY_CLASSES_ROOT of our registry store, as on Windows:
//   "." + ext lower-cased  = ext           ext\DefaultIcon       = <program>,0
//   ext                    = description   ext\Shell             = "Open"
//   ext\Shell\Open         = verb          ext\Shell\Open\command = <program> "%1"
// (each the key's default value). The desktop learns of them the freedesktop way,
// under ${XDG_DATA_HOME:-~/.local/share}:
//   mime/packages/tarvisealdesk-<ext>.xml   MIME type application/x-tarvisealdesk-<ext>
//                                           with the glob *.<ext> and the description
//   applications/tarvisealdesk-<ext>.desktop  an entry that opens the type with the
//                                           program, the file's path as its argument
// and, under ${XDG_CONFIG_HOME:-~/.config}, mimeapps.list's [Default Applications]
// names that entry for the type (the desktop opens a file with its type's default
// application; an entry alone opens nothing). The MIME type is a kind of
// application/xml with a magic of its own (the XML head, then the container's
// document type), so that our files are not taken for plain XML by a desktop that
// weighs the content. update-mime-database and update-desktop-database, where
// installed, make the desktop's caches again after a change.
// Registering writes only what is missing: an existing key or file, another
// program's included, is never changed, nor a default the user's list already
// names for the type, so a second run changes nothing. Unregistering removes both
// keys with their subkeys, our two files and our default (a default naming other
// programs keeps them).
//
// Public API (for the settings dialog):
//   RegisterFileType(ext, description, verb)  true when everything missing was
//                                             written; on failure the error box
//                                             kMsgAssociationRights has been shown
//   UnregisterFileType(ext)                   failures are ignored
//   FileTypeRegistered(ext)                   key "." + ext lower-cased exists
//   IsCustomerEdition()                       the program's name (its file name
//                                             without a final ".exe") is
//                                             QVDQUILLMARK: both calls also handle
//                                             "QVD", and the main window's file
//                                             list and command line take ".qvd"
//                                             files as encrypted
#include <QString>

bool RegisterFileType(const QString& extension, const QString& description, const QString& verb);
void UnregisterFileType(const QString& extension);
bool FileTypeRegistered(const QString& extension);
bool IsCustomerEdition();

// The program path the associations name (the running program's file).
QString AssociationProgramPath();
// Test seam: the associations name path in place of the running program; an empty
// path brings the running program back. Returns the path it replaces.
QString SetAssociationProgramPath(const QString& path);
// The freedesktop files of an extension (they may not exist).
QString MimePackagePath(const QString& extension);
QString DesktopEntryPath(const QString& extension);

inline const QString kSignedFileDescription = QStringLiteral("TSD signed file");        // resource string 65226
inline const QString kEncryptedFileDescription = QStringLiteral("TSD encrypted file");  // resource string 65227
inline const QString kMsgAssociationRights =
    QStringLiteral("Nemate dovoljne ovlasti za (de)registraciju nastavaka datoteka (pisanje u registry)");
