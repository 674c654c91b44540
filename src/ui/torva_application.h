#pragma once

#include <QApplication>

namespace torva {

// The program's application object. An exception that escapes an event
// handler or a slot on the GUI thread ends here and goes to the installed
// CrashReporter instead of unwinding through Qt's event loop.
class TorvaApplication : public QApplication {
    Q_OBJECT
public:
    TorvaApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

// The crash reporter's dialog: a critical box without parent.
void show_crash_box(const QString &title, const QString &text);

} // namespace torva
