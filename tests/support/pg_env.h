#pragma once

// Access to the throwaway PostgreSQL server started by scripts/pg-test-server.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QtGlobal>

#include <optional>

namespace torva::test {

// TORVA_TEST_PG_URL, or nullopt when no test server was started.
inline std::optional<QString> pg_url()
{
    const QString url = qEnvironmentVariable("TORVA_TEST_PG_URL");
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

// scripts/test sets TORVA_TEST_REQUIRE_PG=1 so a missing server fails rather than skips.
inline bool pg_required()
{
    return qEnvironmentVariable("TORVA_TEST_REQUIRE_PG") == QLatin1String("1");
}

// Runs "$TORVA_TEST_PG_CTL <start|stop|restart>" and waits; -1 if it could not run.
inline int pg_ctl(const QString &action)
{
    const QString ctl = qEnvironmentVariable("TORVA_TEST_PG_CTL");
    if (ctl.isEmpty())
        return -1;
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedChannels);
    proc.start(ctl, QStringList{action});
    if (!proc.waitForStarted())
        return -1;
    if (!proc.waitForFinished(120'000)) {
        proc.kill();
        proc.waitForFinished();
        return -1;
    }
    return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
}

} // namespace torva::test

// Declares `const QString var` holding the server URL. Without a server the
// current test function fails under scripts/test and is skipped otherwise.
#define TORVA_REQUIRE_PG(var)                                                                  \
    const std::optional<QString> var##_opt_ = ::torva::test::pg_url();                        \
    if (!var##_opt_) {                                                                         \
        if (::torva::test::pg_required())                                                      \
            QFAIL("TORVA_TEST_PG_URL is not set but TORVA_TEST_REQUIRE_PG=1");                 \
        QSKIP("no PostgreSQL test server; run scripts/test or eval \"$(scripts/pg-test-server)\""); \
    }                                                                                          \
    const QString var = *var##_opt_
