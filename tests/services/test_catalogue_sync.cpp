// The catalogue sync: the rules that turn catalogue rows into inventory
// rows, the compare step, and the whole fetch -> compare -> apply run
// against the fake catalogue and a real database (SQLite and PostgreSQL).
#include "services/catalogue_sync.h"

#include "core/paths.h"
#include "data/db/database.h"
#include "data/net/scrydex_client.h"
#include "services/one_piece_sync.h"
#include "services/sql_inventory_backend.h"

#include "support/fake_catalogue.h"
#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace torva;
using torva::test::FakeCatalogue;
using torva::test::ScriptedAnswer;

namespace {

// Parses an inline JSON fixture; a malformed fixture or one that is not an array stops the whole
// process via qFatal rather than letting a data row run on wrong input.
QJsonArray json_array(const char *text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        qFatal("fixture is not a JSON array: %s", qPrintable(error.errorString()));
    return doc.array();
}

// Same as json_array, for fixtures that must be a JSON object.
QJsonObject json_object(const char *text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qFatal("fixture is not a JSON object: %s", qPrintable(error.errorString()));
    return doc.object();
}

// Absent optionals render as "-", so absent and empty differ in the row text: an empty
// optional<QString> gives "-", while a present but empty QString gives "".
QString text(const std::optional<QString> &value) { return value.value_or(QStringLiteral("-")); }
// QString::number drops trailing zeros, so 2.0 reads "2" and 0.1 reads "0.1" in the expected rows.
QString text(const std::optional<double> &value)
{
    return value ? QString::number(*value) : QStringLiteral("-");
}
QString text(const std::optional<int> &value) { return value ? QString::number(*value) : QStringLiteral("-"); }
// Dates render as ISO, so a catalogue date of "2023/08/11" reads "2023-08-11".
QString text(const std::optional<QDate> &value)
{
    return value ? value->toString(Qt::ISODate) : QStringLiteral("-");
}

// One line per row, so a whole list compares at once and a difference reads plainly.
QString row_text(const SyncSetRow &r)
{
    // Field order: set_id|name|series|release_date|total|printedTotal|logo_url|symbol_url. Only
    // the date is optional, so a missing logo reads "" while a missing date reads "-".
    return QStringList{r.set_id,
                       r.name,
                       r.series,
                       text(r.release_date),
                       QString::number(r.total),
                       QString::number(r.printedTotal),
                       r.logo_url,
                       r.symbol_url}
        .join(QLatin1Char('|'));
}

// Field order: id|name|set_id|number|rarity|small|large|initial_price, for example
// "sv4-1|Pineco|sv4|1/182|Common|f-s|f-l|0.1".
QString row_text(const SyncCardRow &r)
{
    return QStringList{r.id,
                       r.name,
                       r.set_id,
                       r.number,
                       r.rarity,
                       text(r.image_small_url),
                       text(r.image_large_url),
                       QString::number(r.initial_price)}
        .join(QLatin1Char('|'));
}

// Same order as the SyncSetRow text, so a stored set can be checked against the catalogue values;
// every optional field of a stored Set renders "-" when absent.
QString set_text(const Set &s)
{
    return QStringList{s.set_id,
                       s.set_name,
                       text(s.series),
                       text(s.release_date),
                       text(s.total),
                       text(s.total_printed),
                       text(s.logo_url),
                       text(s.symbol_url)}
        .join(QLatin1Char('|'));
}

// Field order: id|name|set_id|number|rarity|quantity|current_value|small|large. quantity sits
// before the value, so a fresh catalogue card reads like "...|Common|0|0.1|f-s|f-l".
QString card_text(const Card &c)
{
    return QStringList{c.id,
                       c.name,
                       text(c.set_id),
                       text(c.card_number),
                       text(c.rarity),
                       text(c.quantity),
                       text(c.current_value),
                       text(c.image_small_url),
                       text(c.image_large_url)}
        .join(QLatin1Char('|'));
}

// The row_text overload is chosen by Row, so one helper serves both set and card rows while
// keeping their order.
template <typename Row>
QStringList rows_text(const QList<Row> &rows)
{
    QStringList out;
    for (const Row &r : rows)
        out.append(row_text(r));
    return out;
}

// The ids_of helpers keep list order, so comparing them also checks the order the code under test
// produced.
QStringList ids_of(const QList<SyncSetRow> &rows)
{
    QStringList out;
    for (const SyncSetRow &r : rows)
        out.append(r.set_id);
    return out;
}

QStringList ids_of(const QList<Set> &sets)
{
    QStringList out;
    for (const Set &s : sets)
        out.append(s.set_id);
    return out;
}

QStringList ids_of(const QList<SyncCardRow> &rows)
{
    QStringList out;
    for (const SyncCardRow &r : rows)
        out.append(r.id);
    return out;
}

// Duplicate ids collapse; the compare functions take stored ids as a set.
QSet<QString> id_set(const QStringList &ids) { return QSet<QString>(ids.begin(), ids.end()); }

// Only id, name and optional date are filled; every other field stays absent.
Set make_set(const QString &set_id, const QString &name, std::optional<QDate> release = std::nullopt)
{
    Set s;
    s.set_id = set_id;
    s.set_name = name;
    s.release_date = release;
    return s;
}

// quantity defaults to 0; the other import fields stay unset, for the backend to fill.
ImportCardRow import_row(const QString &id, const QString &name, const QString &set_id, int quantity = 0)
{
    ImportCardRow r;
    r.id = id;
    r.name = name;
    r.set_id = set_id;
    r.quantity = quantity;
    return r;
}

// The price comes from pokemon_initial_price(rarity), as the compare step would set it; for "Rare"
// that is 0.
SyncCardRow sync_card(const QString &id, const QString &name, const QString &set_id, const QString &number,
                      const QString &rarity)
{
    SyncCardRow r;
    r.id = id;
    r.name = name;
    r.set_id = set_id;
    r.number = number;
    r.rarity = rarity;
    r.initial_price = pokemon_initial_price(rarity);
    return r;
}

// total and printedTotal are the same number and the series is "Test"; printed_total 0 is the case
// reverse_twins treats as no limit.
SyncSetRow sync_set(const QString &set_id, const QString &name, int printed_total = 0)
{
    SyncSetRow r;
    r.set_id = set_id;
    r.name = name;
    r.series = QStringLiteral("Test");
    r.total = printed_total;
    r.printedTotal = printed_total;
    return r;
}

// "sqlite/<name>" and "postgres/<name>" rows, with the backend filled in.
QTestData &backend_row(const QString &backend, const char *name)
{
    // Names the row "<backend>/<name>" and streams the backend as the first column, so the caller
    // goes on streaming the remaining columns.
    return QTest::newRow(qPrintable(backend + QLatin1Char('/') + QLatin1String(name))) << backend;
}

// The two back ends each database data row runs against.
const QStringList kBackends = {QStringLiteral("sqlite"), QStringLiteral("postgres")};

// The first request to this path, if any was made.
std::optional<FakeCatalogue::Request> request_to(const FakeCatalogue &catalogue, const QString &path)
{
    // Searches in request order, so the first match wins; nullopt when no request used the path.
    for (const FakeCatalogue::Request &r : catalogue.requests())
        if (r.path == path)
            return r;
    return std::nullopt;
}

} // namespace

// The backend comes from the row's "backend" column; skips or fails like the
// other database tests when the PostgreSQL server is missing.
#define OPEN_BACKEND()                                                                                         \
    QFETCH(QString, backend);                                                                                  \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                              \
    QVERIFY(open(backend))

// Each database slot opens fresh storage and a fresh fake catalogue through OPEN_BACKEND; cleanup
// takes everything down again after every slot, and the PostgreSQL database lives for the whole
// run.
class TestCatalogueSync : public QObject {
    Q_OBJECT

private slots:
    // Points the program's paths at the temporary directory and creates the PostgreSQL database
    // once for all slots.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    // rules
    void leading_card_number_data();
    void leading_card_number();
    void reverse_holo_eligible_data();
    void reverse_holo_eligible();
    void pokemon_initial_price_data();
    void pokemon_initial_price();
    void parse_catalogue_date_data();
    void parse_catalogue_date();
    void op_ids_data();
    void op_ids();
    void first_front_image_data();
    void first_front_image();
    void variant_market_price_data();
    void variant_market_price();
    void variant_rarity_data();
    void variant_rarity();
    void op_initial_price_data();
    void op_initial_price();

    // compare
    void missing_sets_data();
    void missing_sets();
    void missing_op_sets_data();
    void missing_op_sets();
    void missing_cards_data();
    void missing_cards();
    void missing_op_cards_data();
    void missing_op_cards();

    // fetch, compare and apply on a database
    void pokemon_sync_data() { torva::test::add_backends(); }
    void pokemon_sync();
    void one_piece_sync_data() { torva::test::add_backends(); }
    void one_piece_sync();
    void server_only_games_data();
    void server_only_games();
    void reverse_twins_data();
    void reverse_twins();
    void fetch_failures_data();
    void fetch_failures();

    // the catalogue calls of the backend
    void sets_for_sync_data() { torva::test::add_backends(); }
    void sets_for_sync();
    void find_and_create_set_data() { torva::test::add_backends(); }
    void find_and_create_set();
    void stored_id_lookups_data() { torva::test::add_backends(); }
    void stored_id_lookups();
    void bulk_create_cards_data() { torva::test::add_backends(); }
    void bulk_create_cards();
    void refused_card_row_stores_nothing_data();
    void refused_card_row_stores_nothing();
    void refused_set_row_stores_nothing_data();
    void refused_set_row_stores_nothing();

private:
    bool open(const QString &backend);
    // Makes the database refuse an insert into `table` whose `column` is
    // `value`: with a uniqueness error, as a key stored meanwhile gives, or
    // with a plain failure.
    void refuse_insert(const QString &table, const QString &column, const QString &value, bool as_unique);
    // The stored cards of the set, by id.
    QStringList stored_by_id(const QString &set_id)
    {
        // A QMap sorts by id, so the result does not depend on the backend's order; for example
        // "sv4-2" sorts before "sv4-200", which sorts before "sv4-2A", because '0' sorts before
        // 'A'.
        QMap<QString, QString> by_id;
        for (const Card &c : m_backend->cards_of_set(set_id))
            by_id.insert(c.id, card_text(c));
        return by_id.values();
    }
    // Every log line from the sync goes into m_log, which the tests compare line by line.
    LogSink sink()
    {
        return [this](const QString &line) { m_log.append(line); };
    }

    // Holds the SQLite files and the program's paths for the whole run.
    QTemporaryDir m_dir;
    // Counts opens, so each SQLite open gets a new file: sync1.db, sync2.db and so on.
    int m_files = 0;
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_catalogue_sync")};

