#include "services/csv_import.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <time.h>

#include <limits>

using namespace torva;

namespace {

// Each record as "name=value" pairs in header order; absent columns left out.
QStringList describe(const CsvTable &table)
{
    QStringList out;
    for (const QStringList &record : table.records) {
        QStringList parts;
        for (const QString &header : table.headers) {
            if (const std::optional<QString> value = table.value(record, header)) {
                parts << header + QLatin1Char('=') + *value;
            }
        }
        out << parts.join(QLatin1Char('|'));
    }
    return out;
}

QStringList describe(const QList<ImportCardRow> &rows)
{
    QStringList out;
    for (const ImportCardRow &row : rows) {
        out << QStringList{row.id, row.name, row.set_id}.join(QLatin1Char('|'));
    }
    return out;
}

QString parse_error(const QString &text)
{
    try {
        parse_csv(text);
    } catch (const CsvError &e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("(no error)");
}

QString numbered_columns(int count, const QString &separator)
{
    QStringList names;
    for (int i = 0; i < count; ++i) {
        names << QStringLiteral("c%1").arg(i);
    }
    return names.join(separator);
}

QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

const QString kQuoteMessage = QStringLiteral(
    "a quote is out of place. A field that holds quotes must be quoted as a whole, with each quote inside written "
    "twice.");

} // namespace

class TestCsvImport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void template_text();
    void reads_data();
    void reads();
    void limits_are_inclusive();
    void refuses_data();
    void refuses();
    void parses_large_ordinary_file();

    void normalises_data();
    void normalises();
    void normalise_trims_hand_built_records();
    void rows_know_their_record();
    void converts_fields_data();
    void converts_fields();

    void numbers_data();
    void numbers();
    void whole_numbers_data();
    void whole_numbers();
    void date_times_data();
    void date_times();

    void preview_columns_data();
    void preview_columns();
    void preview_text_data();
    void preview_text();

    void reads_file_data();
    void reads_file();
    void file_errors();

    void set_ids();
};

void TestCsvImport::initTestCase()
{
    // Far from UTC, so a naive date-time read as local time would show.
    qputenv("TZ", "America/St_Johns");
    tzset();
    QVERIFY(QDateTime(QDate(2025, 1, 7), QTime(12, 0)).offsetFromUtc() != 0);
}

void TestCsvImport::template_text()
{
    const QString text = csv_template_text();
    QCOMPARE(text,
             QStringLiteral("id,uuid,name,set_id,card_number,condition,edition,quantity,purchase_price,current_value,"
                            "sticker_price,location,rarity,image_small_url,image_large_url,notes,created_at,updated_at\n"
                            "sv4a-001,,Pikachu,,001,,,0,,,,,Rare,,,,,\n"));

    // The template imports as it stands once a set is chosen.
    const CsvTable table = parse_csv(text);
    QCOMPARE(table.headers, csv_card_columns());
    const NormalisedImport result = normalise_import_rows(table, QStringLiteral("sv4a"));
    QCOMPARE(result.rows.size(), 1);
    const ImportCardRow &row = result.rows.first();
    QCOMPARE(describe(result.rows), QStringList{QStringLiteral("sv4a-001|Pikachu|sv4a")});
    QCOMPARE(row.card_number.value_or(QString()), QStringLiteral("001"));
    QCOMPARE(row.rarity.value_or(QString()), QStringLiteral("Rare"));
    QCOMPARE(row.quantity, 0);
    QVERIFY(!row.uuid && !row.purchase_price && !row.created_at);
}

