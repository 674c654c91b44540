/*
 * Drives the card CSV import through Qt Test, one stage at a time. parse_csv splits text into a
 * CsvTable. normalise_import_rows turns its records into ImportCardRow values, problems and a
 * summary. check_against_stored then compares those rows with stored sets, cards and uuids,
 * changing the result in place. Further slots cover the number and date-time readers, the preview
 * helpers, read_csv_file's decoding of raw bytes and referenced_set_ids. Data-driven slots pair a
 * _data function that adds named rows with a body that fetches them, and the helpers below flatten
 * results to strings so whole tables compare in one QCOMPARE.
 */
#include "services/csv_import.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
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
            // value gives an empty optional for a column the record is too short to hold, so that
            // column adds no part; a field that is present but empty still prints as "set_id=".
            if (const std::optional<QString> value = table.value(record, header)) {
                parts << header + QLatin1Char('=') + *value;
            }
        }
        // Parts join with '|' rather than ',' or ';', so values holding those separators, such as
        // "a;b" or "a, b", stay readable in the expected strings.
        out << parts.join(QLatin1Char('|'));
    }
    return out;
}

// Reduces each imported row to id, name and set_id joined by '|', for example "1|a|s1"; the other
// fields are checked one by one elsewhere.
QStringList describe(const QList<ImportCardRow> &rows)
{
    QStringList out;
    for (const ImportCardRow &row : rows) {
        out << QStringList{row.id, row.name, row.set_id}.join(QLatin1Char('|'));
    }
    return out;
}

// Runs parse_csv only for its failure and returns the CsvError text as a QString. If a parse
// succeeds it returns "(no error)" instead, so that row's QCOMPARE fails with a readable value
// rather than ending the run with an uncaught exception.
QString parse_error(const QString &text)
{
    try {
        parse_csv(text);
    } catch (const CsvError &e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("(no error)");
}

// Builds header names c0 to c(count-1) joined by separator; a count of 1000 ends at "c999", which
// limits_are_inclusive checks.
QString numbered_columns(int count, const QString &separator)
{
    QStringList names;
    for (int i = 0; i < count; ++i) {
        names << QStringLiteral("c%1").arg(i);
    }
    return names.join(separator);
}

// Builds expected values in UTC directly, so they never depend on the zone initTestCase sets;
// omitted time parts are zero, so utc(y, mo, d) is midnight.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// The text in the encoding, after the given byte-order mark.
QByteArray encoded(const QString &text, QStringConverter::Encoding encoding, const QByteArray &mark)
{
    // Only Stateless is passed and WriteBom is not, so the encoder adds no mark of its own; the
    // caller's mark, possibly empty, is the only one in front of the text.
    QStringEncoder encoder(encoding, QStringConverter::Flag::Stateless);
    return mark + QByteArray(encoder.encode(text));
}

// Shared reason for both misplaced-quote rows in refuses_data, which prefix it with the "Line N: "
// the parser adds.
const QString kQuoteMessage = QStringLiteral(
    "a quote is out of place. A field that holds quotes must be quoted as a whole, with each quote inside written "
    "twice.");

} // namespace

// Qt Test calls the private slots in declaration order. A slot with a _data twin runs once per row
// that twin adds, reading the row's columns with QFETCH. initTestCase runs once before all the
// others.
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

    void records_know_their_lines_data();
    void records_know_their_lines();

    void normalises_data();
    void normalises();
    void normalise_trims_hand_built_records();
    void rows_know_their_record();
    void converts_fields_data();
    void converts_fields();
    void reports_problems_data();
    void reports_problems();
    void checks_against_stored_data();
    void checks_against_stored();

    void numbers_data();
    void numbers();
    void import_numbers_data();
    void import_numbers();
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
    // tzset makes the C library reread TZ after qputenv changes it. The QVERIFY then checks that
    // the zone took effect, because a zero offset would let a date-time read as local time pass
    // unnoticed.
    tzset();
    QVERIFY(QDateTime(QDate(2025, 1, 7), QTime(12, 0)).offsetFromUtc() != 0);
}

// Pins the template text exactly, then feeds it back through parse_csv and normalise_import_rows.
// A change to csv_template_text or csv_card_columns that stops the template importing therefore
// fails here.
void TestCsvImport::template_text()
{
    const QString text = csv_template_text();
    QCOMPARE(text,
             QStringLiteral("id,uuid,name,set_id,card_number,condition,edition,quantity,purchase_price,current_value,"
                            "sticker_price,location,rarity,image_small_url,image_large_url,notes,created_at,updated_at\n"
                            "sv4a-001,,Pikachu,,001,,,0,,,,,Rare,,,,,\n"));

    // The template imports as it stands once a set is chosen.
    const CsvTable table = parse_csv(text);
    // The template's header holds exactly the card columns, in the same order csv_card_columns
    // returns.
    QCOMPARE(table.headers, csv_card_columns());
    // The template's set_id is empty, so the selected set "sv4a" fills it; without a selected set
    // this record would be skipped.
    const NormalisedImport result = normalise_import_rows(table, QStringLiteral("sv4a"));
    QCOMPARE(result.rows.size(), 1);
    const ImportCardRow &row = result.rows.first();
    QCOMPARE(describe(result.rows), QStringList{QStringLiteral("sv4a-001|Pikachu|sv4a")});
    QCOMPARE(row.card_number.value_or(QString()), QStringLiteral("001"));
    QCOMPARE(row.rarity.value_or(QString()), QStringLiteral("Rare"));
    // The template writes quantity as "0", which reads back as the integer 0.
    QCOMPARE(row.quantity, 0);
    // Empty fields come back as absent optionals, not as empty strings or zero values.
    QVERIFY(!row.uuid && !row.purchase_price && !row.created_at);
}

