/*
 * Tests run_in_background, which runs a task on a QThreadPool thread and reports its result or
 * exception back on the calling thread through a finished or error callback. It also tests how the
 * worker's WorkerSignals carrier is tracked in an optional KeepAliveSet and then removed and
 * deleted once the outcome has been delivered. Callbacks write into a shared Outcome record, and a
 * Gate holds tasks at their start so spies and set checks can run while the task is surely in
 * flight. QTRY waits spin the event loop until the set empties or the carrier is destroyed.
 * cleanup drains the pool and deferred deletions so no worker from one test delivers into the
 * next.
 */
#include "services/background.h"

#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

using namespace torva;

namespace torva_test {

// An exception type of the test's own, so the first trace line has to name a type outside std,
// namely "torva_test::LookupFailed".
struct LookupFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A plain struct that is not a QVariant type, used to check that the typed overload carries a user
// type by value from the task to the callback.
struct CardPrice {
    QString name;
    int cents = 0;
};

} // namespace torva_test

namespace {

// What the callbacks saw. Shared with them so a failed check that leaves the
// test early never leaves a callback pointing at a dead frame.
struct Outcome {
    // The two counters let each test prove that exactly one outcome was delivered, and which one.
    int finished_calls = 0;
    int error_calls = 0;
    QVariant result;
    QString message;
    QString trace;
    // Written by whichever callback ran, then compared with the test's own thread to show where
    // delivery happened.
    QThread *callback_thread = nullptr;
    // Set only by clean_up_runs_after_callback, from inside its callback.
    bool in_set_during_callback = false;
};

// Holds tasks at their start so the test can look at them while they are
// surely in flight. Opens on destruction so no pool thread stays blocked.
class Gate {
public:
    // A std::promise hands out its future only once, so it is taken here and shared; every task
    // copies the shared_future and waits on the same promise.
    Gate() : m_future(m_promise.get_future().share()) {}
    ~Gate() { open(); }
    void open()
    {
        // The flag keeps a second open(), such as the destructor after an explicit open, from
        // calling set_value twice, which std::promise answers with std::future_error.
        if (!m_open) {
            m_open = true;
            m_promise.set_value();
        }
    }
    // A copy of the shared_future keeps the shared state alive, so a waiting task still sees the
    // signal even if the Gate itself is gone.
    std::shared_future<void> future() const { return m_future; }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_future;
    bool m_open = false;
};

// The lambda holds the shared_ptr by value, so the Outcome lives as long as the callback does,
// even after a failed check has ended the test.
FinishedCallback record_finished(const std::shared_ptr<Outcome> &out)
{
    return [out](const QVariant &result) {
        ++out->finished_calls;
        out->result = result;
        out->callback_thread = QThread::currentThread();
    };
}

// Like record_finished, but stores the message and trace that the error path passes.
ErrorCallback record_error(const std::shared_ptr<Outcome> &out)
{
    return [out](const QString &message, const QString &trace) {
        ++out->error_calls;
        out->message = message;
        out->trace = trace;
        out->callback_thread = QThread::currentThread();
    };
}

// The task captures a copy of the gate's future, not the Gate, so it never refers to the test's
// stack frame; once released it returns 1, or throws "price service unreachable" when fails is
// set.
std::function<QVariant()> gated_task(const Gate &gate, bool fails)
{
    return [ready = gate.future(), fails]() -> QVariant {
        ready.wait();
        if (fails) {
            throw std::runtime_error("price service unreachable");
        }
        return 1;
    };
}

} // namespace

