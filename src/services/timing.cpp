/*
 * Formats and logs elapsed times measured on the steady clock. TimerGuard and PerfBlock report
 * from their destructors, so a scope that ends by an exception still writes its line, and both
 * swallow a failing sink there. Perf keeps a start point and a last-mark point: each mark appends
 * the gap since the previous mark, and done totals from the start and sends one perf_line to the
 * sink.
 */
#include "services/timing.h"

#include <QStringList>

namespace torva {

namespace {

QString seconds_text(double seconds)
{
    // Fixed notation with three decimals, so 1.5 becomes "1.500".
    return QString::number(seconds, 'f', 3);
}

template <typename Duration>
double to_seconds(Duration d)
{
    // A double-based duration keeps fractions: 250 ms gives 0.25.
    return std::chrono::duration<double>(d).count();
}

} // namespace

QString timer_line(const QString &label, double seconds)
{
    return QStringLiteral("[TIMER] %1 took %2s").arg(label, seconds_text(seconds));
}

namespace detail {

TimerGuard::TimerGuard(const QString &label, LogSink sink)
    : m_label(label)
    , m_sink(std::move(sink))
    , m_start(std::chrono::steady_clock::now())
{
}

TimerGuard::~TimerGuard()
{
    // Measured before the sink runs, so the sink's own time is not counted.
    const double seconds = to_seconds(std::chrono::steady_clock::now() - m_start);
    try {
        if (m_sink) {
            m_sink(timer_line(m_label, seconds));
        }
    } catch (...) {
    }
}

} // namespace detail

QString perf_line(const QString &label, double total_seconds, const QList<PerfStep> &steps)
{
    QString line = QStringLiteral("[PERF] %1 total %2s").arg(label, seconds_text(total_seconds));
    if (!steps.isEmpty()) {
        QStringList parts;
        parts.reserve(steps.size());
        for (const PerfStep &step : steps) {
            parts << QStringLiteral("%1 %2s").arg(step.name, seconds_text(step.seconds));
        }
        line += QStringLiteral(" (%1)").arg(parts.join(QStringLiteral(", ")));
    }
    return line;
}

Perf::Perf(QString label, LogSink sink)
    : m_label(std::move(label))
    , m_sink(std::move(sink))
    , m_start(Clock::now())
    , m_last(m_start)
{
}

void Perf::mark(const QString &name)
{
    const Clock::time_point now = Clock::now();
    // The first step counts from construction, later ones from the previous mark, so the steps
    // never overlap.
    m_steps.append(PerfStep{name, to_seconds(now - m_last)});
    m_last = now;
}

void Perf::done()
{
    if (m_done) {
        return;
    }
    // Set before the sink is called, so a throwing sink still leaves done() finished and
    // PerfBlock's destructor will not log again.
    m_done = true;
    const double total = to_seconds(Clock::now() - m_start);
    if (m_sink) {
        m_sink(perf_line(m_label, total, m_steps));
    }
}

PerfBlock::PerfBlock(QString label, LogSink sink)
    : m_perf(std::move(label), std::move(sink))
{
}

PerfBlock::~PerfBlock()
{
    // May run during unwinding: a failing sink must not end the program.
    try {
        m_perf.done();
    } catch (...) {
    }
}

PerfBlock perf_block(QString label, LogSink sink)
{
    return PerfBlock(std::move(label), std::move(sink));
}

} // namespace torva
