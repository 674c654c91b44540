// The Debian packages as scripts/package builds them: what they hold, with
// which modes, and what their control files promise. scripts/test builds
// them and points TORVA_TEST_PACKAGE_DIR at them.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Empty when the variable is unset; initTestCase turns that into a skip or a failure.
QString package_dir()
{
    return qEnvironmentVariable("TORVA_TEST_PACKAGE_DIR");
}

// Runs dpkg again on every call. If dpkg is missing or prints nothing, the result is empty and
// every package path built from it is wrong.
QString architecture()
{
    QProcess p;
    p.start(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
    p.waitForFinished();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Follows dpkg's name_version_architecture.deb pattern. TORVA_VERSION must be defined as a string
// literal at compile time for QStringLiteral to accept it.
QString deb_path(const QString &package)
{
    return QDir(package_dir())
        .filePath(QStringLiteral("%1_%2_%3.deb").arg(package, QStringLiteral(TORVA_VERSION), architecture()));
}

// dpkg-deb's output for one package, or a failed check.
QString dpkg_deb(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("dpkg-deb"), args);
    // A timeout after 60 seconds, a crash or a non-zero exit all return an empty string. The
    // comparisons that follow then fail instead of the test hanging.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Regular files and their modes, by path without the leading ".".
QHash<QString, QString> files_of(const QString &deb)
{
    QHash<QString, QString> files;
    const QStringList lines = dpkg_deb({QStringLiteral("--contents"), deb}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // -rw-r--r-- root/root  309 2026-12-16 22:03 ./usr/share/...
        const QStringList cols = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Only regular files have a mode that starts with '-', so directories and links are
        // skipped. Splitting the example line puts the mode, owner, size, date and time in columns
        // 0 to 4 and the path in column 5.
        if (cols.size() < 6 || !cols[0].startsWith(QLatin1Char('-')))
            continue;
        // mid(1) drops the leading '.' of "./usr/...". The stored value joins the mode and the
        // owner, the same form file_list_data expects.
        files.insert(cols[5].mid(1), cols[0] + QLatin1Char(' ') + cols[1]);
    }
    return files;
}

// Pipes the package's file system archive into tar, which writes one member to standard output.
// The output process has to be connected before either process starts. A member missing from the
// archive gives an empty string.
QString file_in(const QString &deb, const QString &path)
{
    QProcess tar;
    QProcess deb_reader;
    deb_reader.setStandardOutputProcess(&tar);
    deb_reader.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--fsys-tarfile"), deb});
    // Members in the archive are named "./usr/...", so the '.' is put back in front of the path.
    tar.start(QStringLiteral("tar"), {QStringLiteral("-xOf"), QStringLiteral("-"), QLatin1Char('.') + path});
    deb_reader.waitForFinished(60000);
    tar.waitForFinished(60000);
    return QString::fromUtf8(tar.readAllStandardOutput());
}

// Unpacks the control area into a temporary directory that is deleted on return. A control file
// the package lacks reads as an empty string.
QString control_file(const QString &deb, const QString &name)
{
    QTemporaryDir dir;
    QProcess p;
    p.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--control"), deb, dir.path()});
    p.waitForFinished(60000);
    QFile f(dir.filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class TestPackages : public QObject {
    Q_OBJECT
private slots:
    // Runs once before every test. Missing packages fail the run only when
    // TORVA_TEST_REQUIRE_PACKAGES is exactly "1"; any other value skips the whole class.
    void initTestCase()
    {
        if (package_dir().isEmpty()) {
            if (qEnvironmentVariable("TORVA_TEST_REQUIRE_PACKAGES") == QLatin1String("1"))
                QFAIL("TORVA_TEST_PACKAGE_DIR is not set but TORVA_TEST_REQUIRE_PACKAGES=1");
            QSKIP("no packages: scripts/test builds them with scripts/package");
        }
        for (const QString &package : {QStringLiteral("torva"), QStringLiteral("torva-server")})
            QVERIFY2(QFileInfo::exists(deb_path(package)), qPrintable(deb_path(package)));
    }

    void file_list_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QStringList>("files"); // "path mode"
        // These are the mode and owner columns exactly as dpkg-deb --contents prints them.
        const QString exe = QStringLiteral("-rwxr-xr-x root/root");
        const QString doc = QStringLiteral("-rw-r--r-- root/root");
        QTest::newRow("torva") << QStringLiteral("torva")
                               << QStringList{
                                      "/usr/bin/torva " + exe,
                                      "/usr/share/applications/org.torvashop.Torva.desktop " + doc,
                                      "/usr/share/metainfo/org.torvashop.Torva.metainfo.xml " + doc,
                                      "/usr/share/icons/hicolor/scalable/apps/org.torvashop.Torva.svg " + doc,
                                      "/usr/share/man/man1/torva.1.gz " + doc,
                                      "/usr/share/doc/torva/copyright " + doc,
                                      "/usr/share/doc/torva/changelog.gz " + doc,
                                  };
        QTest::newRow("torva-server") << QStringLiteral("torva-server")
                                      << QStringList{
                                             "/usr/bin/torva-server " + exe,
                                             "/usr/lib/systemd/system/torva-server.service " + doc,
                                             // Passwords go in here; the package's status override makes it 0640.
                                             "/etc/torva-server/torva-server.env " + doc,
                                             "/usr/share/man/man1/torva-server.1.gz " + doc,
                                             "/usr/share/doc/torva-server/copyright " + doc,
                                             "/usr/share/doc/torva-server/changelog.gz " + doc,
                                         };
    }
    // Hash iteration order is arbitrary, so both lists are sorted. Because the match must be
    // exact, any extra regular file in a package also fails the test.
    void file_list()
    {
        QFETCH(QString, package);
        QFETCH(QStringList, files);
        const QHash<QString, QString> got = files_of(deb_path(package));
        QStringList listed;
        for (auto it = got.cbegin(); it != got.cend(); ++it)
            listed << it.key() + QLatin1Char(' ') + it.value();
        listed.sort();
        files.sort();
        QCOMPARE(listed, files);
    }

    void control_fields_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("synopsis");
        // Names that must be among the dependencies: Qt's run-time plug-ins
        // (not found from the ELF files) and what dpkg-shlibdeps found.
        QTest::addColumn<QStringList>("depends");
        QTest::newRow("torva") << QStringLiteral("torva") << QStringLiteral("misc")
                               << QStringLiteral("Card shop inventory and point of sale")
                               << QStringList{"libqt6sql6-sqlite", "libqt6sql6-psql", "qt6-qpa-plugins", "libqt6svg6",
                                              "libqt6widgets6", "libqt6charts6", "libzint2.11", "libcurl4", "libc6"};
        QTest::newRow("torva-server") << QStringLiteral("torva-server") << QStringLiteral("net")
                                      << QStringLiteral("Inventory server for TORVA card shop counters")
                                      << QStringList{"adduser", "libqt6sql6-sqlite", "libqt6sql6-psql", "libsodium23",
                                                     "libqt6core6", "libc6"};
    }
    void control_fields()
    {
        QFETCH(QString, package);
        QFETCH(QStringList, depends);
        const QString deb = deb_path(package);
        // Runs dpkg-deb once per field, and trimming removes its trailing newline. A field the
        // package lacks comes back as an empty string.
        const auto field = [&](const char *name) {
            return dpkg_deb({QStringLiteral("--field"), deb, QString::fromLatin1(name)}).trimmed();
        };
        QCOMPARE(field("Package"), package);
        QCOMPARE(field("Version"), QStringLiteral(TORVA_VERSION));
        QCOMPARE(field("Architecture"), architecture());
        QTEST(field("Section"), "section");
        QCOMPARE(field("Priority"), QStringLiteral("optional"));
        // The Maintainer field must take the form "Name <local@domain>", with exactly one '@' and
        // no spaces in the address.
        QVERIFY(field("Maintainer").contains(QRegularExpression(QStringLiteral("^.+ <[^@ ]+@[^@ ]+>$"))));
        // The first line of the Description field is the synopsis, and section(..., 0, 0) keeps
        // only the text before the first newline.
        QTEST(field("Description").section(QLatin1Char('\n'), 0, 0), "synopsis");

        // "libc6 (>= 2.34), qt6-qpa-plugins" -> {"libc6", "qt6-qpa-plugins"}
        QStringList names;
        for (const QString &dep : field("Depends").split(QLatin1Char(',')))
            names << dep.trimmed().section(QLatin1Char(' '), 0, 0);
        // Each listed name must be present, but extra dependencies are allowed.
        for (const QString &name : depends)
            QVERIFY2(names.contains(name), qPrintable(name + QStringLiteral(" not in ") + names.join(u' ')));
        // The shared libraries' packages carry a version floor.
        QVERIFY(field("Depends").contains(QRegularExpression(QStringLiteral("libc6 \\(>= [0-9.]+\\)"))));
    }

    // Each setting must appear as a whole line, so trailing spaces or a different order of words
    // would fail the check.
    void the_service_runs_confined_as_its_own_user()
    {
        const QString unit = file_in(deb_path(QStringLiteral("torva-server")),
                                     QStringLiteral("/usr/lib/systemd/system/torva-server.service"));
        const QStringList lines = unit.split(QLatin1Char('\n'));
        for (const char *line : {"User=torva-server", "Group=torva-server", "StateDirectory=torva-server",
                                 "EnvironmentFile=-/etc/torva-server/torva-server.env",
                                 "ExecStart=/usr/bin/torva-server serve", "ProtectSystem=strict",
                                 "NoNewPrivileges=true", "PrivateTmp=true", "WantedBy=multi-user.target"})
            QVERIFY2(lines.contains(QString::fromLatin1(line)), line);
    }

    void the_server_package_manages_its_account_and_settings()
    {
        const QString deb = deb_path(QStringLiteral("torva-server"));
        // The environment file must be the package's only conffile, so dpkg keeps local edits to
        // it across upgrades.
        QCOMPARE(control_file(deb, QStringLiteral("conffiles")).trimmed(),
                 QStringLiteral("/etc/torva-server/torva-server.env"));
        const QString postinst = control_file(deb, QStringLiteral("postinst"));
        // set -e makes any failing command in postinst abort the configuration. adduser creates
        // the account that the service unit's User= line names.
        QVERIFY(postinst.startsWith(QStringLiteral("#!/bin/sh\nset -e\n")));
        QVERIFY(postinst.contains(QStringLiteral("adduser --system --group")));
        QVERIFY(postinst.contains(
            QStringLiteral("dpkg-statoverride --update --add root torva-server 0640 /etc/torva-server/torva-server.env")));
        // Only the shell header is checked in these two scripts.
        for (const QString &script : {QStringLiteral("prerm"), QStringLiteral("postrm")})
            QVERIFY2(control_file(deb, script).startsWith(QStringLiteral("#!/bin/sh\nset -e\n")), qPrintable(script));
    }

    void the_menu_entry_starts_the_installed_program()
    {
        const QString entry = file_in(deb_path(QStringLiteral("torva")),
                                      QStringLiteral("/usr/share/applications/org.torvashop.Torva.desktop"));
        const QStringList lines = entry.split(QLatin1Char('\n'));
        // Exec names the program without a path, so it is found through PATH.
        QVERIFY(lines.contains(QStringLiteral("Exec=torva")));
        QVERIFY(lines.contains(QStringLiteral("Icon=org.torvashop.Torva")));
        QVERIFY(lines.contains(QStringLiteral("GenericName=Card shop inventory and point of sale")));
    }
};

// Provides main with a QCoreApplication; the moc include supports the Q_OBJECT class in this file.
QTEST_GUILESS_MAIN(TestPackages)
#include "test_packages.moc"
