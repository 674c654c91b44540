// How `torva-server serve` decides where and how to listen: its arguments
// over the settings a service's settings file provides; the server's other
// settings, and the owner-only folder and database file it makes.
#include "server/server_config.h"

#include "data/db/database.h"

#include <QDir>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace torva;
using namespace torva::server;

using Settings = QHash<QString, QString>;
// Registers the hash alias with Qt's meta-type system so that QTest::addColumn<Settings> and
// QFETCH can carry it inside the QVariant of a data row; the Settings columns below depend on
// this.
Q_DECLARE_METATYPE(Settings)

namespace {
// The process's file mode mask while it lives.
class Umask {
public:
    // umask() sets the new mask and returns the old one, so m_saved is initialised straight from
    // that call and holds the mask that was in force before this guard.
    explicit Umask(mode_t mask) : m_saved(umask(mask)) {}
    // Puts the earlier mask back. The mask belongs to the whole process, so without this every
    // test function that runs later in this process would inherit 022.
    ~Umask() { umask(m_saved); }
    // Copying is deleted so that exactly one object restores the saved mask; a copy would restore
    // it a second time when it is destroyed.
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    // The mask that was in effect before construction, as umask() returned it.
    mode_t m_saved;
};
} // namespace

// Each slot named X is paired with an X_data slot. QTest runs X once for every row that X_data
// adds, and QFETCH and QTEST read that row's columns by name.
class TestServerConfig : public QObject {
    Q_OBJECT
private slots:
    // Rows for parse_serve_options: the command-line arguments, the settings visible through
    // env_of, and the host, port, certificate path and plain-HTTP flag the parser must return.
    void serve_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("cert");
        QTest::addColumn<bool>("plain_allowed");

