#include "core/json_format.h"
#include "core/settings.h"

#include <QFile>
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