    std::unique_ptr<FakeCatalogue> m_catalogue;
    // Collects the seconds handed to the clients' sleeper; the sleeper only records them and does
    // not wait.
    QList<int> m_waits;
    std::unique_ptr<ScrydexClient> m_pokemon_client;
    std::unique_ptr<ScrydexClient> m_op_client;
    // Refers to m_pokemon_client, so it must go before that client.
    std::unique_ptr<ScrydexService> m_pokemon;
    std::unique_ptr<SqlInventoryBackend> m_backend;
    // Holds references to the backend, the Pokemon service and the One Piece client, which is why
    // cleanup resets it first.
    std::unique_ptr<LocalCatalogueSync> m_sync;
    QStringList m_log;
};

void TestCatalogueSync::initTestCase()
{
    // A temporary directory that could not be made would leave every SQLite open without a home.
    QVERIFY(m_dir.isValid());
    init_paths(m_dir.path());
    m_pg.create();
}

void TestCatalogueSync::cleanupTestCase()
{
    // Runs cleanup first so nothing built on the database is left when it is dropped.
    cleanup();
    m_pg.drop();
}

void TestCatalogueSync::cleanup()
{
    // Resets in the reverse order of construction in open(), so nothing outlives what it refers
    // to.
    m_sync.reset();
    m_backend.reset();
    m_pokemon.reset();
    m_op_client.reset();
    m_pokemon_client.reset();
    m_catalogue.reset();
    m_waits.clear();
    m_log.clear();
}

// Empty storage (a new SQLite file, or the program's PostgreSQL database
// with its tables dropped), a fresh catalogue and the sync between them.
bool TestCatalogueSync::open(const QString &backend)
{
    // SQLite gets a new file under the temporary directory; PostgreSQL reuses the program's
    // database with its tables dropped.
    QString url;
    if (backend == QLatin1String("sqlite")) {
        url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("sync%1.db").arg(++m_files));
    } else {
        url = m_pg.url();
        // This Database lives only in this block and is used only to drop the tables before the
        // backend opens the URL.
        Database db(url);
        torva::test::drop_program_tables(db);
    }
    m_backend = std::make_unique<SqlInventoryBackend>(url);
    // Creates the schema on the empty storage, so each slot starts with no sets and no cards.
    m_backend->create_missing_tables();

    m_catalogue = std::make_unique<FakeCatalogue>();
    // If the fake server cannot start, open returns false, which fails the QVERIFY in
    // OPEN_BACKEND.
    if (!m_catalogue->start())
        return false;
    // One sleeper is shared by both clients, so m_waits gathers the waits of either game.
    const auto sleeper = [this](int seconds) { m_waits.append(seconds); };
    ScrydexConfig pokemon;
    // Each game gets its own base path on the same fake server.
    pokemon.base_url = m_catalogue->base_url(QString::fromLatin1(FakeCatalogue::POKEMON));
    ScrydexConfig one_piece;
    one_piece.base_url = m_catalogue->base_url(QString::fromLatin1(FakeCatalogue::ONE_PIECE));
    m_pokemon_client = std::make_unique<ScrydexClient>(pokemon, nullptr, sleeper);
    m_op_client = std::make_unique<ScrydexClient>(one_piece, nullptr, sleeper);
    m_pokemon = std::make_unique<ScrydexService>(*m_pokemon_client);
    // Built with the Pokemon service and One Piece client only; Magic and Riftbound get no client
    // here, which server_only_games relies on.
    m_sync = std::make_unique<LocalCatalogueSync>(*m_backend, *m_pokemon, *m_op_client, sink());
    return true;
}

void TestCatalogueSync::refuse_insert(const QString &table, const QString &column, const QString &value,
                                      bool as_unique)
{
    Database &db = m_backend->database();
    // One trigger per table, named refuse_<table>; a test installs at most one per table.
    const QString trigger = QStringLiteral("refuse_") + table;
    if (db.is_sqlite()) {
        // The SQLite uniqueness form copies that engine's own wording, e.g. "UNIQUE constraint
        // failed: sets.set_id", so the backend can read it as a key clash.
        const QString message = as_unique ? QStringLiteral("UNIQUE constraint failed: %1.%2").arg(table, column)
                                          : QStringLiteral("refused by the test");
        db.exec(QStringLiteral("CREATE TRIGGER %1 BEFORE INSERT ON %2 WHEN NEW.%3 = '%4' "
                               "BEGIN SELECT RAISE(ABORT, '%5'); END")
                    .arg(trigger, table, column, value, message));
    } else {
        // On PostgreSQL the uniqueness form raises the unique_violation condition, SQLSTATE 23505;
        // the other form is a plain exception with the test's message.
        const QString raise = as_unique
                                  ? QStringLiteral("RAISE unique_violation USING MESSAGE = 'duplicate key value'")
                                  : QStringLiteral("RAISE EXCEPTION 'refused by the test'");
        db.exec(QStringLiteral("CREATE OR REPLACE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS $fn$ "
                               "BEGIN IF NEW.%2 = '%3' THEN %4; END IF; RETURN NEW; END $fn$")
                    .arg(trigger, column, value, raise));
        // The trigger fires for each row before insert and calls the function of the same name,
        // which only raises when the column equals the value.
        db.exec(QStringLiteral("CREATE TRIGGER %1 BEFORE INSERT ON %2 FOR EACH ROW EXECUTE FUNCTION %1()")
                    .arg(trigger, table));
    }
    // Commits so the trigger is stored before the backend's own inserts run.
    db.commit();
}

// ---------------------------------------------------------------- rules

void TestCatalogueSync::leading_card_number_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<std::optional<int>>("expected");
    // Only the part before a slash counts: "87/160" gives 87, spaces are trimmed ("  12 /100 "
    // gives 12), leading zeros drop ("001" gives 1) and a letter suffix is ignored ("7a" gives 7).
    QTest::newRow("number of total") << QStringLiteral("87/160") << std::optional<int>(87);
    QTest::newRow("plain") << QStringLiteral("87") << std::optional<int>(87);
    QTest::newRow("leading zeros") << QStringLiteral("001") << std::optional<int>(1);
    QTest::newRow("spaces around") << QStringLiteral("  12 /100 ") << std::optional<int>(12);
    QTest::newRow("letter suffix") << QStringLiteral("7a") << std::optional<int>(7);
    // A number that starts with letters, an empty string, or nothing before the slash gives no
    // number at all.
    QTest::newRow("letter prefix") << QStringLiteral("SVP001") << std::optional<int>();
    QTest::newRow("empty") << QString() << std::optional<int>();
    QTest::newRow("nothing before the slash") << QStringLiteral("/160") << std::optional<int>();
}

void TestCatalogueSync::leading_card_number()
{
    QFETCH(QString, number);
    QFETCH(std::optional<int>, expected);
    QCOMPARE(torva::leading_card_number(number), expected);
}

void TestCatalogueSync::reverse_holo_eligible_data()
{
    QTest::addColumn<QString>("rarity");
    QTest::addColumn<QString>("number");
    QTest::addColumn<std::optional<int>>("printed_total");
    QTest::addColumn<bool>("eligible");
    // 165 is the printed size of the set in most rows below.
    const std::optional<int> printed(165);
    const std::optional<int> none;
    // A card is eligible when its rarity is one of the twin rarities and its leading number is
    // within the printed total.
    QTest::newRow("common within the set") << QStringLiteral("Common") << QStringLiteral("7") << printed << true;
    // 180 is past 165, so not eligible; the next row shows the bound is inclusive, as 165 of 165
    // passes.
    QTest::newRow("rare past the printed total") << QStringLiteral("Rare") << QStringLiteral("180") << printed
                                                 << false;
    QTest::newRow("at the printed total") << QStringLiteral("Rare") << QStringLiteral("165/165") << printed << true;
    QTest::newRow("rarity not eligible") << QStringLiteral("Rare Holo V") << QStringLiteral("7") << printed << false;
    // With no leading number there is nothing to compare against the total, so an eligible rarity
    // alone decides.
    QTest::newRow("no leading number") << QStringLiteral("Rare") << QStringLiteral("SWSH050") << printed << true;
    QTest::newRow("no printed total") << QStringLiteral("Common") << QStringLiteral("999") << none << true;
    // The rarity is trimmed and compared without regard to case, so "  RARE HOLO " counts like
    // "Rare Holo".
    QTest::newRow("rarity case and spaces") << QStringLiteral("  RARE HOLO ") << QStringLiteral("10") << printed
                                            << true;
    QTest::newRow("uncommon") << QStringLiteral("Uncommon") << QStringLiteral("100/165") << printed << true;
    // Unlike "SWSH050", a twelve-digit number makes the card ineligible even though Common is an
    // eligible rarity.
    QTest::newRow("too long to be a place in a set")
        << QStringLiteral("Common") << QStringLiteral("123456789012") << printed << false;
    QTest::newRow("no rarity") << QString() << QStringLiteral("1") << none << false;
}

void TestCatalogueSync::reverse_holo_eligible()
{
    QFETCH(QString, rarity);
    QFETCH(QString, number);
    QFETCH(std::optional<int>, printed_total);
    QFETCH(bool, eligible);
    QCOMPARE(torva::reverse_holo_eligible(rarity, number, printed_total), eligible);
}

void TestCatalogueSync::pokemon_initial_price_data()
{
    QTest::addColumn<QString>("rarity");
    QTest::addColumn<double>("price");
    // The name is trimmed but must match case and wording exactly: "common" and "Rare Holo VMAX"
    // both get 0.0, as does plain "Rare".
    QTest::newRow("common") << QStringLiteral("Common") << 0.1;
    QTest::newRow("uncommon, spaces trimmed") << QStringLiteral(" Uncommon ") << 0.1;
    QTest::newRow("rare holo ex") << QStringLiteral("Rare Holo EX") << 2.0;
    QTest::newRow("rare holo v") << QStringLiteral("Rare Holo V") << 2.0;
    QTest::newRow("case must match") << QStringLiteral("common") << 0.0;
    QTest::newRow("only the exact name") << QStringLiteral("Rare Holo VMAX") << 0.0;
    QTest::newRow("rare") << QStringLiteral("Rare") << 0.0;
    QTest::newRow("none") << QString() << 0.0;
}

void TestCatalogueSync::pokemon_initial_price()
{
    QFETCH(QString, rarity);
    QFETCH(double, price);
    // QCOMPARE on doubles is fuzzy, so 0.1 matches however the code arrives at it.
    QCOMPARE(torva::pokemon_initial_price(rarity), price);
}

void TestCatalogueSync::parse_catalogue_date_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<std::optional<QDate>>("date");
    // Only year-first dates are read, with slashes or dashes; a day-first date or month 13 gives
    // no date.
    QTest::newRow("slashes") << QStringLiteral("2023/08/11") << std::optional<QDate>(QDate(2023, 8, 11));
    QTest::newRow("dashes") << QStringLiteral("2024-01-26") << std::optional<QDate>(QDate(2024, 1, 26));
    QTest::newRow("day first") << QStringLiteral("11/08/2023") << std::optional<QDate>();
    QTest::newRow("no such month") << QStringLiteral("2023/13/01") << std::optional<QDate>();
    QTest::newRow("empty") << QString() << std::optional<QDate>();
}