void TestCsvImport::reads_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QStringList>("records");

    const QStringList id_name{QStringLiteral("id"), QStringLiteral("name")};
    const QStringList one_two{QStringLiteral("id=1|name=a"), QStringLiteral("id=2|name=b")};

    QTest::newRow("comma") << QStringLiteral("id,name,set_id\n1,Pikachu,sv4a\n")
                           << QStringList{"id", "name", "set_id"} << QChar(u',')
                           << QStringList{"id=1|name=Pikachu|set_id=sv4a"};
    QTest::newRow("tab keeps empty fields and inner spaces")
        << QStringLiteral("id\tname\tnotes\n\tPikachu ex\t\n2\t\tnote\n") << QStringList{"id", "name", "notes"}
        << QChar(u'\t') << QStringList{"id=|name=Pikachu ex|notes=", "id=2|name=|notes=note"};
    QTest::newRow("semicolon") << QStringLiteral("id;name\n1;Pikachu, the mouse\n") << id_name << QChar(u';')
                               << QStringList{"id=1|name=Pikachu, the mouse"};
    QTest::newRow("comma before semicolon") << QStringLiteral("id,name;x\n1,a;b\n")
                                            << QStringList{"id", "name;x"} << QChar(u',')
                                            << QStringList{"id=1|name;x=a;b"};
    QTest::newRow("tab before semicolon") << QStringLiteral("id\tname;x\n1\ta;b\n")
                                          << QStringList{"id", "name;x"} << QChar(u'\t')
                                          << QStringList{"id=1|name;x=a;b"};
    QTest::newRow("names and values trimmed")
        << QStringLiteral(" id , name ,set_id\n  1 ,\tPikachu  , sv4a \n") << QStringList{"id", "name", "set_id"}
        << QChar(u',') << QStringList{"id=1|name=Pikachu|set_id=sv4a"};
    QTest::newRow("names kept as written") << QStringLiteral("ID,Name\n1,a\n") << QStringList{"ID", "Name"}
                                           << QChar(u',') << QStringList{"ID=1|Name=a"};
    QTest::newRow("quoted separator") << QStringLiteral("id,name\n1,\"Pikachu, Detective\"\n") << id_name
                                      << QChar(u',') << QStringList{"id=1|name=Pikachu, Detective"};
    QTest::newRow("doubled quote") << QStringLiteral("id,notes\n1,\"5\"\" binder, \"\"blue\"\"\"\n")
                                   << QStringList{"id", "notes"} << QChar(u',')
                                   << QStringList{"id=1|notes=5\" binder, \"blue\""};
    QTest::newRow("line break inside quotes")
        << QStringLiteral("id,notes\n1,\"line one\nline two\"\n2,x\n") << QStringList{"id", "notes"} << QChar(u',')
        << QStringList{"id=1|notes=line one\nline two", "id=2|notes=x"};
    QTest::newRow("quoted header names") << QStringLiteral("\"id\",\"name, full\"\n1,a\n")
                                         << QStringList{"id", "name, full"} << QChar(u',')
                                         << QStringList{"id=1|name, full=a"};
    QTest::newRow("quoted semicolon header") << QStringLiteral("\"id\";\"name\"\n1;a\n") << id_name << QChar(u';')
                                             << QStringList{"id=1|name=a"};
    QTest::newRow("utf-8 bom") << QStringLiteral("\uFEFFid,name\n1,a\n2,b") << id_name << QChar(u',') << one_two;
    QTest::newRow("crlf") << QStringLiteral("id,name\r\n1,a\r\n2,b\r\n") << id_name << QChar(u',') << one_two;
    QTest::newRow("lone cr") << QStringLiteral("id,name\r1,a\r2,b") << id_name << QChar(u',') << one_two;
    QTest::newRow("crlf inside quotes") << QStringLiteral("id,notes\r\n1,\"a\r\nb\"\r\n")
                                        << QStringList{"id", "notes"} << QChar(u',')
                                        << QStringList{"id=1|notes=a\nb"};
    QTest::newRow("blank lines") << QStringLiteral("\n\nid,name\n\n1,a\n   \n\r\n2,b\n\n") << id_name << QChar(u',')
                                 << one_two;
    QTest::newRow("more fields than header") << QStringLiteral("id,name\n1,a,extra,more\n") << id_name
                                             << QChar(u',') << QStringList{"id=1|name=a"};
    QTest::newRow("fewer fields than header") << QStringLiteral("id,name,set_id\n1,a\n3\n")
                                              << QStringList{"id", "name", "set_id"} << QChar(u',')
                                              << QStringList{"id=1|name=a", "id=3"};
    QTest::newRow("empty last field is present") << QStringLiteral("id,name,set_id\n1,a,\n")
                                                 << QStringList{"id", "name", "set_id"} << QChar(u',')
                                                 << QStringList{"id=1|name=a|set_id="};
    QTest::newRow("header only") << QStringLiteral("id,name\n") << id_name << QChar(u',') << QStringList{};
    QTest::newRow("non-ascii") << QStringLiteral("id,name\n1,Pokémon – Évoli 🦊\n") << id_name << QChar(u',')
                               << QStringList{QStringLiteral("id=1|name=Pokémon – Évoli 🦊")};
}

