/*
 * Checks card list filtering, ordering, paging and stock totals against one fixed sixteen-card
 * fixture. initTestCase builds the fixture in an SQLite file and, when the server database can be
 * created, in PostgreSQL too. Each data row names a back end, and BACKEND_DB picks that Database.
 * The table cases() pairs each filter with the exact id order it must return, so one list checks
 * the count, the rows and the order, and later tests reuse it for paging. cleanup rolls back after
 * every test, so the committed fixture is the same for each.
 */
#include "data/db/card_list_query.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"

#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace torva;
using torva::test::add_backends;

// Registers CardListFilter so it can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(torva::CardListFilter)

namespace {

// Splits a space-separated literal into ids; SkipEmptyParts makes "" an empty list and ignores
// doubled spaces, so "c01  c02" gives two ids.
QStringList ids(const char *spaced)
{
    return QString::fromLatin1(spaced).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Keeps the page's own order, so comparing against an expected list checks the ordering as well as
// the membership.
QStringList ids_of(const QList<Card> &cards)
{
    QStringList out;
    for (const Card &c : cards)
        out << c.id;
    return out;
}

// The fixture: sixteen cards over eleven sets (and one without a set).
//  id   name           set         number  qty  current sticker  graded / variants
//  c01  Luffy          op_01       4       1    6
//  c02  Zoro           op_01       10      0            5        PSA 9 x1
//  c03  Nami           op_01       ST01    0                     PSA 10 x0, Foil x0
//  c04  Black Lotus    mtg_neo     1       2    100
//  c05  Viego          rb_origins  4       0    3                On Hold x1
//  c06  Pikachu        sv1         25      3    6                PSA 10 x2, PSA 9 x1, Reverse Holo x1, On Hold x2
//  c07  pikachu ex     sv2_ja      4       1
//  c08  Charizard      s12_jp      ""      1    50
//  c09  Mewtwo         cs1_ch      NULL    1    0       8
//  c10  Eevee          opx         100     1    2
//  c11  Snorlax        op1         7       0
//  c12  Ditto          NULL        13      1    1
//  c13  Rocket\Grunt   sv1         SV-1    1            4
//  c14  Pikachu        sv1         5       1    6
//  c15  Gengar         swsh_ca     007     0                     Alt Art x2
//  c16  Lapras         sv_ja1      2       0
void build_fixture(Database &db)
{
    // Every set id a card uses, except c12's missing one, is inserted before the cards.
    const struct {
        const char *id;
        const char *name;
    } sets[] = {
        {"op_01", "Romance Dawn"},   {"mtg_neo", "Neon Dynasty"}, {"rb_origins", "Origins"},
        {"sv1", "Scarlet & Violet"}, {"sv2_ja", "Clay Burst"},    {"s12_jp", "Paradigm Trigger"},
        {"cs1_ch", "Gem Pack"},      {"opx", "OPX Promos"},       {"op1", "Op One Collection"},
        {"swsh_ca", "Sword Shield CA"}, {"sv_ja1", "Trial Deck"},
    };
    for (const auto &s : sets) {
        Set set;
        set.set_id = QString::fromLatin1(s.id);
        set.set_name = QString::fromLatin1(s.name);
        // Only op_01 gets a release date; page_carries_sets_and_values expects it back on c01's
        // joined set.
        if (set.set_id == QLatin1String("op_01"))
            set.release_date = QDate(2022, 12, 2);
        insert_set(db, set);
    }

    // A null set or number pointer leaves that optional empty, so c09 has a NULL number and c12 no
    // set, while c08's "" is stored as an empty text; the card_number order and
    // page_carries_sets_and_values tell these apart.
    const auto card = [&](const char *id, const char *name, const char *set, const char *number, int qty,
                          std::optional<double> current, std::optional<double> sticker) {
        Card c;
        c.id = QString::fromLatin1(id);
        c.name = QString::fromLatin1(name);
        if (set)
            c.set_id = QString::fromLatin1(set);
        if (number)
            c.card_number = QString::fromLatin1(number);
        c.quantity = qty;
        c.current_value = current;
        c.sticker_price = sticker;
        insert_card(db, c);
    };
    // Typed as nullopt_t so one name converts to std::optional<double> for either price argument.
    const std::nullopt_t none = std::nullopt;
    card("c01", "Luffy", "op_01", "4", 1, 6.0, none);
    card("c02", "Zoro", "op_01", "10", 0, none, 5.0);
    card("c03", "Nami", "op_01", "ST01", 0, none, none);
    card("c04", "Black Lotus", "mtg_neo", "1", 2, 100.0, none);
    card("c05", "Viego", "rb_origins", "4", 0, 3.0, none);
    card("c06", "Pikachu", "sv1", "25", 3, 6.0, none);
    card("c07", "pikachu ex", "sv2_ja", "4", 1, none, none);
    card("c08", "Charizard", "s12_jp", "", 1, 50.0, none);
    card("c09", "Mewtwo", "cs1_ch", nullptr, 1, 0.0, 8.0);
    card("c10", "Eevee", "opx", "100", 1, 2.0, none);
    card("c11", "Snorlax", "op1", "7", 0, none, none);
    card("c12", "Ditto", nullptr, "13", 1, 1.0, none);
    card("c13", "Rocket\\Grunt", "sv1", "SV-1", 1, none, 4.0);
    card("c14", "Pikachu", "sv1", "5", 1, 6.0, none);
    card("c15", "Gengar", "swsh_ca", "007", 0, none, none);
    card("c16", "Lapras", "sv_ja1", "2", 0, none, none);

    // c03's zero-quantity row shows that an all-zero graded row does not make a card in stock.
    const auto psa = [&](const char *id, int grade, int qty) {
        CardPSA p;
        p.card_id = QString::fromLatin1(id);
        p.grade = grade;
        p.quantity = qty;
        insert_psa(db, p);
    };
    psa("c02", 9, 1);
    psa("c03", 10, 0);
    psa("c06", 10, 2);
    psa("c06", 9, 1);
    // ON_HOLD_VARIANT rows on c05 and c06 are what bulk_inventory_breakdown_sums expects to see
    // counted as on_hold.
    const auto variant = [&](const char *id, const QString &name, int qty) {
        CardVariant v;
        v.card_id = QString::fromLatin1(id);
        v.name = name;
        v.quantity = qty;
        insert_variant(db, v);
    };
    variant("c03", QStringLiteral("Foil"), 0);
    variant("c05", ON_HOLD_VARIANT, 1);
    variant("c06", QStringLiteral("Reverse Holo"), 1);
    variant("c06", ON_HOLD_VARIANT, 2);
    variant("c15", QStringLiteral("Alt Art"), 2);
    // Committed so that the rollback in cleanup, which ends each test's read transaction, never
    // removes the fixture.
    db.commit();
}

// Defaults to the "alpha" sort, the order most cases expect.
CardListFilter filter(const char *sort = "alpha")
{
    CardListFilter f;
    f.sort_mode = QString::fromLatin1(sort);
    return f;
}

// Starts from filter(), so the sort is alpha; each flag turns one game on, and all false must
// match nothing ("no game").
CardListFilter games(bool one_piece, bool pokemon_en, bool pokemon_other, bool mtg, bool riftbound)
{
    CardListFilter f = filter();
    f.show_one_piece = one_piece;
    f.show_pokemon_en = pokemon_en;
    f.show_pokemon_other = pokemon_other;
    f.show_mtg = mtg;
    f.show_riftbound = riftbound;
    return f;
}

// A term that a case does not use is passed as "".
CardListFilter search(const char *name, const char *set, const char *number, const char *sort = "alpha")
{
    CardListFilter f = filter(sort);
    f.name_term = QString::fromLatin1(name);
    f.set_term = QString::fromLatin1(set);
    f.number_term = QString::fromLatin1(number);
    return f;
}

// Takes and returns a copy, so it wraps filter() or games() without changing them.
CardListFilter in_stock(CardListFilter f)
{
    f.in_stock_only = true;
    return f;
}

// One table row: tag names the QTest row, and ids is the full expected result in order.
struct Case {
    const char *tag;
    CardListFilter filter;
    QStringList ids;
};

// Shared by filters_and_orders, pages_read_from_the_end_match and paging_returns_slices; the last
// takes first() as the full unfiltered alpha order, so that entry must stay first.
QList<Case> cases()
{
    // The expected lists put "pikachu ex" (c07) after "Zoro" (c02), so the alpha order they expect
    // does not fold case, while equal names fall back to id (c06 before c14). In price_desc the 6s
    // are Luffy, Pikachu c06, Pikachu c14, and the six cards at 0 (c15 c16 c09 c03 c11 c07) follow
    // in name order. In card_number, the cards numbered 4 are Luffy, Viego, then pikachu ex, and
    // 007 and 7 tie as Gengar before Snorlax.
    return {
        {"alpha: name then id", filter(), ids("c04 c08 c12 c10 c15 c16 c01 c09 c03 c06 c14 c13 c11 c05 c02 c07")},
        {"one piece", games(true, false, false, false, false), ids("c01 c03 c02")},
        // opx and op1 are not One Piece; sv_ja1 does not end in _ja; no set id counts as English.
        {"pokemon en", games(false, true, false, false, false), ids("c12 c10 c16 c06 c14 c13 c11")},
        {"pokemon other", games(false, false, true, false, false), ids("c08 c15 c09 c07")},
        {"mtg", games(false, false, false, true, false), ids("c04")},
        {"riftbound", games(false, false, false, false, true), ids("c05")},
        {"no game", games(false, false, false, false, false), {}},
        {"pokemon en and mtg", games(false, true, false, true, false), ids("c04 c12 c10 c16 c06 c14 c13 c11")},
        // With a search term alpha orders by name, then numeric number, then id.
        {"name ignores case", search("PIKA", "", ""), ids("c14 c06 c07")},
        {"name trimmed", search("  luffy ", "", ""), ids("c01")},
        {"name _ matches one character", search("p_kachu", "", ""), ids("c14 c06 c07")},
        {"name % matches any run", search("pi%ex", "", ""), ids("c07")},
        {"name backslash is literal", search("t\\g", "", ""), ids("c13")},
        {"set name ignores case", search("", "rOmAnCe", ""), ids("c01 c03 c02")},
        {"set term matches set name", search("", "op", ""), ids("c10 c11")},
        {"set term with ? matches set id", search("", "op?", ""), ids("c10 c01 c03 c11 c02")},
        {"set id without ? is not searched", search("", "sv1", ""), {}},
        {"set id with ?", search("", "sv1?", ""), ids("c14 c06 c13")},
        {"?? is every card with a set", search("", "??", ""),
         ids("c04 c08 c10 c15 c16 c01 c09 c03 c14 c06 c13 c11 c05 c02 c07")},
        {"number contains", search("", "", "4"), ids("c01 c05 c07")},
        {"number ignores case", search("", "", "st"), ids("c03")},
        {"number zero", search("", "", "0"), ids("c10 c15 c03 c02")},
        {"name and set id", search("pikachu", "sv1?", ""), ids("c14 c06")},
        // All-zero graded and variant rows do not count (c03).
        {"in stock", in_stock(filter()), ids("c04 c08 c12 c10 c15 c01 c09 c06 c14 c13 c05 c02 c07")},
        {"in stock one piece", in_stock(games(true, false, false, false, false)), ids("c01 c02")},
        // Numeric ("4" before "10", "007" is 7); blank, NULL and lettered numbers last by name.
        {"card_number", filter("card_number"), ids("c04 c16 c01 c05 c07 c14 c15 c11 c02 c12 c06 c10 c08 c09 c03 c13")},
        {"card_number with set", search("", "op?", "", "card_number"), ids("c01 c11 c02 c10 c03")},
        // current_value, else sticker_price, else 0: c02 (sticker 5) after the 6s; c09's
        // current 0 wins over its sticker 8.
        {"price_desc", filter("price_desc"), ids("c04 c08 c01 c06 c14 c02 c13 c05 c10 c12 c15 c16 c09 c03 c11 c07")},
        {"price_desc with search", search("pika", "", "", "price_desc"), ids("c06 c14 c07")},
    };
}

} // namespace

// The fixture database of the row's back end as `var`; skips or fails the
// test when the PostgreSQL test server is missing.
#define BACKEND_DB(var)                                                                  \
    QFETCH(QString, backend);                                                            \
    TORVA_REQUIRE_BACKEND(backend, m_pg);                                                \
    QVERIFY(m_sqlite);                                                                   \
    Database &var = backend == QLatin1String("postgres") ? *m_pg : *m_sqlite

// Both fixtures are built once for the whole run; every test only reads them, except the script
// test, which rolls back what it inserts.
class TestCardListQuery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void filters_and_orders_data();
    void filters_and_orders();
    void paging_returns_slices_data() { add_backends(); }
    void paging_returns_slices();
    void pages_read_from_the_end_match_data();
    void pages_read_from_the_end_match();
    void page_carries_sets_and_values_data() { add_backends(); }
    void page_carries_sets_and_values();
    void bulk_inventory_breakdown_sums_data() { add_backends(); }
    void bulk_inventory_breakdown_sums();
    void page_costs_four_queries_data() { add_backends(); }
    void page_costs_four_queries();
    void search_folds_every_script_data();
    void search_folds_every_script();
    void page_count_data();
    void page_count();

private:
    // Holds the SQLite file for the life of the test object.
    QTemporaryDir m_dir;
    // This file's own database on the test server, so other test programs never see its tables.
    torva::test::ProgramDatabase m_pg_database{QStringLiteral("torva_t_card_list_query")};
    // Fixture database on SQLite; it is always present once initTestCase passes.
    std::unique_ptr<Database> m_sqlite;
    // Stays null when the server database cannot be created, which TORVA_REQUIRE_BACKEND in
    // BACKEND_DB checks.
    std::unique_ptr<Database> m_pg;
};

