/*
 * Tests the timing helpers: timer_line and perf_line formatting, the timed wrapper, and the Perf
 * object and perf_block scope guard. Each test passes a Captured sink so every log line lands in a
 * shared list. The lines are then checked exactly or matched with regular expressions that pull
 * out the seconds. Timing checks use a busy-wait, so a lower bound on elapsed time is guaranteed
 * without sleeping.
 */
#include "services/timing.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace torva;

namespace torva_test {

// Thrown from a timed call to prove the wrapper rethrows the same type, with its code and message
// unchanged.
struct PriceError : std::runtime_error {
    explicit PriceError(int code) : std::runtime_error("price lookup failed"), code(code) {}
    int code;
};

} // namespace torva_test

namespace {

// Lines live behind a shared_ptr, so each sink() copy appends to the same list the test later
// reads.
struct Captured {
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
    LogSink sink() const
    {
        // The pointer is captured by value, so the list stays alive for as long as any copy of the
        // sink does.
        return [lines = lines](const QString &line) { lines->append(line); };
    }
};

// Lets real time pass without sleeping: the measured code must take at least
// this long.
void spin_for(std::chrono::milliseconds duration)
{
    // Reads the steady clock, which never goes backwards, so the loop cannot end early if the wall
    // clock is adjusted.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Returns the seconds when the whole line is exactly "[TIMER] <label> took N.NNNs", otherwise
// -1.0. For example, "[TIMER] spin took 0.005s" with label "spin" gives 0.005, and any other label
// gives -1.0. Callers check the result against 0.0 or a minimum.
double timer_seconds(const QString &line, const QString &label)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^\[TIMER\] (.+) took (\d+\.\d{3})s$)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch() || match.captured(1) != label) {
        return -1.0;
    }
    return match.captured(2).toDouble();
}

} // namespace

