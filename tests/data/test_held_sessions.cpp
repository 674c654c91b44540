/*
 * Qt Test suite for the held-session store, run once per back end: SQLite always, and PostgreSQL
 * when a URL is available. Each test row names its back end; OPEN_BACKEND fetches it and calls
 * open() for a fresh database, and cleanup() drops the PostgreSQL schema and releases the
 * connection after every row. Tests build holds with the helpers in the anonymous namespace and
 * write them with insert_held_session, then commit. They read the results back through
 * get_held_session, list_held_sessions or direct SQL counts, so both the API and the stored rows
 * are checked.
 */
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/held_sessions.h"
#include "data/db/schema.h"
#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace torva;
using torva::test::add_backends;

namespace {

// Sets every optional field to a value unlike the defaults a bare line gets (2 not 5, HP not NM,
// 0.65 not 1.0, Psa not Raw). A round trip can then tell a stored value from a default.
HeldSessionItem full_line()
{
    HeldSessionItem it;
    it.card_id = QStringLiteral("base1-4");
    it.card_name = QStringLiteral("Charizard");
    it.set_id = QStringLiteral("base1");
    it.card_number = QStringLiteral("4");
    it.line_kind = LineKind::Psa;
    it.psa_grade = 9;
    it.variant_name = QStringLiteral("Shadowless");
    it.quantity = 2;
    it.condition_label = QStringLiteral("HP");
    it.condition_multiplier = 0.65;
    it.base_price = 1234.56;
    it.price_source_label = QStringLiteral("Current");
    it.label_suffix = QStringLiteral("(Psa: 9)");
    return it;
}

// A Custom line whose only content is its variant name, used as a marker so line order can be read
// back through variant_names.
HeldSessionItem named_line(const QString &name)
{
    HeldSessionItem it;
    it.line_kind = LineKind::Custom;
    it.variant_name = name;
    return it;
}

// The same time goes to created_at and updated_at. With nullopt, insert fills both in, as the
// round-trip test checks. With a value, the list test relies on that time being kept.
HeldSession make_hold(const QString &name, std::optional<QDateTime> updated = std::nullopt)
{
    HeldSession h;
    h.name = name;
    h.mode = DealMode::Sell;
    h.created_at = updated;
    h.updated_at = updated;
    return h;
}

// A line without a variant name still adds an empty string, so positions in the list match
// positions in items.
QStringList variant_names(const HeldSession &h)
{
    QStringList out;
    for (const HeldSessionItem &it : h.items)
        out << it.variant_name.value_or(QString());
    return out;
}

} // namespace

class TestHeldSessions : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Recreated by open() for each data row and reset by cleanup().
    std::unique_ptr<Database> m_db;
    // Set only on the PostgreSQL path; cleanup() needs it to drop the schema.
    QString m_schema;
    // Counts SQLite files so each row gets its own file: db1.sqlite, db2.sqlite and so on, inside
    // m_dir.
    int m_files = 0;

    // An empty schema on the row's back end. PostgreSQL tests work in a schema
    // of their own so they never meet another test's tables.
    void open(const QString &backend, const QString &pg_url)
    {
        if (backend == QLatin1String("postgres")) {
            m_db = std::make_unique<Database>(pg_url);
            // The process id keeps concurrently running test processes in separate schemas.
            m_schema = QStringLiteral("torva_held_%1").arg(QCoreApplication::applicationPid());
            torva::test::use_fresh_schema(*m_db, m_schema);
        } else {
            m_db = std::make_unique<Database>(QStringLiteral("sqlite:///")
                                              + m_dir.filePath(QStringLiteral("db%1.sqlite").arg(++m_files)));
        }
        // Runs after either branch, so both back ends get the same setup before any test writes.
        init_db(*m_db);
    }

