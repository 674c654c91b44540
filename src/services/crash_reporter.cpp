/*
 * Gives the process one last-resort failure path: a Qt message handler, a terminate handler and
 * fatal-signal handlers, all reaching the newest CrashReporter through the atomic g_instance. Qt
 * messages are buffered under a mutex for the report. An uncaught exception goes from on_terminate
 * to handle_exception, which writes a private report file, calls the email sender, may show a
 * dialog, prints the trace on stderr and exits with 1. A fatal signal takes a separate path that
 * avoids Qt and the heap: it writes to a fault log opened in advance, on an alternate stack, then
 * re-raises with the default action. The constructor keeps each handler it replaced in Previous,
 * and the destructor puts them back.
 */
#include "services/crash_reporter.h"

#include "core/json_format.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace torva {

namespace {

// Index i here matches old_actions[i] in both install_fault_dump and the destructor, so the order
// must stay the same in both.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL};

// Read atomically because the handlers may run on any thread; while it is null, Qt messages are
// dropped and on_terminate only exits.
std::atomic<CrashReporter *> g_instance{nullptr};
// -1 means no fault log; the signal handler takes no locks, so it reads this with a plain atomic
// load.
std::atomic<int> g_fault_fd{-1};

// A stack overflow leaves no stack for the handler.
alignas(16) char g_alt_stack[64 * 1024];

const char *qt_kind(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "QtDebugMsg";
    case QtInfoMsg: return "QtInfoMsg";
    case QtWarningMsg: return "QtWarningMsg";
    case QtCriticalMsg: return "QtCriticalMsg";
    case QtFatalMsg: return "QtFatalMsg";
    }
    // Reached only for a value outside the listed enumerators, since the switch has no default.
    return "QtMsg";
}

// Produces lines such as "[QT] QtWarningMsg | main.cpp:42 run | text". Messages are only recorded;
// the handler does not pass them on to the one it replaced.
void on_qt_message(QtMsgType type, const QMessageLogContext &ctx, const QString &message)
{
    CrashReporter *reporter = g_instance.load();
    if (!reporter)
        return;
    QString where;
    if (ctx.file) {
        where = QString::fromUtf8(ctx.file) + QLatin1Char(':') + QString::number(ctx.line)
                + QLatin1Char(' ') + QString::fromUtf8(ctx.function ? ctx.function : "");
    } else {
        where = QStringLiteral("<no-context>");
    }
    // The reporter trims its buffer itself, so this handler can be called for every message
    // without bound.
    reporter->add_qt_message(QStringLiteral("[QT] %1 | %2 | %3")
                                 .arg(QLatin1String(qt_kind(type)), where, message));
}

// Frame 0 of the backtrace is capture_backtrace and frame 1 is this function, so skip 2 starts the
// trace at the code that called terminate.
[[noreturn]] void on_terminate()
{
    QString type;
    QString message;
    describe_current_exception(&type, &message);
    // _exit is reached when no reporter is active or when a test exit hook returns; it skips
    // atexit handlers and static destructors.
    const QString trace = capture_backtrace(2);
    if (CrashReporter *reporter = g_instance.load())
        reporter->handle_exception(type, message, trace);
    ::_exit(1);
}

// --- async-signal-safe helpers: no allocation, no locks, no stdio ---

void write_raw(int fd, const char *text)
{
    // A short or failed write is not retried.
    const ssize_t written = ::write(fd, text, std::strlen(text));
    static_cast<void>(written);
}

// Converts without snprintf, filling the buffer from its end. For -305: v is 305, the digits '5',
// '0', '3' land at buf[22], [21], [20], the sign at buf[19], and "-305" is written from there.
void write_number(int fd, long value)
{
    char buf[24];
    int i = sizeof buf;
    buf[--i] = '\0';
    const bool negative = value < 0;
    // The negation is done in unsigned arithmetic so LONG_MIN, whose magnitude does not fit in a
    // long, comes out exact.
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        buf[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 1);
    if (negative)
        buf[--i] = '-';
    write_raw(fd, buf + i);
}

// The default case cannot be hit by the signals installed from kFatalSignals.
const char *signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    default: return "signal";
    }
}