class TestTiming : public QObject {
    Q_OBJECT

private slots:
    void timer_line_formats_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("expected");
        // The seconds are shown with three decimals and rounded to the nearest thousandth: 0.0004
        // gives 0.000 and 0.0006 gives 0.001.
        QTest::newRow("below half a millisecond") << "load" << 0.0004 << "[TIMER] load took 0.000s";
        QTest::newRow("above half a millisecond") << "load" << 0.0006 << "[TIMER] load took 0.001s";
        QTest::newRow("rounds up") << "scrydex fetch" << 1.2346 << "[TIMER] scrydex fetch took 1.235s";
        QTest::newRow("rounds down") << "scrydex fetch" << 1.2344 << "[TIMER] scrydex fetch took 1.234s";
        QTest::newRow("whole seconds") << "sync" << 2.0 << "[TIMER] sync took 2.000s";
        QTest::newRow("zero") << "noop" << 0.0 << "[TIMER] noop took 0.000s";
        QTest::newRow("long") << "import" << 125.5 << "[TIMER] import took 125.500s";
        // A label that looks like %1 %2 must come out literally, not be replaced by the seconds
        // argument.
        QTest::newRow("placeholder-like label") << "%1 %2" << 0.25 << "[TIMER] %1 %2 took 0.250s";
    }

    void timer_line_formats()
    {
        QFETCH(QString, label);
        QFETCH(double, seconds);
        QFETCH(QString, expected);
        QCOMPARE(timer_line(label, seconds), expected);
    }

    // Covers a plain value, a move-only value, a reference and void. Each call must log exactly
    // one well-formed line, in call order.
    void timed_passes_results_through()
    {
        Captured log;

        QCOMPARE(timed("int", [] { return 5; }, log.sink()), 5);
        const std::unique_ptr<int> owned = timed("move-only", [] { return std::make_unique<int>(9); }, log.sink());
        QCOMPARE(*owned, 9);
        int stock = 3;
        // Comparing addresses proves the reference is passed through as itself, not copied into a
        // temporary.
        int &ref = timed("reference", [&stock]() -> int & { return stock; }, log.sink());
        QCOMPARE(&ref, &stock);
        bool called = false;
        timed("void", [&called] { called = true; }, log.sink());
        QVERIFY(called);

        const QStringList labels{"int", "move-only", "reference", "void"};
        QCOMPARE(log.lines->size(), labels.size());
        for (int i = 0; i < labels.size(); ++i) {
            QVERIFY2(timer_seconds(log.lines->at(i), labels.at(i)) >= 0.0, qPrintable(log.lines->at(i)));
        }
    }

    // The exception must leave timed unchanged, and the timing line must still be written exactly
    // once before it propagates.
    void timed_logs_and_rethrows()
    {
        Captured log;
        bool caught = false;
        try {
            timed("price", []() -> int { throw torva_test::PriceError(404); }, log.sink());
        } catch (const torva_test::PriceError &e) {
            caught = true;
            QCOMPARE(e.code, 404);
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("price lookup failed"));
        }
        QVERIFY(caught);
        QCOMPARE(log.lines->size(), 1);
        QVERIFY2(timer_seconds(log.lines->first(), "price") >= 0.0, qPrintable(log.lines->first()));
    }

    void timed_measures_the_call()
    {
        Captured log;
        timed("spin", [] { spin_for(std::chrono::milliseconds(5)); }, log.sink());
        QCOMPARE(log.lines->size(), 1);
        // The spin lasts at least 5 ms, so the logged duration, rounded to milliseconds, must be
        // at least 0.005.
        QVERIFY2(timer_seconds(log.lines->first(), "spin") >= 0.005, qPrintable(log.lines->first()));
    }

    void perf_line_formats_data()
    {
        QTest::addColumn<double>("total");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<double>>("seconds");
        QTest::addColumn<QString>("expected");
        // With no steps, nothing in parentheses follows the total, and 0.0123 rounds to 0.012.
        QTest::newRow("no steps") << 0.0123 << QStringList{} << QList<double>{}
                                  << "[PERF] load_my_cards total 0.012s";
        // Steps are listed in order after the total, each rounded separately: 0.0094 shows as
        // 0.009 and 0.0031 as 0.003.
        QTest::newRow("steps") << 0.0126 << QStringList{"start", "query", "render"}
                               << QList<double>{0.0, 0.0094, 0.0031}
                               << "[PERF] load_my_cards total 0.013s (start 0.000s, query 0.009s, render 0.003s)";
    }

    void perf_line_formats()
    {
        QFETCH(double, total);
        QFETCH(QStringList, names);
        QFETCH(QList<double>, seconds);
        QFETCH(QString, expected);
        QList<PerfStep> steps;
        for (int i = 0; i < names.size(); ++i) {
            steps.append(PerfStep{names.at(i), seconds.at(i)});
        }
        QCOMPARE(perf_line(QStringLiteral("load_my_cards"), total, steps), expected);
    }

    // Each mark covers the time since the previous mark, or since construction for the first, so
    // each 3 ms spin shows up in its own step.
    void perf_steps_measure_since_previous_mark()
    {
        Captured log;
        Perf perf(QStringLiteral("load_my_cards"), log.sink());
        spin_for(std::chrono::milliseconds(3));
        perf.mark(QStringLiteral("query"));
        spin_for(std::chrono::milliseconds(3));
        perf.mark(QStringLiteral("render"));
        perf.done();

        QCOMPARE(perf.steps().size(), 2);
        QCOMPARE(perf.steps().at(0).name, QStringLiteral("query"));
        QCOMPARE(perf.steps().at(1).name, QStringLiteral("render"));
        QVERIFY(perf.steps().at(0).seconds >= 0.003);
        QVERIFY(perf.steps().at(1).seconds >= 0.003);

        QCOMPARE(log.lines->size(), 1);
        static const QRegularExpression pattern(QStringLiteral(
            R"(^\[PERF\] load_my_cards total (\d+\.\d{3})s \(query \d+\.\d{3}s, render \d+\.\d{3}s\)$)"));
        const QRegularExpressionMatch match = pattern.match(log.lines->first());
        QVERIFY2(match.hasMatch(), qPrintable(log.lines->first()));
        // Steps are intervals, so together they never exceed the total.
        const double total = match.captured(1).toDouble();
        // The 0.0005 margin allows for the total being rounded to three decimals in the line while
        // the steps keep full precision.
        QVERIFY(perf.steps().at(0).seconds + perf.steps().at(1).seconds <= total + 0.0005);
    }

    // A second done() must write nothing, so the report appears once.
    void perf_done_writes_once()
    {
        Captured log;
        Perf perf(QStringLiteral("sync"), log.sink());
        perf.done();
        perf.done();
        QCOMPARE(log.lines->size(), 1);
        QVERIFY(log.lines->first().startsWith(QStringLiteral("[PERF] sync total ")));
    }

    // Covers the three ways the scope can end: normally, by an exception, or with done() already
    // called inside it.
    void perf_block_reports_on_scope_end_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::addColumn<bool>("done_early");
        QTest::newRow("normal end") << false << false;
        QTest::newRow("exception") << true << false;
        QTest::newRow("done called in the scope") << false << true;
    }

    void perf_block_reports_on_scope_end()
    {
        QFETCH(bool, throws);
        QFETCH(bool, done_early);
        Captured log;
        bool caught = false;
        try {
            auto block = perf_block(QStringLiteral("load_my_cards"), log.sink());
            block.perf().mark(QStringLiteral("start"));
            if (done_early) {
                block.perf().done();
            }
            if (throws) {
                throw std::runtime_error("database gone");
            }
            // Inside the scope, nothing is logged yet unless done() was called early.
            QVERIFY(log.lines->size() == (done_early ? 1 : 0));
        } catch (const std::runtime_error &e) {
            caught = true;
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("database gone"));
        }
        QCOMPARE(caught, throws);
        // In every case exactly one line is written: the guard reports at scope end, including
        // during unwinding, and does not write a second line after an early done().
        QCOMPARE(log.lines->size(), 1);
        static const QRegularExpression pattern(
            QStringLiteral(R"(^\[PERF\] load_my_cards total \d+\.\d{3}s \(start \d+\.\d{3}s\)$)"));
        QVERIFY2(pattern.match(log.lines->first()).hasMatch(), qPrintable(log.lines->first()));
    }
};

// Runs the tests with a non-GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestTiming)
#include "test_timing.moc"