        // The loopback address is the host expected whenever neither the arguments nor the
        // settings name one.
        const QString local = QStringLiteral("127.0.0.1");
        // With nothing given, the server listens on loopback at port 8000 without TLS, and the
        // plain-HTTP flag stays false; loopback does not need it, whereas a network host does (see
        // the refusal row "plain HTTP on the network").
        QTest::newRow("defaults") << QStringList() << Settings() << local << 8000 << QString() << false;
        // All four values come from the settings. The key path is not a column, but it has to be
        // present, because a certificate without a key is refused (see refused_options_data).
        QTest::newRow("settings file") << QStringList()
                                       << Settings{{"TORVA_SERVER_HOST", "0.0.0.0"},
                                                   {"TORVA_SERVER_PORT", "8443"},
                                                   {"TORVA_SERVER_TLS_CERT", "/etc/t/cert.pem"},
                                                   {"TORVA_SERVER_TLS_KEY", "/etc/t/key.pem"}}
                                       << QStringLiteral("0.0.0.0") << 8443 << QStringLiteral("/etc/t/cert.pem")
                                       << false;
        // The arguments set both host and port even though the settings give other values; the
        // expected values are the arguments' ones.
        QTest::newRow("arguments win over settings")
            << QStringList{"--port", "9000", "--host", "::1"}
            << Settings{{"TORVA_SERVER_HOST", "0.0.0.0"}, {"TORVA_SERVER_PORT", "8443"}} << QStringLiteral("::1")
            << 9000 << QString() << false;
        // A host other than loopback without TLS is accepted here only because the allow setting
        // is "1". The refusal row with "0" and a network host shows that the value is read, not
        // merely checked for presence.
        QTest::newRow("plain HTTP allowed by the settings")
            << QStringList() << Settings{{"TORVA_SERVER_HOST", "10.0.0.5"}, {"TORVA_SERVER_ALLOW_PLAIN_HTTP", "1"}}
            << QStringLiteral("10.0.0.5") << 8000 << QString() << true;
        // The same permission given as a flag; the flag takes no value, so the next argument is
        // not consumed as one.
        QTest::newRow("plain HTTP allowed by the argument")
            << QStringList{"--host", "10.0.0.5", "--allow-plain-http"} << Settings() << QStringLiteral("10.0.0.5")
            << 8000 << QString() << true;
        // A whitespace-only host and an empty port count as absent, so the defaults apply. If the
        // empty port were parsed, it would fail the 1-65535 check instead.
        QTest::newRow("blank settings are unset") << QStringList()
                                                  << Settings{{"TORVA_SERVER_HOST", "  "}, {"TORVA_SERVER_PORT", ""}}
                                                  << local << 8000 << QString() << false;
    }
    // Parses one row and checks every field of the result against the row's expected columns.
    void serve_options()
    {
        QFETCH(QStringList, args);
        QFETCH(Settings, settings);
        // parse_serve_options returns a variant holding either the options or a refusal text.
        // env_of turns the row's hash into the key lookup the parser reads the settings through.
        const auto parsed = parse_serve_options(args, env_of(settings));
        // A refusal in a row that should succeed fails the test with the parser's own text, so the
        // output says which rule fired.
        if (const QString *refusal = std::get_if<QString>(&parsed))
            QFAIL(qPrintable(QStringLiteral("refused: ") + *refusal));
        // std::get cannot throw here, because the QString alternative was ruled out on the line
        // above.
        const ServeOptions &o = std::get<ServeOptions>(parsed);
        // QTEST compares a value with the column of the same name in the current row.
        QTEST(o.host, "host");
        QTEST(o.port, "port");
        QTEST(o.tls.cert, "cert");
        QTEST(o.allow_plain_http, "plain_allowed");
    }

    // Rows that parse_serve_options must refuse, paired with the exact text it must give back.
    void refused_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QString>("refusal"); // empty: the usage is shown

        // An unknown option is refused with an empty text, and the caller then shows the usage
        // instead of a message.
        QTest::newRow("unknown argument") << QStringList{"--verbose"} << Settings() << QString();
        // An option that needs a value but ends the argument list is also refused with the empty
        // text.
        QTest::newRow("option without its value") << QStringList{"--port"} << Settings() << QString();
        // The message quotes the text that was given, so "http" appears in it unchanged.
        QTest::newRow("port not a number") << QStringList{"--port", "http"} << Settings()
                                           << QStringLiteral("the port must be a number from 1 to 65535, not \"http\"");
        // The 1-65535 range applies to a port taken from the settings too. 70000 lies above 65535,
        // so it is refused with the same wording as a bad argument.
        QTest::newRow("port out of range in the settings")
            << QStringList() << Settings{{"TORVA_SERVER_PORT", "70000"}}
            << QStringLiteral("the port must be a number from 1 to 65535, not \"70000\"");
        // A certificate on its own is refused, because TLS needs both halves of the pair.
        QTest::newRow("certificate without key") << QStringList{"--tls-cert", "c.pem"} << Settings()
                                                 << QStringLiteral("give both --tls-cert and --tls-key");
        // The pair rule works across both sources: a key from the settings with no certificate
        // anywhere gets the same message, and that message names the arguments.
        QTest::newRow("key in the settings, no certificate")
            << QStringList() << Settings{{"TORVA_SERVER_TLS_KEY", "k.pem"}}
            << QStringLiteral("give both --tls-cert and --tls-key");
        // A network host without TLS is refused even though the allow setting is present, because
        // its value is "0"; the message offers both ways out.
        QTest::newRow("plain HTTP on the network")
            << QStringList() << Settings{{"TORVA_SERVER_HOST", "0.0.0.0"}, {"TORVA_SERVER_ALLOW_PLAIN_HTTP", "0"}}
            << QStringLiteral("refusing to serve plain HTTP on 0.0.0.0: give --tls-cert and --tls-key, or "
                              "--allow-plain-http behind a TLS proxy");
    }
    // Checks that each refused row yields the refusal alternative and that its text matches
    // exactly, so the wording itself is part of what is tested.
    void refused_options()
    {
        QFETCH(QStringList, args);
        QFETCH(Settings, settings);
        const auto parsed = parse_serve_options(args, env_of(settings));
        // Checked first so that std::get on the next line cannot throw when the parser accepts a
        // row by mistake.
        QVERIFY(std::holds_alternative<QString>(parsed));
        // An empty expected text means the usage case, and that too must match exactly.
        QTEST(std::get<QString>(parsed), "refusal");
    }

    // Rows for ServerConfig::from_env: the settings, then the trusted proxies, mail recipients and
    // hourly mail limit it must produce.
    void server_settings_data()
    {
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QStringList>("proxies");
        QTest::addColumn<QStringList>("mail_to");
        QTest::addColumn<int>("per_hour");

        // No settings give empty lists and a limit of 10 mails per hour.
        QTest::newRow("defaults") << Settings() << QStringList() << QStringList() << 10;
        // The lists are split at commas, each item is trimmed, empty items (",," and a trailing
        // comma) are dropped, network ranges in CIDR form stay as given, and the letter case of
        // mail addresses is kept.
        QTest::newRow("lists, blanks left out")
            << Settings{{"TORVA_SERVER_TRUSTED_PROXIES", " 10.0.0.1, 10.0.0.0/8 ,, fd00::/8"},
                        {"TORVA_SERVER_MAIL_TO", "owner@shop.example, Till@Shop.example,"}}
            << QStringList{"10.0.0.1", "10.0.0.0/8", "fd00::/8"}
            << QStringList{"owner@shop.example", "Till@Shop.example"} << 10;
        // An entry that is not an address or a network range is left out of the proxy list, while
        // the valid entry after it is kept.
        QTest::newRow("a proxy name is no address") << Settings{{"TORVA_SERVER_TRUSTED_PROXIES", "proxy.example,10.0.0.1"}}
                                                    << QStringList{"10.0.0.1"} << QStringList() << 10;
        // A valid number replaces the default.
        QTest::newRow("mail per hour") << Settings{{"TORVA_SERVER_MAIL_PER_HOUR", "3"}} << QStringList() << QStringList()
                                       << 3;
        // Zero is accepted as its own value rather than treated as invalid, so the limit becomes
        // 0.
        QTest::newRow("no mail at all") << Settings{{"TORVA_SERVER_MAIL_PER_HOUR", "0"}} << QStringList()
                                        << QStringList() << 0;
        // Text that is not a number does not stop the parse; the default of 10 stays.
        QTest::newRow("not a number keeps the default")
            << Settings{{"TORVA_SERVER_MAIL_PER_HOUR", "lots"}} << QStringList() << QStringList() << 10;
        // A negative number is handled like text that is not a number: the default of 10 stays.
        QTest::newRow("below zero keeps the default")
            << Settings{{"TORVA_SERVER_MAIL_PER_HOUR", "-1"}} << QStringList() << QStringList() << 10;
    }
    // from_env has no refusal path, so only the resulting fields are compared.
    void server_settings()
    {
        QFETCH(Settings, settings);
        const ServerConfig c = ServerConfig::from_env(env_of(settings));
        QTEST(c.trusted_proxies, "proxies");
        QTEST(c.mail_to, "mail_to");
        QTEST(c.mail_per_hour, "per_hour");
    }

    // Each row gives the data folder and the SQLite file relative to a temporary root, plus the
    // folders that must end up with mode 0700.
    void private_storage_data()
    {
        QTest::addColumn<QString>("data_dir");   // under the test's folder
        QTest::addColumn<QString>("sqlite");     // the database file under it; empty: PostgreSQL
        QTest::addColumn<QStringList>("owner_only"); // folders made so
        // The database file sits inside the data folder, so only that one folder has to be made
        // owner-only.
        QTest::newRow("default layout") << "srv/data" << "srv/data/inventory.db" << QStringList{"srv/data"};
        // A database folder separate from the data folder is made owner-only as well, so two
        // folders are checked.
        QTest::newRow("database in a folder of its own")
            << "srv/data" << "db/inventory.db" << QStringList{"srv/data", "db"};
        // With a PostgreSQL URL no database file is created, and only the data folder is checked.
        QTest::newRow("PostgreSQL") << "srv/data" << QString() << QStringList{"srv/data"};
    }
    // Creates the storage under a mask of 022, checks the modes, then creates it again over the
    // existing tree to show that existing modes and contents are kept.
    void private_storage()
    {
        QFETCH(QString, data_dir);
        QFETCH(QString, sqlite);
        QFETCH(QStringList, owner_only);
        // Each row gets a fresh root, so nothing from an earlier row is already there.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // What a shell usually has: without it everything would be private anyway.
        const Umask shell_like(022);
        // Only the data folder and the database URL are set; everything else keeps its default.
        ServerConfig c;
        c.data_dir = root.filePath(data_dir);
        c.database_url = sqlite.isEmpty() ? QStringLiteral("postgresql://torva@127.0.0.1:1/torva")
                                          : QStringLiteral("sqlite:///") + root.filePath(sqlite);
        // Makes the folders, and for SQLite the database file, while the 022 mask is in force.
        create_private_storage(c);
        // Under a 022 mask a plain mkdir gives 0755; 0700 here shows that the modes are set
        // explicitly rather than left to the mask.
        for (const QString &folder : owner_only)
            QCOMPARE(mode_of(root.filePath(folder)), 0700);
        // The parent "srv" is made as well but keeps the ordinary 0755, so only the listed folders
        // are tightened.
        QCOMPARE(mode_of(root.filePath(QStringLiteral("srv"))), 0755); // above data_dir: as usual
        if (!sqlite.isEmpty()) {
            // The database file itself is readable and writable by the owner only.
            QCOMPARE(mode_of(root.filePath(sqlite)), 0600);
            // SQLite gives its journal the database file's mode.
            {
                // The inner scope ends this connection before the folder is listed, so any file
                // SQLite made beside the database while writing is checked in its final state.
                Database db(c.database_url);
                db.exec(QStringLiteral("CREATE TABLE t (x INTEGER)"));
                db.exec(QStringLiteral("INSERT INTO t (x) VALUES (1)"));
                db.commit();
            }
            // Every regular file in the database's folder must be 0600. In the default layout that
            // folder is the data folder itself.
            for (const QFileInfo &f : QDir(QFileInfo(root.filePath(sqlite)).absolutePath()).entryInfoList(QDir::Files))
                QVERIFY2(mode_of(f.filePath()) == 0600, qPrintable(f.fileName()));
        } else {
            // For PostgreSQL the data folder is left empty; no stray file is created in it.
            QCOMPARE(QDir(root.filePath(data_dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        }

        // Made again over what is there: nothing changes, nothing is lost.
        QVERIFY(QFile::setPermissions(root.filePath(data_dir), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                   | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                                   | QFileDevice::ExeGroup));
        // A second call over an existing tree whose folder has been set to 0750 by hand.
        create_private_storage(c);
        // The mode set by hand survives, so an existing folder is not reset to 0700.
        QCOMPARE(mode_of(root.filePath(data_dir)), 0750);
        // The row written before the second call is still there, so the second call did not
        // recreate or truncate the database.
        if (!sqlite.isEmpty()) {
            Database db(c.database_url);
            QCOMPARE(db.scalar(QStringLiteral("SELECT x FROM t")).toInt(), 1);
            db.commit();
        }
    }

private:
    // Returns the permission bits of a path, or -1 when stat fails, so a missing path fails the
    // comparison with 0700 instead of passing by chance.
    static int mode_of(const QString &path)
    {
        struct stat st {};
        // encodeName converts the path to the local file-name encoding that ::stat expects.
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return -1;
        // Masking with 0777 drops the file-type bits and the setuid, setgid and sticky bits, so
        // the result compares directly with literals such as 0700.
        return static_cast<int>(st.st_mode & 0777);
    }
    // Turns the row's hash into the EnvReader the parsers take: a missing key gives nullopt, while
    // a present key, even an empty one, gives its value. That lets the blank-settings row reach
    // the parser's own handling of blanks.
    static EnvReader env_of(const Settings &settings)
    {
        // The lambda captures the hash by value, so the reader stays valid after the Settings
        // argument is gone.
        return [settings](const QString &key) -> std::optional<QString> {
            if (!settings.contains(key))
                return std::nullopt;
            return settings.value(key);
        };
    }
};

// Builds main() on QCoreApplication without a GUI and runs every private slot of the test class.
QTEST_GUILESS_MAIN(TestServerConfig)
#include "test_server_config.moc"
