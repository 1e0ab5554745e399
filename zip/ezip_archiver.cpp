/*
 * Builds the ZIP component's exceptions from a message id. Each factory looks up the id's table
 * text, or falls back to a generic text naming the id when the table has none. It fills the
 * placeholder with the argument and keeps that argument so a report can reuse it.
 */
#include "zip/ezip_archiver.h"

#include "zip/zip_messages.h"

// Members start in declaration order, and message_ is declared before what_, so what_ converts the
// already moved-in message rather than an empty one.
EZipArchiver::EZipArchiver(int id, bool display, QString message, QString textArg, QString numberArg)
    : display_(display),
      id_(id),
      textArg_(std::move(textArg)),
      numberArg_(std::move(numberArg)),
      message_(std::move(message)),
      what_(message_.toStdString()) {}

EZipArchiver EZipArchiver::CreateFromId(int id, bool display) {
  QString text = ZipMessageText(id);
  if (text.isEmpty()) text = FormatZipText(QStringLiteral("ZipArchiver [ %d ]"), {QString::number(id)});
  return EZipArchiver(id, display, text, QString(), QString());
}

EZipArchiver EZipArchiver::CreateFromIdInt(int id, int n) {
  QString number = QString::number(n);
  QString text = ZipMessageText(id);
  // With no table text, id 5 and n 7 give "ZipArchiver [ 5 ] ,7"; with table text, only n fills
  // its placeholder.
  text = text.isEmpty() ? FormatZipText(QStringLiteral("ZipArchiver [ %d ] ,%d"), {QString::number(id), number})
                        : FormatZipText(text, {number});
  return EZipArchiver(id, true, text, QString(), number);
}

EZipArchiver EZipArchiver::CreateFromIdText(int id, const QString& s) {
  QString text = ZipMessageText(id);
  text = text.isEmpty() ? FormatZipText(QStringLiteral("ZipArchiver [ %d ], %s"), {QString::number(id), s})
                        : FormatZipText(text, {s});
  return EZipArchiver(id, true, text, s, QString());
}

EZipArchiver EZipArchiver::CreateFromIdErrno(int id, int err) {
  // The constructor takes no errno, so it is set on the built copy; display is always true here.
  EZipArchiver e = CreateFromId(id, true);
  e.systemError_ = err;
  return e;
}