// Each row gives the input text, the expected headers, the separator parse_csv should choose, and
// the records as describe flattens them.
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
    // With both ',' and ';' on the header line, ',' is chosen here, so ';' stays inside the name
    // "name;x" and the value "a;b". The next row shows the same for a tab.
    QTest::newRow("comma before semicolon") << QStringLiteral("id,name;x\n1,a;b\n")
                                            << QStringList{"id", "name;x"} << QChar(u',')
                                            << QStringList{"id=1|name;x=a;b"};
    QTest::newRow("tab before semicolon") << QStringLiteral("id\tname;x\n1\ta;b\n")
                                          << QStringList{"id", "name;x"} << QChar(u'\t')
                                          << QStringList{"id=1|name;x=a;b"};
    // Both header names and values lose their outer spaces and tabs, while inner spaces stay, as
    // the tab row above shows.
    QTest::newRow("names and values trimmed")
        << QStringLiteral(" id , name ,set_id\n  1 ,\tPikachu  , sv4a \n") << QStringList{"id", "name", "set_id"}
        << QChar(u',') << QStringList{"id=1|name=Pikachu|set_id=sv4a"};
    QTest::newRow("names kept as written") << QStringLiteral("ID,Name\n1,a\n") << QStringList{"ID", "Name"}
                                           << QChar(u',') << QStringList{"ID=1|Name=a"};
    QTest::newRow("quoted separator") << QStringLiteral("id,name\n1,\"Pikachu, Detective\"\n") << id_name
                                      << QChar(u',') << QStringList{"id=1|name=Pikachu, Detective"};
    // Traced: the quoted field "5"" binder, ""blue""" keeps its comma, and each doubled quote
    // becomes one, giving 5" binder, "blue".
    QTest::newRow("doubled quote") << QStringLiteral("id,notes\n1,\"5\"\" binder, \"\"blue\"\"\"\n")
                                   << QStringList{"id", "notes"} << QChar(u',')
                                   << QStringList{"id=1|notes=5\" binder, \"blue\""};
    // A quoted field may span lines; the record after it is still read as the next record.
    QTest::newRow("line break inside quotes")
        << QStringLiteral("id,notes\n1,\"line one\nline two\"\n2,x\n") << QStringList{"id", "notes"} << QChar(u',')
        << QStringList{"id=1|notes=line one\nline two", "id=2|notes=x"};
    QTest::newRow("quoted header names") << QStringLiteral("\"id\",\"name, full\"\n1,a\n")
                                         << QStringList{"id", "name, full"} << QChar(u',')
                                         << QStringList{"id=1|name, full=a"};
    QTest::newRow("quoted semicolon header") << QStringLiteral("\"id\";\"name\"\n1;a\n") << id_name << QChar(u';')
                                             << QStringList{"id=1|name=a"};
    // The byte-order mark is dropped before the header is read, and a last line with no line break
    // still forms a record.
    QTest::newRow("utf-8 bom") << QStringLiteral("\uFEFFid,name\n1,a\n2,b") << id_name << QChar(u',') << one_two;
    QTest::newRow("crlf") << QStringLiteral("id,name\r\n1,a\r\n2,b\r\n") << id_name << QChar(u',') << one_two;
    // A lone CR ends a line just as LF and CRLF do.
    QTest::newRow("lone cr") << QStringLiteral("id,name\r1,a\r2,b") << id_name << QChar(u',') << one_two;
    // A CRLF inside quotes comes back as a single '\n' in the value.
    QTest::newRow("crlf inside quotes") << QStringLiteral("id,notes\r\n1,\"a\r\nb\"\r\n")
                                        << QStringList{"id", "notes"} << QChar(u',')
                                        << QStringList{"id=1|notes=a\nb"};
    // Empty and whitespace-only lines are skipped anywhere, including before the header.
    QTest::newRow("blank lines") << QStringLiteral("\n\nid,name\n\n1,a\n   \n\r\n2,b\n\n") << id_name << QChar(u',')
                                 << one_two;
    // describe walks only the headers, so this row shows that extra fields are mapped onto no
    // column; it does not say whether the record keeps them.
    QTest::newRow("more fields than header") << QStringLiteral("id,name\n1,a,extra,more\n") << id_name
                                             << QChar(u',') << QStringList{"id=1|name=a"};
    // A short record simply lacks the trailing columns: the record "3" has an id and nothing else.
    QTest::newRow("fewer fields than header") << QStringLiteral("id,name,set_id\n1,a\n3\n")
                                              << QStringList{"id", "name", "set_id"} << QChar(u',')
                                              << QStringList{"id=1|name=a", "id=3"};
    QTest::newRow("empty last field is present") << QStringLiteral("id,name,set_id\n1,a,\n")
                                                 << QStringList{"id", "name", "set_id"} << QChar(u',')
                                                 << QStringList{"id=1|name=a|set_id="};
    // A header with no records gives an empty table, not an error.
    QTest::newRow("header only") << QStringLiteral("id,name\n") << id_name << QChar(u',') << QStringList{};
    QTest::newRow("non-ascii") << QStringLiteral("id,name\n1,Pokémon – Évoli 🦊\n") << id_name << QChar(u',')
                               << QStringList{QStringLiteral("id=1|name=Pokémon – Évoli 🦊")};
    // A spreadsheet's first line naming the separator.
    QTest::newRow("sep=, line") << QStringLiteral("sep=,\nid,name\n1,a\n2,b\n") << id_name << QChar(u',') << one_two;
    // The sep= line forces ';' even though the header has commas, and the CRLF after it is
    // consumed with it.
    QTest::newRow("sep=; line over a header with commas")
        << QStringLiteral("sep=;\r\nid;name, full\r\n1;a, b\r\n") << QStringList{"id", "name, full"} << QChar(u';')
        << QStringList{"id=1|name, full=a, b"};
    // A quoted, upper-case sep line is honoured too, and it makes '|' usable, a separator the
    // "other separator" row in refuses_data shows is not detected on its own.
    QTest::newRow("quoted SEP line") << QStringLiteral("\"SEP=|\"\nid|name\n1|a\n2|b") << id_name << QChar(u'|')
                                     << one_two;
    // The byte-order mark is removed before the sep= line is looked for.
    QTest::newRow("sep= after a byte-order mark") << QStringLiteral("\uFEFFsep=\t\nid\tname\n1\ta\n2\tb")
                                                  << id_name << QChar(u'\t') << one_two;
    // This line is not taken as a separator line: the whole line is the header, and "sep=x"
    // becomes an ordinary column name.
    QTest::newRow("sep= as a header name") << QStringLiteral("sep=x,name\n1,a\n") << QStringList{"sep=x", "name"}
                                           << QChar(u',') << QStringList{"sep=x=1|name=a"};
}

void TestCsvImport::reads()
{
    QFETCH(QString, text);
    QFETCH(QStringList, headers);
    QFETCH(QChar, separator);
    QFETCH(QStringList, records);

    const CsvTable table = parse_csv(text);
    QCOMPARE(table.headers, headers);
    // The detected separator matters beyond splitting: in reports_problems_data's ';' file, "1,50"
    // reads as a price because of it.
    QCOMPARE(table.separator, separator);
    QCOMPARE(describe(table), records);
}

// Both limits accept a value exactly at the bound. 1000 columns parse, the last named c999, and a
// quoted field of exactly kCsvMaxFieldChars characters survives; refuses_data checks one past each
// limit.
void TestCsvImport::limits_are_inclusive()
{
    const QString header = numbered_columns(static_cast<int>(kCsvMaxColumns), QStringLiteral(","));
    // The record "1,2" is far shorter than the 1000-column header, which is allowed, as "fewer
    // fields than header" shows.
    const CsvTable wide = parse_csv(header + QStringLiteral("\n1,2\n"));
    QCOMPARE(wide.headers.size(), kCsvMaxColumns);
    QCOMPARE(wide.headers.last(), QStringLiteral("c999"));

    const QString longest(kCsvMaxFieldChars, QLatin1Char('x'));
    const CsvTable table = parse_csv(QStringLiteral("id,notes\n1,\"") + longest + QStringLiteral("\"\n"));
    QCOMPARE(table.records.size(), 1);
    QCOMPARE(table.value(table.records.first(), QStringLiteral("notes")), longest);
}

