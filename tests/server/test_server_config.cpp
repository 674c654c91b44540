// How `torva-server serve` decides where and how to listen: its arguments
// over the settings a service's settings file provides.
#include "server/server_config.h"

#include <QHash>
#include <QTest>

using namespace torva;
using namespace torva::server;

using Settings = QHash<QString, QString>;
Q_DECLARE_METATYPE(Settings)

class TestServerConfig : public QObject {
    Q_OBJECT
private slots:
    void serve_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("cert");
        QTest::addColumn<bool>("plain_allowed");

        const QString local = QStringLiteral("127.0.0.1");
        QTest::newRow("defaults") << QStringList() << Settings() << local << 8000 << QString() << false;
        QTest::newRow("settings file") << QStringList()
                                       << Settings{{"TORVA_SERVER_HOST", "0.0.0.0"},
                                                   {"TORVA_SERVER_PORT", "8443"},
                                                   {"TORVA_SERVER_TLS_CERT", "/etc/t/cert.pem"},
                                                   {"TORVA_SERVER_TLS_KEY", "/etc/t/key.pem"}}
                                       << QStringLiteral("0.0.0.0") << 8443 << QStringLiteral("/etc/t/cert.pem")
                                       << false;
        QTest::newRow("arguments win over settings")
            << QStringList{"--port", "9000", "--host", "::1"}
            << Settings{{"TORVA_SERVER_HOST", "0.0.0.0"}, {"TORVA_SERVER_PORT", "8443"}} << QStringLiteral("::1")
            << 9000 << QString() << false;
        QTest::newRow("plain HTTP allowed by the settings")
            << QStringList() << Settings{{"TORVA_SERVER_HOST", "10.0.0.5"}, {"TORVA_SERVER_ALLOW_PLAIN_HTTP", "1"}}
            << QStringLiteral("10.0.0.5") << 8000 << QString() << true;
        QTest::newRow("plain HTTP allowed by the argument")
            << QStringList{"--host", "10.0.0.5", "--allow-plain-http"} << Settings() << QStringLiteral("10.0.0.5")
            << 8000 << QString() << true;
        QTest::newRow("blank settings are unset") << QStringList()
                                                  << Settings{{"TORVA_SERVER_HOST", "  "}, {"TORVA_SERVER_PORT", ""}}
                                                  << local << 8000 << QString() << false;
    }
    void serve_options()
    {
        QFETCH(QStringList, args);
        QFETCH(Settings, settings);
        const auto parsed = parse_serve_options(args, env_of(settings));
        if (const QString *refusal = std::get_if<QString>(&parsed))
            QFAIL(qPrintable(QStringLiteral("refused: ") + *refusal));
        const ServeOptions &o = std::get<ServeOptions>(parsed);
        QTEST(o.host, "host");
        QTEST(o.port, "port");
        QTEST(o.tls.cert, "cert");
        QTEST(o.allow_plain_http, "plain_allowed");
    }

    void refused_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QString>("refusal"); // empty: the usage is shown

        QTest::newRow("unknown argument") << QStringList{"--verbose"} << Settings() << QString();
        QTest::newRow("option without its value") << QStringList{"--port"} << Settings() << QString();
        QTest::newRow("port not a number") << QStringList{"--port", "http"} << Settings()
                                           << QStringLiteral("the port must be a number from 1 to 65535, not \"http\"");
        QTest::newRow("port out of range in the settings")
            << QStringList() << Settings{{"TORVA_SERVER_PORT", "70000"}}
            << QStringLiteral("the port must be a number from 1 to 65535, not \"70000\"");
        QTest::newRow("certificate without key") << QStringList{"--tls-cert", "c.pem"} << Settings()
                                                 << QStringLiteral("give both --tls-cert and --tls-key");
        QTest::newRow("key in the settings, no certificate")
            << QStringList() << Settings{{"TORVA_SERVER_TLS_KEY", "k.pem"}}
            << QStringLiteral("give both --tls-cert and --tls-key");
        QTest::newRow("plain HTTP on the network")
            << QStringList() << Settings{{"TORVA_SERVER_HOST", "0.0.0.0"}, {"TORVA_SERVER_ALLOW_PLAIN_HTTP", "0"}}
            << QStringLiteral("refusing to serve plain HTTP on 0.0.0.0: give --tls-cert and --tls-key, or "
                              "--allow-plain-http behind a TLS proxy");
    }
    void refused_options()
    {
        QFETCH(QStringList, args);
        QFETCH(Settings, settings);
        const auto parsed = parse_serve_options(args, env_of(settings));
        QVERIFY(std::holds_alternative<QString>(parsed));
        QTEST(std::get<QString>(parsed), "refusal");
    }

private:
    static EnvReader env_of(const Settings &settings)
    {
        return [settings](const QString &key) -> std::optional<QString> {
            if (!settings.contains(key))
                return std::nullopt;
            return settings.value(key);
        };
    }
};

QTEST_GUILESS_MAIN(TestServerConfig)
#include "test_server_config.moc"
