#include "core/config.h"
#include "core/dotenv.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;

namespace {

EnvReader env_from(const QHash<QString, QString> &values)
{
    return [values](const QString &key) -> std::optional<QString> {
        if (!values.contains(key))
            return std::nullopt;
        return values.value(key);
    };
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class TestConfig : public QObject {
    Q_OBJECT
private slots:
    void data_source_rule_data()
    {
        QTest::addColumn<QVariant>("env");       // invalid = unset
        QTest::addColumn<QByteArray>("settings"); // empty = no file
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("use_api");

        QTest::newRow("nothing set") << QVariant() << QByteArray() << "api" << true;
        QTest::newRow("settings DB") << QVariant() << QByteArray("{\"data_source\": \"DB\"}") << "db" << false;
        QTest::newRow("env overrides settings")
            << QVariant(QStringLiteral("api")) << QByteArray("{\"data_source\": \"DB\"}") << "api" << true;
        QTest::newRow("empty env falls to settings")
            << QVariant(QString()) << QByteArray("{\"data_source\": \"db\"}") << "db" << false;
        QTest::newRow("trimmed and lower-cased") << QVariant(QStringLiteral("API ")) << QByteArray() << "api" << true;
        QTest::newRow("other value is database mode")
            << QVariant(QStringLiteral("sqlite")) << QByteArray() << "sqlite" << false;
        QTest::newRow("list top level ignored") << QVariant() << QByteArray("[\"db\"]") << "api" << true;
        QTest::newRow("malformed json ignored") << QVariant() << QByteArray("{data_source: db") << "api" << true;
        QTest::newRow("non-string entry ignored") << QVariant() << QByteArray("{\"data_source\": 1}") << "api"
                                                  << true;
    }

    void data_source_rule()
    {
        QFETCH(QVariant, env);
        QFETCH(QByteArray, settings);
        QFETCH(QString, expected);
        QFETCH(bool, use_api);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        if (!settings.isEmpty())
            write_file(path, settings);
        QHash<QString, QString> values;
        if (env.isValid())
            values.insert(QStringLiteral("TORVA_DATA_SOURCE"), env.toString());
        const Config c = read_config(env_from(values), path);
        QCOMPARE(c.data_source, expected);
        QCOMPARE(c.use_api(), use_api);
    }

    void defaults_and_overrides()
    {
        QTemporaryDir dir;
        const Config c = read_config(env_from({}), dir.filePath(QStringLiteral("settings.json")));
        QCOMPARE(c.smtp_port, 587);
        QCOMPARE(c.scrydex_team_id, QStringLiteral("torva"));
        QVERIFY(!c.smtp_password.has_value());
        QVERIFY(!c.database_url.has_value());
        QCOMPARE(c.from_address, c.smtp_user);
        QVERIFY(c.scrydex_base_url.endsWith(QStringLiteral("/pokemon/v1")));
        QVERIFY(c.scrydex_onepiece_base_url.endsWith(QStringLiteral("/onepiece/v1")));

        const Config o = read_config(env_from({{QStringLiteral("SMTP_PORT"), QStringLiteral(" 2525 ")},
                                               {QStringLiteral("SMTP_USER"), QStringLiteral("me@shop.test")},
                                               {QStringLiteral("SMTP_PASSWORD"), QString()}}),
                                     dir.filePath(QStringLiteral("settings.json")));
        QCOMPARE(o.smtp_port, 2525);
        QCOMPARE(o.from_address, QStringLiteral("me@shop.test"));
        // Set but empty is not the same as absent.
        QVERIFY(o.smtp_password.has_value());
    }

    void smtp_port_must_be_whole_number_data()
    {
        QTest::addColumn<QString>("port");
        QTest::newRow("letters") << "smtp";
        QTest::newRow("decimal") << "587.5";
        QTest::newRow("empty") << "";
    }

    void smtp_port_must_be_whole_number()
    {
        QFETCH(QString, port);
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(ConfigError, read_config(env_from({{QStringLiteral("SMTP_PORT"), port}}),
                                                          dir.filePath(QStringLiteral("settings.json"))));
    }

    void dotenv_parsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected"); // key=value pairs

        QTest::newRow("plain") << "A=1\nB=two" << QStringList{"A=1", "B=two"};
        QTest::newRow("blanks and comments") << "\n# comment\n  \nA=1\n" << QStringList{"A=1"};
        QTest::newRow("no equals sign skipped") << "JUSTTEXT\nA=1" << QStringList{"A=1"};
        QTest::newRow("quotes removed") << "A=\"x y\"\nB='z'" << QStringList{"A=x y", "B=z"};
        QTest::newRow("export prefix") << "export A=1" << QStringList{"A=1"};
        QTest::newRow("trailing comment unquoted") << "A=1 # note" << QStringList{"A=1"};
        QTest::newRow("hash inside quotes kept") << "A=\"a # b\"" << QStringList{"A=a # b"};
        QTest::newRow("equals in value") << "URL=postgresql://u:p@h/db?x=1" << QStringList{"URL=postgresql://u:p@h/db?x=1"};
        QTest::newRow("empty value") << "A=" << QStringList{"A="};
        QTest::newRow("windows line ends") << "A=1\r\nB=2\r\n" << QStringList{"A=1", "B=2"};
    }

    void dotenv_parsing()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QStringList got;
        for (const auto &[k, v] : parse_dotenv(text))
            got.append(k + QLatin1Char('=') + v);
        QCOMPARE(got, expected);
    }

    void dotenv_found_in_parent_and_set_variables_win()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("a/b")));
        write_file(dir.filePath(QStringLiteral(".env")),
                   "TORVA_TEST_DOTENV_NEW=from_file\nTORVA_TEST_DOTENV_SET=from_file\n");
        qputenv("TORVA_TEST_DOTENV_SET", "from_env");
        qunsetenv("TORVA_TEST_DOTENV_NEW");

        const QString used = load_dotenv(dir.filePath(QStringLiteral("a/b")));
        QCOMPARE(used, QDir(dir.path()).absoluteFilePath(QStringLiteral(".env")));
        QCOMPARE(qEnvironmentVariable("TORVA_TEST_DOTENV_NEW"), QStringLiteral("from_file"));
        QCOMPARE(qEnvironmentVariable("TORVA_TEST_DOTENV_SET"), QStringLiteral("from_env"));
    }

    void nearest_dotenv_wins()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("inner")));
        write_file(dir.filePath(QStringLiteral(".env")), "TORVA_TEST_DOTENV_NEAR=outer\n");
        write_file(dir.filePath(QStringLiteral("inner/.env")), "TORVA_TEST_DOTENV_NEAR=inner\n");
        qunsetenv("TORVA_TEST_DOTENV_NEAR");
        load_dotenv(dir.filePath(QStringLiteral("inner")));
        QCOMPARE(qEnvironmentVariable("TORVA_TEST_DOTENV_NEAR"), QStringLiteral("inner"));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