// Runs on the alternate stack where one is set, and uses only write, backtrace and
// backtrace_symbols_fd, which writes symbols straight to the descriptor instead of returning a
// malloc'd array.
void on_fatal_signal(int sig)
{
    // Without a fault log the handler only restores the default action and re-raises.
    const int fd = g_fault_fd.load();
    if (fd >= 0) {
        write_raw(fd, "\n=== Fatal signal ");
        write_number(fd, sig);
        write_raw(fd, " (");
        write_raw(fd, signal_name(sig));
        write_raw(fd, ") in process ");
        write_number(fd, static_cast<long>(::getpid()));
        write_raw(fd, ", thread ");
        // The kernel's thread id, which tells apart the threads of one process.
        write_number(fd, ::syscall(SYS_gettid));
        write_raw(fd, " ===\n");
        // The frame array lives on the signal stack, so no heap is touched.
        void *frames[128];
        const int n = ::backtrace(frames, 128);
        ::backtrace_symbols_fd(frames, n, fd);
    }
    // The default action ends the process the way it would have without us.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Opens the log once so the handler needs only write(). On failure it returns false before any
// handler is installed and g_fault_fd keeps its value. old_fd receives the descriptor it replaces,
// for the destructor.
bool install_fault_dump(const QString &path, std::array<struct sigaction, kFatalSignals.size()> &old_actions,
                        int &old_fd)
{
    const QByteArray native = QFile::encodeName(path);
    // O_APPEND lets successive crashes accumulate, O_NOFOLLOW makes the open fail when the path is
    // a symlink, and O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // A log left by an older version may still be readable by everyone.
    ::fchmod(fd, 0600);
    // backtrace() loads libgcc on first use, which a signal handler must not do.
    void *warm[2];
    ::backtrace(warm, 2);

    // sigaltstack applies to the calling thread only, so a fatal signal on another thread runs on
    // that thread's own stack.
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);

    // No SA_RESETHAND: the handler sets SIG_DFL itself before re-raising.
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (size_t i = 0; i < kFatalSignals.size(); ++i)
        ::sigaction(kFatalSignals[i], &action, &old_actions[i]);
    // Published after the handlers are set; a signal in between sees the old descriptor, usually
    // -1, and only re-raises.
    old_fd = g_fault_fd.exchange(fd);
    return true;
}

// Reports name the host, paths and the database host: only the user may
// read them. The folder is made 0700 at once, and an older one is tightened.
void make_private_folder(const QString &dir)
{
    // mkpath builds the parents with default permissions; only the last folder is forced to 0700.
    QDir().mkpath(QFileInfo(dir).absolutePath());
    const QByteArray native = QFile::encodeName(dir);
    ::mkdir(native.constData(), 0700);
    struct stat st{};
    // lstat does not follow links, so a symlink at the path is not a directory here and is left
    // unchanged; an existing 0755 folder becomes 0700.
    if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0700)
        ::chmod(native.constData(), 0700);
}

// 0600: read and write for the owner only.
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Takes the first "model name" line and trims the text after its colon, so "model name\t: X CPU"
// gives "X CPU"; with no such line or no file it falls back to the architecture name.
QString read_cpu_model()
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("model name")) {
                const qsizetype colon = line.indexOf(':');
                if (colon >= 0)
                    return QString::fromUtf8(line.mid(colon + 1)).trimmed();
            }
        }
    }
    return QSysInfo::currentCpuArchitecture();
}

// /proc/self/cmdline holds NUL-separated arguments with a trailing NUL: "app\0--x\0" becomes
// ["app", "--x"].
QStringList process_arguments()
{
    // The application object is created without the command line; the
    // kernel still has it.
    QFile f(QStringLiteral("/proc/self/cmdline"));
    if (f.open(QIODevice::ReadOnly)) {
        QByteArray data = f.readAll();
        // Without the chop, split would add an empty last argument.
        if (data.endsWith('\0'))
            data.chop(1);
        QStringList out;
        if (!data.isEmpty()) {
            const QList<QByteArray> parts = data.split('\0');
            for (const QByteArray &part : parts)
                out.append(QString::fromLocal8Bit(part));
        }
        return out;
    }
    // Used only when /proc cannot be read.
    return QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList();
}

// A file that cannot be opened is skipped without a message.
void append_to_file(const QString &path, const QString &text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(text.toUtf8());
}

