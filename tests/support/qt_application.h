// The Qt application object of a GUI test program: created once, on Qt's
// offscreen platform unless QT_QPA_PLATFORM says otherwise, and never
// destroyed, so that no widget outlives it at exit.
#pragma once

#include <stdlib.h>

#include <QApplication>

namespace qt70::test {

// The name boxes take as their caption (platform's AppName()). It is not the
// dialog's own caption, so that a test tells the two apart.
inline constexpr const char* kTestAppName = "qt70otp-gui";

inline QApplication& App() {
  static QApplication* app = [] {
    if (!::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qt70-gui-tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QCoreApplication::setApplicationName(kTestAppName);
    return a;
  }();
  return *app;
}

// A base for fixtures whose members are widgets: the application object
// must exist before them.
struct WithApp {
  WithApp() { App(); }
};

}  // namespace qt70::test