void TestCsvImport::reads()
{
    QFETCH(QString, text);
    QFETCH(QStringList, headers);
    QFETCH(QChar, separator);
    QFETCH(QStringList, records);

    const CsvTable table = parse_csv(text);
    QCOMPARE(table.headers, headers);
    QCOMPARE(table.separator, separator);
    QCOMPARE(describe(table), records);
}

void TestCsvImport::limits_are_inclusive()
{
    const QString header = numbered_columns(static_cast<int>(kCsvMaxColumns), QStringLiteral(","));
    const CsvTable wide = parse_csv(header + QStringLiteral("\n1,2\n"));
    QCOMPARE(wide.headers.size(), kCsvMaxColumns);
    QCOMPARE(wide.headers.last(), QStringLiteral("c999"));

    const QString longest(kCsvMaxFieldChars, QLatin1Char('x'));
    const CsvTable table = parse_csv(QStringLiteral("id,notes\n1,\"") + longest + QStringLiteral("\"\n"));
    QCOMPARE(table.records.size(), 1);
    QCOMPARE(table.value(table.records.first(), QStringLiteral("notes")), longest);
}

void TestCsvImport::refuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    const QString no_header = QStringLiteral("CSV has no header row.");
    const QString one_column = QStringLiteral(
        "Could not parse CSV header into columns. Make sure the first line is a comma-separated header row.");
    const QString too_long = QStringLiteral("a field is longer than 100000 characters.");

    QTest::newRow("empty") << QString() << no_header;
    QTest::newRow("blank lines only") << QStringLiteral("\n   \r\n\n") << no_header;
    QTest::newRow("single column") << QStringLiteral("id\n1\n2\n") << one_column;
    QTest::newRow("other separator") << QStringLiteral("id|name|set_id\n1|a|s\n") << one_column;

    QTest::newRow("unclosed quote") << QStringLiteral("id,name\n1,a\n2,\"b\n3,c\n")
                                    << QStringLiteral("Line 3: a quoted field is not closed.");
    QTest::newRow("unclosed after a multi-line field")
        << QStringLiteral("id,notes,name\n1,\"two\nlines\",\"open\n2,x,y\n")
        << QStringLiteral("Line 3: a quoted field is not closed.");
    QTest::newRow("unclosed after blank lines")
        << QStringLiteral("id,name\n\n\n\"open,a\n") << QStringLiteral("Line 4: a quoted field is not closed.");
    QTest::newRow("unclosed in header") << QStringLiteral("id,\"name\n1,a\n")
                                        << QStringLiteral("Line 1: a quoted field is not closed.");
    QTest::newRow("lone quote") << QStringLiteral("\"") << QStringLiteral("Line 1: a quoted field is not closed.");
    QTest::newRow("quote inside unquoted field") << QStringLiteral("id,name\n1,a\n2,b\"c\n")
                                                 << QStringLiteral("Line 3: ") + kQuoteMessage;
    QTest::newRow("text after closing quote") << QStringLiteral("id,name\r\n1,\"a\"b\r\n")
                                              << QStringLiteral("Line 2: ") + kQuoteMessage;

    QTest::newRow("nul character") << QStringLiteral("id,name\n1,a") + QChar(u'\0') + QStringLiteral("b\n")
                                   << QStringLiteral("The text contains NUL characters; it is not a CSV file.");
    QByteArray garbage(4096, '\0');
    for (int i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 37 + 11) % 256);
    }
    QTest::newRow("binary garbage") << QString::fromLatin1(garbage)
                                    << QStringLiteral("The text contains NUL characters; it is not a CSV file.");

    QTest::newRow("10000 columns") << numbered_columns(10000, QStringLiteral(",")) + QStringLiteral("\n1,2\n")
                                   << QStringLiteral("The header has 10000 columns; at most 1000 are read.");
    QTest::newRow("1001 tab columns") << numbered_columns(1001, QStringLiteral("\t"))
                                      << QStringLiteral("The header has 1001 columns; at most 1000 are read.");
    QTest::newRow("1 MB field") << QStringLiteral("id,notes\n1,a\n2,") + QString(1 << 20, QLatin1Char('x'))
                                       + QStringLiteral("\n3,b\n")
                                << QStringLiteral("Line 3: ") + too_long;
    QTest::newRow("quoted field over lines, one past the limit")
        << QStringLiteral("id,notes\n1,\"") + QString(kCsvMaxFieldChars - 1, QLatin1Char('x'))
               + QStringLiteral("\n\n\"\n")
        << QStringLiteral("Line 2: ") + too_long;
    QTest::newRow("long field past the header") << QStringLiteral("id,name\n1,a,") + QString(200000, QLatin1Char('y'))
                                                << QStringLiteral("Line 2: ") + too_long;
    QTest::newRow("long header name") << QString(200000, QLatin1Char('h')) + QStringLiteral(",name\n")
                                      << QStringLiteral("Line 1: ") + too_long;
    // Fewer UTF-16 units than the limit, but more UTF-8 bytes.
    QTest::newRow("over 64 MB of utf-8")
        << QStringLiteral("id,name\n1,") + QString(kCsvMaxBytes / 2, QChar(u'é'))
        << QStringLiteral("The CSV text is larger than 64 MB; split it into smaller files.");
}