// Each back end gets the schema from init_db first, then the same fixture.
void TestCardListQuery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_sqlite = std::make_unique<Database>(QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("cards.db")));
    init_db(*m_sqlite);
    build_fixture(*m_sqlite);

    // Without a test server the PostgreSQL rows are left to TORVA_REQUIRE_BACKEND instead of
    // failing here.
    if (m_pg_database.create()) {
        m_pg = std::make_unique<Database>(m_pg_database.url());
        init_db(*m_pg);
        build_fixture(*m_pg);
    }
}

void TestCardListQuery::cleanup()
{
    // End the read transactions a test left open.
    for (Database *db : {m_sqlite.get(), m_pg.get()}) {
        // The null check covers the run without a PostgreSQL database.
        if (db)
            db->rollback();
    }
}

// Both connections are released before drop(), since PostgreSQL will not drop a database that
// still has sessions open.
void TestCardListQuery::cleanupTestCase()
{
    m_sqlite.reset();
    m_pg.reset();
    m_pg_database.drop();
}

// Every case runs on both back ends, tagged like "sqlite/one piece".
void TestCardListQuery::filters_and_orders_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<CardListFilter>("filter");
    QTest::addColumn<QStringList>("expected");
    for (const char *backend : {"sqlite", "postgres"}) {
        for (const Case &c : cases())
            QTest::addRow("%s/%s", backend, c.tag) << QString::fromLatin1(backend) << c.filter << c.ids;
    }
}

