#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/database_url.h"
#include "core/records.h"
#include "data/db/schema.h"

#include "support/pg_env.h"
#include "support/stdout_capture.h"
#include "support/test_databases.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <ctime>
#include <memory>

using namespace torva;
using torva::test::StdoutCapture;
using torva::test::add_backends;

namespace {

Card make_card(const QString &id, const QString &name = QStringLiteral("Pikachu"))
{
    Card c;
    c.id = id;
    c.name = name;
    c.card_number = QStringLiteral("25");
    c.quantity = 1;
    c.current_value = 1.5;
    return c;
}

CardPSA make_psa(const QString &card_id, int grade, int qty)
{
    CardPSA p;
    p.card_id = card_id;
    p.grade = grade;
    p.quantity = qty;
    return p;
}

CardVariant make_variant(const QString &card_id, const QString &name, int qty)
{
    CardVariant v;
    v.card_id = card_id;
    v.name = name;
    v.quantity = qty;
    return v;
}

CardPriceHistory make_history(const QString &card_id)
{
    CardPriceHistory h;
    h.card_id = card_id;
    h.event_type = QStringLiteral("sale");
    h.qty_delta = -1;
    h.unit_sticker_price = 2.0;
    return h;
}

QStringList column_values(Database &db, const QString &sql, const QVariantList &binds = {}, int column = 0)
{
    QStringList out;
    QSqlQuery q = db.exec(sql, binds);
    while (q.next())
        out << q.value(column).toString();
    return out;
}

qint64 rows_for(Database &db, const QString &table, const QString &card_id)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE card_id = ?").arg(table), {card_id}).toLongLong();
}

// "type" or "type NOT NULL" of one column, in the back end's own words.
QString column_decl(Database &db, const QString &table, const QString &column)
{
    if (db.is_sqlite()) {
        QSqlQuery q = db.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
        while (q.next()) {
            if (q.value(1).toString() == column)
                return q.value(2).toString() + (q.value(3).toInt() ? QStringLiteral(" NOT NULL") : QString());
        }
        return QString();
    }
    QSqlQuery q = db.exec(QStringLiteral("SELECT data_type, character_maximum_length, is_nullable "
                                         "FROM information_schema.columns WHERE table_schema = current_schema() "
                                         "AND table_name = ? AND column_name = ?"),
                          {table, column});
    if (!q.next())
        return QString();
    QString decl = q.value(0).toString();
    if (!q.value(1).isNull())
        decl += QStringLiteral("(%1)").arg(q.value(1).toInt());
    if (q.value(2).toString() == QLatin1String("NO"))
        decl += QStringLiteral(" NOT NULL");
    return decl;
}

// Column lists of the table's unique keys (primary key excluded), e.g. "card_id, grade".
QStringList unique_keys(Database &db, const QString &table)
{
    QStringList out;
    if (db.is_sqlite()) {
        QSqlQuery list = db.exec(QStringLiteral("PRAGMA index_list(%1)").arg(table));
        QStringList names;
        while (list.next()) {
            if (list.value(2).toInt() == 1 && list.value(3).toString() == QLatin1String("u"))
                names << list.value(1).toString();
        }
        for (const QString &name : names)
            out << column_values(db, QStringLiteral("PRAGMA index_info(%1)").arg(name), {}, 2).join(QStringLiteral(", "));
    } else {
        const QStringList defs = column_values(
            db, QStringLiteral("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = ?::regclass "
                               "AND contype = 'u'"),
            {table});
        static const QRegularExpression re(QStringLiteral("^UNIQUE \\((.*)\\)$"));
        for (const QString &d : defs)
            out << re.match(d).captured(1);
    }
    out.sort();
    return out;
}

// Foreign keys as "column -> table(column)", with " ON DELETE CASCADE" when set.
QStringList foreign_keys(Database &db, const QString &table)
{
    QStringList out;
    if (db.is_sqlite()) {
        QSqlQuery q = db.exec(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(table));
        while (q.next()) {
            QString fk = QStringLiteral("%1 -> %2(%3)")
                             .arg(q.value(3).toString(), q.value(2).toString(), q.value(4).toString());
            if (q.value(6).toString() == QLatin1String("CASCADE"))
                fk += QStringLiteral(" ON DELETE CASCADE");
            out << fk;
        }
    } else {
        const QStringList defs = column_values(
            db, QStringLiteral("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = ?::regclass "
                               "AND contype = 'f'"),
            {table});
        static const QRegularExpression re(
            QStringLiteral("^FOREIGN KEY \\((\\w+)\\) REFERENCES (\\w+)\\((\\w+)\\)( ON DELETE CASCADE)?$"));
        for (const QString &d : defs) {
            const QRegularExpressionMatch m = re.match(d);
            out << (m.hasMatch() ? QStringLiteral("%1 -> %2(%3)%4").arg(m.captured(1), m.captured(2), m.captured(3),
                                                                       m.captured(4))
                                 : d);
        }
    }
    out.sort();
    return out;
}

