#pragma once

// A certificate authority made for one test, and a server certificate it
// signs for 127.0.0.1 and localhost: what a shop with its own CA has. Made
// with the openssl command in a folder the test owns.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace torva::test {

struct TestCa {
    QString ca_file;   // the CA certificate a client is told to trust
    QString cert_file; // the server's certificate, signed by the CA
    QString key_file;  // the server's key
};

// Empty paths when openssl failed; `problem` then says why.
inline TestCa make_test_ca(const QString &dir, QString *problem = nullptr)
{
    auto openssl = [&](const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            if (problem)
                *problem = QStringLiteral("openssl %1: %2")
                               .arg(args.value(0), QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
            return false;
        }
        return true;
    };
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const bool made =
        openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                            QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=TORVA test CA"), QStringLiteral("-addext"),
                            QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                            QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) &&
        openssl(QStringList{QStringLiteral("req")} + ec +
                QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                            QStringLiteral("server.csr"), QStringLiteral("-subj"),
                            QStringLiteral("/CN=TORVA test server")}) &&
        [&] {
            QFile ext(dir + QStringLiteral("/server.ext"));
            return ext.open(QIODevice::WriteOnly) &&
                   ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                             "extendedKeyUsage=serverAuth\n") > 0;
        }() &&
        openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                 QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                 QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                 QStringLiteral("server.ext")});
    if (!made)
        return {};
    return {dir + QStringLiteral("/ca.pem"), dir + QStringLiteral("/server.pem"), dir + QStringLiteral("/server.key")};
}

} // namespace torva::test