void TestCsvImport::refuses()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    QCOMPARE(parse_error(text), message);
}

void TestCsvImport::parses_large_ordinary_file()
{
    // About 50 MB, the largest file a shop is expected to import.
    QByteArray bytes = csv_template_text().section(QLatin1Char('\n'), 0, 0).toUtf8() + '\n';
    bytes.reserve(51 * 1024 * 1024);
    int count = 0;
    while (bytes.size() < 50 * 1024 * 1024) {
        const QByteArray n = QByteArray::number(count);
        bytes.append("sv-").append(n).append(",0f8e4d2a-61b7-4c1e-9a55-").append(n.rightJustified(12, '0'));
        bytes.append(",Card name ").append(n).append(",sv").append(QByteArray::number(count % 40)).append(',');
        bytes.append(QByteArray::number(count % 200)).append(",Near Mint,1st Edition,");
        bytes.append(QByteArray::number(count % 7)).append(",1.25,2.50,3.99,Binder 3 page 7,Rare Holo,");
        bytes.append("https://images.example.com/cards/sv/").append(n).append(".png,");
        bytes.append("https://images.example.com/cards/sv/").append(n).append("_hires.png,");
        bytes.append("\"Sleeved, \"\"mint\"\"\",2025-01-07T10:30:00,2025-01-08 11:00:00\n");
        ++count;
    }
    QString text = QString::fromUtf8(bytes);
    bytes.clear();
    const CsvTable table = parse_csv(text);
    text.clear();
    QCOMPARE(table.records.size(), count);
    const QStringList &last = table.records.last();
    QCOMPARE(last.size(), 18);
    QCOMPARE(table.value(last, QStringLiteral("notes")), QStringLiteral("Sleeved, \"mint\""));

    const NormalisedImport result = normalise_import_rows(table, QString());
    QCOMPARE(result.summary.rows_valid, count);
    QCOMPARE(result.summary.dup_in_csv, 0);
    const ImportCardRow &row = result.rows.last();
    QCOMPARE(row.id, QStringLiteral("sv-%1").arg(count - 1));
    QCOMPARE(row.quantity, (count - 1) % 7);
    QCOMPARE(row.sticker_price.value_or(0.0), 3.99);
    QCOMPARE(row.updated_at.value_or(QDateTime()), utc(2025, 1, 8, 11));
    QCOMPARE(referenced_set_ids(result.rows).size(), 40);
}

