#include "services/background.h"

#include <QStringList>
#include <QThreadPool>

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <typeinfo>

namespace torva {

namespace {

QString demangle(const char *name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? QString::fromUtf8(readable.get()) : QString::fromUtf8(name);
}

// Only meaningful inside a catch block.
QString current_exception_type()
{
    const std::type_info *type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : QStringLiteral("unknown exception");
}

// The throw site is gone once we are in the handler; the stack of the
// catching thread still tells which task and pool thread it was.
QStringList native_stack()
{
    constexpr int max_frames = 48;
    void *frames[max_frames];
    const int count = ::backtrace(frames, max_frames);
    QStringList lines;
    std::unique_ptr<char *, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    for (int i = 0; i < count; ++i) {
        const QString where = symbols ? QString::fromUtf8(symbols.get()[i])
                                      : QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(frames[i]), 0, 16);
        lines << QStringLiteral("  #%1 %2").arg(i).arg(where);
    }
    return lines;
}

QString failure_trace(const QString &message)
{
    QStringList lines;
    lines << QStringLiteral("Background task failed with %1: %2").arg(current_exception_type(), message);
    lines << QStringLiteral("Caught on the pool thread at:");
    lines << native_stack();
    return lines.join(QLatin1Char('\n'));
}

} // namespace

CallableWorker::CallableWorker(std::function<QVariant()> fn)
    : m_fn(std::move(fn))
    // The pool thread may drop the last reference; deleteLater hands the
    // deletion back to the carrier's own thread.
    , m_carrier(new WorkerSignals, [](WorkerSignals *carrier) { carrier->deleteLater(); })
{
    setAutoDelete(true);
}

CallableWorker::~CallableWorker()
{
    // Taken off the pool before it started: the caller still gets an outcome,
    // and the clean-up still runs.
    if (!m_ran) {
        emit m_carrier->error(QStringLiteral("cancelled before it started"),
                              QStringLiteral("The background task was removed from the pool before it started."));
    }
}

void CallableWorker::run()
{
    m_ran = true;
    QVariant result;
    QString message;
    QString trace;
    bool failed = false;
    try {
        result = m_fn();
    } catch (const std::exception &e) {
        failed = true;
        message = QString::fromUtf8(e.what());
        trace = failure_trace(message);
    } catch (...) {
        failed = true;
        message = QStringLiteral("unknown error");
        trace = failure_trace(message);
    }
    // Emitted outside the handlers so a delivery problem is never reported
    // as the task's own failure.
    if (failed) {
        emit m_carrier->error(message, trace);
    } else {
        emit m_carrier->finished(result);
    }
}

KeepAliveSet::KeepAliveSet()
    : m_entries(std::make_shared<QSet<const WorkerSignals *>>())
{
}

KeepAliveSet::~KeepAliveSet() = default;

bool KeepAliveSet::contains(const WorkerSignals *carrier) const
{
    return m_entries->contains(carrier);
}

int KeepAliveSet::size() const
{
    return static_cast<int>(m_entries->size());
}

bool KeepAliveSet::isEmpty() const
{
    return m_entries->isEmpty();
}

CallableWorker *run_in_background(std::function<QVariant()> fn,
                                  FinishedCallback on_finished,
                                  ErrorCallback on_error,
                                  KeepAliveSet *keepalive_set)
{
    auto *worker = new CallableWorker(std::move(fn));
    WorkerSignals *carrier = worker->m_carrier.get();

    // The carrier lives on this thread and is the context of every
    // connection, so each slot runs here, queued in connection order.
    if (on_finished) {
        QObject::connect(carrier, &WorkerSignals::finished, carrier, std::move(on_finished), Qt::QueuedConnection);
    }
    if (on_error) {
        QObject::connect(carrier, &WorkerSignals::error, carrier, std::move(on_error), Qt::QueuedConnection);
    }

    std::weak_ptr<QSet<const WorkerSignals *>> entries;
    if (keepalive_set) {
        entries = keepalive_set->m_entries;
    }
    // Connected after the caller's callbacks so it runs after them. It holds
    // the carrier until then; dropping the connections breaks that cycle, and
    // whichever of it and the finished worker lets go last deletes it.
    auto clean_up = [handle = worker->m_carrier, entries] {
        if (const auto set = entries.lock()) {
            set->remove(handle.get());
        }
        QObject::disconnect(handle.get(), &WorkerSignals::finished, nullptr, nullptr);
        QObject::disconnect(handle.get(), &WorkerSignals::error, nullptr, nullptr);
    };
    QObject::connect(carrier, &WorkerSignals::finished, carrier, clean_up, Qt::QueuedConnection);
    QObject::connect(carrier, &WorkerSignals::error, carrier, clean_up, Qt::QueuedConnection);

    if (keepalive_set) {
        keepalive_set->m_entries->insert(carrier);
    }
    QThreadPool::globalInstance()->start(worker);
    return worker;
}

} // namespace torva

namespace torva {

void configure_background_threads()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::max(16, QThread::idealThreadCount()));
}

} // namespace torva
