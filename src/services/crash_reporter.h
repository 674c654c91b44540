#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace torva {

// Catches what nothing else handled: writes crash_{stamp}.txt into the log
// folder, hands it to the mail step, tells the user and ends the process
// with status 1. Also keeps the recent Qt messages for the report and dumps
// the stack of a thread that hits a fatal signal into the fault log.
//
// One reporter is active at a time (the newest); start-up creates it once
// and keeps it until the process ends.
class CrashReporter : public QObject {
    Q_OBJECT
public:
    using EmailSender = std::function<void(const QString &subject, const QString &body,
                                           const QStringList &attachments)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Dialog = std::function<void(const QString &title, const QString &text)>;
    using Exit = std::function<void(int status)>;

    static constexpr int kMaxQtMessages = 2000;
    static constexpr int kKeptQtMessages = 1000;
    static constexpr int kReportedQtMessages = 200;

    // Creates log_dir and installs the Qt message handler, the terminate
    // handler and the fatal-signal dump, in that order.
    CrashReporter(QString log_dir, EmailSender email_sender, QString app_name = QStringLiteral("VRQ"),
                  bool show_dialog = true, QObject *parent = nullptr);
    // Puts the previous handlers back (only tests ever get here).
    ~CrashReporter() override;

    CrashReporter(const CrashReporter &) = delete;
    CrashReporter &operator=(const CrashReporter &) = delete;

    // The reporter that currently handles failures, or nullptr.
    static CrashReporter *instance();

    // The services layer has no widgets: the UI sets the critical box here.
    // Without one nothing is shown.
    void set_dialog(Dialog dialog) { m_dialog = std::move(dialog); }
    void set_clock(Clock clock) { m_clock = std::move(clock); }
    // Default ::_exit; a test hook may return, and then so does handle_exception.
    void set_exit(Exit exit) { m_exit = std::move(exit); }

    const QString &log_dir() const { return m_log_dir; }
    const QString &app_name() const { return m_app_name; }
    bool show_dialog() const { return m_show_dialog; }
    // Empty when the fault log could not be opened.
    QString fault_log_path() const { return m_fault_log_path; }

    // Oldest first, at most kMaxQtMessages.
    QStringList recent_qt_messages() const;
    void add_qt_message(const QString &line);

    // The report, the mail step, the dialog, the trace on stderr, exit(1).
    // Only the first call per reporter writes a report.
    void handle_exception(const QString &type_name, const QString &message, const QString &trace);

    // "yyyy-MM-dd_HH-mm-ss_UTC".
    static QString stamp_for(std::chrono::system_clock::time_point t);
    // ISO 8601 UTC with "Z", microseconds only when not zero.
    static QString iso_utc(std::chrono::system_clock::time_point t);
    // The context object: ts_utc, qt_version, platform, machine, processor,
    // hostname, pid, argv, cwd, in that order, indented by 2.
    static QByteArray context_json(std::chrono::system_clock::time_point t);
    QString compose_report(std::chrono::system_clock::time_point t, const QString &type_name,
                           const QString &message, const QString &trace) const;

private:
    struct Previous;

    QString m_log_dir;
    EmailSender m_email_sender;
    QString m_app_name;
    bool m_show_dialog;
    Dialog m_dialog;
    Clock m_clock = [] { return std::chrono::system_clock::now(); };
    Exit m_exit;
    QString m_fault_log_path;

    mutable std::mutex m_messages_mutex;
    QStringList m_messages;

    std::mutex m_crash_mutex;
    bool m_handled = false;

    std::unique_ptr<Previous> m_previous;
};

// A backtrace of the calling thread, one frame a line, names demangled
// where the symbol table has them.
QString capture_backtrace(int skip = 1);

// A readable C++ type name ("std::runtime_error") from a mangled one.
QString demangle_type_name(const char *mangled);

// Type name and text of the exception being handled (inside a catch block
// or a terminate handler).
void describe_current_exception(QString *type_name, QString *message);

} // namespace torva