void TestCsvImport::normalises_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected_set");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QList<int>>("summary"); // total, valid, skipped, filled, duplicates

    const QString header = QStringLiteral("id,name,set_id\n");
    QTest::newRow("all valid") << header + QStringLiteral("1,a,s1\n2,b,s2\n") << QString()
                               << QStringList{"1|a|s1", "2|b|s2"} << QList<int>{2, 2, 0, 0, 0};
    QTest::newRow("no id or no name skipped") << header + QStringLiteral("1,,s\n,b,s\n3,c,s\n4\n") << QString()
                                              << QStringList{"3|c|s"} << QList<int>{4, 1, 3, 0, 0};
    QTest::newRow("ID is not id") << QStringLiteral("ID,name,set_id\n1,a,s\n") << QStringLiteral("s")
                                  << QStringList{} << QList<int>{1, 0, 1, 0, 0};
    QTest::newRow("unknown columns ignored") << QStringLiteral("id,price,name,set_id\n1,9,a,s\n") << QString()
                                             << QStringList{"1|a|s"} << QList<int>{1, 1, 0, 0, 0};
    QTest::newRow("duplicate id keeps the first") << header + QStringLiteral("1,first,s\n1,second,s\n2,b,s\n1,third,t\n")
                                                  << QString() << QStringList{"1|first|s", "2|b|s"}
                                                  << QList<int>{4, 2, 2, 0, 2};
    QTest::newRow("first occurrence without a set still blocks")
        << header + QStringLiteral("1,first,\n1,second,s\n") << QString() << QStringList{}
        << QList<int>{2, 0, 2, 0, 1};
    QTest::newRow("record without a name claims no id") << header + QStringLiteral("1,,s\n1,named,s\n") << QString()
                                                        << QStringList{"1|named|s"} << QList<int>{2, 1, 1, 0, 0};
    QTest::newRow("set filled from the selected set") << header + QStringLiteral("1,a,\n2,b,s2\n3,c\n")
                                                      << QStringLiteral("sv4a")
                                                      << QStringList{"1|a|sv4a", "2|b|s2", "3|c|sv4a"}
                                                      << QList<int>{3, 3, 0, 2, 0};
    QTest::newRow("no set and none selected") << header + QStringLiteral("1,a,\n2,b,s2\n3,c\n") << QString()
                                              << QStringList{"2|b|s2"} << QList<int>{3, 1, 2, 0, 0};
    QTest::newRow("blank selected set is none") << header + QStringLiteral("1,a,\n") << QStringLiteral("  ")
                                                << QStringList{} << QList<int>{1, 0, 1, 0, 0};
    QTest::newRow("no set_id column") << QStringLiteral("id,name\n1,a\n") << QStringLiteral("base")
                                      << QStringList{"1|a|base"} << QList<int>{1, 1, 0, 1, 0};
    QTest::newRow("no records") << header << QStringLiteral("s") << QStringList{} << QList<int>{0, 0, 0, 0, 0};
}

void TestCsvImport::normalises()
{
    QFETCH(QString, text);
    QFETCH(QString, selected_set);
    QFETCH(QStringList, rows);
    QFETCH(QList<int>, summary);

    const NormalisedImport result = normalise_import_rows(parse_csv(text), selected_set);
    QCOMPARE(describe(result.rows), rows);
    const ImportSummary &s = result.summary;
    QCOMPARE((QList<int>{s.rows_total, s.rows_valid, s.rows_skipped, s.filled_set_id, s.dup_in_csv}), summary);
}

void TestCsvImport::normalise_trims_hand_built_records()
{
    CsvTable table;
    table.headers = QStringList{"id", "name", "set_id", "notes"};
    table.records << QStringList{" 1 ", "\ta ", " ", "   "} << QStringList{"1", "b", "s"}
                  << QStringList{"2", " ", "s"};

    const NormalisedImport result = normalise_import_rows(table, QStringLiteral("sv4a"));
    QCOMPARE(describe(result.rows), QStringList{"1|a|sv4a"});
    QVERIFY(!result.rows.first().notes);
    QCOMPARE(result.summary.dup_in_csv, 1);
    QCOMPARE(result.summary.filled_set_id, 1);
    QCOMPARE(result.summary.rows_skipped, 2);
}

// A refusal of the import names the row as the file has it: skipped
// records still count.
void TestCsvImport::rows_know_their_record()
{
    const NormalisedImport result = normalise_import_rows(
        parse_csv(QStringLiteral("id,name,set_id\n1,a,s\n,no id,s\n1,twice,s\n4,d,s\n")), QString());
    QList<int> records;
    for (const ImportCardRow &row : result.rows)
        records << row.record;
    QCOMPARE(records, (QList<int>{1, 4}));
}