// Goes through stdio instead of qDebug so the text does not come back through on_qt_message, and
// flushes because _exit follows and does not flush stdio buffers.
void write_stderr(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

// False before a QCoreApplication exists.
bool on_gui_thread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

// What this reporter replaced, so its destructor can put it back.
struct CrashReporter::Previous {
    QtMessageHandler qt_handler = nullptr;
    std::terminate_handler terminate = nullptr;
    // Index-aligned with kFatalSignals; meaningful only when signals_installed is true.
    std::array<struct sigaction, kFatalSignals.size()> old_actions{};
    bool signals_installed = false;
    // The descriptor that g_fault_fd held before this reporter, put back by the destructor.
    int fault_fd = -1;
    // The previous reporter, restored only when g_instance still points at this one.
    CrashReporter *instance = nullptr;
};

// __cxa_demangle allocates with malloc, hence free; when it fails (status not 0) the mangled name
// is returned as given, and free(nullptr) does nothing.
QString demangle_type_name(const char *mangled)
{
    if (!mangled)
        return QStringLiteral("unknown");
    int status = 0;
    char *readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString out = QString::fromUtf8(status == 0 && readable ? readable : mangled);
    std::free(readable);
    return out;
}

// The type comes from the runtime even for non-std exceptions; the text needs a rethrow. throw
// std::runtime_error("x") gives "std::runtime_error" and "x"; throw 42 gives "int" and "(not a
// std::exception)".
void describe_current_exception(QString *type_name, QString *message)
{
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        *type_name = QStringLiteral("std::terminate");
        *message = QStringLiteral("terminate called without an active exception");
        return;
    }
    const std::type_info *type = abi::__cxa_current_exception_type();
    *type_name = demangle_type_name(type ? type->name() : nullptr);
    try {
        std::rethrow_exception(current);
    } catch (const std::exception &e) {
        *message = QString::fromUtf8(e.what());
    } catch (...) {
        *message = QStringLiteral("(not a std::exception)");
    }
}

// Frame 0 is this function, so the default skip of 1 starts at the caller, and numbering restarts
// at #0 after the skipped frames. backtrace_symbols returns one malloc'd block, freed once below.
QString capture_backtrace(int skip)
{
    void *frames[128];
    const int n = ::backtrace(frames, 128);
    char **symbols = ::backtrace_symbols(frames, n);
    QStringList lines;
    for (int i = skip; i < n; ++i) {
        // When symbols is null only the raw address is shown, as "0x" and hex digits.
        QString line = symbols ? QString::fromLocal8Bit(symbols[i])
                               : QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(frames[i]), 16);
        // "module(mangled+0x1f) [0x...]": demangle the function name.
        const qsizetype open = line.indexOf(QLatin1Char('('));
        const qsizetype plus = line.indexOf(QLatin1Char('+'), open);
        // Requires a name between "(" and "+", so entries like "lib.so(+0x1f)" stay as they are;
        // "lib.so(_ZN5torva3barEv+0x1f)" becomes "lib.so(torva::bar()+0x1f)".
        if (open >= 0 && plus > open + 1) {
            const QByteArray mangled = line.mid(open + 1, plus - open - 1).toLocal8Bit();
            int status = 0;
            char *readable = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
            if (status == 0 && readable)
                line = line.left(open + 1) + QString::fromUtf8(readable) + line.mid(plus);
            std::free(readable);
        }
        lines.append(QStringLiteral("  #%1 %2").arg(i - skip).arg(line));
    }
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}

// The default exit is ::_exit, which skips static destructors and atexit handlers in a process
// that is already failing.
CrashReporter::CrashReporter(QString log_dir, EmailSender email_sender, QString app_name, bool show_dialog,
                             QObject *parent)
    : QObject(parent),
      m_log_dir(std::move(log_dir)),
      m_email_sender(std::move(email_sender)),
      m_app_name(std::move(app_name)),
      m_show_dialog(show_dialog),
      m_exit([](int status) { ::_exit(status); })
{
    make_private_folder(m_log_dir);

    auto previous = std::make_unique<Previous>();
    // exchange hands back the reporter being replaced, so the newest reporter always wins.
    previous->instance = g_instance.exchange(this);
    previous->qt_handler = qInstallMessageHandler(on_qt_message);
    previous->terminate = std::set_terminate(on_terminate);
    // Without the fault dump the reporter still works.
    const QString fault_path = QDir(m_log_dir).filePath(QStringLiteral("faults.log"));
    // On failure fault_log_path stays empty and no signal handler is installed.
    if (install_fault_dump(fault_path, previous->old_actions, previous->fault_fd)) {
        previous->signals_installed = true;
        m_fault_log_path = fault_path;
    }
    m_previous = std::move(previous);
}