// The count and the rows are checked against the same list; a page of 100 is larger than the
// sixteen cards, so it holds every match.
void TestCardListQuery::filters_and_orders()
{
    BACKEND_DB(db);
    QFETCH(CardListFilter, filter);
    QFETCH(QStringList, expected);

    QCOMPARE(count_matching_cards(db, filter), expected.size());
    QCOMPARE(ids_of(fetch_card_page(db, filter, 0, 100)), expected);
}

// An empty QString leaves that term unused; the last row shows the folding covers case only, since
// the unaccented "pokemon cafe" must not find "Pokémon Café".
void TestCardListQuery::search_folds_every_script_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("name_term");
    QTest::addColumn<QString>("set_term");
    QTest::addColumn<bool>("found");
    for (const char *backend : {"sqlite", "postgres"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s: É in the name", backend) << b << QStringLiteral("POKÉMON CAFÉ") << QString() << true;
        QTest::addRow("%s: é typed for É", backend) << b << QStringLiteral("écho") << QString() << true;
        QTest::addRow("%s: Greek", backend) << b << QStringLiteral("ΣΊΓΜΑ") << QString() << true;
        QTest::addRow("%s: set name", backend) << b << QString() << QStringLiteral("ÉDITION SPÉCIALE") << true;
        QTest::addRow("%s: a different letter", backend) << b << QStringLiteral("pokemon cafe") << QString() << false;
    }
}

