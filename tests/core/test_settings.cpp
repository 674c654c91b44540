#include "core/json_format.h"
#include "core/settings.h"
#include "support/stdout_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;

namespace {

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void round_trip_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty = no file
        QTest::addColumn<QByteArray>("saved");

        QTest::newRow("no file gives defaults") << QByteArray()
                                                << QByteArray("{\n  \"email\": \"\",\n  \"device_name\": \"\",\n"
                                                              "  \"theme\": \"system\"\n}");
        QTest::newRow("known keys first, others in file order")
            << QByteArray("{\"zeta\": 1, \"theme\": \"dark\", \"data_source\": \"db\", \"email\": \"a@b.c\", \"alpha\": true}")
            << QByteArray("{\n  \"email\": \"a@b.c\",\n  \"device_name\": \"\",\n  \"theme\": \"dark\",\n"
                          "  \"zeta\": 1,\n  \"data_source\": \"db\",\n  \"alpha\": true\n}");
        QTest::newRow("non-ascii escaped")
            << QByteArray("{\"device_name\": \"Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x83\x8f\"}")
            << QByteArray("{\n  \"email\": \"\",\n  \"device_name\": \"Caf\\u00e9 \\u2713 \\ud83c\\udccf\",\n"
                          "  \"theme\": \"system\"\n}");
        QTest::newRow("nested values indented")
            << QByteArray("{\"extra\": {\"b\": [1, 2], \"a\": null}}")
            << QByteArray("{\n  \"email\": \"\",\n  \"device_name\": \"\",\n  \"theme\": \"system\",\n"
                          "  \"extra\": {\n    \"a\": null,\n    \"b\": [\n      1,\n      2\n    ]\n  }\n}");
        QTest::newRow("list top level ignored") << QByteArray("[\"x\"]")
                                                << QByteArray("{\n  \"email\": \"\",\n  \"device_name\": \"\",\n"
                                                              "  \"theme\": \"system\"\n}");
        QTest::newRow("malformed gives defaults") << QByteArray("{\"email\": ")
                                                  << QByteArray("{\n  \"email\": \"\",\n  \"device_name\": \"\",\n"
                                                                "  \"theme\": \"system\"\n}");
        QTest::newRow("quotes and control characters")
            << QByteArray("{\"email\": \"a\\\"b\\\\c\\n\\t\"}")
            << QByteArray("{\n  \"email\": \"a\\\"b\\\\c\\n\\t\",\n  \"device_name\": \"\",\n"
                          "  \"theme\": \"system\"\n}");
    }

    void round_trip()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, saved);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        if (!file.isEmpty())
            write_file(path, file);
        const Settings s = load_settings(path);
        QVERIFY(save_settings(path, s));
        QCOMPARE(read_all(path), saved);
        // A second load and save changes nothing.
        QVERIFY(save_settings(path, load_settings(path)));
        QCOMPARE(read_all(path), saved);
    }

    void changed_values_saved_unknown_keys_kept()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        write_file(path, "{\"data_source\": \"db\", \"email\": \"old@x.y\"}");
        Settings s = load_settings(path);
        s.set(QStringLiteral("email"), QStringLiteral("new@x.y"));
        s.set(QStringLiteral("theme"), QStringLiteral("light"));
        QVERIFY(save_settings(path, s));
        const QByteArray text = read_all(path);
        QVERIFY(!text.endsWith('\n'));
        const Settings again = load_settings(path);
        QCOMPARE(again.string(QStringLiteral("email")), QStringLiteral("new@x.y"));
        QCOMPARE(again.string(QStringLiteral("theme")), QStringLiteral("light"));
        QCOMPARE(again.string(QStringLiteral("data_source")), QStringLiteral("db"));
    }

    void failed_save_reports_false()
    {
        QTemporaryDir dir;
        // A directory where the file should be: the save cannot replace it.
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/x")));
        QVERIFY(!save_settings(path, Settings()));
    }

    void unusable_file_is_reported_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: a directory stands where the file should be
        QTest::addColumn<QString>("reason");
        QTest::newRow("malformed") << QByteArray("{\"email\": ") << QString();
        QTest::newRow("empty file") << QByteArray(" ") << QString();
        QTest::newRow("list, not an object") << QByteArray("[\"x\"]") << QStringLiteral("not a JSON object");
        QTest::newRow("cannot be opened") << QByteArray() << QString();
    }

    void unusable_file_is_reported()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        if (file.isEmpty())
            QVERIFY(QDir().mkpath(path));
        else
            write_file(path, file);

        const SettingsRead read = read_settings(path);
        QVERIFY(!read.error.isEmpty());
        if (!reason.isEmpty())
            QCOMPARE(read.error, reason);
        QCOMPARE(read.settings.to_json(), Settings().to_json());

        torva::test::StdoutCapture out;
        QString error;
        load_settings(path, &error);
        const QString printed = out.finish();
        QCOMPARE(error, read.error);
        QCOMPARE(printed, QStringLiteral("Failed to load settings: %1: %2\n").arg(path, read.error));
    }

    void readable_or_missing_file_is_no_error_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: no file
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("values") << QByteArray("{\"theme\": \"dark\"}");
    }

    void readable_or_missing_file_is_no_error()
    {
        QFETCH(QByteArray, file);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        if (!file.isEmpty())
            write_file(path, file);
        torva::test::StdoutCapture out;
        QString error = QStringLiteral("unset");
        load_settings(path, &error);
        QCOMPARE(out.finish(), QString());
        QVERIFY(error.isEmpty());
        QVERIFY(read_settings(path).error.isEmpty());
    }

    void save_keeps_the_previous_file_as_backup()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        const QString backup = path + QStringLiteral(".bak");
        QCOMPARE(settings_backup_path(path), backup);

        // A first save has nothing to keep.
        Settings s;
        QVERIFY(save_settings(path, s));
        QVERIFY(!QFile::exists(backup));
        const QByteArray first = read_all(path);

        s.set(QStringLiteral("email"), QStringLiteral("a@b.c"));
        QVERIFY(save_settings(path, s));
        QCOMPARE(read_all(backup), first);
        const QByteArray second = read_all(path);
        QVERIFY(second.contains("a@b.c"));

        // Even a file that could not be read is kept, byte for byte.
        write_file(path, "{\"email\": ");
        QVERIFY(save_settings(path, s));
        QCOMPARE(read_all(backup), QByteArray("{\"email\": "));
        QCOMPARE(read_all(path), second);
        // Only the two files: the temporary ones are gone.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("settings.json"), QStringLiteral("settings.json.bak")}));
    }

    void failed_save_keeps_file_and_backup()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        const QString backup = settings_backup_path(path);
        write_file(path, "{\"theme\": \"dark\"}");
        // A directory where the backup goes: the previous file cannot be kept.
        QVERIFY(QDir().mkpath(backup + QStringLiteral("/x")));
        torva::test::StdoutCapture out;
        QVERIFY(!save_settings(path, Settings()));
        QVERIFY(out.finish().startsWith(QStringLiteral("Failed to save settings: ")));
        QCOMPARE(read_all(path), QByteArray("{\"theme\": \"dark\"}"));
        QVERIFY(QFileInfo(backup).isDir());
    }

    void key_order_scanner_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("flat") << QByteArray("{\"b\":1,\"a\":2}") << QStringList{"b", "a"};
        QTest::newRow("nested keys skipped") << QByteArray("{\"x\":{\"y\":1,\"z\":[{\"w\":2}]},\"v\":\"}\"}")
                                             << QStringList{"x", "v"};
        QTest::newRow("escaped quote in key") << QByteArray("{\"a\\\"b\": 1, \"c\": \"d,\\\"e\"}")
                                              << QStringList{"a\"b", "c"};
        QTest::newRow("not an object") << QByteArray("[1]") << QStringList{};
    }

    void key_order_scanner()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, keys);
        QCOMPARE(json_object_key_order(json), keys);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