class TestBackground : public QObject {
    Q_OBJECT

private slots:
    // Waits up to 10 seconds for every pool task, then delivers queued signals and forces pending
    // deleteLater deletions to run, so no carrier from this test is left to fire during the next
    // one.
    void cleanup()
    {
        // waitForDone returns false on timeout, which fails the test instead of leaving a task
        // running.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void finished_delivers_result_data()
    {
        // Covers an invalid QVariant, a scalar, a string and a list, so delivery keeps the value
        // intact whatever it holds.
        QTest::addColumn<QVariant>("value");
        QTest::newRow("absent value") << QVariant();
        QTest::newRow("int") << QVariant(42);
        QTest::newRow("string") << QVariant(QStringLiteral("Charizard"));
        QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("holo")});
    }

    void finished_delivers_result()
    {
        QFETCH(QVariant, value);
        auto out = std::make_shared<Outcome>();
        KeepAliveSet set;

        // The task returns its captured copy of the row's value; the error callback is passed too,
        // so a wrong path shows up in error_calls.
        run_in_background([value] { return value; }, record_finished(out), record_error(out), &set);

        // The clean-up is the last slot of an outcome: once the set is empty,
        // everything that was going to be delivered has been.
        QTRY_VERIFY(set.isEmpty());
        QCOMPARE(out->finished_calls, 1);
        QCOMPARE(out->error_calls, 0);
        // Checked on its own beside the equality below, so an invalid value delivered as some
        // valid default is reported as that.
        QCOMPARE(out->result.isValid(), value.isValid());
        QCOMPARE(out->result, value);
    }

    void error_delivers_message_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("type_name");
        // kind picks which throw the task makes; type_name is the name the trace's first line must
        // give. Row 3 throws an int, which has no what(), so the message must read "unknown
        // error".
        QTest::newRow("std exception") << 0 << "network down" << "std::runtime_error";
        QTest::newRow("own exception type") << 1 << "card 12 not found" << "torva_test::LookupFailed";
        QTest::newRow("empty what") << 2 << "" << "std::logic_error";
        QTest::newRow("not a std exception") << 3 << "unknown error" << "int";
    }

    void error_delivers_message()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QString, type_name);
        auto out = std::make_shared<Outcome>();
        KeepAliveSet set;

        run_in_background(
            [kind]() -> QVariant {
                // Every branch throws, so the finished path can never be taken in this test.
                switch (kind) {
                case 0: throw std::runtime_error("network down");
                case 1: throw torva_test::LookupFailed("card 12 not found");
                case 2: throw std::logic_error("");
                default: throw 42;
                }
            },
            record_finished(out), record_error(out), &set);

        QTRY_VERIFY(set.isEmpty());
        QCOMPARE(out->error_calls, 1);
        QCOMPARE(out->finished_calls, 0);
        QCOMPARE(out->message, message);
        // The first line is the header "Background task failed with <type>: <message>", and the
        // trace must have more than two lines in all, so it carries more than the header alone.
        const QStringList lines = out->trace.split(QLatin1Char('\n'));
        QVERIFY2(lines.size() > 2, qPrintable(out->trace));
        QCOMPARE(lines.first(), QStringLiteral("Background task failed with %1: %2").arg(type_name, message));
    }

    void carrier_emits_exactly_one_signal_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("returns") << false;
        QTest::newRow("throws") << true;
    }

    void carrier_emits_exactly_one_signal()
    {
        QFETCH(bool, fails);
        KeepAliveSet set;
        Gate gate;

        // No callbacks are given, so this checks only the carrier's own signals.
        CallableWorker *worker = run_in_background(gated_task(gate, fails), {}, {}, &set);
        // The worker is alive: its task is held at the gate.
        QSignalSpy finished(worker->carrier(), &WorkerSignals::finished);
        QSignalSpy failed(worker->carrier(), &WorkerSignals::error);
        gate.open();

        QTRY_VERIFY(set.isEmpty());
        // For each outcome exactly one of the two signals fires, and the other not at all.
        QCOMPARE(finished.count(), fails ? 0 : 1);
        QCOMPARE(failed.count(), fails ? 1 : 0);
    }

    void clean_up_runs_after_callback_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("finished") << false;
        QTest::newRow("error") << true;
    }

    void clean_up_runs_after_callback()
    {
        QFETCH(bool, fails);
        // Held by shared_ptr because the callbacks capture it and read it well after this frame
        // could have been left by a failed check.
        auto set = std::make_shared<KeepAliveSet>();
        auto out = std::make_shared<Outcome>();
        Gate gate;

        // Filled in once the worker exists; read by the callback much later.
        auto task_carrier = std::make_shared<const WorkerSignals *>(nullptr);
        // Records, from inside the callback, whether the carrier is still in the set; true proves
        // that removal from the set comes after the callback.
        auto seen = [set, out, task_carrier] { out->in_set_during_callback = set->contains(*task_carrier); };
        CallableWorker *worker = run_in_background(
            gated_task(gate, fails),
            [out, seen](const QVariant &) { ++out->finished_calls; seen(); },
            [out, seen](const QString &, const QString &) { ++out->error_calls; seen(); },
            set.get());
        // Known only once run_in_background returns, which is after the lambdas above were built,
        // hence the indirection through task_carrier.
        const WorkerSignals *carrier = worker->carrier();
        *task_carrier = carrier;

        // While the task is held, the set holds exactly this one carrier.
        QCOMPARE(set->size(), 1);
        QVERIFY(set->contains(carrier));
        gate.open();

        // Waits for the removal itself rather than an empty set, so it ends as soon as this
        // carrier is gone.
        QTRY_VERIFY(!set->contains(carrier));
        QCOMPARE(out->finished_calls + out->error_calls, 1);
        QVERIFY(out->in_set_during_callback);
        QCOMPARE(set->size(), 0);
    }

    void delivers_without_keepalive_set_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("finished") << false;
        QTest::newRow("error") << true;
    }

    void delivers_without_keepalive_set()
    {
        QFETCH(bool, fails);
        auto out = std::make_shared<Outcome>();
        Gate gate;

        // No set is passed; delivery and the deletion of the carrier must work without one.
        CallableWorker *worker = run_in_background(gated_task(gate, fails), record_finished(out), record_error(out));
        // Connected while the gate holds the task, so the carrier is surely alive when the spy
        // attaches.
        QSignalSpy carrier_gone(worker->carrier(), &QObject::destroyed);
        gate.open();

        // The carrier is only deleted after the last of its slots has run,
        // and it is deleted: nothing leaks without a set.
        QTRY_COMPARE(carrier_gone.count(), 1);
        // The existing comment's ordering means both counters are final once the carrier is gone.
        QCOMPARE(out->finished_calls, fails ? 0 : 1);
        QCOMPARE(out->error_calls, fails ? 1 : 0);
        if (fails) {
            QCOMPARE(out->message, QStringLiteral("price service unreachable"));
        }
    }

    void missing_callbacks_still_clean_up_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("finished") << false;
        QTest::newRow("error dropped") << true;
    }

    void missing_callbacks_still_clean_up()
    {
        QFETCH(bool, fails);
        KeepAliveSet set;
        Gate gate;

        // Empty callbacks: in the "error dropped" row nothing receives the error, yet the carrier
        // must still leave the set and be deleted.
        CallableWorker *worker = run_in_background(gated_task(gate, fails), {}, {}, &set);
        QSignalSpy carrier_gone(worker->carrier(), &QObject::destroyed);
        gate.open();

        // The carrier's destruction is awaited first; the empty set is then checked as a separate
        // fact.
        QTRY_COMPARE(carrier_gone.count(), 1);
        QVERIFY(set.isEmpty());
    }

    void callbacks_run_on_calling_thread_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("finished") << false;
        QTest::newRow("error") << true;
    }

    void callbacks_run_on_calling_thread()
    {
        QFETCH(bool, fails);
        auto out = std::make_shared<Outcome>();
        // Written on the pool thread and read on the test thread, hence atomic.
        auto task_thread = std::make_shared<std::atomic<QThread *>>(nullptr);
        KeepAliveSet set;

        run_in_background(
            [task_thread, fails]() -> QVariant {
                task_thread->store(QThread::currentThread());
                if (fails) {
                    throw std::runtime_error("boom");
                }
                return {};
            },
            record_finished(out), record_error(out), &set);

        QTRY_VERIFY(set.isEmpty());
        // A null value would mean the task never ran; a value equal to the test thread would mean
        // it ran inline rather than in the pool.
        QVERIFY(task_thread->load() != nullptr);
        QVERIFY(task_thread->load() != QThread::currentThread());
        // Whichever callback ran, it ran on the thread that called run_in_background.
        QCOMPARE(out->callback_thread, QThread::currentThread());
    }

    void many_tasks_all_delivered()
    {
        // Twenty-five tasks go in at once, all sharing one set.
        constexpr int count = 25;
        KeepAliveSet set;
        // Distinct values are counted apart from calls: 25 calls with 25 distinct values means
        // each index was delivered exactly once.
        auto results = std::make_shared<QSet<int>>();
        auto calls = std::make_shared<int>(0);

        for (int i = 0; i < count; ++i) {
            // The error callback is empty, since none of these tasks throws.
            run_in_background([i] { return QVariant(i); },
                              [results, calls](const QVariant &v) { results->insert(v.toInt()); ++*calls; },
                              {}, &set);
        }

        QTRY_VERIFY(set.isEmpty());
        QCOMPARE(*calls, count);
        QCOMPARE(results->size(), count);
    }

    void set_destroyed_before_outcome()
    {
        auto out = std::make_shared<Outcome>();
        Gate gate;
        // Held by unique_ptr so the set can be destroyed while its worker is still held at the
        // gate.
        auto set = std::make_unique<KeepAliveSet>();

        CallableWorker *worker = run_in_background(gated_task(gate, false), record_finished(out), {}, set.get());
        QSignalSpy carrier_gone(worker->carrier(), &QObject::destroyed);
        // The set goes away first; the outcome must still reach the callback and the carrier must
        // still be deleted.
        set.reset();
        gate.open();

        QTRY_COMPARE(carrier_gone.count(), 1);
        QCOMPARE(out->finished_calls, 1);
    }

    void cancelled_task_reports_error()
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        Gate gate;
        KeepAliveSet blockers;
        // One gated task per pool thread fills the whole pool, so the next task cannot start.
        for (int i = 0; i < pool->maxThreadCount(); ++i) {
            run_in_background(gated_task(gate, false), {}, {}, &blockers);
        }

        // Every pool thread is held, so this one waits in the queue.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto out = std::make_shared<Outcome>();
        KeepAliveSet set;
        // This task waits in the pool's queue while every thread is held.
        CallableWorker *queued = run_in_background([ran] { ran->store(true); return QVariant(); },
                                                   record_finished(out), record_error(out), &set);
        // tryTake succeeds only for a runnable that has not started, which the held pool
        // guarantees; the test then owns it and deletes it.
        QVERIFY(pool->tryTake(queued));
        delete queued;

        QTRY_VERIFY(set.isEmpty());
        QCOMPARE(out->error_calls, 1);
        QCOMPARE(out->finished_calls, 0);
        // A worker deleted without running must still deliver exactly one error, carrying this
        // message, and leave its set.
        QCOMPARE(out->message, QStringLiteral("cancelled before it started"));

        // Releasing the blockers lets the pool drain; ran staying false shows the taken task never
        // ran afterwards.
        gate.open();
        QTRY_VERIFY(blockers.isEmpty());
        QVERIFY(!ran->load());
    }

    void typed_overload()
    {
        KeepAliveSet set;
        auto number = std::make_shared<int>(0);
        auto price = std::make_shared<torva_test::CardPrice>();
        auto out = std::make_shared<Outcome>();

        // The template argument fixes the result type, so the callback gets an int directly
        // instead of a QVariant.
        run_in_background<int>([] { return 7; }, [number](int v) { *number = v; }, {}, &set);
        // The struct arrives whole by value: both its name and its cents are checked below.
        run_in_background<torva_test::CardPrice>(
            [] { return torva_test::CardPrice{QStringLiteral("Pikachu"), 250}; },
            [price](torva_test::CardPrice p) { *price = p; }, {}, &set);
        // A throwing typed task goes to the error callback with what() as the message, and its
        // finished callback never runs.
        run_in_background<int>([]() -> int { throw std::runtime_error("no stock"); },
                               [out](int) { ++out->finished_calls; }, record_error(out), &set);

        QTRY_VERIFY(set.isEmpty());
        QCOMPARE(*number, 7);
        QCOMPARE(price->name, QStringLiteral("Pikachu"));
        QCOMPARE(price->cents, 250);
        QCOMPARE(out->finished_calls, 0);
        QCOMPARE(out->message, QStringLiteral("no stock"));
    }
};

// QTEST_GUILESS_MAIN uses a QCoreApplication, giving the event loop the QTRY macros and queued
// signals need, without a GUI.
QTEST_GUILESS_MAIN(TestBackground)
#include "test_background.moc"