// Names in any script match whatever their letter case; the rows live only
// in this test's transaction.
void TestCardListQuery::search_folds_every_script()
{
    // The set and the three cards are written inside the test's open transaction and are never
    // committed.
    BACKEND_DB(db);
    QFETCH(QString, name_term);
    QFETCH(QString, set_term);
    QFETCH(bool, found);
    Set set;
    set.set_id = QStringLiteral("fr_se");
    set.set_name = QStringLiteral("Édition spéciale");
    insert_set(db, set);
    for (const auto &[id, name] : {std::pair{"u1", "Pokémon Café"}, std::pair{"u2", "Écho"}, std::pair{"u3", "σίγμα"}}) {
        Card c;
        c.id = QString::fromLatin1(id);
        c.name = QString::fromUtf8(name);
        c.set_id = set.set_id;
        c.quantity = 1;
        insert_card(db, c);
    }
    CardListFilter f;
    f.name_term = name_term;
    f.set_term = set_term;
    const QStringList ids = ids_of(fetch_card_page(db, f, 0, 100));
    // Rolled back before any check, because a failing QCOMPARE returns at once and would otherwise
    // leave the u rows visible to later tests.
    db.rollback();
    QCOMPARE(!ids.isEmpty(), found);
    // Every hit must be an inserted u row, so a fixture card matching the term also fails the row.
    for (const QString &id : ids)
        QVERIFY2(id.startsWith(QLatin1Char('u')), qPrintable(id));
}

