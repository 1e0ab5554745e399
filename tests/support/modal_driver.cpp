/*
 * A 5 ms timer lets scripted steps act on modal dialogs while a test spins the event loop. Each
 * tick takes the visible active modal widget and records its class name unless it repeats the last
 * one. It then offers the widget to the front step and drops that step once it returns true. The
 * key helpers send synthetic press and release pairs.
 */
#include "support/modal_driver.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

bool SpinUntil(const std::function<bool()>& cond, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

ModalDriver::ModalDriver() : timer_(new QTimer) {
  timer_->setInterval(5);
  QObject::connect(timer_, &QTimer::timeout, [this] { Tick(); });
  timer_->start();
}

ModalDriver::~ModalDriver() {
  timer_->stop();
  delete timer_;
}

void ModalDriver::Tick() {
  QWidget* w = QApplication::activeModalWidget();
  if (!w || !w->isVisible()) return;
  const QString name = QString::fromLatin1(w->metaObject()->className());
  // Consecutive ticks on one dialog add its name once, but the same class appearing after a
  // different dialog is added again.
  if (seen.isEmpty() || seen.back() != name) seen << name;
  if (!steps_.empty() && steps_.front()(w)) steps_.erase(steps_.begin());
}

namespace {

void SendKey(QWidget* window, int key, const QString& text) {
  // The window's own focus widget, as when it is the active window.
  auto target = [window] { return window->focusWidget() ? window->focusWidget() : window; };
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target(), &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target(), &release);
}

}  // namespace

void TypeKeys(QWidget* window, const QString& text) {
  for (QChar c : text) {
    const int key = c.isDigit() ? Qt::Key_0 + c.digitValue() : c.toUpper().unicode();
    SendKey(window, key, QString(c));
  }
}

void PressKey(QWidget* window, int key) { SendKey(window, key, QString()); }