// Each row pairs input text with the exact CsvError message parse_csv must throw; parse errors
// that point at a place carry a "Line N: " prefix.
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
    // A header with one name gives no separator to detect, so the text is refused even though each
    // record matches it.
    QTest::newRow("single column") << QStringLiteral("id\n1\n2\n") << one_column;
    // '|' is not detected without a sep= line, so this header reads as a single column and is
    // refused.
    QTest::newRow("other separator") << QStringLiteral("id|name|set_id\n1|a|s\n") << one_column;

    // The message names the line where the quote opens, the third, not the end of the text where
    // the parser runs out.
    QTest::newRow("unclosed quote") << QStringLiteral("id,name\n1,a\n2,\"b\n3,c\n")
                                    << QStringLiteral("Line 3: a quoted field is not closed.");
    QTest::newRow("unclosed after a multi-line field")
        << QStringLiteral("id,notes,name\n1,\"two\nlines\",\"open\n2,x,y\n")
        << QStringLiteral("Line 3: a quoted field is not closed.");
    QTest::newRow("unclosed after blank lines")
        << QStringLiteral("id,name\n\n\n\"open,a\n") << QStringLiteral("Line 4: a quoted field is not closed.");
    QTest::newRow("unclosed in header") << QStringLiteral("id,\"name\n1,a\n")
                                        << QStringLiteral("Line 1: a quoted field is not closed.");
    QTest::newRow("unclosed under a sep= line") << QStringLiteral("sep=,\nid,name\n1,\"a\n")
                                                << QStringLiteral("Line 3: a quoted field is not closed.");
    // sep=; forces ';', which the header lacks, so the header is one column and refused with that
    // message.
    QTest::newRow("sep= names a separator the header lacks") << QStringLiteral("sep=;\nid,name\n1,a\n") << one_column;
    // A sep= line with nothing after it leaves no header.
    QTest::newRow("sep= line alone") << QStringLiteral("sep=,") << no_header;
    QTest::newRow("lone quote") << QStringLiteral("\"") << QStringLiteral("Line 1: a quoted field is not closed.");
    QTest::newRow("quote inside unquoted field") << QStringLiteral("id,name\n1,a\n2,b\"c\n")
                                                 << QStringLiteral("Line 3: ") + kQuoteMessage;
    QTest::newRow("text after closing quote") << QStringLiteral("id,name\r\n1,\"a\"b\r\n")
                                              << QStringLiteral("Line 2: ") + kQuoteMessage;

    // A NUL anywhere in the text refuses it as a whole, before any line-level message.
    QTest::newRow("nul character") << QStringLiteral("id,name\n1,a") + QChar(u'\0') + QStringLiteral("b\n")
                                   << QStringLiteral("The text contains NUL characters; it is not a CSV file.");
    // 37 is odd, so over each 256 consecutive values of i the byte takes every value once, NUL
    // included; that NUL is why the expected message is the NUL refusal.
    QByteArray garbage(4096, '\0');
    for (int i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 37 + 11) % 256);
    }
    QTest::newRow("binary garbage") << QString::fromLatin1(garbage)
                                    << QStringLiteral("The text contains NUL characters; it is not a CSV file.");

    // The message reports the count actually found, 10000, not only the limit.
    QTest::newRow("10000 columns") << numbered_columns(10000, QStringLiteral(",")) + QStringLiteral("\n1,2\n")
                                   << QStringLiteral("The header has 10000 columns; at most 1000 are read.");
    // A header one column past the limit is refused even with no record lines after it.
    QTest::newRow("1001 tab columns") << numbered_columns(1001, QStringLiteral("\t"))
                                      << QStringLiteral("The header has 1001 columns; at most 1000 are read.");
    // An unquoted field of 1<<20, that is 1,048,576, characters on the third line is reported on
    // that line.
    QTest::newRow("1 MB field") << QStringLiteral("id,notes\n1,a\n2,") + QString(1 << 20, QLatin1Char('x'))
                                       + QStringLiteral("\n3,b\n")
                                << QStringLiteral("Line 3: ") + too_long;
    QTest::newRow("quoted field over lines, one past the limit")
        << QStringLiteral("id,notes\n1,\"") + QString(kCsvMaxFieldChars - 1, QLatin1Char('x'))
               + QStringLiteral("\n\n\"\n")
        << QStringLiteral("Line 2: ") + too_long;
    // A field beyond the last header column is still held to the length limit.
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
    // Reserving more than the 50 MB target up front keeps append from reallocating and copying a
    // buffer of tens of megabytes again and again as it grows.
    bytes.reserve(51 * 1024 * 1024);
    int count = 0;
    // The loop stops after the first record that takes the size past 50 MiB, and count is the
    // number of records written.
    while (bytes.size() < 50 * 1024 * 1024) {
        const QByteArray n = QByteArray::number(count);
        // Each record has the 18 template columns. The id "sv-N" and the uuid, ending in N padded
        // to 12 digits, are both distinct per record, so no duplicate is expected.
        bytes.append("sv-").append(n).append(",0f8e4d2a-61b7-4c1e-9a55-").append(n.rightJustified(12, '0'));
        // set_id cycles through sv0 to sv39 with count % 40, which is why 40 distinct sets are
        // expected at the end.
        bytes.append(",Card name ").append(n).append(",sv").append(QByteArray::number(count % 40)).append(',');
        bytes.append(QByteArray::number(count % 200)).append(",Near Mint,1st Edition,");
        // Quantities stay between 0 and 6, inside the allowed range, and the three prices are
        // plain decimals, so every row is valid.
        bytes.append(QByteArray::number(count % 7)).append(",1.25,2.50,3.99,Binder 3 page 7,Rare Holo,");
        bytes.append("https://images.example.com/cards/sv/").append(n).append(".png,");
        bytes.append("https://images.example.com/cards/sv/").append(n).append("_hires.png,");
        // Each record has a quoted note with a comma and doubled quotes, so the quote path runs on
        // every line. created_at uses the T form and updated_at the space form.
        bytes.append("\"Sleeved, \"\"mint\"\"\",2025-01-07T10:30:00,2025-01-08 11:00:00\n");
        ++count;
    }
    QString text = QString::fromUtf8(bytes);
    // The byte buffer is released before parsing and the text right after, so neither copy is held
    // alongside the table while it is built and normalised.
    bytes.clear();
    const CsvTable table = parse_csv(text);
    text.clear();
    QCOMPARE(table.records.size(), count);
    const QStringList &last = table.records.last();
    // The last record keeps all 18 fields, so the quoted note with its comma did not split into an
    // extra field.
    QCOMPARE(last.size(), 18);
    QCOMPARE(table.value(last, QStringLiteral("notes")), QStringLiteral("Sleeved, \"mint\""));

    // No set is selected; every row carries its own set_id.
    const NormalisedImport result = normalise_import_rows(table, QString());
    QCOMPARE(result.summary.rows_valid, count);
    QCOMPARE(result.summary.dup_in_csv, 0);
    const ImportCardRow &row = result.rows.last();
    // The last row's id is sv-(count-1), showing that normalisation dropped and reordered nothing.
    QCOMPARE(row.id, QStringLiteral("sv-%1").arg(count - 1));
    QCOMPARE(row.quantity, (count - 1) % 7);
    QCOMPARE(row.sticker_price.value_or(0.0), 3.99);
    // The naive value 11:00 is read as UTC, unshifted by the zone initTestCase set.
    QCOMPARE(row.updated_at.value_or(QDateTime()), utc(2025, 1, 8, 11));
    QCOMPARE(referenced_set_ids(result.rows).size(), 40);
}