void TestCatalogueSync::parse_catalogue_date()
{
    QFETCH(QString, input);
    QFETCH(std::optional<QDate>, date);
    QCOMPARE(torva::parse_catalogue_date(input), date);
    // One Piece dates read the same way.
    QCOMPARE(parse_op_release_date(input), date);
}

void TestCatalogueSync::op_ids_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("prefixed");
    QTest::addColumn<QString>("raw");
    // prefixed_op_id adds "op_" only when it is not there already, and raw_op_id strips it; both
    // leave an empty value empty rather than making "op_".
    QTest::newRow("catalogue id") << QStringLiteral("OP05") << QStringLiteral("op_OP05") << QStringLiteral("OP05");
    QTest::newRow("stored id") << QStringLiteral("op_OP05") << QStringLiteral("op_OP05") << QStringLiteral("OP05");
    QTest::newRow("empty stays empty") << QString() << QString() << QString();
}

void TestCatalogueSync::op_ids()
{
    QFETCH(QString, value);
    QFETCH(QString, prefixed);
    QFETCH(QString, raw);
    QCOMPARE(prefixed_op_id(value), prefixed);
    QCOMPARE(raw_op_id(value), raw);
}

void TestCatalogueSync::first_front_image_data()
{
    QTest::addColumn<QJsonArray>("images");
    QTest::addColumn<QString>("size");
    QTest::addColumn<std::optional<QString>>("address");
    // The first entry typed "front" wins even after a back entry, so "f.png" is chosen, not
    // "f2.png".
    QTest::newRow("front after back") << json_array(R"json([{"type":"back","small":"b.png"},
                                                        {"type":"front","small":"f.png"},
                                                        {"type":"front","small":"f2.png"}])json")
                                      << QStringLiteral("small") << std::optional<QString>(QStringLiteral("f.png"));
    // With no front entry the first entry is used, whatever its type.
    QTest::newRow("no front: the first") << json_array(R"json([{"type":"back","large":"b.png"},{"large":"c.png"}])json")
                                         << QStringLiteral("large")
                                         << std::optional<QString>(QStringLiteral("b.png"));
    // A front entry exists but lacks the large size: the answer is none, rather than the back
    // entry's large picture.
    QTest::newRow("front without that size") << json_array(R"json([{"type":"front","small":"f.png"},
                                                               {"type":"back","large":"b.png"}])json")
                                             << QStringLiteral("large") << std::optional<QString>();
    QTest::newRow("no images") << QJsonArray() << QStringLiteral("small") << std::optional<QString>();
}

void TestCatalogueSync::first_front_image()
{
    QFETCH(QJsonArray, images);
    QFETCH(QString, size);
    QFETCH(std::optional<QString>, address);
    QCOMPARE(torva::first_front_image(images, size), address);
}

void TestCatalogueSync::variant_market_price_data()
{
    QTest::addColumn<QJsonObject>("variant");
    QTest::addColumn<std::optional<double>>("price");
    // The first entry whose market is a number or a numeric string wins: null, a missing market
    // and "n/a" are passed over, "12.5" as a string is taken, and the later 40 is never reached.
    QTest::newRow("number") << json_object(R"json({"prices":[{"market":12.5}]})json") << std::optional<double>(12.5);
    QTest::newRow("first numeric one") << json_object(R"json({"prices":[{"market":null},{"low":3},{"market":"n/a"},
                                                                    {"market":"12.5"},{"market":40}]})json")
                                       << std::optional<double>(12.5);
    // Prices with no market field, or no prices at all, give no price.
    QTest::newRow("no market") << json_object(R"json({"prices":[{"low":1.0}]})json") << std::optional<double>();
    QTest::newRow("no prices") << json_object(R"json({"name":"normal"})json") << std::optional<double>();
}

void TestCatalogueSync::variant_market_price()
{
    QFETCH(QJsonObject, variant);
    QFETCH(std::optional<double>, price);
    QCOMPARE(get_variant_market_price(variant), price);
}

void TestCatalogueSync::variant_rarity_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("rarity");
    // A "normal" variant, in any case and with spaces trimmed, is the base print: "<base> - Base".
    QTest::newRow("normal is the base print") << QStringLiteral("Leader") << QStringLiteral("normal")
                                              << QStringLiteral("Leader - Base");
    QTest::newRow("normal in any case") << QStringLiteral("Common") << QStringLiteral(" Normal ")
                                        << QStringLiteral("Common - Base");
    // Any other variant is joined to the base: "Leader" and "altArt" give "Leader - altArt".
    QTest::newRow("alternate art") << QStringLiteral("Leader") << QStringLiteral("altArt")
                                   << QStringLiteral("Leader - altArt");
    // When the base rarity already names the variant ("secret" in "Secret Rare"), the base stands
    // alone.
    QTest::newRow("variant already named") << QStringLiteral("Secret Rare") << QStringLiteral("secret")
                                           << QStringLiteral("Secret Rare");
    // An empty variant gives the trimmed base, and an empty base gives the variant alone.
    QTest::newRow("no variant name") << QStringLiteral(" Super Rare ") << QString() << QStringLiteral("Super Rare");
    QTest::newRow("no base rarity") << QString() << QStringLiteral("altArt") << QStringLiteral("altArt");
}

void TestCatalogueSync::variant_rarity()
{
    QFETCH(QString, base);
    QFETCH(QString, variant);
    QFETCH(QString, rarity);
    QCOMPARE(build_variant_rarity(base, variant), rarity);
}

void TestCatalogueSync::op_initial_price_data()
{
    QTest::addColumn<QString>("rarity");
    QTest::addColumn<double>("price");
    // One Piece estimates: Common and Uncommon (trimmed) 0.1, Rare 0.5, and every other rarity
    // here, Leader included, 0.0.
    QTest::newRow("common") << QStringLiteral("Common") << 0.1;
    QTest::newRow("uncommon") << QStringLiteral("Uncommon ") << 0.1;
    QTest::newRow("rare") << QStringLiteral("Rare") << 0.5;
    QTest::newRow("super rare") << QStringLiteral("Super Rare") << 0.0;
    QTest::newRow("leader") << QStringLiteral("Leader") << 0.0;
}

void TestCatalogueSync::op_initial_price()
{
    QFETCH(QString, rarity);
    QFETCH(double, price);
    QCOMPARE(estimate_op_initial_price(rarity), price);
}

// ---------------------------------------------------------------- compare

void TestCatalogueSync::missing_sets_data()
{
    // Each row holds the catalogue expansions, the ids already stored, the expected new rows as
    // row text, and the expected log.
    QTest::addColumn<QJsonArray>("expansions");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("log");

    // sv3 is stored and dropped; "op_OP05" among the stored ids has no effect on Pokemon rows.
    // Absent series and images read "" in the row text.
    QTest::newRow("stored sets are left out")
        << json_array(R"json([{"id":"sv3","name":"Obsidian Flames","release_date":"2023/08/11"},
                          {"id":"sv4","name":"Paradox Rift","series":"Scarlet & Violet","total":266,
                           "printed_total":182,"release_date":"2023/11/03",
                           "logo":"https://img.example/sv4/logo.png",
                           "symbol":"https://img.example/sv4/symbol.png"}])json")
        << QStringList{QStringLiteral("sv3"), QStringLiteral("op_OP05")}
        << QStringList{QStringLiteral("sv4|Paradox Rift|Scarlet & Violet|2023-11-03|266|182|"
                                      "https://img.example/sv4/logo.png|https://img.example/sv4/symbol.png")}
        << QStringList{QStringLiteral("[SYNC] Missing sets count: 1")};

    // Ids starting "tcgp-" or ending "-tcgp" are dropped, and they are not counted in the log
    // line.
    QTest::newRow("digital sets are never listed")
        << json_array(R"json([{"id":"tcgp-A1","name":"Genetic Apex","release_date":"2024/10/30"},
                          {"id":"A2-tcgp","name":"Space-Time Smackdown","release_date":"2025/01/29"}])json")
        << QStringList() << QStringList() << QStringList{QStringLiteral("[SYNC] Missing sets count: 0")};

    // Newest date first; sv4pt5 and sv4a share a date, written once with slashes and once with
    // dashes, and keep catalogue order. svp has no date, is listed last, and its empty date is
    // warned about.
    QTest::newRow("newest first, undated last, equal dates in catalogue order")
        << json_array(R"json([{"id":"sv3","name":"Obsidian Flames","release_date":"2023/08/11"},
                          {"id":"svp","name":"Promos"},
                          {"id":"sv4pt5","name":"Paldean Fates","release_date":"2024/01/26"},
                          {"id":"sv4a","name":"Shiny Treasure","release_date":"2024-01-26"}])json")
        << QStringList()
        << QStringList{QStringLiteral("sv4pt5|Paldean Fates||2024-01-26|0|0||"),
                       QStringLiteral("sv4a|Shiny Treasure||2024-01-26|0|0||"),
                       QStringLiteral("sv3|Obsidian Flames||2023-08-11|0|0||"),
                       QStringLiteral("svp|Promos||-|0|0||")}
        << QStringList{QStringLiteral("[WARN] Could not parse release_date '' for set svp"),
                       QStringLiteral("[SYNC] Missing sets count: 4")};

    // An unreadable date keeps the set, undated, with a warning that quotes the text as given.
    QTest::newRow("date that cannot be read")
        << json_array(R"json([{"id":"sv9","name":"Journey Together","release_date":"28/03/2025"}])json")
        << QStringList()
        << QStringList{QStringLiteral("sv9|Journey Together||-|0|0||")}
        << QStringList{QStringLiteral("[WARN] Could not parse release_date '28/03/2025' for set sv9"),
                       QStringLiteral("[SYNC] Missing sets count: 1")};

    // A non-blank English translation wins and is trimmed (" Pokemon 151 " gives "Pokemon 151"); a
    // blank one falls back to the trimmed plain name; translations in other languages are ignored.
    QTest::newRow("English name when there is one")
        << json_array(R"json([{"id":"sv2a","name":" 151 ","translation":{"en":{"name":" Pokemon 151 "}},
                           "release_date":"2023/09/22"},
                          {"id":"sv1","name":" Scarlet & Violet ","translation":{"en":{"name":"  "}},
                           "release_date":"2023/03/31"},
                          {"id":"sv1a","name":"Triplet Beat","translation":{"ja":{"name":"x"}},
                           "release_date":"2023/03/10"}])json")
        << QStringList()
        << QStringList{QStringLiteral("sv2a|Pokemon 151||2023-09-22|0|0||"),
                       QStringLiteral("sv1|Scarlet & Violet||2023-03-31|0|0||"),
                       QStringLiteral("sv1a|Triplet Beat||2023-03-10|0|0||")}
        << QStringList{QStringLiteral("[SYNC] Missing sets count: 3")};

    // A missing or empty id drops the expansion without a warning.
    QTest::newRow("expansion without id")
        << json_array(R"json([{"name":"Nameless","release_date":"2023/03/31"},{"id":"","name":"Empty"}])json")
        << QStringList() << QStringList() << QStringList{QStringLiteral("[SYNC] Missing sets count: 0")};
}