// Must come first in a test whose data function adds a backend column. For postgres the URL comes
// from url_from_env as set by TORVA_REQUIRE_PG; for sqlite pg_url stays empty and open() ignores
// it.
#define OPEN_BACKEND()                                                                             \
    QFETCH(QString, backend);                                                                      \
    QString pg_url;                                                                                \
    if (backend == QLatin1String("postgres")) {                                                    \
        TORVA_REQUIRE_PG(url_from_env);                                                            \
        pg_url = url_from_env;                                                                     \
    }                                                                                              \
    open(backend, pg_url)

    // Counts rows straight from the table, so it still works for a hold that get_held_session no
    // longer finds.
    qint64 count_lines(qint64 hold_id)
    {
        return m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM held_session_items WHERE held_session_id = ?"),
                            {hold_id})
            .toLongLong();
    }

private slots:
    // Runs after every data row. A row that never opened leaves m_db null, hence the check. The
    // reset closes the connection before the next row's open().
    void cleanup()
    {
        if (m_db && m_db->is_postgres())
            torva::test::drop_schema(*m_db, m_schema);
        m_db.reset();
    }

    // add_backends supplies the backend column and its rows; the other one-line data functions do
    // the same.
    void round_trip_keeps_every_field_data() { add_backends(); }
    void round_trip_keeps_every_field()
    {
        OPEN_BACKEND();
        Card card;
        card.id = QStringLiteral("base1-4");
        card.name = QStringLiteral("Charizard");
        // Gives full_line's card_id an existing card to refer to.
        insert_card(*m_db, card);

        HeldSession hold = make_hold(QStringLiteral("Mrs Lee"));
        hold.mode = DealMode::Buy;
        hold.note = QStringLiteral("back at 3pm");
        // A default-constructed second line checks what is stored when nothing optional is set;
        // only its quantity is changed.
        hold.items = {full_line(), HeldSessionItem{}};
        hold.items[1].quantity = 5;
        // One millisecond earlier, so a created_at truncated to the millisecond within the same
        // millisecond still satisfies >= before.
        const QDateTime before = Database::now_utc().addMSecs(-1);
        insert_held_session(*m_db, hold);
        m_db->commit();
        // insert_held_session writes the new id and timestamps back into hold, and stamps each
        // line with the hold's id.
        QVERIFY(hold.id);
        QVERIFY(hold.created_at && *hold.created_at >= before);
        QCOMPARE(hold.updated_at, hold.created_at);
        for (const HeldSessionItem &it : hold.items)
            QCOMPARE(it.held_session_id, hold.id);

        const std::optional<HeldSession> back = get_held_session(*m_db, *hold.id);
        QVERIFY(back);
        QCOMPARE(back->name, QStringLiteral("Mrs Lee"));
        QCOMPARE(back->mode, DealMode::Buy);
        QCOMPARE(back->note, std::optional<QString>(QStringLiteral("back at 3pm")));
        // Stored to the millisecond and read back as UTC.
        QCOMPARE(back->created_at, hold.created_at);
        QCOMPARE(back->updated_at, hold.updated_at);
        QCOMPARE(back->created_at->timeSpec(), Qt::UTC);
        QCOMPARE(back->items.size(), 2);

        const HeldSessionItem want = full_line();
        const HeldSessionItem &got = back->items[0];
        // Line ids are written back on insert as well, so they can be compared with what was read.
        QCOMPARE(got.id, hold.items[0].id);
        QCOMPARE(got.card_id, want.card_id);
        QCOMPARE(got.card_name, want.card_name);
        QCOMPARE(got.set_id, want.set_id);
        QCOMPARE(got.card_number, want.card_number);
        QCOMPARE(got.line_kind, want.line_kind);
        QCOMPARE(got.psa_grade, want.psa_grade);
        QCOMPARE(got.variant_name, want.variant_name);
        QCOMPARE(got.quantity, 2);
        QCOMPARE(got.condition_label, QStringLiteral("HP"));
        QCOMPARE(got.condition_multiplier, 0.65);
        QCOMPARE(got.base_price, 1234.56);
        QCOMPARE(got.price_source_label, want.price_source_label);
        QCOMPARE(got.label_suffix, want.label_suffix);

        // A line with nothing optional: NULL stays NULL, the defaults are written.
        const HeldSessionItem &bare = back->items[1];
        QVERIFY(!bare.card_id && !bare.card_name && !bare.set_id && !bare.card_number);
        QVERIFY(!bare.psa_grade && !bare.variant_name);
        // Absent labels come back as present empty text, not nullopt.
        QCOMPARE(bare.price_source_label, std::optional<QString>(QString()));
        QCOMPARE(bare.label_suffix, std::optional<QString>(QString()));
        QCOMPARE(bare.line_kind, LineKind::Raw);
        QCOMPARE(bare.quantity, 5);
        QCOMPARE(bare.condition_label, QStringLiteral("NM"));
        QCOMPARE(bare.condition_multiplier, 1.0);
        QCOMPARE(bare.base_price, 0.0);
    }

    // The two labels are text in the data model: never stored as NULL.
    void labels_are_stored_as_text_data()
    {
        // Needs its own data function because it adds columns beyond backend. Each case yields one
        // sqlite and one postgres row.
        QTest::addColumn<QString>("backend");
        QTest::addColumn<std::optional<QString>>("label");
        QTest::addColumn<QString>("stored");
        // Absent, null QString and empty QString must all be stored as the same empty text; only
        // real text is kept as given.
        const struct {
            const char *name;
            std::optional<QString> label;
            QString stored;
        } cases[] = {{"absent", std::nullopt, QString()},
                     {"null text", QString(), QString()},
                     {"empty text", QString(QLatin1String("")), QString()},
                     {"text", QStringLiteral("(Psa: 9)"), QStringLiteral("(Psa: 9)")}};
        for (const auto &c : cases) {
            QTest::addRow("sqlite, %s", c.name) << QStringLiteral("sqlite") << c.label << c.stored;
            QTest::addRow("postgres, %s", c.name) << QStringLiteral("postgres") << c.label << c.stored;
        }
    }
    void labels_are_stored_as_text()
    {
        OPEN_BACKEND();
        QFETCH(std::optional<QString>, label);
        QFETCH(QString, stored);
        HeldSession hold = make_hold(QStringLiteral("x"));
        HeldSessionItem it;
        it.price_source_label = label;
        it.label_suffix = label;
        hold.items = {it};
        insert_held_session(*m_db, hold);
        m_db->commit();
        // Looks at the columns themselves, because a reader that maps NULL to empty text would
        // hide a stored NULL.
        QCOMPARE(m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM held_session_items WHERE held_session_id = ? "
                                             "AND (price_source_label IS NULL OR label_suffix IS NULL)"),
                              {*hold.id})
                     .toLongLong(),
                 0);
        const std::optional<HeldSession> back = get_held_session(*m_db, *hold.id);
        QVERIFY(back);
        // value_or("NULL") turns an unexpected nullopt into a visible mismatch rather than an
        // empty string that matches.
        QCOMPARE(back->items[0].price_source_label.value_or(QStringLiteral("NULL")), stored);
        QCOMPARE(back->items[0].label_suffix.value_or(QStringLiteral("NULL")), stored);
    }

    void empty_texts_stay_empty_and_no_note_is_null_data() { add_backends(); }
    // The note is never set, so it must read back as nullopt, while the explicitly empty labels
    // read back present and empty.
    void empty_texts_stay_empty_and_no_note_is_null()
    {
        OPEN_BACKEND();
        HeldSession hold = make_hold(QStringLiteral("x"));
        HeldSessionItem it;
        it.price_source_label = QString(QLatin1String(""));
        it.label_suffix = QString(QLatin1String(""));
        hold.items = {it};
        insert_held_session(*m_db, hold);
        m_db->commit();
        const std::optional<HeldSession> back = get_held_session(*m_db, *hold.id);
        QVERIFY(back);
        QVERIFY(!back->note);
        QVERIFY(back->items[0].price_source_label);
        QVERIFY(back->items[0].price_source_label->isEmpty());
        QVERIFY(back->items[0].label_suffix);
    }

    void lines_come_back_in_parking_order_data() { add_backends(); }
    void lines_come_back_in_parking_order()
    {
        OPEN_BACKEND();
        // Not alphabetical, so lines sorted by name or text would fail the comparison.
        const QStringList names = {QStringLiteral("m"), QStringLiteral("b"), QStringLiteral("z"),
                                   QStringLiteral("a"), QStringLiteral("k")};
        HeldSession first = make_hold(QStringLiteral("first"));
        HeldSession second = make_hold(QStringLiteral("second"));
        for (const QString &n : names) {
            first.items.append(named_line(n));
            // The second hold uses upper-case names, so any line leaking between the holds shows
            // up in either comparison.
            second.items.append(named_line(n.toUpper()));
        }
        insert_held_session(*m_db, first);
        insert_held_session(*m_db, second);
        m_db->commit();

        // Dereferenced without a check; a missing hold here would crash the test rather than fail
        // it.
        QCOMPARE(variant_names(*get_held_session(*m_db, *first.id)), names);
        QStringList upper;
        for (const QString &n : names)
            upper << n.toUpper();
        QCOMPARE(variant_names(*get_held_session(*m_db, *second.id)), upper);
    }

    void list_is_newest_update_first_without_lines_data() { add_backends(); }
    void list_is_newest_update_first_without_lines()
    {
        OPEN_BACKEND();
        // A fixed base, with offsets of 1 ms and 2500 ms. The middle hold is newer than the older
        // one only by a millisecond, so ordering must keep millisecond precision.
        const QDateTime base(QDate(2025, 6, 1), QTime(10, 0), Qt::UTC);
        // Two holds may share a name; both are listed.
        HeldSession older = make_hold(QStringLiteral("Sam"), base);
        HeldSession newest = make_hold(QStringLiteral("Kim"), base.addMSecs(2500));
        HeldSession middle = make_hold(QStringLiteral("Sam"), base.addMSecs(1));
        older.items = {named_line(QStringLiteral("x"))};
        // Insertion order is older, newest, middle, so an order by id or by insertion would not
        // match the expected newest, middle, older.
        for (HeldSession *h : {&older, &newest, &middle})
            insert_held_session(*m_db, *h);
        m_db->commit();

        const QList<HeldSession> list = list_held_sessions(*m_db);
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0].id, newest.id);
        QCOMPARE(list[1].id, middle.id);
        QCOMPARE(list[2].id, older.id);
        QCOMPARE(list[1].name, list[2].name);
        // The supplied updated_at comes back unchanged rather than being replaced by the current
        // time.
        QCOMPARE(list[2].updated_at, std::optional<QDateTime>(base));
        // older was given a line, yet the listed copy has none: the list does not load lines.
        QVERIFY(list[2].items.isEmpty());
    }

    void delete_removes_the_hold_and_its_lines_only_data() { add_backends(); }
    void delete_removes_the_hold_and_its_lines_only()
    {
        OPEN_BACKEND();
        HeldSession gone = make_hold(QStringLiteral("gone"));
        HeldSession kept = make_hold(QStringLiteral("kept"));
        gone.items = {named_line(QStringLiteral("a")), named_line(QStringLiteral("b"))};
        kept.items = {named_line(QStringLiteral("c"))};
        insert_held_session(*m_db, gone);
        insert_held_session(*m_db, kept);
        m_db->commit();

        // Returns true when a hold was removed.
        QVERIFY(delete_held_session(*m_db, *gone.id));
        m_db->commit();
        QVERIFY(!get_held_session(*m_db, *gone.id));
        // Checked with SQL, since get_held_session cannot show orphaned lines.
        QCOMPARE(count_lines(*gone.id), 0);
        QCOMPARE(count_lines(*kept.id), 1);
        QCOMPARE(list_held_sessions(*m_db).size(), 1);
        // A second delete finds nothing and changes nothing.
        QVERIFY(!delete_held_session(*m_db, *gone.id));
        QCOMPARE(count_lines(*kept.id), 1);
    }

    void missing_hold_is_nullopt_data() { add_backends(); }
    void missing_hold_is_nullopt()
    {
        OPEN_BACKEND();
        // Nothing has been inserted into this fresh database, so no hold has this id.
        QVERIFY(!get_held_session(*m_db, 424242));
    }
};

// Creates a QCoreApplication, which open() needs for applicationPid.
QTEST_GUILESS_MAIN(TestHeldSessions)
#include "test_held_sessions.moc"