// Each row lists the text line on which each record starts, one entry per record.
void TestCsvImport::records_know_their_lines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<qsizetype>>("lines");

    QTest::newRow("one a line") << QStringLiteral("id,name\n1,a\n2,b\n") << QList<qsizetype>{2, 3};
    QTest::newRow("blank lines between") << QStringLiteral("\nid,name\n\n1,a\n  \n\n2,b") << QList<qsizetype>{4, 7};
    QTest::newRow("field over lines") << QStringLiteral("id,notes\n1,\"one\ntwo\nthree\"\n2,x\n")
                                      << QList<qsizetype>{2, 5};
    QTest::newRow("crlf") << QStringLiteral("id,name\r\n1,a\r\n2,b\r\n") << QList<qsizetype>{2, 3};
    QTest::newRow("under a sep= line") << QStringLiteral("sep=;\nid;name\n1;a\n2;b") << QList<qsizetype>{3, 4};
}

// A problem names the line a spreadsheet or an editor shows.
void TestCsvImport::records_know_their_lines()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, lines);
    const CsvTable table = parse_csv(text);
    // record_lines runs alongside records, with entry i giving the starting line of records[i].
    QCOMPARE(table.record_lines, lines);
    QCOMPARE(table.records.size(), lines.size());
}

void TestCsvImport::normalises_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected_set");
    QTest::addColumn<QStringList>("rows");
    // rows_skipped counts duplicates along with rows that lack an id, a name or a set.
    QTest::addColumn<QList<int>>("summary"); // total, valid, skipped, filled, duplicates

    const QString header = QStringLiteral("id,name,set_id\n");
    QTest::newRow("all valid") << header + QStringLiteral("1,a,s1\n2,b,s2\n") << QString()
                               << QStringList{"1|a|s1", "2|b|s2"} << QList<int>{2, 2, 0, 0, 0};
    // "1,,s" has no name, ",b,s" has no id, and "4" has neither name nor set, so three of the four
    // are skipped.
    QTest::newRow("no id or no name skipped") << header + QStringLiteral("1,,s\n,b,s\n3,c,s\n4\n") << QString()
                                              << QStringList{"3|c|s"} << QList<int>{4, 1, 3, 0, 0};
    // Header matching is case-sensitive: no column is "id", so the row is skipped even though a
    // set is chosen.
    QTest::newRow("ID is not id") << QStringLiteral("ID,name,set_id\n1,a,s\n") << QStringLiteral("s")
                                  << QStringList{} << QList<int>{1, 0, 1, 0, 0};
    QTest::newRow("unknown columns ignored") << QStringLiteral("id,price,name,set_id\n1,9,a,s\n") << QString()
                                             << QStringList{"1|a|s"} << QList<int>{1, 1, 0, 0, 0};
    // Traced: the id 1 repeats twice, the second time under a different set "t", so duplicates
    // ignore set_id; both repeats are dropped and counted, giving 2 valid, 2 skipped and 2
    // duplicates.
    QTest::newRow("duplicate id keeps the first") << header + QStringLiteral("1,first,s\n1,second,s\n2,b,s\n1,third,t\n")
                                                  << QString() << QStringList{"1|first|s", "2|b|s"}
                                                  << QList<int>{4, 2, 2, 0, 2};
    // The first record is skipped for having no set, yet it still claims id 1, so the second is
    // dropped as a duplicate.
    QTest::newRow("first occurrence without a set still blocks")
        << header + QStringLiteral("1,first,\n1,second,s\n") << QString() << QStringList{}
        << QList<int>{2, 0, 2, 0, 1};
    // A record skipped for lacking a name does not claim its id, so the named record with the same
    // id imports, and no duplicate is counted.
    QTest::newRow("record without a name claims no id") << header + QStringLiteral("1,,s\n1,named,s\n") << QString()
                                                        << QStringList{"1|named|s"} << QList<int>{2, 1, 1, 0, 0};
    // Both the empty set_id and the set_id missing from the short record "3,c" are filled, so the
    // filled count is 2.
    QTest::newRow("set filled from the selected set") << header + QStringLiteral("1,a,\n2,b,s2\n3,c\n")
                                                      << QStringLiteral("sv4a")
                                                      << QStringList{"1|a|sv4a", "2|b|s2", "3|c|sv4a"}
                                                      << QList<int>{3, 3, 0, 2, 0};
    QTest::newRow("no set and none selected") << header + QStringLiteral("1,a,\n2,b,s2\n3,c\n") << QString()
                                              << QStringList{"2|b|s2"} << QList<int>{3, 1, 2, 0, 0};
    // A whitespace-only selected set counts as no selection, so the record without a set is
    // skipped.
    QTest::newRow("blank selected set is none") << header + QStringLiteral("1,a,\n") << QStringLiteral("  ")
                                                << QStringList{} << QList<int>{1, 0, 1, 0, 0};
    // With no set_id column at all, the selected set fills each row and each fill is counted.
    QTest::newRow("no set_id column") << QStringLiteral("id,name\n1,a\n") << QStringLiteral("base")
                                      << QStringList{"1|a|base"} << QList<int>{1, 1, 0, 1, 0};
    QTest::newRow("no records") << header << QStringLiteral("s") << QStringList{} << QList<int>{0, 0, 0, 0, 0};
    // Filler rows of empty or blank fields count in the total and as skipped, not as valid rows.
    QTest::newRow("spreadsheet filler rows") << header + QStringLiteral("1,a,s\n,,\n , ,\n") << QString()
                                             << QStringList{"1|a|s"} << QList<int>{3, 1, 2, 0, 0};
    // The second record is refused for its quantity of -1, so its set fill is not counted; filled
    // is 1, not 2.
    QTest::newRow("set filled only for rows imported")
        << QStringLiteral("id,name,set_id,quantity\n1,a,,1\n2,b,,-1\n") << QStringLiteral("sv4a")
        << QStringList{"1|a|sv4a"} << QList<int>{2, 1, 1, 1, 0};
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
    // The list order follows the summary column's comment: total, valid, skipped, filled,
    // duplicates.
    QCOMPARE((QList<int>{s.rows_total, s.rows_valid, s.rows_skipped, s.filled_set_id, s.dup_in_csv}), summary);
}

// Builds the table by hand, not through parse_csv, to show that normalise_import_rows trims values
// itself.
void TestCsvImport::normalise_trims_hand_built_records()
{
    CsvTable table;
    table.headers = QStringList{"id", "name", "set_id", "notes"};
    table.records << QStringList{" 1 ", "\ta ", " ", "   "} << QStringList{"1", "b", "s"}
                  << QStringList{"2", " ", "s"};

    // Traced: the first record becomes id 1 and name a, its blank set_id is filled from sv4a, and
    // its blank notes become absent. The second repeats id 1 and counts as a duplicate. The third
    // has a blank name. Skipped is 2, and only one fill is counted.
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
    // Traced: records are numbered from 1 among the records, not by text line. The first is kept,
    // the second lacks an id, the third repeats id 1, and the fourth is kept, giving the list {1,
    // 4}.
    const NormalisedImport result = normalise_import_rows(
        parse_csv(QStringLiteral("id,name,set_id\n1,a,s\n,no id,s\n1,twice,s\n4,d,s\n")), QString());
    QList<int> records;
    for (const ImportCardRow &row : result.rows)
        records << row.record;
    QCOMPARE(records, (QList<int>{1, 4}));
}