void TestCsvImport::converts_fields_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("quantity cut toward zero") << "quantity" << "2.9" << QVariant(2);
    QTest::newRow("quantity negative") << "quantity" << "-2.5" << QVariant(-2);
    QTest::newRow("quantity exponent") << "quantity" << "1e3" << QVariant(1000);
    QTest::newRow("quantity unreadable") << "quantity" << "two" << QVariant(0);
    QTest::newRow("quantity empty") << "quantity" << "" << QVariant(0);
    QTest::newRow("quantity out of range") << "quantity" << "1e10" << QVariant(0);
    QTest::newRow("purchase price") << "purchase_price" << "12.5" << QVariant(12.5);
    QTest::newRow("current value exponent") << "current_value" << "1e3" << QVariant(1000.0);
    QTest::newRow("sticker price with currency") << "sticker_price" << "$5" << QVariant();
    QTest::newRow("sticker price empty") << "sticker_price" << "" << QVariant();
    QTest::newRow("created date only") << "created_at" << "2025-01-07" << QVariant(utc(2025, 1, 7));
    QTest::newRow("created naive") << "created_at" << "2025-01-07 10:30:00" << QVariant(utc(2025, 1, 7, 10, 30));
    QTest::newRow("updated with offset") << "updated_at" << "2025-01-07T10:30:00+02:00"
                                         << QVariant(utc(2025, 1, 7, 8, 30));
    QTest::newRow("updated unreadable") << "updated_at" << "07/01/2025" << QVariant();
    QTest::newRow("notes kept trimmed") << "notes" << "  sleeved, \"mint\"  " << QVariant("sleeved, \"mint\"");
    QTest::newRow("notes empty") << "notes" << "   " << QVariant();
    QTest::newRow("uuid") << "uuid" << "0f8e-61b7" << QVariant("0f8e-61b7");
    QTest::newRow("image url") << "image_large_url" << "https://img/x.png" << QVariant("https://img/x.png");
    QTest::newRow("card number as text") << "card_number" << "007" << QVariant("007");
    QTest::newRow("not a card column") << "price" << "9" << QVariant();
}

void TestCsvImport::converts_fields()
{
    QFETCH(QString, column);
    QFETCH(QString, raw);
    QFETCH(QVariant, expected);

    QString quoted = raw;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    const CsvTable table = parse_csv(QStringLiteral("id,name,set_id,%1\n1,a,s,\"%2\"\n").arg(column, quoted));
    const NormalisedImport result = normalise_import_rows(table, QString());
    QCOMPARE(result.rows.size(), 1);

    const QVariant actual = result.rows.first().value(column);
    QCOMPARE(actual.isValid(), expected.isValid());
    if (expected.isValid()) {
        QCOMPARE(actual.typeId(), expected.typeId());
        QCOMPARE(actual, expected);
    }
    if (expected.typeId() == QMetaType::QDateTime) {
        QCOMPARE(actual.toDateTime().timeSpec(), Qt::UTC);
    }
}

void TestCsvImport::numbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<double>("value");

    QTest::newRow("decimal") << "12.5" << true << 12.5;
    QTest::newRow("negative") << "-3" << true << -3.0;
    QTest::newRow("exponent") << "1e3" << true << 1000.0;
    QTest::newRow("leading point") << ".5" << true << 0.5;
    QTest::newRow("plus sign") << "+2.25" << true << 2.25;
    QTest::newRow("padded") << " 7 " << true << 7.0;
    QTest::newRow("currency sign") << "$5" << false << 0.0;
    QTest::newRow("word") << "two" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("nan") << "nan" << false << 0.0;
    QTest::newRow("inf") << "inf" << false << 0.0;
    QTest::newRow("negative inf") << "-inf" << false << 0.0;
    QTest::newRow("overflow") << "1e400" << false << 0.0;
    QTest::newRow("group separator") << "1,000" << false << 0.0;
    QTest::newRow("decimal comma") << "2,5" << false << 0.0;
    QTest::newRow("hex") << "0x10" << false << 0.0;
    QTest::newRow("trailing text") << "12.5 EUR" << false << 0.0;
}

void TestCsvImport::numbers()
{
    QFETCH(QString, text);
    QFETCH(bool, readable);
    QFETCH(double, value);

    const std::optional<double> parsed = parse_import_number(text);
    QCOMPARE(parsed.has_value(), readable);
    if (readable) {
        QCOMPARE(*parsed, value);
    }
}