void TestCatalogueSync::missing_sets()
{
    QFETCH(QJsonArray, expansions);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, log);

    QStringList got_log;
    // The logger lambda collects the lines so the whole log is compared, count line included.
    const QList<SyncSetRow> got = diff_missing_sets_against_db(expansions, id_set(stored),
                                                               [&](const QString &line) { got_log << line; });
    QCOMPARE(rows_text(got), rows);
    QCOMPARE(got_log, log);
}

void TestCatalogueSync::missing_op_sets_data()
{
    QTest::addColumn<QJsonArray>("expansions");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("rows");

    // One Piece rows get the "op_" id, the series "One Piece", and a printed total copied from
    // total when none is given (121|121); a missing symbol reads "".
    QTest::newRow("prefixed id, One Piece series, printed total")
        << json_array(R"json([{"id":"OP05","name":"Awakening of the New Era","total":121,
                           "release_date":"2023/12/08","logo":"https://img.example/op05/logo.png"}])json")
        << QStringList()
        << QStringList{QStringLiteral("op_OP05|Awakening of the New Era|One Piece|2023-12-08|121|121|"
                                      "https://img.example/op05/logo.png|")};

    // The stored set is matched under its prefixed id, so OP01 counts as stored and only OP02 is
    // new.
    QTest::newRow("stored under the prefixed id")
        << json_array(R"json([{"id":"OP01","name":"Romance Dawn","release_date":"2022-12-02"},
                          {"id":"OP02","name":"Paramount War","release_date":"2023-03-10"}])json")
        << QStringList{QStringLiteral("op_OP01")}
        << QStringList{QStringLiteral("op_OP02|Paramount War|One Piece|2023-03-10|0|0||")};

    // No digital-set rule and no trimming here; a date that cannot be read is simply absent.
    QTest::newRow("no tcgp rule, name as given, undated last")
        << json_array(R"json([{"id":"EB-tcgp","name":" Memorial ","release_date":"soon"},
                          {"id":"ST01","name":"Straw Hat Crew","release_date":"2022/07/08"}])json")
        << QStringList()
        << QStringList{QStringLiteral("op_ST01|Straw Hat Crew|One Piece|2022-07-08|0|0||"),
                       QStringLiteral("op_EB-tcgp| Memorial |One Piece|-|0|0||")};
}

void TestCatalogueSync::missing_op_sets()
{
    QFETCH(QJsonArray, expansions);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, rows);

    QStringList got_log;
    const QList<SyncSetRow> got = diff_missing_op_sets_against_db(expansions, id_set(stored),
                                                                  [&](const QString &line) { got_log << line; });
    QCOMPARE(rows_text(got), rows);
    // The only log line is the count, under the SYNC-OP tag.
    QCOMPARE(got_log, QStringList{QStringLiteral("[SYNC-OP] Missing sets count: %1").arg(rows.size())});
}

void TestCatalogueSync::missing_cards_data()
{
    QTest::addColumn<QJsonArray>("cards");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("rows");

    // An images array uses the front entry, else the first entry; an images object is used as it
    // is; no images give "-". Prices follow the rarity: Common and Uncommon 0.1, Rare Holo EX 2,
    // Rare 0.
    QTest::newRow("pictures: front entry, first entry, one object, none")
        << json_array(R"json([{"id":"sv4-1","name":"Pineco","number":"1/182","rarity":"Common",
                           "images":[{"type":"back","small":"b-s","large":"b-l"},
                                     {"type":"front","small":"f-s","large":"f-l"}]},
                          {"id":"sv4-2","name":"Forretress","number":"2/182","rarity":"Uncommon",
                           "images":[{"small":"1-s","large":"1-l"},{"small":"2-s","large":"2-l"}]},
                          {"id":"sv4-3","name":"Toedscool","number":"3/182","rarity":"Rare Holo EX",
                           "images":{"small":"o-s","large":"o-l"}},
                          {"id":"sv4-4","name":"Cleffa","number":"4/182","rarity":"Rare"}])json")
        << QStringList()
        << QStringList{QStringLiteral("sv4-1|Pineco|sv4|1/182|Common|f-s|f-l|0.1"),
                       QStringLiteral("sv4-2|Forretress|sv4|2/182|Uncommon|1-s|1-l|0.1"),
                       QStringLiteral("sv4-3|Toedscool|sv4|3/182|Rare Holo EX|o-s|o-l|2"),
                       QStringLiteral("sv4-4|Cleffa|sv4|4/182|Rare|-|-|0")};

    // A stored id and a card with no id are both left out, so the count logged is 1.
    QTest::newRow("stored and id-less cards are left out")
        << json_array(R"json([{"id":"sv4-1","name":"Pineco","number":"1","rarity":"Common"},
                          {"name":"No id","number":"9","rarity":"Common"},
                          {"id":"sv4-50","name":"Iron Valiant V","number":"50","rarity":"Rare Holo V"}])json")
        << QStringList{QStringLiteral("sv4-1")}
        << QStringList{QStringLiteral("sv4-50|Iron Valiant V|sv4|50|Rare Holo V|-|-|2")};
}

void TestCatalogueSync::missing_cards()
{
    QFETCH(QJsonArray, cards);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, rows);

    QStringList got_log;
    // Every row gets the set id passed here, "sv4", not one read from the card.
    const QList<SyncCardRow> got = diff_missing_cards_against_db(QStringLiteral("sv4"), cards, id_set(stored),
                                                                 [&](const QString &line) { got_log << line; });
    QCOMPARE(rows_text(got), rows);
    // One count line per call, giving the number of rows produced.
    QCOMPARE(got_log, QStringList{QStringLiteral("[SYNC] Missing cards in set sv4: %1").arg(rows.size())});
}

void TestCatalogueSync::missing_op_cards_data()
{
    QTest::addColumn<QJsonArray>("cards");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("rows");

    // The base print, an alternate art with a market price, a reprint and
    // a print without a picture of its own (named by its place: 4).
    QTest::newRow("one row per print")
        << json_array(R"json([{"id":"OP05-119","name":"Monkey.D.Luffy","number":"OP05-119","rarity":"Leader",
                           "images":[{"type":"front","small":"https://img.example/onepiece/OP05-119/s.png",
                                      "large":"https://img.example/onepiece/OP05-119/l.png"}],
                           "variants":[
                             {"name":"normal","prices":[{"market":"n/a"}],
                              "images":[{"type":"front","small":"https://img.example/onepiece/OP05-119/s.png",
                                         "large":"https://img.example/onepiece/OP05-119/l.png"}]},
                             {"name":"altArt","prices":[{"market":null},{"market":12.5}],
                              "images":[{"type":"front","small":"https://img.example/onepiece/OP05-119_p1/s.png",
                                         "large":"https://img.example/onepiece/OP05-119_p1/l.png"}]},
                             {"name":"Reprint","prices":[{"market":3}],
                              "images":[{"type":"front","small":"https://img.example/onepiece/OP05-119_r1/s.png"}]},
                             {"name":"PreRelease","images":[]}]}])json")
        << QStringList()
        << QStringList{
               QStringLiteral("op_OP05-119|Monkey.D.Luffy|op_OP05|OP05-119|Leader - Base|"
                              "https://img.example/onepiece/OP05-119/s.png|"
                              "https://img.example/onepiece/OP05-119/l.png|0"),
               QStringLiteral("op_OP05-119_p1|Monkey.D.Luffy|op_OP05|OP05-119|Leader - altArt|"
                              "https://img.example/onepiece/OP05-119_p1/s.png|"
                              "https://img.example/onepiece/OP05-119_p1/l.png|12.5"),
               QStringLiteral("op_OP05-119__4|Monkey.D.Luffy|op_OP05|OP05-119|Leader - PreRelease|"
                              "https://img.example/onepiece/OP05-119/s.png|"
                              "https://img.example/onepiece/OP05-119/l.png|0")};

    // A card without variants gives one row: its id, its rarity unchanged (no " - Base") and the
    // rarity estimate 0.1. The card with no id is dropped.
    QTest::newRow("card without prints")
        << json_array(R"json([{"id":"OP05-001","name":"Sabo","number":"OP05-001","rarity":"Uncommon",
                           "images":[{"type":"front","small":"s.png","large":"l.png"}]},
                          {"name":"No id","rarity":"Common"}])json")
        << QStringList() << QStringList{QStringLiteral("op_OP05-001|Sabo|op_OP05|OP05-001|Uncommon|s.png|l.png|0.1")};

    // The id comes from the first address (small, else medium, else large)
    // that names a One Piece picture.
    QTest::newRow("id from the medium or large address")
        << json_array(R"json([{"id":"OP05-060","name":"Nami","number":"OP05-060","rarity":"Rare",
                           "variants":[
                             {"name":"normal",
                              "images":[{"type":"front","medium":"https://img.example/onepiece/OP05-060/m.png"}]},
                             {"name":"altArt","images":[{"type":"front","small":"https://cdn.example/x/s.png"},
                                                        {"type":"back",
                                                         "large":"https://img.example/onepiece/OP05-060_p2/l.png"}]},
                             {"name":"Textured",
                              "images":[{"type":"front","small":"https://cdn.example/y/s.png"}]}]}])json")
        << QStringList()
        << QStringList{QStringLiteral("op_OP05-060|Nami|op_OP05|OP05-060|Rare - Base|-|-|0.5"),
                       QStringLiteral("op_OP05-060_p2|Nami|op_OP05|OP05-060|Rare - altArt|"
                                      "https://cdn.example/x/s.png|-|0.5"),
                       QStringLiteral("op_OP05-060__3|Nami|op_OP05|OP05-060|Rare - Textured|"
                                      "https://cdn.example/y/s.png|-|0.5")};

    // Koala is stored and skipped; both of Hack's prints name OP05-003, so the Foil print makes
    // the same id again and is dropped. With no number the field reads "".
    QTest::newRow("stored ids and ids made twice are left out")
        << json_array(R"json([{"id":"OP05-002","name":"Koala","rarity":"Common"},
                          {"id":"OP05-003","name":"Hack","rarity":"Common",
                           "variants":[
                             {"name":"normal","images":[{"small":"https://img.example/onepiece/OP05-003/s.png"}]},
                             {"name":"Foil",
                              "images":[{"small":"https://img.example/onepiece/OP05-003/f.png"}]}]}])json")
        << QStringList{QStringLiteral("op_OP05-002")}
        << QStringList{QStringLiteral("op_OP05-003|Hack|op_OP05||Common - Base|"
                                      "https://img.example/onepiece/OP05-003/s.png|-|0.1")};
}

void TestCatalogueSync::missing_op_cards()
{
    QFETCH(QJsonArray, cards);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, rows);

    QStringList got_log;
    const QList<SyncCardRow> got = diff_missing_op_cards_against_db(QStringLiteral("op_OP05"), cards, id_set(stored),
                                                                    [&](const QString &line) { got_log << line; });
    QCOMPARE(rows_text(got), rows);
    // The count line uses the prefixed set id it was given.
    QCOMPARE(got_log, QStringList{QStringLiteral("[SYNC-OP] Missing cards in set op_OP05: %1").arg(rows.size())});
}

