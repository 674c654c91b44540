// Where a copy of the program keeps its files.
#include "core/paths.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;

Q_DECLARE_METATYPE(torva::Component)

class TestPaths : public QObject {
    Q_OBJECT
private slots:
    void base_dir_by_where_the_program_runs_data()
    {
        QTest::addColumn<QString>("exe_dir");
        QTest::addColumn<Component>("component");
        QTest::addColumn<QString>("base_dir");
        const QString user_data =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/torva");
        const QString installed = QStringLiteral(TORVA_INSTALL_BINDIR);
        const QString build = QStringLiteral("/home/dev/torva/build");
        QTest::newRow("installed program") << installed << Component::Program << user_data;
        QTest::newRow("installed program, path with a trailing slash")
            << installed + QLatin1Char('/') << Component::Program << user_data;
        QTest::newRow("installed server") << installed << Component::Server
                                          << QStringLiteral(TORVA_INSTALL_SERVER_STATEDIR);
        QTest::newRow("program in its build folder") << build << Component::Program << build;
        QTest::newRow("server in its build folder") << build << Component::Server << build;
    }
    void base_dir_by_where_the_program_runs()
    {
        QFETCH(QString, exe_dir);
        QFETCH(Component, component);
        QFETCH(QString, base_dir);
        QCOMPARE(base_dir_for_executable_in(exe_dir, component), base_dir);
    }

    void base_dir_override_wins()
    {
        QTemporaryDir dir;
        qputenv("TORVA_BASE_DIR", dir.path().toUtf8());
        QCOMPARE(get_base_dir(), QDir(dir.path()).absolutePath());
        QCOMPARE(get_base_dir(Component::Server), QDir(dir.path()).absolutePath());
        qunsetenv("TORVA_BASE_DIR");
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