void TestCsvImport::whole_numbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<int>("value");

    QTest::newRow("3.7") << "3.7" << true << 3;
    QTest::newRow("2.9") << "2.9" << true << 2;
    QTest::newRow("1e3") << "1e3" << true << 1000;
    QTest::newRow("-2") << "-2" << true << -2;
    QTest::newRow("-2.5") << "-2.5" << true << -2;
    QTest::newRow("-0.5") << "-0.5" << true << 0;
    QTest::newRow("int max") << "2147483647" << true << std::numeric_limits<int>::max();
    QTest::newRow("int min") << "-2147483648" << true << std::numeric_limits<int>::min();
    QTest::newRow("above int") << "2147483648" << false << 0;
    QTest::newRow("below int") << "-2147483649" << false << 0;
    QTest::newRow("word") << "two" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("inf") << "inf" << false << 0;
}

void TestCsvImport::whole_numbers()
{
    QFETCH(QString, text);
    QFETCH(bool, readable);
    QFETCH(int, value);

    const std::optional<int> parsed = parse_import_whole_number(text);
    QCOMPARE(parsed.has_value(), readable);
    if (readable) {
        QCOMPARE(*parsed, value);
    }
}

void TestCsvImport::date_times_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected"); // invalid: unreadable

    QTest::newRow("T separated") << "2025-01-07T10:30:15" << utc(2025, 1, 7, 10, 30, 15);
    QTest::newRow("space separated") << "2025-01-07 10:30:15" << utc(2025, 1, 7, 10, 30, 15);
    QTest::newRow("date only") << "2025-01-07" << utc(2025, 1, 7);
    // In a daylight-saving gap of the test's zone: naive values never pass through local time.
    QTest::newRow("naive in a DST gap") << "2025-03-09 02:30:00" << utc(2025, 3, 9, 2, 30);
    QTest::newRow("milliseconds") << "2025-01-07T10:30:15.250" << utc(2025, 1, 7, 10, 30, 15, 250);
    QTest::newRow("milliseconds in a DST gap") << "2025-03-09T02:30:00.500" << utc(2025, 3, 9, 2, 30, 0, 500);
    QTest::newRow("without seconds") << "2025-01-07T10:30" << utc(2025, 1, 7, 10, 30);
    QTest::newRow("Z") << "2025-01-07T10:30:15Z" << utc(2025, 1, 7, 10, 30, 15);
    QTest::newRow("positive offset") << "2025-01-07T10:30:15+02:00" << utc(2025, 1, 7, 8, 30, 15);
    QTest::newRow("offset across midnight") << "2025-01-07T23:30:00-02:30" << utc(2025, 1, 8, 2);
    QTest::newRow("offset with milliseconds") << "2025-01-07T10:30:15.125+01:00"
                                              << utc(2025, 1, 7, 9, 30, 15, 125);
    QTest::newRow("no such day") << "2025-02-30" << QDateTime();
    QTest::newRow("no such hour") << "2025-01-07 25:00:00" << QDateTime();
    QTest::newRow("day first") << "07/01/2025" << QDateTime();
    QTest::newRow("word") << "yesterday" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
}

void TestCsvImport::date_times()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);

    const std::optional<QDateTime> parsed = parse_import_datetime(text);
    QCOMPARE(parsed.has_value(), expected.isValid());
    if (parsed) {
        QCOMPARE(*parsed, expected);
        QCOMPARE(parsed->timeSpec(), Qt::UTC);
    }
}

void TestCsvImport::preview_columns_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");

    const QStringList nine{"id",           "name",          "set_id",        "card_number", "quantity",
                           "purchase_price", "current_value", "sticker_price", "rarity"};
    QTest::newRow("no rows") << csv_template_text().section(QLatin1Char('\n'), 0, 0) << nine;
    QTest::newRow("extras in header order")
        << QStringLiteral("notes,id,extra,name,set_id,location,condition\nn,1,x,a,s,Box,NM\n")
        << nine + QStringList{"notes", "location", "condition"};
    QTest::newRow("only values of the first row")
        << QStringLiteral("id,name,set_id,notes,location,edition\n1,a,s,,Box,\n2,b,s,note,Box,1st\n")
        << nine + QStringList{"location"};
    QTest::newRow("unreadable value is absent")
        << QStringLiteral("id,name,set_id,created_at,uuid\n1,a,s,soon,u1\n") << nine + QStringList{"uuid"};
    QTest::newRow("every column")
        << csv_template_text().section(QLatin1Char('\n'), 0, 0)
               + QStringLiteral("\n1,u,a,s,7,NM,1st,2,1,2,3,Box,Rare,http://s,http://l,n,2025-01-07,2025-01-08\n")
        << nine
               + QStringList{"uuid",      "condition",       "edition", "location",  "image_small_url",
                             "image_large_url", "notes", "created_at", "updated_at"};
}