// Uses the sixteen-id alpha list: offsets 0, 5, 10 and 15 give 5, 5, 5 and 1 ids, and offset 20
// must give none, like mid() past the end.
void TestCardListQuery::paging_returns_slices()
{
    BACKEND_DB(db);
    const QStringList all = cases().first().ids;
    const CardListFilter f = filter();
    for (qint64 offset = 0; offset <= 20; offset += 5)
        QCOMPARE(ids_of(fetch_card_page(db, f, offset, 5)), all.mid(offset, 5));
    // An offset that is not a multiple of the size, taking ids 3 and 4.
    QCOMPARE(ids_of(fetch_card_page(db, f, 3, 2)), all.mid(3, 2));
}

// Pages in the back half are read from the end of the list; they must be
// the same slices, partial last page included, in every order.
void TestCardListQuery::pages_read_from_the_end_match_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<CardListFilter>("filter");
    QTest::addColumn<QStringList>("expected");
    for (const char *backend : {"sqlite", "postgres"}) {
        for (const Case &c : cases())
            if (c.ids.size() > 2)
                QTest::addRow("%s/%s", backend, c.tag) << QString::fromLatin1(backend) << c.filter << c.ids;
    }
}

// Passes the known match count as the fifth argument; with 16 matches and a size of 5 the offsets
// are 0, 5, 10 and 15, and the last page holds one id.
void TestCardListQuery::pages_read_from_the_end_match()
{
    BACKEND_DB(db);
    QFETCH(CardListFilter, filter);
    QFETCH(QStringList, expected);
    const qint64 matching = expected.size();
    // The last size reads every match at once: sorted, not read through an index.
    for (int size : {1, 3, 5, static_cast<int>(matching)}) {
        for (qint64 offset = 0; offset < matching; offset += size)
            QCOMPARE(ids_of(fetch_card_page(db, filter, offset, size, matching)), expected.mid(offset, size));
        // An offset equal to the count must return an empty page for every size.
        QVERIFY(fetch_card_page(db, filter, matching, size, matching).isEmpty());
    }
}

// Checks the joined set and the stored values on the rows that the fixture sets up as edge cases.
void TestCardListQuery::page_carries_sets_and_values()
{
    BACKEND_DB(db);
    QHash<QString, Card> by_id;
    for (const Card &c : fetch_card_page(db, filter(), 0, 100))
        by_id.insert(c.id, c);
    // All sixteen, so a card without a set (c12) is not dropped by the set join.
    QCOMPARE(by_id.size(), 16);

    const Card luffy = by_id.value(QStringLiteral("c01"));
    QVERIFY(luffy.set);
    QCOMPARE(luffy.set->set_id, QStringLiteral("op_01"));
    QCOMPARE(luffy.set->set_name, QStringLiteral("Romance Dawn"));
    QCOMPARE(luffy.set->release_date, QDate(2022, 12, 2));
    QVERIFY(!by_id.value(QStringLiteral("c12")).set);
    // c11's set op1 must not be confused with op_01.
    QCOMPARE(by_id.value(QStringLiteral("c11")).set->set_name, QStringLiteral("Op One Collection"));

    // A current value of 0 comes back as 0.0, not empty, beside an 8.0 sticker; c02's empty
    // current value stays empty even though price_desc sorts it by its sticker price.
    const Card mewtwo = by_id.value(QStringLiteral("c09"));
    QCOMPARE(mewtwo.current_value, 0.0);
    QCOMPARE(mewtwo.sticker_price, 8.0);
    QVERIFY(!mewtwo.card_number);
    QCOMPARE(by_id.value(QStringLiteral("c08")).card_number, QStringLiteral(""));
    QVERIFY(!by_id.value(QStringLiteral("c02")).current_value);
}