// Undoes the constructor in reverse order.
CrashReporter::~CrashReporter()
{
    if (!m_previous)
        return;
    Previous &p = *m_previous;
    if (p.signals_installed) {
        for (size_t i = 0; i < kFatalSignals.size(); ++i)
            ::sigaction(kFatalSignals[i], &p.old_actions[i], nullptr);
        // Closes this reporter's fault log and puts the earlier descriptor back.
        const int fd = g_fault_fd.exchange(p.fault_fd);
        if (fd >= 0)
            ::close(fd);
    }
    std::set_terminate(p.terminate);
    qInstallMessageHandler(p.qt_handler);
    CrashReporter *self = this;
    // Only hands g_instance back when it still points here, so destroying an older reporter does
    // not unseat a newer one.
    g_instance.compare_exchange_strong(self, p.instance);
}

CrashReporter *CrashReporter::instance()
{
    return g_instance.load();
}

QStringList CrashReporter::recent_qt_messages() const
{
    std::lock_guard<std::mutex> lock(m_messages_mutex);
    // Returns a copy so the caller reads without holding the lock.
    return m_messages;
}

void CrashReporter::add_qt_message(const QString &line)
{
    std::lock_guard<std::mutex> lock(m_messages_mutex);
    m_messages.append(line);
    // Once the count passes 2000 the oldest are dropped down to 1000 (2001 entries lose 1001), so
    // removal happens in batches instead of on every message.
    if (m_messages.size() > kMaxQtMessages)
        m_messages.remove(0, m_messages.size() - kKeptQtMessages);
}

QString CrashReporter::stamp_for(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Second precision without colons, usable in a file name; the milliseconds are dropped by the
    // format.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           QStringLiteral("_UTC");
}

QString CrashReporter::iso_utc(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    // C++ division truncates toward zero, so before the epoch frac is negative and one second is
    // borrowed: -1 µs gives secs -1 and frac 999999, ending in ":59.999999Z".
    qint64 secs = us / 1000000;
    qint64 frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    QString out = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (frac != 0)
        out += QStringLiteral(".%1").arg(frac, 6, 10, QLatin1Char('0'));
    return out + QLatin1Char('Z');
}

// Built by hand to keep the key order fixed; with no arguments argv is "[]", otherwise one item
// per line indented by 4, with the closing bracket indented by 2.
QByteArray CrashReporter::context_json(std::chrono::system_clock::time_point t)
{
    QByteArray argv = "[]";
    const QStringList args = process_arguments();
    if (!args.isEmpty()) {
        QByteArrayList items;
        for (const QString &a : args)
            items.append("    " + json_quote_ascii(a));
        argv = "[\n" + items.join(",\n") + "\n  ]";
    }
    const QList<std::pair<const char *, QByteArray>> members = {
        {"ts_utc", json_quote_ascii(iso_utc(t))},
        {"qt_version", json_quote_ascii(QString::fromLatin1(qVersion()))},
        {"platform", json_quote_ascii(QSysInfo::prettyProductName())},
        {"machine", json_quote_ascii(QSysInfo::currentCpuArchitecture())},
        {"processor", json_quote_ascii(read_cpu_model())},
        {"hostname", json_quote_ascii(QSysInfo::machineHostName())},
        {"pid", QByteArray::number(QCoreApplication::applicationPid())},
        {"argv", argv},
        {"cwd", json_quote_ascii(QDir::currentPath())},
    };
    QByteArrayList lines;
    for (const auto &[key, value] : members)
        lines.append("  \"" + QByteArray(key) + "\": " + value);
    return "{\n" + lines.join(",\n") + "\n}";
}

