#pragma once

#include "core/log.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <utility>

namespace torva {

using LogSink = std::function<void(const QString &line)>;

// "[TIMER] {label} took {seconds}s", seconds rounded to three decimals.
QString timer_line(const QString &label, double seconds);

namespace detail {

// Writes the timer line when it goes out of scope, so a throwing call is
// timed too. A failing sink is ignored: it must not replace the exception
// that is already on its way.
class TimerGuard {
public:
    TimerGuard(const QString &label, LogSink sink);
    ~TimerGuard();

    TimerGuard(const TimerGuard &) = delete;
    TimerGuard &operator=(const TimerGuard &) = delete;

private:
    QString m_label;
    LogSink m_sink;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace detail

// Runs fn and logs how long it took, whether it returned or threw. The
// result (a reference stays a reference) or the exception passes through.
template <typename Fn>
decltype(auto) timed(const QString &label, Fn &&fn, LogSink sink = log_line)
{
    detail::TimerGuard guard(label, std::move(sink));
    return std::invoke(std::forward<Fn>(fn));
}

// One step of a Perf: its name and the seconds since the previous mark.
struct PerfStep {
    QString name;
    double seconds = 0.0;
};

// "[PERF] {label} total {t}s ({name} {dt}s, ...)"; the brackets are left out
// when there are no steps.
QString perf_line(const QString &label, double total_seconds, const QList<PerfStep> &steps);

// A stopwatch for the steps of one slow operation. Creation is the first
// mark; each mark() records the time since the previous one. Not for use
// from several threads at once.
class Perf {
public:
    explicit Perf(QString label, LogSink sink = log_line);

    void mark(const QString &name);

    // Writes the summary line once; later calls do nothing.
    void done();

    const QString &label() const { return m_label; }
    const QList<PerfStep> &steps() const { return m_steps; }

private:
    using Clock = std::chrono::steady_clock;

    QString m_label;
    LogSink m_sink;
    Clock::time_point m_start;
    Clock::time_point m_last;
    QList<PerfStep> m_steps;
    bool m_done = false;
};

// Owns a Perf and finishes it when the scope ends, also by an exception:
//   auto p = perf_block("load_my_cards");
//   p.perf().mark("query");
class PerfBlock {
public:
    explicit PerfBlock(QString label, LogSink sink = log_line);
    ~PerfBlock();

    PerfBlock(const PerfBlock &) = delete;
    PerfBlock &operator=(const PerfBlock &) = delete;

    Perf &perf() { return m_perf; }

private:
    Perf m_perf;
};

// The returned block is built in place, so it needs no copy or move.
PerfBlock perf_block(QString label, LogSink sink = log_line);

} // namespace torva
