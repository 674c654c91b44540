// Where a copy of the program keeps its files.
#include "core/paths.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;

class TestPaths : public QObject {
    Q_OBJECT
private slots:
    void base_dir_by_where_the_program_runs_data()
    {
        QTest::addColumn<QString>("exe_dir");
        QTest::addColumn<QString>("base_dir");
        const QString user_data =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/torva");
        QTest::newRow("installed copy") << QStringLiteral(TORVA_INSTALL_BINDIR) << user_data;
        QTest::newRow("installed copy, path with a trailing slash") << QStringLiteral(TORVA_INSTALL_BINDIR "/") << user_data;
        QTest::newRow("build folder") << QStringLiteral("/home/dev/torva/build") << QStringLiteral("/home/dev/torva/build");
    }
    void base_dir_by_where_the_program_runs()
    {
        QFETCH(QString, exe_dir);
        QFETCH(QString, base_dir);
        QCOMPARE(base_dir_for_executable_in(exe_dir), base_dir);
    }

    void base_dir_override_wins()
    {
        QTemporaryDir dir;
        qputenv("TORVA_BASE_DIR", dir.path().toUtf8());
        QCOMPARE(get_base_dir(), QDir(dir.path()).absolutePath());
        qunsetenv("TORVA_BASE_DIR");
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
