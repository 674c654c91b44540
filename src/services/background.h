#pragma once

#include <QObject>
#include <QRunnable>
#include <QSet>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace torva {

class KeepAliveSet;

// Carries a task's outcome from the pool thread back to the thread that
// started it. It lives on the starting thread, so queued slots run there.
class WorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void finished(const QVariant &result);
    void error(const QString &message, const QString &trace);
};

// One task for the global thread pool. The pool deletes it when run() ends;
// its signal carrier outlives it until the outcome has been delivered.
class CallableWorker : public QRunnable {
public:
    // Must be created on the thread that is to receive the outcome.
    explicit CallableWorker(std::function<QVariant()> fn);
    ~CallableWorker() override;

    CallableWorker(const CallableWorker &) = delete;
    CallableWorker &operator=(const CallableWorker &) = delete;

    // Calls fn and emits exactly one of finished or error.
    void run() override;

    // Valid until the clean-up of this task's outcome has run, which is
    // longer than the worker itself lives.
    WorkerSignals *carrier() const { return m_carrier.get(); }

private:
    friend CallableWorker *run_in_background(std::function<QVariant()> fn,
                                             std::function<void(const QVariant &)> on_finished,
                                             std::function<void(const QString &, const QString &)> on_error,
                                             KeepAliveSet *keepalive_set);

    std::function<QVariant()> m_fn;
    std::shared_ptr<WorkerSignals> m_carrier;
    bool m_ran = false;
};

// The tasks a caller has in flight: an entry is added when a task starts and
// removed once its outcome has been handed to the caller's callback.
// Entries are keyed by the task's carrier, whose address cannot be reused
// while the entry exists. Touch it from the starting (GUI) thread only.
class KeepAliveSet {
public:
    KeepAliveSet();
    ~KeepAliveSet();

    KeepAliveSet(const KeepAliveSet &) = delete;
    KeepAliveSet &operator=(const KeepAliveSet &) = delete;

    bool contains(const WorkerSignals *carrier) const;
    int size() const;
    bool isEmpty() const;

private:
    friend CallableWorker *run_in_background(std::function<QVariant()> fn,
                                             std::function<void(const QVariant &)> on_finished,
                                             std::function<void(const QString &, const QString &)> on_error,
                                             KeepAliveSet *keepalive_set);

    // Shared so a clean-up that arrives after the set is gone does nothing.
    std::shared_ptr<QSet<const WorkerSignals *>> m_entries;
};

using FinishedCallback = std::function<void(const QVariant &result)>;
using ErrorCallback = std::function<void(const QString &message, const QString &trace)>;

// Runs fn on the global thread pool. Call it from a thread with an event
// loop (the GUI thread): on_finished or on_error runs there afterwards, then
// the task leaves keepalive_set. A missing callback is not called; a failure
// with no on_error is dropped. The returned worker belongs to the pool and
// is only valid until its run() ends.
CallableWorker *run_in_background(std::function<QVariant()> fn,
                                  FinishedCallback on_finished = {},
                                  ErrorCallback on_error = {},
                                  KeepAliveSet *keepalive_set = nullptr);

// Typed form: run_in_background<Card>(fetch, show). The value travels in a
// QVariant, so T must be copyable.
template <typename T>
CallableWorker *run_in_background(std::function<T()> fn,
                                  std::function<void(T)> on_finished,
                                  ErrorCallback on_error = {},
                                  KeepAliveSet *keepalive_set = nullptr)
{
    static_assert(!std::is_void_v<T>, "use the QVariant form for tasks without a result");
    FinishedCallback unwrap;
    if (on_finished) {
        unwrap = [cb = std::move(on_finished)](const QVariant &value) { cb(value.value<T>()); };
    }
    return run_in_background(
        [f = std::move(fn)]() { return QVariant::fromValue(f()); },
        std::move(unwrap), std::move(on_error), keepalive_set);
}

} // namespace torva

namespace torva {

// Background work here waits on the network, not the CPU: give the global
// pool room for a page of slow pictures plus a price lookup.
void configure_background_threads();

} // namespace torva