// Each row names a column, the raw field, and the QVariant that ImportCardRow::value should return
// for it. An invalid QVariant means the value is absent.
void TestCsvImport::converts_fields_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("quantity whole") << "quantity" << "3" << QVariant(3);
    // A quantity written with a decimal point or an exponent is accepted when it names a whole
    // number, and it comes back as an int.
    QTest::newRow("quantity written as a decimal") << "quantity" << "3.0" << QVariant(3);
    QTest::newRow("quantity exponent") << "quantity" << "1e3" << QVariant(1000);
    // 10000 is the largest quantity accepted; reports_problems_data refuses 10001.
    QTest::newRow("quantity at the most") << "quantity" << "10000" << QVariant(10000);
    // An empty quantity becomes 0, while an empty sticker price is absent.
    QTest::newRow("quantity empty") << "quantity" << "" << QVariant(0);
    QTest::newRow("purchase price") << "purchase_price" << "12.5" << QVariant(12.5);
    QTest::newRow("current value exponent") << "current_value" << "1e3" << QVariant(1000.0);
    QTest::newRow("sticker price with currency") << "sticker_price" << "$5" << QVariant(5.0);
    QTest::newRow("sticker price with cents") << "sticker_price" << "$7.50" << QVariant(7.5);
    // A currency prefix followed by a space is allowed before a price.
    QTest::newRow("sticker price in AU$") << "sticker_price" << "AU$ 12" << QVariant(12.0);
    // In a comma file, a value with both marks, such as "1,234.50", reads the comma as grouping
    // and the point as decimal; converts_fields quotes the field so the comma does not split it.
    QTest::newRow("price grouped unmistakably") << "current_value" << "1,234.50" << QVariant(1234.5);
    QTest::newRow("price of nothing") << "current_value" << "0" << QVariant(0.0);
    QTest::newRow("sticker price empty") << "sticker_price" << "" << QVariant();
    QTest::newRow("created date only") << "created_at" << "2025-01-07" << QVariant(utc(2025, 1, 7));
    // A naive date-time is taken as UTC, with no shift from the local zone.
    QTest::newRow("created naive") << "created_at" << "2025-01-07 10:30:00" << QVariant(utc(2025, 1, 7, 10, 30));
    // An offset is applied: 10:30 at +02:00 is 08:30 UTC.
    QTest::newRow("updated with offset") << "updated_at" << "2025-01-07T10:30:00+02:00"
                                         << QVariant(utc(2025, 1, 7, 8, 30));
    // Outer spaces are trimmed, while inner quotes and commas are kept.
    QTest::newRow("notes kept trimmed") << "notes" << "  sleeved, \"mint\"  " << QVariant("sleeved, \"mint\"");
    QTest::newRow("notes empty") << "notes" << "   " << QVariant();
    QTest::newRow("uuid") << "uuid" << "0f8e-61b7" << QVariant("0f8e-61b7");
    QTest::newRow("image url") << "image_large_url" << "https://img/x.png" << QVariant("https://img/x.png");
    // card_number stays text, so its leading zeros survive.
    QTest::newRow("card number as text") << "card_number" << "007" << QVariant("007");
    // A column that is not a card column yields an invalid QVariant.
    QTest::newRow("not a card column") << "price" << "9" << QVariant();
}

void TestCsvImport::converts_fields()
{
    QFETCH(QString, column);
    QFETCH(QString, raw);
    QFETCH(QVariant, expected);

    // Doubling each quote and then wrapping the field in quotes lets any raw value, commas and
    // quotes included, reach normalise_import_rows as one field.
    QString quoted = raw;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    // The two-argument arg fills %1 and %2 in a single pass, so a '%' inside the value would not
    // be read as a placeholder.
    const CsvTable table = parse_csv(QStringLiteral("id,name,set_id,%1\n1,a,s,\"%2\"\n").arg(column, quoted));
    const NormalisedImport result = normalise_import_rows(table, QString());
    QCOMPARE(result.rows.size(), 1);

    const QVariant actual = result.rows.first().value(column);
    // Validity is compared first, so an absent value is never read as a type or a value.
    QCOMPARE(actual.isValid(), expected.isValid());
    if (expected.isValid()) {
        // The type check keeps an int quantity from passing as the double 3.0, and the reverse,
        // whatever QVariant's equality does with mixed number types.
        QCOMPARE(actual.typeId(), expected.typeId());
        QCOMPARE(actual, expected);
    }
    // QDateTime equality compares instants, so the same moment held in local time would pass the
    // check above; this one requires the UTC spec itself.
    if (expected.typeId() == QMetaType::QDateTime) {
        QCOMPARE(actual.toDateTime().timeSpec(), Qt::UTC);
    }
}

