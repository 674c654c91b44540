#include "ui/torva_application.h"

#include "services/crash_reporter.h"

#include <QMessageBox>

namespace torva {

TorvaApplication::TorvaApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool TorvaApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        CrashReporter *reporter = CrashReporter::instance();
        if (!reporter)
            throw;
        // The stack has unwound to here already; this is as close as it gets.
        const QString trace = capture_backtrace(1);
        QString type;
        QString message;
        describe_current_exception(&type, &message);
        reporter->handle_exception(type, message, trace);
    }
    // Only reached when a test replaced the exit.
    return false;
}

void show_crash_box(const QString &title, const QString &text)
{
    QMessageBox::critical(nullptr, title, text);
}

} // namespace torva