// "table: col, col" of a named index.
QString index_decl(Database &db, const QString &index)
{
    if (db.is_sqlite()) {
        const QString table = db.scalar(QStringLiteral("SELECT tbl_name FROM sqlite_master WHERE type = 'index' "
                                                       "AND name = ?"),
                                        {index})
                                  .toString();
        const QStringList cols = column_values(db, QStringLiteral("PRAGMA index_info(%1)").arg(index), {}, 2);
        return table + QStringLiteral(": ") + cols.join(QStringLiteral(", "));
    }
    QSqlQuery q = db.exec(QStringLiteral("SELECT tablename, indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                                         "AND indexname = ?"),
                          {index});
    if (!q.next())
        return QString();
    static const QRegularExpression re(QStringLiteral("USING btree \\((.*)\\)$"));
    return q.value(0).toString() + QStringLiteral(": ") + re.match(q.value(1).toString()).captured(1);
}

// The stored text form of a timestamp or date column: SQLite keeps the text
// itself, PostgreSQL is asked to print the stored value.
QString stored_text(Database &db, const QString &table, const QString &column, const QString &key_column,
                    const QVariant &key, bool is_date = false)
{
    QString expr = column;
    if (db.is_postgres())
        expr = is_date ? QStringLiteral("to_char(%1, 'YYYY-MM-DD')").arg(column)
                       : QStringLiteral("to_char(%1, 'YYYY-MM-DD HH24:MI:SS.US')").arg(column);
    return db.scalar(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?").arg(expr, table, key_column), {key}).toString();
}

} // namespace

// Opens a fresh database of the row's back end as `var`; skips or fails the
// test when the PostgreSQL test server is missing.
#define FRESH_DB(var)                                                                    \
    QFETCH(QString, backend);                                                            \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                        \
    const std::unique_ptr<Database> var = open_fresh(backend);                           \
    QVERIFY(var)

class TestDatabase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void schema_data() { add_backends(); }
    void schema();
    void init_db_twice_keeps_rows_data() { add_backends(); }
    void init_db_twice_keeps_rows();
    void init_db_beside_an_open_deal_on_postgres();
    void insert_card_fills_uuid_and_timestamps_data() { add_backends(); }
    void insert_card_fills_uuid_and_timestamps();
    void sqlite_stores_exact_text_forms();
    void update_card_moves_updated_at_data() { add_backends(); }
    void update_card_moves_updated_at();
    void nullable_fields_stay_null_data() { add_backends(); }
    void nullable_fields_stay_null();
    void delete_card_removes_its_rows_data() { add_backends(); }
    void delete_card_removes_its_rows();
    void delete_card_held_in_session_fails_on_postgres();
    void unique_constraints_refuse_duplicates_data();
    void unique_constraints_refuse_duplicates();
    void stock_totals_from_stored_rows_data() { add_backends(); }
    void stock_totals_from_stored_rows();
    void query_count_counts_program_statements_data() { add_backends(); }
    void query_count_counts_program_statements();

    void mask_database_url_hides_password_data();
    void mask_database_url_hides_password();
    void get_database_url_defaults_to_sqlite_data();
    void get_database_url_defaults_to_sqlite();
    void get_database_url_prints_no_password();
    void postgres_and_postgresql_schemes_open_one_database();
    void malformed_urls_are_refused_data();
    void malformed_urls_are_refused();
    void url_options_reach_the_server_data();
    void url_options_reach_the_server();

    void is_disconnect_error_data();
    void is_disconnect_error();
    void lost_connection_is_reported_and_replaced();

private:
    std::unique_ptr<Database> open_fresh(const QString &backend);

    QTemporaryDir m_dir;
    int m_files = 0;
    // This file's own database on the test server, so other test programs never see its tables.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_database")};
    QByteArray m_saved_tz;
};

std::unique_ptr<Database> TestDatabase::open_fresh(const QString &backend)
{
    if (backend == QLatin1String("sqlite")) {
        const QString path = m_dir.filePath(QStringLiteral("db%1.sqlite").arg(++m_files));
        auto db = std::make_unique<Database>(QStringLiteral("sqlite:///") + path);
        init_db(*db);
        return db;
    }
    auto db = std::make_unique<Database>(m_pg.url());
    torva::test::drop_program_tables(*db);
    init_db(*db);
    return db;
}

void TestDatabase::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A local zone far from UTC, so any mix-up of local and UTC time shows.
    m_saved_tz = qgetenv("TZ");
    qputenv("TZ", "XST-5:30");
    tzset();

    m_pg.create();
}