void TestCsvImport::reports_problems_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected_set");
    QTest::addColumn<QStringList>("problems"); // "line|column|value|" and the start of the reason
    QTest::addColumn<QStringList>("imported");

    const QString header = QStringLiteral("id,name,set_id,quantity,sticker_price,created_at\n");
    QTest::newRow("negative quantity and price")
        << header + QStringLiteral("a,A,s,-3,1\nb,B,s,1,-1\nc,C,s,2,$3\n") << QString()
        << QStringList{"2|quantity|-3|The quantity -3 is out of bounds: a stock line holds 0 to 10,000 copies.",
                       "3|sticker_price|-1|The sticker price -$1.00 is out of bounds"}
        << QStringList{"c"};
    // Quantities are repeated in the message with grouping commas. 2147483648 is one past the
    // largest 32-bit int. 1e300 is reported without the number at all.
    QTest::newRow("quantities the column cannot hold")
        << header + QStringLiteral("a,A,s,99999999999,\nb,B,s,2147483648,\nc,C,s,10001,\nd,D,s,1e300,\n")
        << QString()
        << QStringList{"2|quantity|99999999999|The quantity 99,999,999,999 is out of bounds",
                       "3|quantity|2147483648|The quantity 2,147,483,648 is out of bounds",
                       "4|quantity|10001|The quantity 10,001 is out of bounds",
                       "5|quantity|1e300|The quantity is out of bounds: a stock line holds 0 to 10,000 copies."}
        << QStringList{};
    // Each record fails for a different reason: an ambiguous "1,000" quantity (quoted to keep its
    // comma), a word, a fraction of a copy, a price in another currency, and a day-first date.
    QTest::newRow("unreadable as given")
        << header + QStringLiteral("a,A,s,\"1,000\",\nb,B,s,two,\nc,C,s,2.9,\nd,D,s,,€5\ne,E,s,,,07/01/2025\n")
        << QString()
        << QStringList{"2|quantity|1,000|A comma or point here may separate thousands or decimals",
                       "3|quantity|two|Not a number.", "4|quantity|2.9|Not a whole number of copies.",
                       "5|sticker_price|€5|Prices are in Australian dollars",
                       "6|created_at|07/01/2025|Not a date-time"}
        << QStringList{};
    QTest::newRow("a European file")
        << QStringLiteral("id;name;set_id;quantity;sticker_price\na;A;s;2;1,50\nb;B;s;1;$7,5\nc;C;s;1;1.234,50\n"
                          "d;D;s;1;1,500\ne;E;s;1;1.500\n")
        << QString()
        << QStringList{"5|sticker_price|1,500|A comma or point here may separate thousands or decimals",
                       "6|sticker_price|1.500|A comma or point here may separate thousands or decimals"}
        << QStringList{"a", "b", "c"};
    // Each missing field is reported under its own column with an empty value; the set_id reason
    // also notes that no set was chosen.
    QTest::newRow("rows without id, name or set")
        << QStringLiteral("id,name,set_id\n,A,s\nb,,s\nc,C,\n") << QString()
        << QStringList{"2|id||The row has no id.", "3|name||The row has no name.",
                       "4|set_id||The row has no set_id, and no set is chosen for such rows."}
        << QStringList{};
    QTest::newRow("repeated id and uuid")
        << QStringLiteral("id,name,set_id,uuid\na,A,s,u-1\na,Again,s,u-2\nb,B,s,u-1\nc,C,s,u-3\n") << QString()
        << QStringList{"3|id|a|Line 2 has this id already; a card is imported once.",
                       "4|uuid|u-1|Line 2 has this uuid already."}
        << QStringList{"a", "c"};
    // name allows 200 characters and uuid 36; one past each is refused, and the message gives the
    // length found.
    QTest::newRow("texts past their bounds")
        << QStringLiteral("id,name,set_id,uuid\na,%1,s,\nb,B,s,%2\n")
               .arg(QString(201, QLatin1Char('n')), QString(37, QLatin1Char('u')))
        << QString()
        << QStringList{"2|name|" + QString(201, QLatin1Char('n')) + "|The name has 201 characters; at most 200",
                       "3|uuid|" + QString(37, QLatin1Char('u')) + "|The uuid has 37 characters; at most 36"}
        << QStringList{};
    // Every bad value in a record is reported, in column order, not just the first.
    QTest::newRow("every bad value of a row") << header + QStringLiteral("a,A,s,-1,x,soon\n") << QString()
                                              << QStringList{"2|quantity|-1|The quantity -1", "2|sticker_price|x|Not a number.",
                                                             "2|created_at|soon|Not a date-time"}
                                              << QStringList{};
    QTest::newRow("line numbers after a sep= line and a long note")
        << QStringLiteral("sep=,\nid,name,set_id,notes,quantity\na,A,s,\"two\nlines\",1\nb,B,s,,-1\n") << QString()
        << QStringList{"5|quantity|-1|The quantity -1"} << QStringList{"a"};
}

void TestCsvImport::reports_problems()
{
    QFETCH(QString, text);
    QFETCH(QString, selected_set);
    QFETCH(QStringList, problems);
    QFETCH(QStringList, imported);

    const NormalisedImport result = normalise_import_rows(parse_csv(text), selected_set);
    QCOMPARE(result.problems.size(), problems.size());
    for (qsizetype i = 0; i < problems.size(); ++i) {
        const ImportProblem &p = result.problems[i];
        // p.line is formatted on its own and the three strings in one multi-argument call. Only a
        // prefix of the result is compared, so the data may give just the start of a long reason.
        const QString got = QStringLiteral("%1|%2|%3|%4").arg(p.line).arg(p.column, p.value, p.reason);
        QVERIFY2(got.startsWith(problems[i]), qPrintable(got));
    }
    QStringList ids;
    for (const ImportCardRow &row : result.rows)
        ids << row.id;
    QCOMPARE(ids, imported);
    QCOMPARE(result.summary.rows_valid, imported.size());
    // Every refused record counts as skipped, so skipped always equals total minus valid.
    QCOMPARE(result.summary.rows_skipped, result.summary.rows_total - result.summary.rows_valid);
}

void TestCsvImport::checks_against_stored_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("stored_sets");
    QTest::addColumn<QStringList>("stored_cards");
    QTest::addColumn<QStringList>("stored_uuids"); // "uuid=card id"
    QTest::addColumn<QStringList>("problems");     // "line|column|value|" and the start of the reason
    QTest::addColumn<QStringList>("imported");
    QTest::addColumn<QStringList>("missing_sets");

    const QString header = QStringLiteral("id,name,set_id,uuid\n");
    // With nothing stored, every set is missing. The list holds xa and then xb, each once,
    // although xb appears first in the file.
    QTest::newRow("nothing stored") << header + QStringLiteral("a,A,xb,\nb,B,xa,\nc,C,xb,\n") << QStringList{}
                                    << QStringList{} << QStringList{} << QStringList{} << QStringList{"a", "b", "c"}
                                    << QStringList{"xa", "xb"};
    QTest::newRow("set ids differing only in case")
        << header + QStringLiteral("a,A,SV1,\nb,B,sv1,\nc,C,op_new,\nd,D,OP_NEW,\n") << QStringList{"sv1"}
        << QStringList{} << QStringList{}
        << QStringList{"2|set_id|SV1|No set 'SV1' is stored, but 'sv1' is; set ids differ in case.",
                       "5|set_id|OP_NEW|Line 4 names the new set 'op_new', which differs from this one only in case"}
        << QStringList{"b", "c"} << QStringList{"op_new"};
    // u-1 belongs to the stored card "old", so row a is refused. u-3 belongs to stored card c,
    // which is the same id as row c, so no problem arises.
    QTest::newRow("a uuid a stored card has")
        << header + QStringLiteral("a,A,s,u-1\nb,B,s,u-2\nc,C,s,u-3\n") << QStringList{"s"} << QStringList{"c"}
        << QStringList{"u-1=old", "u-3=c"}
        << QStringList{"2|uuid|u-1|The stored card 'old' has this uuid."} << QStringList{"b", "c"} << QStringList{};
    // Row a's id is already stored, so its unknown set "gone" is neither a problem nor listed as
    // missing.
    QTest::newRow("stored ids need no set") << header + QStringLiteral("a,A,gone,\nb,B,s,\n") << QStringList{"s"}
                                            << QStringList{"a"} << QStringList{} << QStringList{}
                                            << QStringList{"a", "b"} << QStringList{};
}

void TestCsvImport::checks_against_stored()
{
    QFETCH(QString, text);
    QFETCH(QStringList, stored_sets);
    QFETCH(QStringList, stored_cards);
    QFETCH(QStringList, stored_uuids);
    QFETCH(QStringList, problems);
    QFETCH(QStringList, imported);

    StoredForImport stored;
    stored.set_ids = stored_sets;
    stored.card_ids = QSet<QString>(stored_cards.cbegin(), stored_cards.cend());
    for (const QString &pair : stored_uuids)
        stored.uuid_owners.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));

    // result is not const because check_against_stored adds problems and removes rows from it; the
    // rows and problems are read only afterwards.
    NormalisedImport result = normalise_import_rows(parse_csv(text), QString());
    // QTEST compares the returned missing set ids with the row's missing_sets column.
    QTEST(check_against_stored(result, stored), "missing_sets");
    QCOMPARE(result.problems.size(), problems.size());
    for (qsizetype i = 0; i < problems.size(); ++i) {
        const ImportProblem &p = result.problems[i];
        const QString got = QStringLiteral("%1|%2|%3|%4").arg(p.line).arg(p.column, p.value, p.reason);
        QVERIFY2(got.startsWith(problems[i]), qPrintable(got));
    }
    QStringList ids;
    for (const ImportCardRow &row : result.rows)
        ids << row.id;
    QCOMPARE(ids, imported);
    QCOMPARE(result.summary.rows_valid, imported.size());
}