// ---------------------------------------------------------------- end to end

void TestCatalogueSync::pokemon_sync()
{
    OPEN_BACKEND();
    SqlInventoryBackend &b = *m_backend;
    // sv3 will be stored, tcgp-A1 is digital and sv4 has a padded English name; so two sets are
    // new, sv4pt5 (2024-01-26) before sv4 (2023-11-03).
    m_catalogue->set_expansions(json_array(R"json([
        {"id":"sv3","name":"Obsidian Flames","release_date":"2023/08/11"},
        {"id":"sv4","name":"Paradox Rift","translation":{"en":{"name":" Paradox Rift "}},"series":"Scarlet & Violet",
         "total":266,"printed_total":182,"release_date":"2023/11/03",
         "logo":"https://img.example/sv4/logo.png","symbol":"https://img.example/sv4/symbol.png"},
        {"id":"tcgp-A1","name":"Genetic Apex","release_date":"2024/10/30"},
        {"id":"sv4pt5","name":"Paldean Fates","series":"Scarlet & Violet","total":245,"printed_total":91,
         "release_date":"2024-01-26"}])json"));
    QVERIFY(b.create_set(make_set(QStringLiteral("sv3"), QStringLiteral("Obsidian Flames"))));

    // Sets.
    const QList<SyncSetRow> new_sets = m_sync->missing_sets(SyncGame::Pokemon, m_sync->fetch_sets(SyncGame::Pokemon)());
    // fetch_sets returns a callable; calling it makes the request, and missing_sets then compares
    // the answer with storage.
    QCOMPARE(ids_of(new_sets), (QStringList{QStringLiteral("sv4pt5"), QStringLiteral("sv4")}));
    m_log.clear();
    // Sets are added in the order given and each one is logged.
    QCOMPARE(m_sync->apply_sets(SyncGame::Pokemon, new_sets), 2);
    QCOMPARE(m_log, (QStringList{QStringLiteral("[SYNC] Added set: sv4pt5 - Paldean Fates"),
                                 QStringLiteral("[SYNC] Added set: sv4 - Paradox Rift")}));
    const std::optional<Set> sv4 = b.find_set(QStringLiteral("sv4"));
    QVERIFY(sv4);
    // The stored set carries every catalogue field, with the English name trimmed.
    QCOMPARE(set_text(*sv4), QStringLiteral("sv4|Paradox Rift|Scarlet & Violet|2023-11-03|266|182|"
                                            "https://img.example/sv4/logo.png|https://img.example/sv4/symbol.png"));
    m_log.clear();
    // The same rows again: each one is found stored, logged as skipped, and none is added.
    QCOMPARE(m_sync->apply_sets(SyncGame::Pokemon, new_sets), 0);
    QCOMPARE(m_log, (QStringList{QStringLiteral("[SYNC] Set sv4pt5 already exists, skipping."),
                                 QStringLiteral("[SYNC] Set sv4 already exists, skipping.")}));
    QVERIFY(m_sync->missing_sets(SyncGame::Pokemon, m_sync->fetch_sets(SyncGame::Pokemon)()).isEmpty());

    // Cards already here: one of this set, one stored under another set,
    // and the reverse twin of a card still to come.
    const BulkCreateResult pre = b.bulk_create_cards(
        {import_row(QStringLiteral("sv4-3"), QStringLiteral("Toedscool"), QStringLiteral("sv4"), 5),
         import_row(QStringLiteral("sv4-5A"), QStringLiteral("Cleffa (mine)"), QStringLiteral("sv4"), 2),
         import_row(QStringLiteral("sv4-77"), QStringLiteral("Wo-Chien (mine)"), QStringLiteral("sv3"), 1)});
    // These rows are the user's cards; none of their fields may be changed by the sync below.
    QCOMPARE(pre.inserted, 3);
    // Eleven catalogue cards: the id-less one is dropped and sv4-3 is stored in sv4, leaving nine.
    // sv4-77 stays among them because it is stored under sv3, not sv4.
    m_catalogue->set_cards(QStringLiteral("sv4"), json_array(R"json([
        {"id":"sv4-1","name":"Pineco","number":"1/182","rarity":"Common",
         "images":[{"type":"back","small":"b-s","large":"b-l"},{"type":"front","small":"f-s","large":"f-l"}]},
        {"id":"sv4-2","name":"Forretress","number":"2/182","rarity":"Uncommon","images":{"small":"o-s","large":"o-l"}},
        {"id":"sv4-3","name":"Toedscool","number":"3/182","rarity":"Common"},
        {"id":"sv4-5","name":"Cleffa","number":"5/182","rarity":"Common"},
        {"id":"sv4-6A","name":"Snom (alternate)","number":"6/182","rarity":"Common"},
        {"id":"sv4-6","name":"Snom","number":"6/182","rarity":"Common"},
        {"id":"sv4-50","name":"Iron Valiant V","number":"50/182","rarity":"Rare Holo V"},
        {"id":"sv4-77","name":"Wo-Chien","number":"77/182","rarity":"Rare"},
        {"id":"sv4-99","name":"Garchomp","number":"99/182","rarity":"Rare"},
        {"id":"sv4-200","name":"Iron Valiant","number":"200/182","rarity":"Rare"},
        {"name":"No id","number":"201/182","rarity":"Common"}])json"));

    m_log.clear();
    const QJsonArray fetched = m_sync->fetch_cards(SyncGame::Pokemon, QStringLiteral("sv4"))();
    const std::optional<FakeCatalogue::Request> cards_request =
        request_to(*m_catalogue, QStringLiteral("/pokemon/v1/expansions/sv4/cards"));
    QVERIFY(cards_request);
    // Pokemon card lists are asked for in the catalogue's own set order.
    QCOMPARE(cards_request->param(QStringLiteral("orderBy")),
             std::optional<QString>(QStringLiteral("expansion_sort_order")));
    const QList<SyncCardRow> new_cards = m_sync->missing_cards(SyncGame::Pokemon, QStringLiteral("sv4"), fetched);
    // The nine are sv4-1, 2, 5, 6A, 6, 50, 77, 99 and 200.
    QCOMPARE(m_log, QStringList{QStringLiteral("[SYNC] Missing cards in set sv4: 9")});

    m_log.clear();
    const CardApplyCounts counts = m_sync->apply_cards(SyncGame::Pokemon, new_cards, true);
    // sv4-77 exists under another set, so 8 of the 9 go in.
    QCOMPARE(counts.cards, 8);
    // Twins against printed total 182: 1A, 2A and 99A are made. sv4-5A is the user's card and
    // sv4-6A was just added from the catalogue, so both are skipped. sv4-50's rarity is not
    // eligible and 200 is past 182. sv4-6A gets no twin line of its own.
    QCOMPARE(counts.reverse, 3);
    QCOMPARE(m_log, (QStringList{
                        QStringLiteral("[SYNC] Added card: Pineco (sv4-1)"),
                        QStringLiteral("[SYNC] Added reverse holo variant: Pineco [Reverse] (sv4-1A)"),
                        QStringLiteral("[SYNC] Added card: Forretress (sv4-2)"),
                        QStringLiteral("[SYNC] Added reverse holo variant: Forretress [Reverse] (sv4-2A)"),
                        QStringLiteral("[SYNC] Added card: Cleffa (sv4-5)"),
                        QStringLiteral("[SYNC] Reverse holo variant sv4-5A already exists, skipping."),
                        QStringLiteral("[SYNC] Added card: Snom (alternate) (sv4-6A)"),
                        QStringLiteral("[SYNC] Added card: Snom (sv4-6)"),
                        QStringLiteral("[SYNC] Reverse holo variant sv4-6A already exists, skipping."),
                        QStringLiteral("[SYNC] Added card: Iron Valiant V (sv4-50)"),
                        QStringLiteral("[SYNC] Card sv4-77 already exists, skipping."),
                        QStringLiteral("[SYNC] Added card: Garchomp (sv4-99)"),
                        QStringLiteral("[SYNC] Added reverse holo variant: Garchomp [Reverse] (sv4-99A)"),
                        QStringLiteral("[SYNC] Added card: Iron Valiant (sv4-200)"),
                    }));

    // A twin is named "<name> [Reverse]", has rarity "Reverse", copies the number and has no price
    // or pictures. sv4-3 and sv4-5A keep the user's data, untouched by the catalogue.
    const QMap<QString, QString> expected{
        {QStringLiteral("sv4-1"), QStringLiteral("sv4-1|Pineco|sv4|1/182|Common|0|0.1|f-s|f-l")},
        {QStringLiteral("sv4-1A"), QStringLiteral("sv4-1A|Pineco [Reverse]|sv4|1/182|Reverse|0|-|-|-")},
        {QStringLiteral("sv4-2"), QStringLiteral("sv4-2|Forretress|sv4|2/182|Uncommon|0|0.1|o-s|o-l")},
        {QStringLiteral("sv4-2A"), QStringLiteral("sv4-2A|Forretress [Reverse]|sv4|2/182|Reverse|0|-|-|-")},
        {QStringLiteral("sv4-3"), QStringLiteral("sv4-3|Toedscool|sv4|-|-|5|-|-|-")},
        {QStringLiteral("sv4-5"), QStringLiteral("sv4-5|Cleffa|sv4|5/182|Common|0|0.1|-|-")},
        {QStringLiteral("sv4-5A"), QStringLiteral("sv4-5A|Cleffa (mine)|sv4|-|-|2|-|-|-")},
        {QStringLiteral("sv4-6"), QStringLiteral("sv4-6|Snom|sv4|6/182|Common|0|0.1|-|-")},
        {QStringLiteral("sv4-6A"), QStringLiteral("sv4-6A|Snom (alternate)|sv4|6/182|Common|0|0.1|-|-")},
        {QStringLiteral("sv4-50"), QStringLiteral("sv4-50|Iron Valiant V|sv4|50/182|Rare Holo V|0|2|-|-")},
        {QStringLiteral("sv4-99"), QStringLiteral("sv4-99|Garchomp|sv4|99/182|Rare|0|0|-|-")},
        {QStringLiteral("sv4-99A"), QStringLiteral("sv4-99A|Garchomp [Reverse]|sv4|99/182|Reverse|0|-|-|-")},
        {QStringLiteral("sv4-200"), QStringLiteral("sv4-200|Iron Valiant|sv4|200/182|Rare|0|0|-|-")},
    };
    QCOMPARE(stored_by_id(QStringLiteral("sv4")), expected.values());
    // The user's card under sv3 keeps its set and name; the sync did not move it.
    const std::optional<Card> elsewhere = b.get_card(QStringLiteral("sv4-77"));
    QVERIFY(elsewhere);
    QCOMPARE(card_text(*elsewhere), QStringLiteral("sv4-77|Wo-Chien (mine)|sv3|-|-|1|-|-|-"));

    // The same rows again add nothing, twins included.
    m_log.clear();
    const CardApplyCounts again = m_sync->apply_cards(SyncGame::Pokemon, new_cards, true);
    QCOMPARE(again.cards, 0);
    QCOMPARE(again.reverse, 0);
    // One skip line per row and no twin lines, since each card is found stored first.
    QCOMPARE(m_log.size(), new_cards.size());
    QCOMPARE(m_log.first(), QStringLiteral("[SYNC] Card sv4-1 already exists, skipping."));
    QCOMPARE(stored_by_id(QStringLiteral("sv4")), expected.values());
    QCOMPARE(m_sync->missing_cards(SyncGame::Pokemon, QStringLiteral("sv4"), fetched).size(), 1); // sv4-77, elsewhere
}