QString CrashReporter::compose_report(std::chrono::system_clock::time_point t, const QString &type_name,
                                      const QString &message, const QString &trace) const
{
    const QStringList messages = recent_qt_messages();
    QStringList lines;
    lines << QStringLiteral("=== VRQ Crash Report ===") << QString::fromUtf8(context_json(t)) << QString()
          << QStringLiteral("=== Qt Messages (recent) ===");
    // Keeps the last 200 messages; with fewer, max() makes mid start at 0 and all are kept.
    lines << messages.mid(std::max<qsizetype>(0, messages.size() - kReportedQtMessages));
    lines << QString() << QStringLiteral("=== Exception ===") << QStringLiteral("Type: ") + type_name
          << QStringLiteral("Value: ") + message << QString() << QStringLiteral("=== Traceback ===")
          << trace << type_name + QStringLiteral(": ") + message;
    return lines.join(QLatin1Char('\n'));
}

void CrashReporter::handle_exception(const QString &type_name, const QString &message, const QString &trace)
{
    // A failure inside the handling itself (say, in the dialog's event loop)
    // must not start a second report.
    thread_local bool in_handler = false;
    // A thread-local flag, because the same thread coming back would block on m_crash_mutex, which
    // is not recursive.
    if (in_handler) {
        m_exit(1);
        return;
    }
    // Another thread that fails at the same time waits here for the exit.
    std::lock_guard<std::mutex> lock(m_crash_mutex);
    if (m_handled) {
        m_exit(1);
        return;
    }
    // Set before any work, so a failure below still counts as the one report.
    m_handled = true;
    in_handler = true;

    try {
        const auto now = m_clock();
        const QString stamp = stamp_for(now);
        make_private_folder(m_log_dir);
        const QString path = QDir(m_log_dir).filePath(QStringLiteral("crash_%1.txt").arg(stamp));
        QFile file(path);
        // The permissions argument applies only when the file is created.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, kPrivateFile))
            throw std::runtime_error("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
        // open() sets the mode only on a file it creates.
        file.setPermissions(kPrivateFile);
        const QByteArray report = compose_report(now, type_name, message, trace).toUtf8();
        // A short write or a failed flush goes to the outer catch, which reports it on stderr; the
        // dialog and the trace still follow.
        if (file.write(report) != report.size() || !file.flush())
            throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
        file.close();

        const QString subject = QStringLiteral("[%1] Crash %2").arg(m_app_name, stamp);
        const QString body = QStringList{m_app_name + QStringLiteral(" crashed."), QString(),
                                         QStringLiteral("Crash report saved to:"), path, QString(),
                                         QStringLiteral("Sending report via email...")}
                                 .join(QLatin1Char('\n')) +
                             QLatin1Char('\n');
        try {
            // A mail failure is appended to the saved report so the file records why no mail
            // arrived.
            m_email_sender(subject, body, QStringList{path});
        } catch (...) {
            QString error_type;
            QString error_text;
            describe_current_exception(&error_type, &error_text);
            try {
                append_to_file(path, QStringLiteral("\n\n[EMAIL ERROR] %1: %2\n").arg(error_type, error_text));
            } catch (...) {
            }
        }
    } catch (...) {
        // Nothing may leave this function by exception, since it runs from the terminate handler;
        // every step has its own catch-all.
        try {
            QString error_type;
            QString error_text;
            describe_current_exception(&error_type, &error_text);
            write_stderr(QStringLiteral("Could not write the crash report (%1: %2)\n").arg(error_type, error_text));
        } catch (...) {
        }
    }

    // The dialog needs the GUI thread; elsewhere the user only sees the exit.
    if (m_show_dialog && m_dialog && on_gui_thread()) {
        try {
            m_dialog(QStringLiteral("%1 crashed").arg(m_app_name),
                     QStringLiteral("A crash report was generated and an email attempt was made.\n\n"
                                    "The application will now close."));
        } catch (...) {
        }
    }

    // What the default handler would have printed.
    try {
        write_stderr(QStringLiteral("Unhandled exception, traceback:\n%1\n%2: %3\n").arg(trace, type_name, message));
    } catch (...) {
    }
    // Reset for a test exit hook that returns; m_handled stays true, so later calls go straight to
    // m_exit.
    in_handler = false;
    m_exit(1);
}

} // namespace torva