// parse_import_number is the strict reader. It accepts an optional sign, a decimal point, an
// exponent and outer spaces, and refuses currency signs, grouping, a decimal comma, hex, nan,
// infinity and values too large for a double.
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
    // 1e400 is beyond the double range, so it is refused rather than read as infinity.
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

// Each row gives the text, the file's separator, whether the value is money, the expected number
// (invalid when refused) and the start of the problem text, which is empty when there is none.
void TestCsvImport::import_numbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<bool>("money");
    QTest::addColumn<QVariant>("value");   // invalid: refused
    QTest::addColumn<QString>("problem");  // the start of the reason

    const QChar comma(u',');
    const QChar semi(u';');
    const QString grouping = QStringLiteral("A comma or point here may separate thousands or decimals");
    QTest::newRow("plain") << "12.5" << comma << false << QVariant(12.5) << "";
    // Blank text gives neither a value nor a problem, so an empty price stays absent rather than
    // being an error.
    QTest::newRow("empty") << "  " << comma << true << QVariant() << "";
    QTest::newRow("negative") << "-3" << comma << false << QVariant(-3.0) << "";
    QTest::newRow("dollars") << "$5" << comma << true << QVariant(5.0) << "";
    QTest::newRow("dollars and cents") << "$7.50" << comma << true << QVariant(7.5) << "";
    QTest::newRow("A$ with a space") << "A$ 3" << comma << true << QVariant(3.0) << "";
    // A minus sign may come before or after the currency sign, and either way the result is -1.
    QTest::newRow("minus before the sign") << "-$1" << comma << true << QVariant(-1.0) << "";
    QTest::newRow("minus after the sign") << "$-1" << comma << true << QVariant(-1.0) << "";
    // A currency sign is accepted only for money; in a count it is simply not a number.
    QTest::newRow("dollars in a quantity") << "$5" << comma << false << QVariant() << "Not a number.";
    QTest::newRow("another currency") << "£5" << comma << true << QVariant() << "Prices are in Australian dollars";
    QTest::newRow("grouped thousands") << "1,000" << comma << false << QVariant() << grouping;
    // A decimal comma is accepted only in a ';' file; the next rows read "1,50" and "$0,5" that
    // way.
    QTest::newRow("decimal comma outside a ; file") << "2,5" << comma << true << QVariant()
                                                    << "A comma is read as the decimal mark only in a file separated by";
    QTest::newRow("decimal comma in a ; file") << "1,50" << semi << true << QVariant(1.5) << "";
    QTest::newRow("decimal comma with dollars") << "$0,5" << semi << true << QVariant(0.5) << "";
    // In a ';' file, a single mark followed by exactly three digits is ambiguous and refused,
    // while two digits, as in "1.50", make the point a decimal mark.
    QTest::newRow("comma and three digits in a ; file") << "1,500" << semi << true << QVariant() << grouping;
    QTest::newRow("point and three digits in a ; file") << "1.500" << semi << true << QVariant() << grouping;
    QTest::newRow("point and two digits in a ; file") << "1.50" << semi << true << QVariant(1.5) << "";
    // In a ',' file the point is the decimal mark, so "1.500" is 1.5.
    QTest::newRow("point and three digits in a , file") << "1.500" << comma << true << QVariant(1.5) << "";
    QTest::newRow("both marks, point last") << "1,234.50" << comma << true << QVariant(1234.5) << "";
    // With both marks present, the last one is the decimal mark: "1.234.567,5" is 1234567.5.
    QTest::newRow("both marks, comma last") << "1.234.567,5" << semi << true << QVariant(1234567.5) << "";
    // Groups that are not three digits long are refused even when both marks appear.
    QTest::newRow("both marks, badly grouped") << "12,34.5" << comma << true << QVariant() << "Not a number as written";
    QTest::newRow("points grouping") << "1.234.567" << comma << false << QVariant() << grouping;
    QTest::newRow("two points") << "1.2.3" << comma << false << QVariant() << "Not a number.";
    QTest::newRow("exponent") << "1e3" << comma << false << QVariant(1000.0) << "";
    // In a ';' file a decimal comma may carry an exponent: "1,5e3" is 1500.
    QTest::newRow("exponent with a decimal comma") << "1,5e3" << semi << false << QVariant(1500.0) << "";
    QTest::newRow("word") << "two" << comma << false << QVariant() << "Not a number.";
    QTest::newRow("infinity") << "inf" << comma << true << QVariant() << "Not a number.";
    QTest::newRow("trailing currency word") << "12.5 EUR" << comma << true << QVariant() << "Not a number.";
}

void TestCsvImport::import_numbers()
{
    QFETCH(QString, text);
    QFETCH(QChar, separator);
    QFETCH(bool, money);
    QFETCH(QVariant, value);
    QFETCH(QString, problem);

    const ImportNumber n =
        read_import_number(text, separator, money ? ImportNumberKind::Money : ImportNumberKind::Count);
    QCOMPARE(n.value.has_value(), value.isValid());
    if (n.value)
        QCOMPARE(*n.value, value.toDouble());
    // With no expected problem the problem must be empty; otherwise it must start with the
    // expected text.
    QVERIFY2(problem.isEmpty() ? n.problem.isEmpty() : n.problem.startsWith(problem), qPrintable(n.problem));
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
    // 10:30:15 at +02:00 is 08:30:15 UTC.
    QTest::newRow("positive offset") << "2025-01-07T10:30:15+02:00" << utc(2025, 1, 7, 8, 30, 15);
    // Traced: 23:30 at -02:30 plus two and a half hours is 02:00 UTC on the following day.
    QTest::newRow("offset across midnight") << "2025-01-07T23:30:00-02:30" << utc(2025, 1, 8, 2);
    QTest::newRow("offset with milliseconds") << "2025-01-07T10:30:15.125+01:00"
                                              << utc(2025, 1, 7, 9, 30, 15, 125);
    // A day the month lacks is refused, not rolled over into the next month.
    QTest::newRow("no such day") << "2025-02-30" << QDateTime();
    QTest::newRow("no such hour") << "2025-01-07 25:00:00" << QDateTime();
    // Day-first dates are refused outright, not guessed.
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
        // QDateTime equality compares instants, so the spec is checked separately to make sure the
        // result really is held in UTC.
        QCOMPARE(parsed->timeSpec(), Qt::UTC);
    }
}