void TestCatalogueSync::one_piece_sync()
{
    OPEN_BACKEND();
    SqlInventoryBackend &b = *m_backend;
    // The fake serves One Piece under this name; it is passed as the path for each fixture below.
    const QString op = QString::fromLatin1(FakeCatalogue::ONE_PIECE);
    m_catalogue->set_expansions(json_array(R"json([
        {"id":"OP01","name":"Romance Dawn","total":121,"release_date":"2022/12/02"},
        {"id":"OP05","name":"Awakening of the New Era","total":121,"release_date":"2023/12/08",
         "logo":"https://img.example/op05/logo.png","symbol":"https://img.example/op05/symbol.png"}])json"),
                                op);
    // Stored under the prefixed id, as the sync itself stores One Piece sets.
    QVERIFY(b.create_set(make_set(QStringLiteral("op_OP01"), QStringLiteral("Romance Dawn"))));

    // The set rows come out prefixed, so only op_OP05 is new.
    const QList<SyncSetRow> new_sets =
        m_sync->missing_sets(SyncGame::OnePiece, m_sync->fetch_sets(SyncGame::OnePiece)());
    QCOMPARE(ids_of(new_sets), QStringList{QStringLiteral("op_OP05")});
    m_log.clear();
    QCOMPARE(m_sync->apply_sets(SyncGame::OnePiece, new_sets), 1);
    QCOMPARE(m_log, QStringList{QStringLiteral("[SYNC-OP] Added set: op_OP05 - Awakening of the New Era")});
    const std::optional<Set> op05 = b.find_set(QStringLiteral("op_OP05"));
    QVERIFY(op05);
    QCOMPARE(set_text(*op05), QStringLiteral("op_OP05|Awakening of the New Era|One Piece|2023-12-08|121|121|"
                                             "https://img.example/op05/logo.png|https://img.example/op05/symbol.png"));
    m_log.clear();
    QCOMPARE(m_sync->apply_sets(SyncGame::OnePiece, new_sets), 0);
    QCOMPARE(m_log, QStringList{QStringLiteral("[SYNC-OP] Set op_OP05 already exists, skipping.")});

    m_catalogue->set_cards(QStringLiteral("OP05"), json_array(R"json([
        {"id":"OP05-119","name":"Monkey.D.Luffy","number":"OP05-119","rarity":"Leader",
         "images":[{"type":"front","small":"https://img.example/onepiece/OP05-119/s.png",
                    "large":"https://img.example/onepiece/OP05-119/l.png"}],
         "variants":[
           {"name":"normal","images":[{"type":"front","small":"https://img.example/onepiece/OP05-119/s.png"}]},
           {"name":"altArt","prices":[{"market":12.5}],
            "images":[{"type":"front","small":"https://img.example/onepiece/OP05-119_p1/s.png",
                       "large":"https://img.example/onepiece/OP05-119_p1/l.png"}]},
           {"name":"Reprint","images":[{"type":"front","small":"https://img.example/onepiece/OP05-119_r1/s.png"}]}]},
        {"id":"OP05-001","name":"Sabo","number":"OP05-001","rarity":"Common"}])json"),
                           op);
    // The call takes the stored id op_OP05; the request goes to the raw OP05 and is ordered by
    // number.
    const QJsonArray fetched = m_sync->fetch_cards(SyncGame::OnePiece, QStringLiteral("op_OP05"))();
    const std::optional<FakeCatalogue::Request> cards_request =
        request_to(*m_catalogue, QStringLiteral("/onepiece/v1/expansions/OP05/cards"));
    QVERIFY(cards_request);
    QCOMPARE(cards_request->param(QStringLiteral("orderBy")), std::optional<QString>(QStringLiteral("number")));
    const QList<SyncCardRow> new_cards = m_sync->missing_cards(SyncGame::OnePiece, QStringLiteral("op_OP05"), fetched);

    // Reverse twins are a Pokemon thing, whatever the page asked for.
    m_log.clear();
    // Three rows are added: Luffy's base print, the altArt, and Sabo. The Reprint yields no card,
    // as in the compare data, and no twins are made.
    const CardApplyCounts counts = m_sync->apply_cards(SyncGame::OnePiece, new_cards, true);
    QCOMPARE(counts.cards, 3);
    QCOMPARE(counts.reverse, 0);
    QCOMPARE(m_log, (QStringList{QStringLiteral("[SYNC-OP] Added card: Monkey.D.Luffy (op_OP05-119)"),
                                 QStringLiteral("[SYNC-OP] Added card: Monkey.D.Luffy (op_OP05-119_p1)"),
                                 QStringLiteral("[SYNC-OP] Added card: Sabo (op_OP05-001)")}));
    // Sorted by id, so Sabo's op_OP05-001 comes first. The base print keeps the large picture from
    // the card's own images, since its normal variant gives only a small one.
    QCOMPARE(stored_by_id(QStringLiteral("op_OP05")), (QStringList{
                         QStringLiteral("op_OP05-001|Sabo|op_OP05|OP05-001|Common|0|0.1|-|-"),
                         QStringLiteral("op_OP05-119|Monkey.D.Luffy|op_OP05|OP05-119|Leader - Base|0|0|"
                                        "https://img.example/onepiece/OP05-119/s.png|"
                                        "https://img.example/onepiece/OP05-119/l.png"),
                         QStringLiteral("op_OP05-119_p1|Monkey.D.Luffy|op_OP05|OP05-119|Leader - altArt|0|12.5|"
                                        "https://img.example/onepiece/OP05-119_p1/s.png|"
                                        "https://img.example/onepiece/OP05-119_p1/l.png"),
                     }));

    m_log.clear();
    const CardApplyCounts again = m_sync->apply_cards(SyncGame::OnePiece, new_cards, true);
    QCOMPARE(again.cards, 0);
    // On the second run every row is skipped; the last line belongs to Sabo, the last row.
    QCOMPARE(m_log.last(), QStringLiteral("[SYNC-OP] Card op_OP05-001 already exists, skipping."));
    // After the apply, the compare finds nothing missing.
    QVERIFY(m_sync->missing_cards(SyncGame::OnePiece, QStringLiteral("op_OP05"), fetched).isEmpty());
}

void TestCatalogueSync::server_only_games_data()
{
    QTest::addColumn<QString>("backend");
    // The game is carried as an int and cast back to SyncGame in the test.
    QTest::addColumn<int>("game");
    QTest::addColumn<QString>("prefix");
    for (const QString &backend : kBackends) {
        backend_row(backend, "magic") << static_cast<int>(SyncGame::Mtg) << QStringLiteral("mtg_");
        backend_row(backend, "riftbound") << static_cast<int>(SyncGame::Riftbound) << QStringLiteral("rb_");
    }
}

// Magic and Riftbound sync only where the catalogue address of the game is
// configured (the inventory server); their rows carry the game's prefix.
void TestCatalogueSync::server_only_games()
{
    OPEN_BACKEND();
    QFETCH(int, game);
    QFETCH(QString, prefix);
    const SyncGame g = static_cast<SyncGame>(game);
    // The fake serves the game under "/<game>/v1", built from the same name the backend uses for
    // the game.
    const QString path = QStringLiteral("/%1/v1").arg(to_string(g));

    // The program's sync has no address for the game: it refuses before any request.
    QVERIFY_THROWS_EXCEPTION(ScrydexError, m_sync->fetch_sets(g)());
    // The refusal comes before any request reaches the fake.
    QCOMPARE(m_catalogue->request_count(), 0);

    ScrydexConfig pokemon;
    pokemon.base_url = m_catalogue->base_url(QString::fromLatin1(FakeCatalogue::POKEMON));
    ScrydexConfig one_piece;
    one_piece.base_url = m_catalogue->base_url(QString::fromLatin1(FakeCatalogue::ONE_PIECE));
    // Pokemon and One Piece are configured as in open(); the client of this game is then set by
    // hand below.
    auto clients = std::make_shared<CatalogueClients>(pokemon, one_piece, [this](int s) { m_waits.append(s); });
    ScrydexConfig own;
    own.base_url = m_catalogue->base_url(path);
    (g == SyncGame::Mtg ? clients->mtg : clients->riftbound) = std::make_unique<ScrydexClient>(own);
    // This sync takes the shared clients, so it can reach the game that m_sync cannot.
    LocalCatalogueSync server_sync(*m_backend, clients, sink());

    m_catalogue->set_expansions(json_array(R"json([
        {"id":"old","name":"Old Set","total":10,"release_date":"2020-01-01"},
        {"id":"new","name":" New Set ","total":250,"printed_total":240,"release_date":"2024/03/01"}])json"),
                                path);
    // The stored old set carries the game's prefix, so only the new one is missing.
    QVERIFY(m_backend->create_set(make_set(prefix + QStringLiteral("old"), QStringLiteral("Old Set"))));
    const QList<SyncSetRow> sets = server_sync.missing_sets(g, server_sync.fetch_sets(g)());
    QCOMPARE(ids_of(sets), QStringList{prefix + QStringLiteral("new")});
    // The name is trimmed, the series is the game's label and the printed total 240 is used over
    // the total 250.
    QCOMPARE(sets.first().name, QStringLiteral("New Set"));
    QCOMPARE(sets.first().series, game_label(g));
    QCOMPARE(sets.first().printedTotal, 240);
    QCOMPARE(server_sync.apply_sets(g, sets), 1);
    // Both of the game's sets are listed under its name.
    QCOMPARE(m_backend->sets_for_sync(to_string(g)).size(), qsizetype(2));

    m_catalogue->set_cards(QStringLiteral("new"), json_array(R"json([
        {"id":"new-1","name":"Bolt","number":"1","rarity":"Common",
         "images":[{"type":"front","small":"https://img.example/1s.png","large":"https://img.example/1l.png"}]},
        {"id":"new-2","name":"Giant","number":"2","rarity":"Rare"}])json"),
                           path);
    const QString set_id = prefix + QStringLiteral("new");
    const QList<SyncCardRow> cards = server_sync.missing_cards(g, set_id, server_sync.fetch_cards(g, set_id)());
    // Card ids carry the game's prefix, in catalogue order.
    QCOMPARE(ids_of(cards), (QStringList{prefix + QStringLiteral("new-1"), prefix + QStringLiteral("new-2")}));
    // Twins are a Pokemon print: asked for or not, none are made.
    const CardApplyCounts counts = server_sync.apply_cards(g, cards, true);
    QCOMPARE(counts.cards, 2);
    QCOMPARE(counts.reverse, 0);
    // Bolt is Common but gets price 0 here, where the Pokemon and One Piece estimates give 0.1;
    // its number and pictures come straight from the catalogue.
    QCOMPARE(stored_by_id(set_id).first(), QStringLiteral("%1new-1|Bolt|%1new|1|Common|0|0|https://img.example/1s.png|"
                                                          "https://img.example/1l.png")
                                               .arg(prefix));
    // A second fetch and compare find nothing missing.
    QVERIFY(server_sync.missing_cards(g, set_id, server_sync.fetch_cards(g, set_id)()).isEmpty());
}

