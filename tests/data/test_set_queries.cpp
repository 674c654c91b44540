/*
 * Checks the set overview queries against each back end that add_backends lists: SQLite in a file
 * under a temporary directory, and PostgreSQL when test::pg_url yields a server. Each test row
 * opens a fresh schema through OPEN_BACKEND, fills it with the make_set, add_set and add_card
 * helpers, and commits. Only then does it read through load_sets_overview, set_size or
 * count_cards_in_set. cleanup empties the PostgreSQL schema after every row. SQLite rows need no
 * cleanup because each one gets its own numbered file.
 */
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/db/set_queries.h"
#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace torva;
using torva::test::add_backends;
using torva::test::drop_program_tables;

namespace {

// total defaults to 10, so a set has a size unless a test passes nullopt. The name "Set " + id
// gives tests a value to check after the round trip.
Set make_set(const QString &id, std::optional<QDate> released = std::nullopt, std::optional<int> total = 10,
             std::optional<int> printed = std::nullopt)
{
    Set s;
    s.set_id = id;
    s.set_name = QStringLiteral("Set ") + id;
    s.release_date = released;
    s.total = total;
    s.total_printed = printed;
    return s;
}

// The Set is taken by value and passed straight on to insert_set.
void add_set(Database &db, Set s) { insert_set(db, s); }

// The card's name is its id. quantity and current_value are optional so that tests can store NULL
// in either column.
void add_card(Database &db, const QString &id, const QString &set_id, std::optional<int> quantity,
              std::optional<double> value)
{
    Card c;
    c.id = id;
    c.name = id;
    c.set_id = set_id;
    c.quantity = quantity;
    c.current_value = value;
    insert_card(db, c);
}

// Keeps the order in which the query returned the rows, so comparing this list checks the sort
// order too.
QStringList ids_of(const QList<SetSummary> &rows)
{
    QStringList out;
    for (const SetSummary &r : rows)
        out << r.set.set_id;
    return out;
}

// A missing id ends the whole run through qFatal instead of returning a reference to nothing. The
// returned reference points into rows, so rows must outlive it.
const SetSummary &find(const QList<SetSummary> &rows, const QString &id)
{
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const SetSummary &r) { return r.set.set_id == id; });
    if (it == rows.end())
        qFatal("set %s missing", qPrintable(id));
    return *it;
}

} // namespace

class TestSetQueries : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Replaced on every test row and released in cleanup, so no connection carries over between
    // rows.
    std::unique_ptr<Database> m_db;
    // Numbers the SQLite files db1.sqlite, db2.sqlite and so on, so each row starts with an empty
    // file.
    int m_files = 0;

    // Opens an empty schema on the row's back end; skips PostgreSQL without a server.
    bool open(const QString &backend)
    {
        if (backend == QLatin1String("postgres")) {
            const std::optional<QString> url = test::pg_url();
            if (!url)
                return false;
            m_db = std::make_unique<Database>(*url);
            // The tables are dropped before init_db because the shared server may still hold
            // tables from an earlier run.
            drop_program_tables(*m_db);
        } else {
            m_db = std::make_unique<Database>(QStringLiteral("sqlite:///")
                                              + m_dir.filePath(QStringLiteral("db%1.sqlite").arg(++m_files)));
        }
        // Creates the schema on both back ends; every insert below depends on it.
        init_db(*m_db);
        return true;
    }

// A test using this must have a "backend" data column. The requirement check runs before open, so
// it can act before any connection is attempted.
#define OPEN_BACKEND()                                                                             \
    QFETCH(QString, backend);                                                                      \
    TORVA_REQUIRE_BACKEND(backend, true);                                                          \
    QVERIFY(open(backend))