// The nine main columns always come first, even with no records. Other card columns follow in
// header order, and only if the first row holds a value for them.
void TestCsvImport::preview_columns_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");

    const QStringList nine{"id",           "name",          "set_id",        "card_number", "quantity",
                           "purchase_price", "current_value", "sticker_price", "rarity"};
    // Only the template header line, so there are no records at all.
    QTest::newRow("no rows") << csv_template_text().section(QLatin1Char('\n'), 0, 0) << nine;
    QTest::newRow("extras in header order")
        << QStringLiteral("notes,id,extra,name,set_id,location,condition\nn,1,x,a,s,Box,NM\n")
        << nine + QStringList{"notes", "location", "condition"};
    // Only the first row decides: its notes and edition are empty, so both are left out even
    // though the second row fills them.
    QTest::newRow("only values of the first row")
        << QStringLiteral("id,name,set_id,notes,location,edition\n1,a,s,,Box,\n2,b,s,note,Box,1st\n")
        << nine + QStringList{"location"};
    // An empty created_at counts as absent, while uuid has a value and is listed.
    QTest::newRow("empty value is absent")
        << QStringLiteral("id,name,set_id,created_at,uuid\n1,a,s,,u1\n") << nine + QStringList{"uuid"};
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
    // preview_columns takes the parsed headers for their order and the normalised rows for their
    // values.
    const QStringList columns = torva::preview_columns(table.headers, normalise_import_rows(table, QString()).rows);
    QCOMPARE(columns, expected);
}

void TestCsvImport::preview_text_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("absent") << QVariant() << "";
    QTest::newRow("decimal") << QVariant(12.5) << "12.5";
    // A whole double keeps ".0", which tells it apart from an int, shown as "2".
    QTest::newRow("whole double") << QVariant(3.0) << "3.0";
    QTest::newRow("negative whole double") << QVariant(-3.0) << "-3.0";
    // The shortest digits that round-trip the double are printed, not a rounded form.
    QTest::newRow("shortest digits") << QVariant(0.1 + 0.2) << "0.30000000000000004";
    // Neither very large nor very small values switch to exponent notation.
    QTest::newRow("large, no exponent") << QVariant(1e21) << "1000000000000000000000.0";
    QTest::newRow("small, no exponent") << QVariant(1.5e-7) << "0.00000015";
    QTest::newRow("int") << QVariant(2) << "2";
    // A date-time is shown with a space instead of a T and with no zone suffix.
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

    // The mark is dropped, the text is decoded as UTF-8, and the final line break is removed.
    QTest::newRow("utf-8 with bom") << QByteArray("\xEF\xBB\xBFid,name\n1,Pok\xC3\xA9mon\n")
                                    << QStringLiteral("id,name\n1,Pokémon");
    QTest::newRow("utf-8 without bom") << QByteArray("id,name\n1,\xE2\x82\xAC 5\n") << QStringLiteral("id,name\n1,€ 5");
    // Bytes that are not valid UTF-8 are read as Windows-1252, as the expected text shows.
    QTest::newRow("windows-1252") << QByteArray("id,name\n1,\x80 5 Caf\xE9 \x93quoted\x94\n")
                                  << QStringLiteral("id,name\n1,€ 5 Café “quoted”");
    // A byte the code page leaves undefined comes through as the code point of the same value, so
    // the decode still succeeds.
    QTest::newRow("undefined windows-1252 byte") << QByteArray("a,\x81,\x9F") << QStringLiteral("a,\u0081,Ÿ");
    // A UTF-8 sequence cut off at the end makes the whole file invalid UTF-8, so all of it falls
    // back to Windows-1252.
    QTest::newRow("cut-off utf-8 read as windows-1252") << QByteArray("id,name\n1,a\xC3")
                                                         << QStringLiteral("id,name\n1,aÃ");
    // Line endings become '\n', and trailing empty lines are dropped.
    QTest::newRow("crlf and lone cr") << QByteArray("id,name\r\n1,a\r2,b\r\n\r\n") << QStringLiteral("id,name\n1,a\n2,b");
    // Blank lines and spaces around the text are trimmed at both ends.
    QTest::newRow("surrounding whitespace") << QByteArray("\n\n  id,name\n1,a\n\n  ") << QStringLiteral("id,name\n1,a");
    QTest::newRow("empty") << QByteArray() << QString();
    // A file holding only a mark reads as empty text, not as an error.
    QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF") << QString();
    const QString unicode = QStringLiteral("id\tname\r\n1\tPokémon 🦊\r\n");
    const QString read = QStringLiteral("id\tname\n1\tPokémon 🦊");
    QTest::newRow("utf-16 little-endian") << encoded(unicode, QStringConverter::Utf16LE, "\xFF\xFE") << read;
    QTest::newRow("utf-16 big-endian") << encoded(unicode, QStringConverter::Utf16BE, "\xFE\xFF") << read;
    // The mark is given with an explicit length of 4 because it contains NUL bytes that would end
    // a plain C string early.
    QTest::newRow("utf-32 little-endian")
        << encoded(unicode, QStringConverter::Utf32LE, QByteArray("\xFF\xFE\x00\x00", 4)) << read;
}

void TestCsvImport::reads_file()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);

    // QTemporaryDir deletes the directory and its file when it goes out of scope.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("cards.csv")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Checking the count written ensures the whole input reached disk before read_csv_file opens
    // it.
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();

    QCOMPARE(read_csv_file(file.fileName()), expected);
}

void TestCsvImport::file_errors()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Opening the same missing path with QFile gives the error text that the thrown CsvError is
    // expected to match word for word.
    const QString missing = dir.filePath(QStringLiteral("missing.csv"));
    QFile probe(missing);
    QVERIFY(!probe.open(QIODevice::ReadOnly));
    try {
        read_csv_file(missing);
        QFAIL("a missing file was read");
    } catch (const CsvError &e) {
        QCOMPARE(QString::fromStdString(e.what()), probe.errorString());
    }

    // A UTF-16 mark over an odd number of bytes.
    QFile odd(dir.filePath(QStringLiteral("odd.csv")));
    QVERIFY(odd.open(QIODevice::WriteOnly));
    // Two mark bytes, then "i\0d\0" and a comma, make 7 bytes, an odd count no UTF-16 text can
    // have. The explicit length keeps the NULs.
    QVERIFY(odd.write(QByteArray("\xFF\xFEi\0d\0,", 7)) == 7);
    odd.close();
    try {
        read_csv_file(odd.fileName());
        QFAIL("broken UTF-16 was read");
    } catch (const CsvError &e) {
        QCOMPARE(QString::fromStdString(e.what()),
                 QStringLiteral("The file starts with a UTF-16 byte-order mark but is not UTF-16 text."));
    }

    // Sparse, so the test writes almost nothing.
    QFile big(dir.filePath(QStringLiteral("big.csv")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // The file is made one byte larger than kCsvMaxBytes. Its message speaks of the file, unlike
    // parse_csv's message about the text.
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

// Traced: the empty set id is dropped, the repeated "sv4a" and "base" appear once, and "Base" and
// "base" stay distinct. The result comes in the order Base, base, sv4a, with the upper-case B
// before the lower-case b.
void TestCsvImport::set_ids()
{
    QList<ImportCardRow> rows;
    for (const char *set : {"sv4a", "base", "", "sv4a", "Base", "base"}) {
        ImportCardRow row;
        row.set_id = QString::fromLatin1(set);
        rows << row;
    }
    QCOMPARE(referenced_set_ids(rows), (QStringList{"Base", "base", "sv4a"}));
    // No rows give an empty list.
    QCOMPARE(referenced_set_ids({}), QStringList{});
}

// Provides a main that runs the tests under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(TestCsvImport)
#include "test_csv_import.moc"