void TestCatalogueSync::reverse_twins_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("printed_total");
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("generate");
    QTest::addColumn<bool>("one_piece");
    QTest::addColumn<bool>("twin");
    for (const QString &backend : kBackends) {
        // Columns after the backend: the set's printed total, the card's number, whether twins are
        // asked for, whether the game is One Piece, and whether a twin must appear.
        backend_row(backend, "within the printed total") << 165 << QStringLiteral("165/165") << true << false << true;
        backend_row(backend, "past the printed total") << 165 << QStringLiteral("180/165") << true << false << false;
        // A set stored without a printed total (0) excludes nothing.
        backend_row(backend, "printed total 0") << 0 << QStringLiteral("180") << true << false << true;
        backend_row(backend, "not asked for") << 165 << QStringLiteral("7") << false << false << false;
        backend_row(backend, "one piece") << 165 << QStringLiteral("7") << true << true << false;
    }
}

void TestCatalogueSync::reverse_twins()
{
    OPEN_BACKEND();
    QFETCH(int, printed_total);
    QFETCH(QString, number);
    QFETCH(bool, generate);
    QFETCH(bool, one_piece);
    QFETCH(bool, twin);
    const SyncGame game = one_piece ? SyncGame::OnePiece : SyncGame::Pokemon;
    // The set is made through the sync so its printed total is stored as the twin rule will read
    // it.
    QCOMPARE(m_sync->apply_sets(game, {sync_set(QStringLiteral("s1"), QStringLiteral("Set One"), printed_total)}), 1);

    // The card's rarity is "Rare", which is eligible, so only the number, the printed total, the
    // flag and the game decide.
    const CardApplyCounts counts = m_sync->apply_cards(
        game, {sync_card(QStringLiteral("s1-x"), QStringLiteral("Card"), QStringLiteral("s1"), number,
                         QStringLiteral("Rare"))},
        generate);

    QCOMPARE(counts.cards, 1);
    QCOMPARE(counts.reverse, twin ? 1 : 0);
    // A twin's id is the card's id with "A" appended.
    QCOMPARE(m_backend->get_card(QStringLiteral("s1-xA")).has_value(), twin);
}

void TestCatalogueSync::fetch_failures_data()
{
    QTest::addColumn<SyncGame>("game");
    QTest::addColumn<QString>("set_id"); // empty: the set list
    // The fake answers 500 to this path on every attempt.
    QTest::addColumn<QString>("path");   // the request that keeps failing
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("pokemon cards")
        << SyncGame::Pokemon << QStringLiteral("sv4") << QStringLiteral("/pokemon/v1/expansions/sv4/cards")
        << QStringLiteral("Scrydex answered 500 for /expansions/sv4/cards")
        << QStringList{QStringLiteral(
               "[SCRYDEX] get_expansion_cards failed for sv4: Scrydex answered 500 for /expansions/sv4/cards")};
    QTest::newRow("one piece sets")
        << SyncGame::OnePiece << QString() << QStringLiteral("/onepiece/v1/expansions")
        << QStringLiteral("Scrydex answered 500 for /expansions")
        << QStringList{QStringLiteral("[SCRYDEX-OP] get_expansions failed: Scrydex answered 500 for /expansions")};
    QTest::newRow("one piece cards")
        << SyncGame::OnePiece << QStringLiteral("op_OP05") << QStringLiteral("/onepiece/v1/expansions/OP05/cards")
        << QStringLiteral("Scrydex answered 500 for /expansions/OP05/cards")
        << QStringList{QStringLiteral("[SCRYDEX-OP] get_expansion_cards failed for op_OP05: "
                                      "Scrydex answered 500 for /expansions/OP05/cards")};
    // The cached set list reports its own failures.
    QTest::newRow("pokemon sets") << SyncGame::Pokemon << QString() << QStringLiteral("/pokemon/v1/expansions")
                                  << QStringLiteral("Scrydex answered 500 for /expansions") << QStringList();
    // No path: the error comes from the sync itself, before any request.
    QTest::newRow("server-only game")
        << SyncGame::Mtg << QString() << QString()
        << QStringLiteral("Magic is synced through the inventory server; sign in (API mode) to sync it.")
        << QStringList();
}

// A failed fetch must reach the page as an error: an empty list would read
// as "nothing missing".
void TestCatalogueSync::fetch_failures()
{
    QFETCH(SyncGame, game);
    QFETCH(QString, set_id);
    QFETCH(QString, path);
    QFETCH(QString, error);
    QFETCH(QStringList, log);
    QVERIFY(open(QStringLiteral("sqlite")));
    // Both clients are configured apart from base_url by default, so the Pokemon client's
    // max_retries holds for One Piece too; scripting that many 500s makes every attempt fail.
    const int attempts = m_pokemon_client->config().max_retries;
    if (!path.isEmpty())
        m_catalogue->script_answers(QList<ScriptedAnswer>(attempts, ScriptedAnswer::status_code(500, path)));

    QString thrown;
    try {
        if (set_id.isEmpty())
            m_sync->fetch_sets(game)();
        else
            m_sync->fetch_cards(game, set_id)();
    } catch (const ScrydexError &e) {
        // The message is read as UTF-8 and compared whole.
        thrown = QString::fromUtf8(e.what());
    }

    QCOMPARE(thrown, error);
    QCOMPARE(m_log, log);
    // With no path no request is made; otherwise each retry made exactly one request.
    QCOMPARE(m_catalogue->request_count(), path.isEmpty() ? 0 : attempts);
}

// ---------------------------------------------------------------- backend catalogue calls

void TestCatalogueSync::sets_for_sync()
{
    OPEN_BACKEND();
    SqlInventoryBackend &b = *m_backend;
    // Six sets across two games, svp without a date.
    for (const Set &s : {make_set(QStringLiteral("sv1"), QStringLiteral("Scarlet & Violet"), QDate(2023, 3, 31)),
                         make_set(QStringLiteral("op_OP01"), QStringLiteral("Romance Dawn"), QDate(2022, 12, 2)),
                         make_set(QStringLiteral("svp"), QStringLiteral("Promos")),
                         make_set(QStringLiteral("sv4"), QStringLiteral("Paradox Rift"), QDate(2023, 11, 3)),
                         make_set(QStringLiteral("op_OP05"), QStringLiteral("Awakening"), QDate(2023, 12, 8)),
                         make_set(QStringLiteral("sv1a"), QStringLiteral("Triplet Beat"), QDate(2023, 3, 31))})
        QVERIFY(b.create_set(s));

    // Newest first, undated last on either back end, equal dates by id.
    QCOMPARE(ids_of(b.sets_for_sync(QStringLiteral("pokemon"))),
             (QStringList{QStringLiteral("sv4"), QStringLiteral("sv1"), QStringLiteral("sv1a"),
                          QStringLiteral("svp")}));
    // The One Piece list holds only prefixed sets.
    QCOMPARE(ids_of(b.sets_for_sync(QStringLiteral("one_piece"))),
             (QStringList{QStringLiteral("op_OP05"), QStringLiteral("op_OP01")}));
    // "all" mixes both games by date: op_OP05 2023-12-08, sv4 2023-11-03, then sv1 and sv1a on
    // 2023-03-31 ordered by id, then op_OP01 2022-12-02, with the undated svp last.
    QCOMPARE(ids_of(b.sets_for_sync(QStringLiteral("all"))),
             (QStringList{QStringLiteral("op_OP05"), QStringLiteral("sv4"), QStringLiteral("sv1"),
                          QStringLiteral("sv1a"), QStringLiteral("op_OP01"), QStringLiteral("svp")}));
}

void TestCatalogueSync::find_and_create_set()
{
    OPEN_BACKEND();
    SqlInventoryBackend &b = *m_backend;
    Set full = make_set(QStringLiteral("sv4"), QStringLiteral("Paradox Rift"), QDate(2023, 11, 3));
    full.series = QStringLiteral("Scarlet & Violet");
    full.total = 266;
    full.total_printed = 182;
    full.logo_url = QStringLiteral("https://img.example/sv4/logo.png");
    full.symbol_url = QStringLiteral("https://img.example/sv4/symbol.png");

    QVERIFY(!b.find_set(QStringLiteral("sv4")));
    QVERIFY(b.create_set(full));
    const std::optional<Set> stored = b.find_set(QStringLiteral("sv4"));
    QVERIFY(stored);
    // The stored set has a database id that the built set lacks; set_text leaves it out, so the
    // two still compare equal.
    QVERIFY(stored->id.has_value());
    QCOMPARE(set_text(*stored), set_text(full));

    // A second set under the same id is turned down and changes nothing.
    QVERIFY(!b.create_set(make_set(QStringLiteral("sv4"), QStringLiteral("Something else"))));
    // The first set's fields are all still as stored.
    QCOMPARE(set_text(*b.find_set(QStringLiteral("sv4"))), set_text(full));
}

void TestCatalogueSync::stored_id_lookups()
{
    OPEN_BACKEND();
    SqlInventoryBackend &b = *m_backend;
    QVERIFY(b.create_set(make_set(QStringLiteral("sv1"), QStringLiteral("Scarlet & Violet"))));
    QVERIFY(b.create_set(make_set(QStringLiteral("sv4"), QStringLiteral("Paradox Rift"))));
    QCOMPARE(b.bulk_create_cards({import_row(QStringLiteral("sv1-1"), QStringLiteral("Sprigatito"),
                                             QStringLiteral("sv1")),
                                  import_row(QStringLiteral("sv4-1"), QStringLiteral("Pineco"), QStringLiteral("sv4"))})
                 .inserted,
             2);

    // In the order asked, whatever the order stored.
    QCOMPARE(b.missing_set_ids({QStringLiteral("sv9"), QStringLiteral("sv4"), QStringLiteral("sv2"),
                                QStringLiteral("sv1")}),
             (QStringList{QStringLiteral("sv9"), QStringLiteral("sv2")}));
    // An empty question gives an empty answer rather than failing.
    QVERIFY(b.missing_set_ids({}).isEmpty());
    // Ids are found whatever set they are stored under.
    QCOMPARE(b.existing_card_ids({QStringLiteral("sv4-1"), QStringLiteral("sv4-2"), QStringLiteral("sv1-1")}),
             (QSet<QString>{QStringLiteral("sv4-1"), QStringLiteral("sv1-1")}));
    QVERIFY(b.existing_card_ids({}).isEmpty());
    // card_ids_of_set, by contrast, looks only in the one set.
    QCOMPARE(b.all_set_ids(), (QSet<QString>{QStringLiteral("sv1"), QStringLiteral("sv4")}));
    QCOMPARE(b.card_ids_of_set(QStringLiteral("sv4")), QSet<QString>{QStringLiteral("sv4-1")});
}