// c06 sums PSA 2+1=3 graded and 1+2=3 variant copies, with its 2 On Hold copies also in on_hold;
// c03's all-zero rows give 0 and "nope" is not a card.
void TestCardListQuery::bulk_inventory_breakdown_sums()
{
    BACKEND_DB(db);
    const QStringList wanted = ids("c01 c02 c03 c05 c06 c15 nope");
    const QHash<QString, CardStockBreakdown> stock = bulk_inventory_breakdown(db, wanted);

    // The result may hold only ids that were asked for.
    for (auto it = stock.cbegin(); it != stock.cend(); ++it)
        QVERIFY2(wanted.contains(it.key()), qPrintable(it.key()));
    const struct {
        const char *id;
        int graded;
        int variant;
        int on_hold;
    } expected[] = {
        {"c01", 0, 0, 0}, {"c02", 1, 0, 0}, {"c03", 0, 0, 0}, {"c05", 0, 1, 1},
        {"c06", 3, 3, 2}, {"c15", 0, 2, 0}, {"nope", 0, 0, 0},
    };
    for (const auto &e : expected) {
        // value() yields a default breakdown for an id the hash lacks; the test requires "nope" to
        // read 0/0/0 either way.
        const CardStockBreakdown b = stock.value(QString::fromLatin1(e.id));
        QVERIFY2(b.graded == e.graded && b.variant == e.variant && b.on_hold == e.on_hold,
                 qPrintable(QStringLiteral("%1: %2/%3/%4").arg(QLatin1String(e.id)).arg(b.graded).arg(b.variant).arg(
                     b.on_hold)));
    }
}

void TestCardListQuery::page_costs_four_queries()
{
    BACKEND_DB(db);
    // Resets the counter so the queries of earlier tests are not counted.
    db.reset_query_count();
    const CardListFilter f = search("pika", "", "");
    // The count takes one query, the page one more, and the breakdown two, for four in all.
    QCOMPARE(count_matching_cards(db, f), 3);
    QCOMPARE(db.query_count(), 1);
    const QList<Card> page = fetch_card_page(db, f, 0, 25);
    QCOMPARE(db.query_count(), 2);
    const auto stock = bulk_inventory_breakdown(db, ids_of(page));
    QCOMPARE(db.query_count(), 4);
    QCOMPARE(stock.value(QStringLiteral("c06")).graded, 3);

    // An empty id list must return an empty hash without running any query, so the counter stays
    // at 4.
    QVERIFY(bulk_inventory_breakdown(db, {}).isEmpty());
    QCOMPARE(db.query_count(), 4);
}

// Pages round up: 26 at 25 a page is 2, and 16 by 5 is 4; no matches, or a page size of 0, still
// give one page.
void TestCardListQuery::page_count_data()
{
    QTest::addColumn<qint64>("matching");
    QTest::addColumn<int>("page_size");
    QTest::addColumn<int>("pages");
    QTest::newRow("nothing matches") << qint64(0) << 25 << 1;
    QTest::newRow("exactly one page") << qint64(25) << 25 << 1;
    QTest::newRow("one more") << qint64(26) << 25 << 2;
    QTest::newRow("fixture by five") << qint64(16) << 5 << 4;
    QTest::newRow("no page size") << qint64(10) << 0 << 1;
}

void TestCardListQuery::page_count()
{
    QFETCH(qint64, matching);
    QFETCH(int, page_size);
    QFETCH(int, pages);
    QCOMPARE(torva::page_count(matching, page_size), pages);
}

// Runs with no GUI application; the Q_OBJECT class is declared in this .cpp, so its moc output is
// included after it.
QTEST_GUILESS_MAIN(TestCardListQuery)
#include "test_card_list_query.moc"