void TestDatabase::cleanupTestCase()
{
    m_pg.drop();
    if (m_saved_tz.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", m_saved_tz);
    tzset();
}

void TestDatabase::schema()
{
    FRESH_DB(db);

    for (const QString &table : table_names()) {
        const qint64 n = db->scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong();
        QCOMPARE(n, 0);
    }

    struct Column {
        const char *table;
        const char *column;
        const char *sqlite;
        const char *pg;
    };
    static const Column columns[] = {
        {"cards", "id", "VARCHAR NOT NULL", "character varying NOT NULL"},
        {"cards", "uuid", "VARCHAR(36) NOT NULL", "character varying(36) NOT NULL"},
        {"cards", "name", "VARCHAR NOT NULL", "character varying NOT NULL"},
        {"cards", "set_id", "VARCHAR", "character varying"},
        {"cards", "quantity", "INTEGER", "integer"},
        {"cards", "purchase_price", "FLOAT", "double precision"},
        {"cards", "current_value", "FLOAT", "double precision"},
        {"cards", "sticker_price", "FLOAT", "double precision"},
        {"cards", "created_at", "DATETIME", "timestamp without time zone"},
        {"cards", "updated_at", "DATETIME", "timestamp without time zone"},
        {"sets", "release_date", "DATE", "date"},
        {"card_psa", "grade", "INTEGER NOT NULL", "integer NOT NULL"},
        {"card_variants", "name", "VARCHAR NOT NULL", "character varying NOT NULL"},
        {"card_price_history", "ts_utc", "DATETIME NOT NULL", "timestamp without time zone NOT NULL"},
        {"card_price_history", "event_type", "VARCHAR NOT NULL", "character varying NOT NULL"},
        {"card_price_history", "line_kind", "VARCHAR NOT NULL", "character varying NOT NULL"},
        {"card_price_history", "qty_delta", "INTEGER NOT NULL", "integer NOT NULL"},
        {"card_price_history", "psa_grade", "INTEGER", "integer"},
        {"held_sessions", "created_at", "DATETIME NOT NULL", "timestamp without time zone NOT NULL"},
        {"held_session_items", "quantity", "INTEGER NOT NULL", "integer NOT NULL"},
    };
    for (const Column &c : columns) {
        const QString actual = column_decl(*db, QLatin1String(c.table), QLatin1String(c.column));
        const QString expected = QLatin1String(db->is_sqlite() ? c.sqlite : c.pg);
        QVERIFY2(actual == expected, qPrintable(QStringLiteral("%1.%2: %3, expected %4")
                                                    .arg(QLatin1String(c.table), QLatin1String(c.column), actual,
                                                         expected)));
    }

    QString cards_pk;
    if (db->is_sqlite()) {
        QSqlQuery q = db->exec(QStringLiteral("PRAGMA table_info(cards)"));
        while (q.next()) {
            if (q.value(5).toInt() > 0)
                cards_pk += q.value(1).toString();
        }
    } else {
        cards_pk = db->scalar(QStringLiteral("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                                             "WHERE conrelid = 'cards'::regclass AND contype = 'p'"))
                       .toString()
                       .remove(QStringLiteral("PRIMARY KEY "))
                       .remove(QLatin1Char('('))
                       .remove(QLatin1Char(')'));
    }
    QCOMPARE(cards_pk, QStringLiteral("id"));

    QCOMPARE(unique_keys(*db, QStringLiteral("cards")), QStringList{QStringLiteral("uuid")});
    QCOMPARE(unique_keys(*db, QStringLiteral("sets")), QStringList{QStringLiteral("set_id")});
    QCOMPARE(unique_keys(*db, QStringLiteral("card_psa")), QStringList{QStringLiteral("card_id, grade")});
    QCOMPARE(unique_keys(*db, QStringLiteral("card_variants")), QStringList{QStringLiteral("card_id, name")});
    // The unique constraints carry their names.
    if (db->is_sqlite()) {
        const QString psa_sql =
            db->scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'card_psa'")).toString();
        const QString variant_sql =
            db->scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'card_variants'"))
                .toString();
        QVERIFY(psa_sql.contains(QLatin1String("CONSTRAINT uq_card_psa_grade UNIQUE (card_id, grade)")));
        QVERIFY(variant_sql.contains(QLatin1String("CONSTRAINT uq_card_variant_name UNIQUE (card_id, name)")));
    } else {
        const QString sql = QStringLiteral("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = ?");
        QCOMPARE(db->scalar(sql, {QStringLiteral("uq_card_psa_grade")}).toString(),
                 QStringLiteral("UNIQUE (card_id, grade)"));
        QCOMPARE(db->scalar(sql, {QStringLiteral("uq_card_variant_name")}).toString(),
                 QStringLiteral("UNIQUE (card_id, name)"));
    }

    QCOMPARE(foreign_keys(*db, QStringLiteral("cards")), QStringList{QStringLiteral("set_id -> sets(set_id)")});
    QCOMPARE(foreign_keys(*db, QStringLiteral("card_psa")), QStringList{QStringLiteral("card_id -> cards(id)")});
    QCOMPARE(foreign_keys(*db, QStringLiteral("card_variants")), QStringList{QStringLiteral("card_id -> cards(id)")});
    QCOMPARE(foreign_keys(*db, QStringLiteral("card_price_history")),
             QStringList{QStringLiteral("card_id -> cards(id) ON DELETE CASCADE")});
    QCOMPARE(foreign_keys(*db, QStringLiteral("held_session_items")),
             (QStringList{QStringLiteral("card_id -> cards(id)"),
                          QStringLiteral("held_session_id -> held_sessions(id) ON DELETE CASCADE")}));

    QCOMPARE(index_decl(*db, QStringLiteral("ix_card_price_history_card_ts")),
             QStringLiteral("card_price_history: card_id, ts_utc"));
    QCOMPARE(index_decl(*db, QStringLiteral("ix_card_price_history_lookup")),
             QStringLiteral("card_price_history: card_id, line_kind, psa_grade, variant_name, ts_utc"));
    QCOMPARE(index_decl(*db, QStringLiteral("ix_card_price_history_card_event")),
             QStringLiteral("card_price_history: card_id, event_type"));
}

void TestDatabase::init_db_twice_keeps_rows()
{
    FRESH_DB(db);
    Set s;
    s.set_id = QStringLiteral("sv1");
    s.set_name = QStringLiteral("Scarlet & Violet");
    insert_set(*db, s);
    Card c = make_card(QStringLiteral("c1"));
    c.set_id = s.set_id;
    insert_card(*db, c);
    CardPSA p = make_psa(c.id, 10, 2);
    insert_psa(*db, p);
    CardVariant v = make_variant(c.id, ON_HOLD_VARIANT, 1);
    insert_variant(*db, v);
    CardPriceHistory h = make_history(c.id);
    insert_price_history(*db, h);
    db->exec(QStringLiteral("INSERT INTO applied_deals (deal_id) VALUES ('d1')"));
    db->commit();

    init_db(*db);

    // One row in each table seeded above; the others stay empty.
    const QStringList seeded{QStringLiteral("sets"),          QStringLiteral("cards"),
                             QStringLiteral("card_psa"),      QStringLiteral("card_variants"),
                             QStringLiteral("card_price_history"), QStringLiteral("applied_deals")};
    for (const QString &table : table_names()) {
        const qint64 expected = seeded.contains(table) ? 1 : 0;
        QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong(), expected);
    }
    const std::optional<Card> back = get_card(*db, c.id);
    QVERIFY(back);
    QCOMPARE(back->uuid, c.uuid);
    QCOMPARE(back->set_id, s.set_id);
    QCOMPARE(get_psa_entries(*db, c.id).value(0).quantity, 2);
}

// A program starting while another one's deal holds its rows: the tables
// are there, so it locks none of them (DDL would wait on the deal, or
// deadlock with it).
void TestDatabase::init_db_beside_an_open_deal_on_postgres()
{
    TORVA_REQUIRE_PG(server_url);
    Q_UNUSED(server_url);
    QVERIFY2(m_pg.ready(), "the test database could not be created");
    const std::unique_ptr<Database> db = open_fresh(QStringLiteral("postgres"));
    Card c = make_card(QStringLiteral("c1"));
    insert_card(*db, c);
    db->commit();

    Database deal(m_pg.url());
    deal.begin_write();
    deal.exec(QStringLiteral("UPDATE cards SET quantity = 2 WHERE id = 'c1'"));
    deal.exec(QStringLiteral("INSERT INTO card_price_history (card_id, ts_utc, event_type, line_kind, qty_delta) "
                             "VALUES ('c1', now(), 'buy', 'raw', 1)"));

    Database starting(m_pg.url());
    // Waiting at all is the fault; a second tells it quickly.
    starting.exec(QStringLiteral("SET lock_timeout = '1s'"));
    starting.commit();
    try {
        init_db(starting);
    } catch (const DatabaseError &e) {
        QFAIL(qPrintable(QStringLiteral("init_db waited on the open deal: ") + e.message()));
    }
    deal.commit();
    QCOMPARE(db->scalar(QStringLiteral("SELECT quantity FROM cards WHERE id = 'c1'")).toInt(), 2);
}

void TestDatabase::insert_card_fills_uuid_and_timestamps()
{
    FRESH_DB(db);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    Card a = make_card(QStringLiteral("a"));
    Card b = make_card(QStringLiteral("b"));
    insert_card(*db, a);
    insert_card(*db, b);
    CardPriceHistory h = make_history(a.id);
    insert_price_history(*db, h);
    db->commit();
    const QDateTime after = QDateTime::currentDateTimeUtc();

    QVERIFY(a.uuid != b.uuid);
    for (const Card &c : {a, b}) {
        QCOMPARE(c.uuid.size(), 36);
        const QUuid u = QUuid::fromString(c.uuid);
        QVERIFY(!u.isNull());
        QCOMPARE(u.version(), QUuid::Random);
        QCOMPARE(u.variant(), QUuid::DCE);
        QVERIFY(c.created_at && c.updated_at);
        QCOMPARE(c.created_at->timeSpec(), Qt::UTC);
        QVERIFY(*c.created_at >= before && *c.created_at <= after);

        const std::optional<Card> back = get_card(*db, c.id);
        QVERIFY(back);
        QCOMPARE(back->uuid, c.uuid);
        QCOMPARE(back->created_at.value_or(QDateTime()), *c.created_at);
        QCOMPARE(back->updated_at.value_or(QDateTime()), *c.updated_at);
        // The stored value is the UTC wall-clock time, whatever the local zone.
        QCOMPARE(stored_text(*db, QStringLiteral("cards"), QStringLiteral("created_at"), QStringLiteral("id"), c.id),
                 Database::format_timestamp(*c.created_at));
    }
    QCOMPARE(stored_text(*db, QStringLiteral("card_price_history"), QStringLiteral("ts_utc"), QStringLiteral("id"),
                         *h.id),
             Database::format_timestamp(*h.ts_utc));
    const QString sql = QStringLiteral("SELECT COUNT(DISTINCT uuid) FROM cards");
    QCOMPARE(db->scalar(sql).toLongLong(), 2);
}

void TestDatabase::sqlite_stores_exact_text_forms()
{
    const auto db = open_fresh(QStringLiteral("sqlite"));
    Set s;
    s.set_id = QStringLiteral("sv1");
    s.set_name = QStringLiteral("Scarlet & Violet");
    s.release_date = QDate(2023, 3, 31);
    insert_set(*db, s);
    Card c = make_card(QStringLiteral("c1"));
    // Exactly midnight: the fraction must still be written in full.
    c.created_at = QDateTime(QDate(2024, 1, 5), QTime(0, 0), Qt::UTC);
    insert_card(*db, c);
    db->commit();

    static const QRegularExpression ts(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}$"));
    QSqlQuery q = db->exec(QStringLiteral("SELECT created_at, updated_at, typeof(created_at) FROM cards"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("2024-01-05 00:00:00.000000"));
    QVERIFY2(ts.match(q.value(1).toString()).hasMatch(), qPrintable(q.value(1).toString()));
    QCOMPARE(q.value(2).toString(), QStringLiteral("text"));
    QCOMPARE(db->scalar(QStringLiteral("SELECT release_date FROM sets")).toString(), QStringLiteral("2023-03-31"));

    QSqlQuery sq = db->exec(QStringLiteral("SELECT %1 FROM sets").arg(set_columns()));
    QVERIFY(sq.next());
    QCOMPARE(read_set(sq).release_date, QDate(2023, 3, 31));
    QCOMPARE(get_card(*db, c.id)->created_at.value_or(QDateTime()), *c.created_at);
}

void TestDatabase::update_card_moves_updated_at()
{
    FRESH_DB(db);
    Card c = make_card(QStringLiteral("u1"));
    insert_card(*db, c);
    db->commit();
    const QDateTime past(QDate(2020, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
    db->exec(QStringLiteral("UPDATE cards SET created_at = ?, updated_at = ? WHERE id = ?"),
             {db->timestamp_value(past), db->timestamp_value(past), c.id});
    db->commit();

    std::optional<Card> stored = get_card(*db, c.id);
    QVERIFY(stored);
    QCOMPARE(stored->updated_at.value_or(QDateTime()), past);
    stored->name = QStringLiteral("Pikachu ex");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    update_card(*db, *stored);
    db->commit();

    const std::optional<Card> after = get_card(*db, c.id);
    QVERIFY(after);
    QCOMPARE(after->name, QStringLiteral("Pikachu ex"));
    QCOMPARE(after->created_at.value_or(QDateTime()), past);
    QVERIFY(after->updated_at);
    QVERIFY(*after->updated_at >= before);
    QCOMPARE(*after->updated_at, *stored->updated_at);
}

void TestDatabase::nullable_fields_stay_null()
{
    FRESH_DB(db);
    Card absent = make_card(QStringLiteral("absent"));
    absent.quantity = std::nullopt;
    absent.current_value = std::nullopt;
    absent.card_number = std::nullopt;
    Card zero = make_card(QStringLiteral("zero"));
    zero.quantity = 0;
    zero.current_value = 0.0;
    zero.sticker_price = 0.0;
    zero.purchase_price = 0.0;
    zero.card_number = QStringLiteral("");
    insert_card(*db, absent);
    insert_card(*db, zero);
    CardPSA p = make_psa(absent.id, 9, 0);
    p.quantity = std::nullopt;
    p.current_price = std::nullopt;
    p.sticker_price = std::nullopt;
    insert_psa(*db, p);
    db->commit();

    const std::optional<Card> a = get_card(*db, absent.id);
    QVERIFY(a);
    QVERIFY(!a->quantity);
    QVERIFY(!a->sticker_price);
    QVERIFY(!a->current_value);
    QVERIFY(!a->purchase_price);
    QVERIFY(!a->card_number);
    QVERIFY(!a->set_id);
    QVERIFY(!a->notes);
    QCOMPARE(a->total_stock(), 0);
    QVERIFY(db->scalar(QStringLiteral("SELECT sticker_price IS NULL AND quantity IS NULL FROM cards WHERE id = ?"),
                       {absent.id})
                .toBool());

    const std::optional<Card> z = get_card(*db, zero.id);
    QVERIFY(z);
    QCOMPARE(z->quantity, 0);
    QCOMPARE(z->sticker_price, 0.0);
    QCOMPARE(z->current_value, 0.0);
    QCOMPARE(z->purchase_price, 0.0);
    QCOMPARE(z->card_number, QStringLiteral(""));

    const QList<CardPSA> psa = get_psa_entries(*db, absent.id);
    QCOMPARE(psa.size(), 1);
    QVERIFY(!psa[0].quantity);
    QVERIFY(!psa[0].current_price);
    QVERIFY(!psa[0].sticker_price);
}

void TestDatabase::delete_card_removes_its_rows()
{
    FRESH_DB(db);
    Card keep = make_card(QStringLiteral("keep"));
    Card gone = make_card(QStringLiteral("gone"));
    for (Card *c : {&keep, &gone}) {
        insert_card(*db, *c);
        CardPSA p = make_psa(c->id, 10, 1);
        insert_psa(*db, p);
        CardVariant v = make_variant(c->id, QStringLiteral("Reverse Holo"), 1);
        insert_variant(*db, v);
        CardVariant hold = make_variant(c->id, ON_HOLD_VARIANT, 1);
        insert_variant(*db, hold);
        CardPriceHistory h = make_history(c->id);
        insert_price_history(*db, h);
    }
    db->commit();

    delete_card(*db, gone.id);
    db->commit();

    QVERIFY(!get_card(*db, gone.id));
    QCOMPARE(rows_for(*db, QStringLiteral("card_psa"), gone.id), 0);
    QCOMPARE(rows_for(*db, QStringLiteral("card_variants"), gone.id), 0);
    QVERIFY(get_card(*db, keep.id));
    QCOMPARE(rows_for(*db, QStringLiteral("card_psa"), keep.id), 1);
    QCOMPARE(rows_for(*db, QStringLiteral("card_variants"), keep.id), 2);
    QCOMPARE(rows_for(*db, QStringLiteral("card_price_history"), keep.id), 1);
    if (db->is_postgres())
        QCOMPARE(rows_for(*db, QStringLiteral("card_price_history"), gone.id), 0);
}

void TestDatabase::delete_card_held_in_session_fails_on_postgres()
{
    TORVA_REQUIRE_PG(server_url);
    Q_UNUSED(server_url);
    QVERIFY(m_pg.ready());
    const auto db = open_fresh(QStringLiteral("postgres"));
    Card c = make_card(QStringLiteral("held"));
    insert_card(*db, c);
    CardPSA p = make_psa(c.id, 10, 1);
    insert_psa(*db, p);
    const QVariant now = db->timestamp_value(Database::now_utc());
    const qint64 session_id =
        db->scalar(QStringLiteral("INSERT INTO held_sessions (name, mode, created_at, updated_at) "
                                  "VALUES ('Table 2', 'sell', ?, ?) RETURNING id"),
                   {now, now})
            .toLongLong();
    db->exec(QStringLiteral("INSERT INTO held_session_items (held_session_id, card_id, line_kind, quantity, "
                            "condition_label, condition_multiplier, base_price) VALUES (?, ?, 'raw', 1, 'NM', 1.0, 2.5)"),
             {session_id, c.id});
    db->commit();

    QVERIFY_THROWS_EXCEPTION(DatabaseError, delete_card(*db, c.id));
    db->rollback();

    QVERIFY(!db->in_transaction());
    QVERIFY(get_card(*db, c.id));
    // The graded rows deleted before the failing statement are back.
    QCOMPARE(rows_for(*db, QStringLiteral("card_psa"), c.id), 1);
    QCOMPARE(rows_for(*db, QStringLiteral("held_session_items"), c.id), 1);
}

void TestDatabase::unique_constraints_refuse_duplicates_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("kind");
    for (const char *backend : {"sqlite", "postgres"}) {
        for (const char *kind : {"graded", "variant", "on hold"})
            QTest::addRow("%s/%s", backend, kind) << QString::fromLatin1(backend) << QString::fromLatin1(kind);
    }
}

void TestDatabase::unique_constraints_refuse_duplicates()
{
    FRESH_DB(db);
    QFETCH(QString, kind);
    const QString table = kind == QLatin1String("graded") ? QStringLiteral("card_psa") : QStringLiteral("card_variants");
    const auto add = [&](const QString &card_id) {
        if (kind == QLatin1String("graded")) {
            CardPSA p = make_psa(card_id, 10, 1);
            insert_psa(*db, p);
        } else {
            CardVariant v = make_variant(card_id, kind == QLatin1String("variant") ? QStringLiteral("Foil")
                                                                                   : ON_HOLD_VARIANT,
                                         1);
            insert_variant(*db, v);
        }
    };
    Card a = make_card(QStringLiteral("a"));
    Card b = make_card(QStringLiteral("b"));
    insert_card(*db, a);
    insert_card(*db, b);
    add(a.id);
    add(b.id); // the same grade or name on another card is fine
    db->commit();

    QVERIFY_THROWS_EXCEPTION(DatabaseError, add(a.id));
    db->rollback();
    QCOMPARE(rows_for(*db, table, a.id), 1);
    QCOMPARE(rows_for(*db, table, b.id), 1);
}

void TestDatabase::stock_totals_from_stored_rows()
{
    FRESH_DB(db);
    Card c = make_card(QStringLiteral("stocked"));
    c.quantity = 0;
    insert_card(*db, c);
    CardPSA p = make_psa(c.id, 9, 2);
    insert_psa(*db, p);
    CardVariant hold = make_variant(c.id, ON_HOLD_VARIANT, 1);
    insert_variant(*db, hold);
    Card empty = make_card(QStringLiteral("empty"));
    empty.quantity = 0;
    insert_card(*db, empty);
    CardPSA p0 = make_psa(empty.id, 10, 0);
    insert_psa(*db, p0);
    CardVariant v0 = make_variant(empty.id, QStringLiteral("Foil"), 0);
    insert_variant(*db, v0);
    db->commit();

    std::optional<Card> back = get_card(*db, c.id);
    QVERIFY(back);
    back->psa_entries = get_psa_entries(*db, c.id);
    back->variants = get_variants(*db, c.id);
    QCOMPARE(back->plain_stock(), 0);
    QCOMPARE(back->graded_stock(), 2);
    QCOMPARE(back->variant_stock(), 1);
    QCOMPARE(back->on_hold_stock(), 1);
    QCOMPARE(back->total_stock(), 3);
    QVERIFY(back->in_stock());

    std::optional<Card> none = get_card(*db, empty.id);
    QVERIFY(none);
    none->psa_entries = get_psa_entries(*db, empty.id);
    none->variants = get_variants(*db, empty.id);
    QCOMPARE(none->psa_entries.size(), 1);
    QCOMPARE(none->variants.size(), 1);
    QCOMPARE(none->total_stock(), 0);
    QVERIFY(!none->in_stock());
}

void TestDatabase::query_count_counts_program_statements()
{
    FRESH_DB(db);
    db->commit();
    db->reset_query_count();

    count_cards(*db);
    db->commit();
    // A new transaction: on PostgreSQL the connection check runs first and is not counted.
    QVERIFY(!get_card(*db, QStringLiteral("missing")));
    Card c = make_card(QStringLiteral("q1"));
    insert_card(*db, c);
    db->rollback();

    QCOMPARE(db->query_count(), 3);
    QCOMPARE(count_cards(*db), 0);
    QCOMPARE(db->query_count(), 4);
}

void TestDatabase::mask_database_url_hides_password_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("masked");
    QTest::newRow("postgres") << QStringLiteral("postgres://u:secret@h:5432/db")
                              << QStringLiteral("postgres://u:***@h:5432/db");
    QTest::newRow("postgresql") << QStringLiteral("postgresql://shop:secret@db.local/torva")
                                << QStringLiteral("postgresql://shop:***@db.local/torva");
    QTest::newRow("with query") << QStringLiteral("postgresql://u:secret@h/db?sslmode=require")
                                << QStringLiteral("postgresql://u:***@h/db?sslmode=require");
    QTest::newRow("no password") << QStringLiteral("postgres://u@h:5432/db") << QStringLiteral("postgres://u@h:5432/db");
    QTest::newRow("no user") << QStringLiteral("postgres://h:5432/db") << QStringLiteral("postgres://h:5432/db");
    QTest::newRow("percent-encoded @ and :") << QStringLiteral("postgres://u:p%40ss%3Aw@h/db")
                                             << QStringLiteral("postgres://u:***@h/db");
    QTest::newRow("raw @") << QStringLiteral("postgres://u:p@ss@h:5432/db") << QStringLiteral("postgres://u:***@h:5432/db");
    QTest::newRow("raw :") << QStringLiteral("postgres://u:pa:ss@h/db") << QStringLiteral("postgres://u:***@h/db");
    QTest::newRow("raw @ in user") << QStringLiteral("postgres://me@shop:secret@h/db")
                                   << QStringLiteral("postgres://me@shop:***@h/db");
    QTest::newRow("raw @ and :") << QStringLiteral("postgres://u:a:b@c@h/db") << QStringLiteral("postgres://u:***@h/db");
    // Generated passwords often hold / ? #; none of it may show.
    QTest::newRow("raw /") << QStringLiteral("postgres://u:ab/cd@h/db") << QStringLiteral("postgres://u:***@h/db");
    QTest::newRow("raw ? and #") << QStringLiteral("postgres://u:a?b#c@h:5432/db")
                                 << QStringLiteral("postgres://u:***@h:5432/db");
    QTest::newRow("sqlite absolute") << QStringLiteral("sqlite:////home/shop/torva/inventory.db")
                                     << QStringLiteral("sqlite:////home/shop/torva/inventory.db");
    QTest::newRow("sqlite relative") << QStringLiteral("sqlite:///inventory.db") << QStringLiteral("sqlite:///inventory.db");
    // A password given as an option of the URL.
    QTest::newRow("?password=") << QStringLiteral("postgresql://u@h/db?password=secret")
                                << QStringLiteral("postgresql://u@h/db?password=***");
    QTest::newRow("&password= between options")
        << QStringLiteral("postgresql://u@h/db?sslmode=require&password=se%26cret&application_name=till#x")
        << QStringLiteral("postgresql://u@h/db?sslmode=require&password=***&application_name=till#x");
    QTest::newRow("option name in capitals") << QStringLiteral("postgres://u@h/db?PASSWORD=secret")
                                             << QStringLiteral("postgres://u@h/db?PASSWORD=***");
    QTest::newRow("encoded option name") << QStringLiteral("postgres://u@h/db?pass%77ord=secret")
                                         << QStringLiteral("postgres://u@h/db?pass%77ord=***");
    QTest::newRow("sslpassword") << QStringLiteral("postgres://u@h/db?sslpassword=secret&sslmode=verify-full")
                                 << QStringLiteral("postgres://u@h/db?sslpassword=***&sslmode=verify-full");
    QTest::newRow("in user info and option") << QStringLiteral("postgres://u:secret@h/db?password=secret")
                                             << QStringLiteral("postgres://u:***@h/db?password=***");
    QTest::newRow("password only in a name") << QStringLiteral("postgres://u@h/password_db?application_name=password")
                                             << QStringLiteral("postgres://u@h/password_db?application_name=password");
    // The libpq keyword form.
    QTest::newRow("keywords") << QStringLiteral("host=db.local port=5432 user=shop password=secret dbname=torva")
                              << QStringLiteral("host=db.local port=5432 user=shop password=*** dbname=torva");
    QTest::newRow("keyword at start") << QStringLiteral("password=secret host=h")
                                      << QStringLiteral("password=*** host=h");
    QTest::newRow("keyword quoted") << QStringLiteral("host=h password='se cret \\' x' dbname=d")
                                    << QStringLiteral("host=h password=*** dbname=d");
    QTest::newRow("keyword spaced") << QStringLiteral("host=h password = secret dbname=d")
                                    << QStringLiteral("host=h password=*** dbname=d");
    QTest::newRow("keyword quote never closed") << QStringLiteral("host=h password='secret dbname=d")
                                                << QStringLiteral("host=h password=***");
    QTest::newRow("keyword in capitals") << QStringLiteral("host=h PassWord=secret")
                                         << QStringLiteral("host=h PassWord=***");
}

void TestDatabase::mask_database_url_hides_password()
{
    QFETCH(QString, url);
    QFETCH(QString, masked);
    QCOMPARE(mask_database_url(url), masked);
}

void TestDatabase::get_database_url_defaults_to_sqlite_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::newRow("unset") << false << QString();
    QTest::newRow("empty") << true << QString();
    QTest::newRow("blank") << true << QStringLiteral("  ");
}

void TestDatabase::get_database_url_defaults_to_sqlite()
{
    QFETCH(bool, set);
    QFETCH(QString, value);
    const QString dir = m_dir.filePath(QStringLiteral("home/%1/db").arg(QTest::currentDataTag()));
    QVERIFY(!QFileInfo::exists(dir));

    StdoutCapture capture;
    const QString url = get_database_url(set ? std::optional<QString>(value) : std::nullopt, dir);
    const QString printed = capture.finish();

    QCOMPARE(url, QStringLiteral("sqlite:///") + QDir(dir).absoluteFilePath(QStringLiteral("inventory.db")));
    QVERIFY(QFileInfo(dir).isDir());
    QVERIFY2(printed.contains(url), qPrintable(printed));
    const DatabaseTarget t = parse_database_url(url);
    QCOMPARE(t.kind, DatabaseTarget::Kind::Sqlite);
    QCOMPARE(t.sqlite_path, QDir(dir).absoluteFilePath(QStringLiteral("inventory.db")));
}

void TestDatabase::get_database_url_prints_no_password()
{
    const QString secret = QStringLiteral("s3cr/et@x");
    const QString url = QStringLiteral("postgresql://shop:%1@db.local:5432/torva").arg(secret);
    const QString dir = m_dir.filePath(QStringLiteral("unused"));

    StdoutCapture capture;
    const QString chosen = get_database_url(QStringLiteral(" %1 ").arg(url), dir);
    const QString printed = capture.finish();

    QCOMPARE(chosen, url);
    QVERIFY(!QFileInfo::exists(dir));
    QVERIFY(printed.contains(QLatin1String("postgresql://shop:***@db.local:5432/torva")));
    QVERIFY(!printed.contains(QLatin1String("s3cr")));
    QVERIFY(!printed.contains(QLatin1String("et@x")));
}

void TestDatabase::postgres_and_postgresql_schemes_open_one_database()
{
    TORVA_REQUIRE_PG(server_url);
    Q_UNUSED(server_url);
    QVERIFY(m_pg.ready());
    open_fresh(QStringLiteral("postgres"));
    const QString rest = m_pg.url().mid(m_pg.url().indexOf(QLatin1String("://")));
    {
        Database writer(QStringLiteral("postgres") + rest);
        QVERIFY(writer.is_postgres());
        Card c = make_card(QStringLiteral("scheme"));
        insert_card(writer, c);
        writer.commit();
    }
    Database reader(QStringLiteral("postgresql") + rest);
    QVERIFY(reader.is_postgres());
    const std::optional<Card> back = get_card(reader, QStringLiteral("scheme"));
    QVERIFY(back);
    QCOMPARE(back->name, QStringLiteral("Pikachu"));
}

void TestDatabase::malformed_urls_are_refused_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("says"); // part of the message
    const QString bad_port = QStringLiteral("Bad port in database URL");
    const QString malformed = QStringLiteral("Malformed database URL");
    const QString bad_option = QStringLiteral("Bad option in database URL");
    const QString unsupported = QStringLiteral("Unsupported database URL");
    // clang-format off
    QTest::newRow("letters in port") << "postgresql://u:secret@127.0.0.1:54x2/db" << bad_port;
    QTest::newRow("port past 65535") << "postgresql://u:secret@127.0.0.1:99999/db" << bad_port;
    QTest::newRow("port 0") << "postgresql://u:secret@127.0.0.1:0/db" << bad_port;
    QTest::newRow("negative port") << "postgresql://u:secret@127.0.0.1:-5432/db" << bad_port;
    QTest::newRow("two ports") << "postgresql://u:secret@127.0.0.1:5432:1/db" << malformed;
    QTest::newRow("IPv6 with bad port") << "postgresql://u:secret@[::1]:5x/db" << bad_port;
    QTest::newRow("raw / in password") << "postgresql://u:sec/ret@127.0.0.1/db" << bad_port;
    QTest::newRow("raw @ in password") << "postgresql://u:sec@ret@127.0.0.1:5432/db" << malformed;
    QTest::newRow("unknown scheme") << "mysql://u:secret@127.0.0.1/db" << unsupported;
    QTest::newRow("misspelt scheme") << "postgress://u:secret@127.0.0.1/db" << unsupported;
    QTest::newRow("scheme in capitals") << "POSTGRESQL://u:secret@127.0.0.1/db" << unsupported;
    QTest::newRow("keyword form") << "host=127.0.0.1 user=u password=secret dbname=db" << unsupported;
    QTest::newRow("empty") << "" << unsupported;
    QTest::newRow("option without a name") << "postgresql://u:secret@127.0.0.1/db?=require" << bad_option;
    QTest::newRow("option name with a space") << "postgresql://u:secret@127.0.0.1/db?ssl%20mode=require" << bad_option;
    QTest::newRow("option name in capitals") << "postgresql://u:secret@127.0.0.1/db?SSLMODE=require" << bad_option;
    QTest::newRow("; in a value") << "postgresql://u:secret@127.0.0.1/db?application_name=a;host=evil" << bad_option;
    QTest::newRow("encoded ; in a value") << "postgresql://u:secret@127.0.0.1/db?application_name=a%3Bb" << bad_option;
    QTest::newRow("NUL in a value") << "postgresql://u:secret@127.0.0.1/db?application_name=a%00b" << bad_option;
    QTest::newRow("; in ?password=") << "postgresql://u@127.0.0.1/db?password=sec;ret" << bad_option;
    // clang-format on
}

void TestDatabase::malformed_urls_are_refused()
{
    QFETCH(QString, url);
    QFETCH(QString, says);
    QString message;
    try {
        Database db(url);
        QFAIL("the URL was accepted");
    } catch (const DatabaseError &e) {
        message = e.message();
    }
    QVERIFY2(message.startsWith(says), qPrintable(message));
    QCOMPARE(parse_database_url(url).error, message);
    // Never the password, in any of its pieces.
    for (const char *piece : {"secret", "sec", "ret"})
        QVERIFY2(!message.contains(QLatin1String(piece)), qPrintable(message));
}

void TestDatabase::url_options_reach_the_server_data()
{
    QTest::addColumn<QString>("options"); // appended as the URL's query; {pw} is the encoded password
    QTest::addColumn<bool>("userinfo_password");
    QTest::addColumn<QString>("refused"); // part of the error, or empty when it connects
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected");
    const QString app = QStringLiteral("SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()");
    // The test server speaks no TLS: asking for it must fail, not fall back to plain text.
    QTest::newRow("sslmode=require") << "sslmode=require" << true << "SSL" << "" << "";
    QTest::newRow("sslmode=verify-full with root cert") << "sslmode=verify-full&sslrootcert=/nonexistent/root.crt" << true
                                                         << "SSL" << "" << "";
    QTest::newRow("sslmode=disable") << "sslmode=disable" << true << "" << "SHOW ssl" << "off";
    QTest::newRow("application_name") << "application_name=torva_till_2" << true << "" << app << "torva_till_2";
    QTest::newRow("application_name quoted") << "application_name=Till%20'2'%20%5C%20back" << true << "" << app
                                              << "Till '2' \\ back";
    QTest::newRow("later option wins") << "application_name=first&application_name=second" << true << "" << app
                                        << "second";
    QTest::newRow("options with spaces") << "options=-c%20search_path%3Dtorva_opt" << true << "" << "SHOW search_path"
                                          << "torva_opt";
    QTest::newRow("connect_timeout") << "connect_timeout=7" << true << "" << "SELECT 1" << "1";
    QTest::newRow("connect_timeout not a number") << "connect_timeout=soon" << true << "connect_timeout" << "" << "";
    QTest::newRow("password as an option") << "password={pw}&application_name=pw_opt" << false << "" << app << "pw_opt";
    QTest::newRow("unknown option") << "sslmod=require" << true << "sslmod" << "" << "";
}

void TestDatabase::url_options_reach_the_server()
{
    TORVA_REQUIRE_PG(server_url);
    Q_UNUSED(server_url);
    QVERIFY(m_pg.ready());
    QFETCH(QString, options);
    QFETCH(bool, userinfo_password);
    QFETCH(QString, refused);
    QFETCH(QString, sql);
    QFETCH(QString, expected);

    QUrl base(m_pg.url());
    const QString password = base.password();
    QVERIFY(!password.isEmpty());
    if (!userinfo_password)
        base.setPassword(QString());
    options.replace(QStringLiteral("{pw}"), QString::fromLatin1(QUrl::toPercentEncoding(password)));
    const QString url = base.toString(QUrl::FullyEncoded) + QLatin1Char('?') + options;

    StdoutCapture capture;
    QString message;
    std::unique_ptr<Database> db;
    try {
        db = std::make_unique<Database>(url);
    } catch (const DatabaseError &e) {
        message = e.message();
    }
    const QString printed = capture.finish();
    QVERIFY2(!message.contains(password) && !printed.contains(password), "the password was shown");
    if (!refused.isEmpty()) {
        QVERIFY2(!db, "connected although the URL's options forbid it");
        QVERIFY2(message.contains(refused), qPrintable(message));
        return;
    }
    QVERIFY2(db, qPrintable(message));
    QVERIFY(!db->masked_url().contains(password));
    QCOMPARE(db->scalar(sql).toString(), expected);
}

void TestDatabase::is_disconnect_error_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("disconnect");
    QTest::newRow("server closed") << QStringLiteral("server closed the connection unexpectedly\n\tThis probably means "
                                                     "the server terminated abnormally")
                                   << true;
    QTest::newRow("already closed") << QStringLiteral("connection already closed") << true;
    QTest::newRow("could not connect") << QStringLiteral("could not connect to server: No such file or directory")
                                       << true;
    QTest::newRow("admin shutdown") << QStringLiteral("FATAL:  terminating connection due to administrator command")
                                    << true;
    QTest::newRow("refused") << QStringLiteral("connection to server at \"127.0.0.1\", port 5432 failed: Connection "
                                               "refused")
                             << true;
    QTest::newRow("upper case") << QStringLiteral("SERVER CLOSED THE CONNECTION UNEXPECTEDLY") << true;
    QTest::newRow("unique violation") << QStringLiteral("duplicate key value violates unique constraint "
                                                        "\"uq_card_psa_grade\"")
                                      << false;
    QTest::newRow("foreign key") << QStringLiteral("update or delete on table \"cards\" violates foreign key constraint")
                                 << false;
    QTest::newRow("syntax") << QStringLiteral("syntax error at or near \"SELEC\"") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestDatabase::is_disconnect_error()
{
    QFETCH(QString, message);
    QFETCH(bool, disconnect);
    QCOMPARE(_is_disconnect_error(message), disconnect);
}

void TestDatabase::lost_connection_is_reported_and_replaced()
{
    TORVA_REQUIRE_PG(server_url);
    QVERIFY(m_pg.ready());
    const auto keep_running = qScopeGuard([&] {
        if (!torva::test::server_up(server_url))
            torva::test::pg_ctl(QStringLiteral("start"));
    });
    Database db(m_pg.url());
    // The open read transaction means no connection check before the next statement.
    QCOMPARE(db.scalar(QStringLiteral("SELECT 1")).toInt(), 1);
    QCOMPARE(torva::test::pg_ctl(QStringLiteral("restart")), 0);

    QString message;
    try {
        db.exec(QStringLiteral("SELECT 1"));
    } catch (const DatabaseError &e) {
        message = e.message();
    }
    QVERIFY2(!message.isEmpty(), "a statement on the dropped connection must fail");
    QVERIFY2(_is_disconnect_error(message), qPrintable(message));
    try {
        db.rollback();
    } catch (const DatabaseError &) {
        // The dead connection cannot roll back; the session is still reset.
    }
    QVERIFY(!db.in_transaction());
    // The next transaction replaces the dead connection.
    QCOMPARE(db.scalar(QStringLiteral("SELECT 1")).toInt(), 1);
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "test_database.moc"