void TestCatalogueSync::bulk_create_cards()
{
    OPEN_BACKEND();
    SqlInventoryBackend &b = *m_backend;
    QVERIFY(b.create_set(make_set(QStringLiteral("sv4"), QStringLiteral("Paradox Rift"))));
    QCOMPARE(b.bulk_create_cards({import_row(QStringLiteral("sv4-1"), QStringLiteral("Pineco"),
                                             QStringLiteral("sv4"), 3)})
                 .inserted,
             1);

    // Given fields are stored; uuid and created_at are left for the backend to fill.
    ImportCardRow defaults =
        import_row(QStringLiteral("sv4-2"), QStringLiteral("Forretress"), QStringLiteral("sv4"), 4);
    defaults.card_number = QStringLiteral("2/182");
    defaults.condition = QStringLiteral("NM");
    defaults.current_value = 1.25;
    defaults.sticker_price = 2.0;
    defaults.location = QStringLiteral("Binder 3");
    // This row carries its own uuid and created_at, which must be stored as given.
    ImportCardRow given = import_row(QStringLiteral("sv4-3"), QStringLiteral("Toedscool"), QStringLiteral("sv4"));
    given.uuid = QStringLiteral("0b9e5c1e-3f4a-4c6e-9d51-8a2f7f0e6b11");
    given.created_at = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    // sv4-1 is already stored, so this row is skipped and reported.
    ImportCardRow stored_again = import_row(QStringLiteral("sv4-1"), QStringLiteral("Pineco (new)"),
                                            QStringLiteral("sv4"), 9);
    // A second sv4-2 in the same batch: inserted is 2 (defaults and given) and skipped_existing
    // lists only sv4-1, so this repeat is dropped without a report.
    ImportCardRow repeated = import_row(QStringLiteral("sv4-2"), QStringLiteral("Forretress (again)"),
                                        QStringLiteral("sv4"), 7);

    // A second of slack on each side allows for the time precision of the stored value.
    const QDateTime before = Database::now_utc().addSecs(-1);
    const BulkCreateResult result = b.bulk_create_cards({defaults, stored_again, given, repeated});
    const QDateTime after = Database::now_utc().addSecs(1);

    QCOMPARE(result.inserted, 2);
    QCOMPARE(result.skipped_existing, QStringList{QStringLiteral("sv4-1")});
    // A stored card is never updated.
    QCOMPARE(card_text(*b.get_card(QStringLiteral("sv4-1"))), QStringLiteral("sv4-1|Pineco|sv4|-|-|3|-|-|-"));

    const std::optional<Card> made = b.get_card(QStringLiteral("sv4-2"));
    QVERIFY(made);
    // The stored row has no rarity and no pictures, as the import row gave none.
    QCOMPARE(card_text(*made), QStringLiteral("sv4-2|Forretress|sv4|2/182|-|4|1.25|-|-"));
    QCOMPARE(made->condition, defaults.condition);
    QCOMPARE(made->sticker_price, defaults.sticker_price);
    QCOMPARE(made->location, defaults.location);
    // The generated uuid must parse; a null result fails with the value printed.
    QVERIFY2(!QUuid::fromString(made->uuid).isNull(), qPrintable(made->uuid));
    QVERIFY(made->created_at && made->updated_at);
    QVERIFY2(*made->created_at >= before && *made->created_at <= after,
             qPrintable(made->created_at->toString(Qt::ISODateWithMs)));

    const std::optional<Card> kept = b.get_card(QStringLiteral("sv4-3"));
    QVERIFY(kept);
    QCOMPARE(kept->uuid, *given.uuid);
    QCOMPARE(kept->created_at, given.created_at);
}

void TestCatalogueSync::refused_card_row_stores_nothing_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("bulk");
    QTest::addColumn<int>("good");
    QTest::addColumn<int>("refused_at");
    for (const QString &backend : kBackends) {
        // Columns: whether the bulk import or the sync apply runs, the number of good rows, and
        // the index before which the refused row is placed. For example 4 and 2 give s1-1, s1-2,
        // bad, s1-3, s1-4.
        backend_row(backend, "sync apply") << false << 4 << 2;
        // Past the first statement of many rows, so the rows already sent must go too.
        backend_row(backend, "bulk import") << true << 600 << 500;
        // Big enough for SQLite to drop the list indexes for the insert: they must come back.
        backend_row(backend, "big bulk import") << true << 6000 << 5500;
    }
}

void TestCatalogueSync::refused_card_row_stores_nothing()
{
    OPEN_BACKEND();
    QFETCH(bool, bulk);
    SqlInventoryBackend &b = *m_backend;
    QVERIFY(b.create_set(make_set(QStringLiteral("s1"), QStringLiteral("Set One"))));
    // A plain failure, not a key clash, so the backend must pass it on as an error.
    refuse_insert(QStringLiteral("cards"), QStringLiteral("id"), QStringLiteral("bad"), false);

    QFETCH(int, good);
    QFETCH(int, refused_at);
    QStringList good_ids;
    for (int i = 1; i <= good; ++i)
        good_ids << QStringLiteral("s1-%1").arg(i);
    QList<SyncCardRow> sync_rows;
    QList<ImportCardRow> import_rows;
    for (int i = 0; i < good; ++i) {
        if (i == refused_at) {
            sync_rows << sync_card(QStringLiteral("bad"), QStringLiteral("Bad"), QStringLiteral("s1"),
                                   QStringLiteral("9"), QStringLiteral("Common"));
            import_rows << import_row(QStringLiteral("bad"), QStringLiteral("Bad"), QStringLiteral("s1"));
        }
        sync_rows << sync_card(good_ids[i], QStringLiteral("Card"), QStringLiteral("s1"), QString::number(i + 1),
                               QStringLiteral("Common"));
        import_rows << import_row(good_ids[i], QStringLiteral("Card"), QStringLiteral("s1"));
    }

    std::optional<BackendError> failure;
    try {
        if (bulk)
            b.bulk_create_cards(import_rows);
        else
            b.apply_new_cards(sync_rows, true, false, sink());
    } catch (const BackendError &e) {
        failure = e;
    }
    QVERIFY(failure);
    // The error is reported as a failure of the Failure kind, carrying the trigger's message.
    QCOMPARE(failure->kind, BackendError::Kind::Failure);
    QVERIFY2(failure->text.contains(QLatin1String("refused by the test")), qPrintable(failure->text));
    // Not one row is left, not even those placed before the refused one.
    QVERIFY(b.card_ids_of_set(QStringLiteral("s1")).isEmpty());
    const QString indexes_left =
        b.database().is_postgres()
            ? QStringLiteral("SELECT COUNT(*) FROM pg_indexes WHERE indexname LIKE 'ix_cards_%'")
            : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_cards_%'");
    // The ix_cards_ index count must be back at five after the failure, on either back end.
    QCOMPARE(b.database().scalar(indexes_left).toInt(), 5);
    b.database().rollback();

    // Nothing is left open: the same rows without the refused one go in.
    if (bulk) {
        // The same rows without the refused one; all must now go in, which shows no transaction or
        // lock was left open by the failure.
        import_rows.removeIf([](const ImportCardRow &r) { return r.id == QLatin1String("bad"); });
        QCOMPARE(b.bulk_create_cards(import_rows).inserted, good);
    } else {
        sync_rows.removeIf([](const SyncCardRow &r) { return r.id == QLatin1String("bad"); });
        QCOMPARE(b.apply_new_cards(sync_rows, true, false, sink()).cards, good);
    }
    // Every good id is stored, counted through a lookup separate from the insert's own count.
    QCOMPARE(b.existing_card_ids(good_ids).size(), qsizetype(good));
}

void TestCatalogueSync::refused_set_row_stores_nothing_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("one_piece");
    QTest::addColumn<bool>("as_unique");
    QTest::addColumn<QString>("logged");
    for (const QString &backend : kBackends) {
        // Columns after the backend: which game's set path runs, whether the refusal looks like a
        // key clash, and the start of the expected log line (empty when an error is expected
        // instead).
        backend_row(backend, "key stored meanwhile") << false << true
                                                     << QStringLiteral("[DB] IntegrityError while inserting sets: ");
        backend_row(backend, "one piece key stored meanwhile")
            << true << true << QStringLiteral("[DB] IntegrityError while inserting OP sets: ");
        backend_row(backend, "other failure") << false << false << QString();
    }
}

// A set stored by someone else between the check and the insert rolls the
// whole batch back and gives 0; any other failure is passed on.
void TestCatalogueSync::refused_set_row_stores_nothing()
{
    OPEN_BACKEND();
    QFETCH(bool, one_piece);
    QFETCH(bool, as_unique);
    QFETCH(QString, logged);
    SqlInventoryBackend &b = *m_backend;
    // Only a set_id of "bad" is refused; the trigger stays in place for the rest of the test.
    refuse_insert(QStringLiteral("sets"), QStringLiteral("set_id"), QStringLiteral("bad"), as_unique);
    const QList<SyncSetRow> good{sync_set(QStringLiteral("s1"), QStringLiteral("Set One")),
                                 sync_set(QStringLiteral("s2"), QStringLiteral("Set Two"))};
    // The refused row sits between two good ones, so s1 reaches the database before the refusal.
    const QList<SyncSetRow> batch{good[0], sync_set(QStringLiteral("bad"), QStringLiteral("Bad")), good[1]};

    std::optional<int> added;
    std::optional<BackendError> failure;
    try {
        added = b.apply_new_sets(batch, one_piece, sink());
    } catch (const BackendError &e) {
        failure = e;
    }

    if (as_unique) {
        // A key clash makes the call return 0 and log an IntegrityError line tagged for the game,
        // followed by the database's message.
        QCOMPARE(added, std::optional<int>(0));
        QVERIFY2(m_log.last().startsWith(logged), qPrintable(m_log.join(QLatin1Char('\n'))));
    } else {
        // Any other failure comes out as a BackendError carrying the trigger's message.
        QVERIFY(failure);
        QVERIFY2(failure->text.contains(QLatin1String("refused by the test")), qPrintable(failure->text));
    }
    // Either way, s1 is gone too: the whole batch was rolled back.
    QVERIFY(b.all_set_ids().isEmpty());

    // The trigger is still installed but does not match these ids; both go in, so the failed batch
    // left nothing behind.
    QCOMPARE(b.apply_new_sets(good, one_piece, sink()), 2);
    QCOMPARE(b.all_set_ids(), (QSet<QString>{QStringLiteral("s1"), QStringLiteral("s2")}));
}

// QTEST_GUILESS_MAIN gives the QCoreApplication the fake catalogue and the QSql calls need,
// without a GUI.
QTEST_GUILESS_MAIN(TestCatalogueSync)
#include "test_catalogue_sync.moc"