void TestCsvImport::preview_columns()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);

    const CsvTable table = parse_csv(text);
    const QStringList columns = torva::preview_columns(table.headers, normalise_import_rows(table, QString()).rows);
    QCOMPARE(columns, expected);
}

void TestCsvImport::preview_text_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("absent") << QVariant() << "";
    QTest::newRow("decimal") << QVariant(12.5) << "12.5";
    QTest::newRow("whole double") << QVariant(3.0) << "3.0";
    QTest::newRow("negative whole double") << QVariant(-3.0) << "-3.0";
    QTest::newRow("shortest digits") << QVariant(0.1 + 0.2) << "0.30000000000000004";
    QTest::newRow("large, no exponent") << QVariant(1e21) << "1000000000000000000000.0";
    QTest::newRow("small, no exponent") << QVariant(1.5e-7) << "0.00000015";
    QTest::newRow("int") << QVariant(2) << "2";
    QTest::newRow("date-time") << QVariant(utc(2025, 1, 7, 8, 30, 15)) << "2025-01-07 08:30:15";
    QTest::newRow("text") << QVariant(QStringLiteral("Rare Holo")) << "Rare Holo";
}

void TestCsvImport::preview_text()
{
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    QCOMPARE(torva::preview_text(value), expected);
}

void TestCsvImport::reads_file_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("utf-8 with bom") << QByteArray("\xEF\xBB\xBFid,name\n1,Pok\xC3\xA9mon\n")
                                    << QStringLiteral("id,name\n1,Pokémon");
    QTest::newRow("utf-8 without bom") << QByteArray("id,name\n1,\xE2\x82\xAC 5\n") << QStringLiteral("id,name\n1,€ 5");
    QTest::newRow("windows-1252") << QByteArray("id,name\n1,\x80 5 Caf\xE9 \x93quoted\x94\n")
                                  << QStringLiteral("id,name\n1,€ 5 Café “quoted”");
    QTest::newRow("undefined windows-1252 byte") << QByteArray("a,\x81,\x9F") << QStringLiteral("a,\u0081,Ÿ");
    QTest::newRow("cut-off utf-8 read as windows-1252") << QByteArray("id,name\n1,a\xC3")
                                                         << QStringLiteral("id,name\n1,aÃ");
    QTest::newRow("crlf and lone cr") << QByteArray("id,name\r\n1,a\r2,b\r\n\r\n") << QStringLiteral("id,name\n1,a\n2,b");
    QTest::newRow("surrounding whitespace") << QByteArray("\n\n  id,name\n1,a\n\n  ") << QStringLiteral("id,name\n1,a");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF") << QString();
}

void TestCsvImport::reads_file()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("cards.csv")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();

    QCOMPARE(read_csv_file(file.fileName()), expected);
}

void TestCsvImport::file_errors()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const QString missing = dir.filePath(QStringLiteral("missing.csv"));
    QFile probe(missing);
    QVERIFY(!probe.open(QIODevice::ReadOnly));
    try {
        read_csv_file(missing);
        QFAIL("a missing file was read");
    } catch (const CsvError &e) {
        QCOMPARE(QString::fromStdString(e.what()), probe.errorString());
    }

    // Sparse, so the test writes almost nothing.
    QFile big(dir.filePath(QStringLiteral("big.csv")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(kCsvMaxBytes + 1));
    big.close();
    try {
        read_csv_file(big.fileName());
        QFAIL("an oversized file was read");
    } catch (const CsvError &e) {
        QCOMPARE(QString::fromStdString(e.what()),
                 QStringLiteral("The file is larger than 64 MB; split it into smaller files."));
    }
}

void TestCsvImport::set_ids()
{
    QList<ImportCardRow> rows;
    for (const char *set : {"sv4a", "base", "", "sv4a", "Base", "base"}) {
        ImportCardRow row;
        row.set_id = QString::fromLatin1(set);
        rows << row;
    }
    QCOMPARE(referenced_set_ids(rows), (QStringList{"Base", "base", "sv4a"}));
    QCOMPARE(referenced_set_ids({}), QStringList{});
}

QTEST_GUILESS_MAIN(TestCsvImport)
#include "test_csv_import.moc"
