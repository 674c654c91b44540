#pragma once

// The throwaway SMTP server of tests/support/smtp_test_server.py, one process
// per test. Needs TORVA_SOURCE_DIR defined by the test target.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>

namespace torva::test {

// The throwaway SMTP server of tests/support, one process per test. The
// destructor closes its standard input (its signal to stop) and kills it if
// it lingers, so a failed check never leaves it running.
class SmtpServer {
public:
    SmtpServer(QString user, QString password) : m_user(std::move(user)), m_password(std::move(password)) {}

    ~SmtpServer()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }

    // Empty on success, else why the server did not come up.
    QString start(const QStringList &extra_args)
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary directory");
        const QString script =
            QStringLiteral(TORVA_SOURCE_DIR "/tests/support/smtp_test_server.py");
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral("/usr/bin/python3"),
                     QStringList{script, QStringLiteral("--record"), m_dir.path(),
                                 QStringLiteral("--user"), m_user,
                                 QStringLiteral("--password"), m_password}
                         + extra_args);
        if (!m_proc.waitForStarted(10000))
            return QStringLiteral("python3 did not start: ") + m_proc.errorString();
        QElapsedTimer waited;
        waited.start();
        while (!m_proc.canReadLine()) {
            const qint64 left = 30000 - waited.elapsed();
            if (left <= 0 || !m_proc.waitForReadyRead(static_cast<int>(left)))
                return QStringLiteral("no READY line from the server");
        }
        const QString line = QString::fromUtf8(m_proc.readLine()).trimmed();
        const auto match = QRegularExpression(QStringLiteral("^READY (\\d+)$")).match(line);
        if (!match.hasMatch())
            return QStringLiteral("unexpected first line: ") + line;
        m_port = match.captured(1).toInt();
        return {};
    }

    int port() const { return m_port; }
    QString ca_file() const { return m_dir.filePath(QStringLiteral("ca.pem")); }

    QList<QJsonObject> messages() const
    {
        QList<QJsonObject> out;
        const QDir dir(m_dir.filePath(QStringLiteral("messages")));
        const QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files);
        for (const QString &name : names) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                out.append(QJsonDocument::fromJson(f.readAll()).object());
        }
        return out;
    }

    // AUTH commands, login checks and QUITs, in the order the server saw them.
    QList<QJsonObject> events() const
    {
        QList<QJsonObject> out;
        QFile f(m_dir.filePath(QStringLiteral("events.jsonl")));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        }
        return out;
    }

private:
    QString m_user;
    QString m_password;
    QTemporaryDir m_dir;
    QProcess m_proc;
    int m_port = 0;
};

} // namespace torva::test