private slots:
    void cleanup()
    {
        // Only PostgreSQL keeps state between rows. The rollback ends any transaction a failed
        // check left open, and only then are the tables dropped.
        if (m_db && m_db->is_postgres()) {
            m_db->rollback();
            drop_program_tables(*m_db);
        }
        m_db.reset();
    }

    void orders_by_release_date_data() { add_backends(); }
    void orders_by_release_date()
    {
        OPEN_BACKEND();
        // The sets are inserted out of order, so the result order has to come from the query. sv2
        // and sv10 share a date, and the expected sv10 before sv2 holds because at the third
        // character '1' sorts before '2'. Numeric order would reverse the pair.
        add_set(*m_db, make_set(QStringLiteral("old"), QDate(1999, 1, 9)));
        add_set(*m_db, make_set(QStringLiteral("undated")));
        add_set(*m_db, make_set(QStringLiteral("sv2"), QDate(2023, 3, 31)));
        add_set(*m_db, make_set(QStringLiteral("new"), QDate(2024, 11, 8)));
        add_set(*m_db, make_set(QStringLiteral("sv10"), QDate(2023, 3, 31)));
        m_db->commit();

        const QList<SetSummary> rows = load_sets_overview(*m_db);
        // Undated sets go where the back end itself sorts NULL in a descending order;
        // equal dates fall back to set_id in byte order.
        const QStringList dated = {QStringLiteral("new"), QStringLiteral("sv10"), QStringLiteral("sv2"),
                                   QStringLiteral("old")};
        // PostgreSQL ranks NULL above every date, so in descending order it comes first. SQLite
        // ranks it lowest, so it comes last.
        const QStringList expected = m_db->is_postgres() ? QStringList{QStringLiteral("undated")} + dated
                                                         : dated + QStringList{QStringLiteral("undated")};
        QCOMPARE(ids_of(rows), expected);
        QCOMPARE(find(rows, QStringLiteral("sv2")).set.release_date, std::optional<QDate>(QDate(2023, 3, 31)));
        QVERIFY(!find(rows, QStringLiteral("undated")).set.release_date);
        QCOMPARE(find(rows, QStringLiteral("old")).set.set_name, QStringLiteral("Set old"));
    }

    void owned_and_worth_count_base_stock_only_data() { add_backends(); }
    void owned_and_worth_count_base_stock_only()
    {
        OPEN_BACKEND();
        add_set(*m_db, make_set(QStringLiteral("sv1"), QDate(2023, 3, 31)));
        add_set(*m_db, make_set(QStringLiteral("empty"), QDate(2022, 1, 1)));
        add_set(*m_db, make_set(QStringLiteral("catalogue"), QDate(2021, 1, 1)));
        // Owned means a quantity above zero, which makes sv1-1, sv1-2 and sv1-3 the three owned
        // cards. The NULL quantity of sv1-4 keeps its 99.0 out of worth, and sv1-2 counts as owned
        // with a value of 0.
        add_card(*m_db, QStringLiteral("sv1-1"), QStringLiteral("sv1"), 4, 1.25);
        add_card(*m_db, QStringLiteral("sv1-2"), QStringLiteral("sv1"), 1, std::nullopt); // owned, no value
        add_card(*m_db, QStringLiteral("sv1-3"), QStringLiteral("sv1"), 2, 0.5);
        add_card(*m_db, QStringLiteral("sv1-4"), QStringLiteral("sv1"), std::nullopt, 99.0);
        // Graded and variant stock alone do not make a card owned.
        add_card(*m_db, QStringLiteral("sv1-5"), QStringLiteral("sv1"), 0, 500.0);
        CardPSA psa;
        psa.card_id = QStringLiteral("sv1-5");
        psa.grade = 10;
        psa.quantity = 3;
        insert_psa(*m_db, psa);
        CardVariant variant;
        variant.card_id = QStringLiteral("sv1-5");
        variant.name = QStringLiteral("Reverse Holo");
        variant.quantity = 2;
        insert_variant(*m_db, variant);
        // Here catalogue has a card but owns none, while empty has no cards at all. Both must
        // still appear with 0 owned and 0.0 worth, so the query must keep sets that have no
        // matching cards.
        add_card(*m_db, QStringLiteral("cat-1"), QStringLiteral("catalogue"), 0, 7.0);
        m_db->commit();

        const QList<SetSummary> rows = load_sets_overview(*m_db);
        QCOMPARE(rows.size(), 3);
        const SetSummary &sv1 = find(rows, QStringLiteral("sv1"));
        QCOMPARE(sv1.owned, 3);
        QCOMPARE(sv1.worth, 6.0); // 4 x 1.25 + 1 x 0 + 2 x 0.5
        for (const QString &id : {QStringLiteral("empty"), QStringLiteral("catalogue")}) {
            QCOMPARE(find(rows, id).owned, 0);
            QCOMPARE(find(rows, id).worth, 0.0);
        }
    }

    void size_falls_back_to_printed_data() { add_backends(); }
    void size_falls_back_to_printed()
    {
        OPEN_BACKEND();
        // set_size uses total, then total_printed, then 0. The dates fall from a to e, so the rows
        // come back in list order. d-zero gives 0 even with 64 printed.
        add_set(*m_db, make_set(QStringLiteral("a-both"), QDate(2024, 5, 1), 198, 258));
        add_set(*m_db, make_set(QStringLiteral("b-printed"), QDate(2024, 4, 1), std::nullopt, 102));
        add_set(*m_db, make_set(QStringLiteral("c-none"), QDate(2024, 3, 1), std::nullopt, std::nullopt));
        // A stored 0 is a value, not an absence.
        add_set(*m_db, make_set(QStringLiteral("d-zero"), QDate(2024, 2, 1), 0, 64));
        add_set(*m_db, make_set(QStringLiteral("e-zeros"), QDate(2024, 1, 1), 0, 0));
        m_db->commit();

        QList<int> sizes;
        for (const SetSummary &row : load_sets_overview(*m_db))
            sizes << set_size(row.set);
        QCOMPARE(sizes, (QList<int>{198, 102, 0, 0, 0}));
    }

    // This builds its own table because it needs a second column. Three set counts on each of two
    // back ends give six rows.
    void two_queries_whatever_the_set_count_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("sets");
        for (const char *backend : {"sqlite", "postgres"}) {
            for (int sets : {0, 1, 40})
                QTest::addRow("%s, %d sets", backend, sets) << QString::fromLatin1(backend) << sets;
        }
    }
    void two_queries_whatever_the_set_count()
    {
        OPEN_BACKEND();
        QFETCH(int, sets);
        for (int i = 0; i < sets; ++i) {
            const QString id = QStringLiteral("s%1").arg(i);
            // Each set gets the next day, so no two dates tie. Each set also gets one owned card,
            // so every row should report owned 1.
            add_set(*m_db, make_set(id, QDate(2000, 1, 1).addDays(i)));
            add_card(*m_db, id + QStringLiteral("-1"), id, 1, 2.0);
        }
        m_db->commit();

        // The counter is reset after the inserts so that only the overview's statements are
        // counted. Two queries for 0, 1 and 40 sets alike means no statement is issued per set.
        m_db->reset_query_count();
        const QList<SetSummary> rows = load_sets_overview(*m_db);
        QCOMPARE(m_db->query_count(), 2);
        QCOMPARE(rows.size(), sets);
        for (const SetSummary &row : rows)
            QCOMPARE(row.owned, 1);
    }

    void counts_cards_of_exactly_one_set_data() { add_backends(); }
    void counts_cards_of_exactly_one_set()
    {
        OPEN_BACKEND();
        add_set(*m_db, make_set(QStringLiteral("sv1")));
        add_set(*m_db, make_set(QStringLiteral("sv10")));
        add_card(*m_db, QStringLiteral("sv1-1"), QStringLiteral("sv1"), 1, 1.0);
        add_card(*m_db, QStringLiteral("sv1-2"), QStringLiteral("sv1"), 0, std::nullopt); // not in stock: still a card
        add_card(*m_db, QStringLiteral("sv10-1"), QStringLiteral("sv10"), 3, 1.0);
        m_db->commit();

        // sv1-2 counts even though its quantity is 0, and sv10-1 does not count toward sv1.
        QCOMPARE(count_cards_in_set(*m_db, QStringLiteral("sv1")), 2);
        QCOMPARE(count_cards_in_set(*m_db, QStringLiteral("sv10")), 1);
        // "sv" matches nothing, so there is no prefix match. "sv1%" would match both sets if it
        // were used as a LIKE pattern, so getting 0 shows the id is compared as plain text.
        QCOMPARE(count_cards_in_set(*m_db, QStringLiteral("sv")), 0);
        QCOMPARE(count_cards_in_set(*m_db, QStringLiteral("sv1%")), 0);
        QCOMPARE(count_cards_in_set(*m_db, QString()), 0);
    }
};

// Runs the tests under a QCoreApplication. The moc include is needed because a Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TestSetQueries)
#include "test_set_queries.moc"
