/*
 * Tests for the card details dialog: its graded and variant price tables, its history line and
 * series choices, the price history chart with its trade markers, and its update-prices action.
 * Each test seeds a SQLite file, or a PostgreSQL database of its own, through Fixture before the
 * main window opens. It then builds the dialog through the window's counter, drives its widgets
 * and checks what they show. The update tests point the global config at FakePriceService, an
 * in-process HTTP server answering from a table of cents. They read the committed rows back
 * through stored() on a separate connection, and ScriptedPrompter records every progress dialog
 * and message box so the tests can assert on them. initTestCase saves the config once and cleanup
 * restores it after every test, because use_price_service changes global state.
 */
#include "core/config.h"
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "support/fake_http_server.h"
#include "support/pg_env.h"
#include "support/scripted_prompter.h"
#include "support/stdout_capture.h"
#include "support/test_databases.h"
#include "ui/dialogs/card_details_dialog.h"
#include "ui/main_window.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/models/buy_sell_model.h"
#include "ui/widgets/price_history_chart.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeAxis>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QPushButton>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>

#include <cmath>
#include <mutex>

using namespace torva;
using torva::test::ScriptedPrompter;
using torva::test::StdoutCapture;
using torva::test::add_backends;

namespace {

// Every seed helper and stored() default to this id, so rows written for any other card must stay
// out of what the dialog and stored() show.
const QString kCardId = QStringLiteral("base1-58");
// Fixed UTC instants keep the chart x values from chart_time_value the same on any machine; the
// tests compare series points and axis ranges against them.
const QDateTime kJan10(QDate(2025, 1, 10), QTime(10, 0), Qt::UTC);
const QDateTime kJan20(QDate(2025, 1, 20), QTime(10, 0), Qt::UTC);
const QDateTime kJan31(QDate(2025, 1, 31), QTime(10, 0), Qt::UTC);

// Each database name carries the process id, so parallel runs against one PostgreSQL server use
// separate databases; cleanupTestCase drops this one again.
QString pg_database_name()
{
    return QStringLiteral("torva_details_%1").arg(QCoreApplication::applicationPid());
}

// PriceCharting's product endpoint answering from a fixed table of
// query -> cents; every other query finds no product.
class FakePriceService {
public:
    // The route is registered before start(), so the server never answers a request without it;
    // the handler runs on the server's side while the test thread calls queries(), hence the
    // mutex.
    explicit FakePriceService(QMap<QString, int> cents) : m_cents(std::move(cents))
    {
        m_http.server().Get("/api/product", [this](const httplib::Request &req, httplib::Response &res) {
            // The whole lookup text arrives in "q" and must equal a key of m_cents exactly, letter
            // case and spacing included, or the lookup counts as a miss.
            const QString query = QString::fromStdString(req.get_param_value("q"));
            {
                // Every request is logged, misses included, in arrival order; the update tests
                // count these entries to see how many lookups were made.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queries << query;
            }
            QJsonObject body;
            const auto it = m_cents.constFind(query);
            // A miss answers with an error status and no price fields, which is how PSA 8, PSA 10
            // and "On Hold" get no new price in the update tests.
            if (it == m_cents.constEnd()) {
                body.insert(QStringLiteral("status"), QStringLiteral("error"));
                body.insert(QStringLiteral("error-message"), QStringLiteral("No product matched"));
            } else {
                body.insert(QStringLiteral("status"), QStringLiteral("success"));
                // Every price field carries the same cents value, so whichever field the dialog
                // reads for a line gives the same result.
                for (const char *field : {"loose-price", "cib-price", "new-price", "graded-price", "manual-only-price"})
                    body.insert(QLatin1String(field), *it);
            }
            res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        });
        m_http.start();
    }
    // Valid as soon as the constructor returns, since the server was started there.
    QString url() const { return m_http.url(QStringLiteral("/api/product")); }
    // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
    // answering.
    QStringList queries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }

private:
    // Read-only after construction, so the handler reads it without taking the lock.
    const QMap<QString, int> m_cents;
    torva::test::FakeHttpServer m_http;
    // Mutable so the const queries() can lock it.
    mutable std::mutex m_mutex;
    QStringList m_queries;
};

// Prices of Pikachu 58/102 Base Set at the fake service: base 15.00,
// PSA 7 8.00, PSA 9 29.00, "Reverse Holo" 1.40; PSA 8, PSA 10 and "On Hold"
// find nothing.
QMap<QString, int> pikachu_prices()
{
    // Values are in cents. The update tests expect 1000 to end up stored as 15.00, so the dollar
    // figures come from the code under test and are not plain division by 100. "Reverse Holo" sits
    // inside the name, while PSA grades are appended at the end.
    return {{QStringLiteral("Pikachu base 58/102 Base Set"), 1000},
            {QStringLiteral("Pikachu base 58/102 Base Set PSA 7"), 500},
            {QStringLiteral("Pikachu base 58/102 Base Set PSA 9"), 2000},
            {QStringLiteral("Pikachu Reverse Holo 58/102 Base Set"), 100}};
}

// Inserts the set first so the dialog can show its name; details_row deletes it again to reach the
// fallback to the set id. The default sticker of 0 makes displays fall back to the current price,
// and quantity 2 is what the update tests expect to keep.
void seed_card(Database &db, std::optional<double> current = 5.0, std::optional<double> sticker = 0.0)
{
    Set s;
    s.set_id = QStringLiteral("base1");
    s.set_name = QStringLiteral("Base Set");
    s.total = 102;
    insert_set(db, s);
    Card c;
    c.id = kCardId;
    c.name = QStringLiteral("Pikachu");
    c.set_id = QStringLiteral("base1");
    c.card_number = QStringLiteral("58");
    c.rarity = QStringLiteral("Common");
    c.quantity = 2;
    c.current_value = current;
    c.sticker_price = sticker;
    insert_card(db, c);
}

// Writes one graded line for kCardId; a NULL price stays NULL in the table.
void seed_psa(Database &db, int grade, int quantity, std::optional<double> current, std::optional<double> sticker)
{
    CardPSA p;
    p.card_id = kCardId;
    p.grade = grade;
    p.quantity = quantity;
    p.current_price = current;
    p.sticker_price = sticker;
    insert_psa(db, p);
}

// Writes one variant line for kCardId; a NULL quantity is shown as 0 by the dialog, as
// variant_rows checks.
void seed_variant(Database &db, const QString &name, std::optional<int> quantity, std::optional<double> current,
                  std::optional<double> sticker)
{
    CardVariant v;
    v.card_id = kCardId;
    v.name = name;
    v.quantity = quantity;
    v.current_price = current;
    v.sticker_price = sticker;
    insert_variant(db, v);
}

// One history row in the order seed_history's brace lists give it: timestamp, event, sticker,
// current, then optional quantity change, line kind, grade and variant. By default it is a raw
// line with no quantity change.
struct Row {
    Row(QDateTime ts_, QString event_, std::optional<double> sticker_, std::optional<double> current_,
        int qty_delta_ = 0, QString kind_ = QStringLiteral("raw"), std::optional<int> grade_ = std::nullopt,
        std::optional<QString> variant_ = std::nullopt)
        : ts(std::move(ts_)), event(std::move(event_)), sticker(sticker_), current(current_), qty_delta(qty_delta_),
          kind(std::move(kind_)), grade(grade_), variant(std::move(variant_))
    {
    }
    QDateTime ts;
    QString event;
    std::optional<double> sticker;
    std::optional<double> current;
    int qty_delta;
    QString kind;
    std::optional<int> grade;
    std::optional<QString> variant;
};

// Writes the rows one by one in list order, so their ids follow the list and not the timestamps;
// history_query_picks_one_line relies on that to show the query sorts by time.
void seed_history(Database &db, const QList<Row> &rows, const QString &card_id = kCardId)
{
    for (const Row &r : rows) {
        CardPriceHistory h;
        h.card_id = card_id;
        h.ts_utc = r.ts;
        h.event_type = r.event;
        // The kind text goes through line_kind_from_string, so "raw", "psa" and "variant" are the
        // spellings stored() later reads back.
        h.line_kind = line_kind_from_string(r.kind);
        h.psa_grade = r.grade;
        h.variant_name = r.variant;
        h.unit_sticker_price = r.sticker;
        h.unit_current_price = r.current;
        h.qty_delta = r.qty_delta;
        // Seeded rows carry "Session" as their source, while the update tests expect
        // "PriceCharting" on rows the dialog writes.
        h.source = QStringLiteral("Session");
        insert_price_history(db, h);
    }
}

// A base directory and a database (a SQLite file, or a PostgreSQL database
// of its own) with the card set up by `seed`; the window opens on open().
struct Fixture : torva::test::WindowFixture {
    QString error;

    // On a database of its own on the PostgreSQL server at `pg_base` when given.
    explicit Fixture(const QString &pg_base = QString()) : WindowFixture(database_for(pg_base)) {}

    // An empty pg_base returns an empty URL, which leaves WindowFixture's default SQLite file in
    // place. Otherwise the named database is dropped and recreated, and a failure aborts the whole
    // run through qFatal rather than one test.
    static QString database_for(const QString &pg_base)
    {
        if (pg_base.isEmpty())
            return QString();
        const QString name = pg_database_name();
        QString error;
        if (!torva::test::recreate_database(pg_base, name, error))
            qFatal("could not create the test database: %s", qPrintable(error));
        return torva::test::with_database(pg_base, name);
    }

    // Reads the seeded card back through the fixture, so the dialog gets the stored values and not
    // the ones the seed helpers built.
    Card card() { return WindowFixture::card(kCardId); }
};

// Needs a "backend" column in the test data, as add_backends and update_cancel_writes_nothing_data
// provide. For "postgres", TORVA_REQUIRE_PG declares pg_from_env_, which the next line copies into
// pg_base_ before Fixture is built.
#define BACKEND_FIXTURE(f)                                                                         \
    QFETCH(QString, backend);                                                                      \
    QString pg_base_;                                                                              \
    if (backend == QLatin1String("postgres")) {                                                    \
        TORVA_REQUIRE_PG(pg_from_env_);                                                            \
        pg_base_ = pg_from_env_;                                                                   \
    }                                                                                              \
    Fixture f(pg_base_);                                                                           \
    QVERIFY2(f.error.isEmpty(), qPrintable(f.error))

// Reads the four text columns (label, quantity, current, sticker); column 4 holds a button widget
// and has no item, and a missing item in columns 0–3 would be dereferenced as null.
QStringList row_texts(QTableWidget *table, int row)
{
    QStringList out;
    for (int col = 0; col < 4; ++col)
        out << table->item(row, col)->text();
    return out;
}

// qobject_cast gives null when the cell holds no widget or not a button, so a test clicking it
// would crash rather than fail.
QPushButton *add_button(QTableWidget *table, int row)
{
    return qobject_cast<QPushButton *>(table->cellWidget(row, 4));
}

QStringList combo_texts(QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// A null series gives an empty list, so a missing series fails a comparison instead of crashing.
QList<QPointF> points(QLineSeries *series)
{
    return series ? series->points() : QList<QPointF>();
}

// findText returns -1 for unknown text, which clears the combo's selection rather than picking a
// line.
void select_line(CardDetailsDialog &d, const QString &text)
{
    d.line_combo()->setCurrentIndex(d.line_combo()->findText(text));
}

// The committed state, read through a connection of its own.
struct Stored {
    std::optional<double> current, sticker;
    int quantity = 0;
    QList<QVariantList> psa;      // grade, quantity, current, sticker
    QList<QVariantList> variants; // name, quantity, current, sticker
    QList<QVariantList> history;  // event, kind, grade, variant, sticker, current, qty, source, note
};

// Turns every numeric column into a double so rows compare equal to the double literals in the
// tests whatever type each driver returns; NULL becomes an invalid QVariant, matching the tests'
// `none`.
QVariant num(const QVariant &v)
{
    return v.isNull() ? QVariant() : QVariant(v.toDouble());
}

Stored stored(const QString &url)
{
    // A fresh Database on the same URL, so only data other connections have committed is visible.
    Database db(url);
    Stored s;
    QSqlQuery c = db.exec(QStringLiteral("SELECT current_value, sticker_price, quantity FROM cards WHERE id = ?"),
                          {kCardId});
    // A missing card row leaves quantity 0 and both prices nullopt.
    if (c.next()) {
        if (!c.value(0).isNull())
            s.current = c.value(0).toDouble();
        if (!c.value(1).isNull())
            s.sticker = c.value(1).toDouble();
        s.quantity = c.value(2).toInt();
    }
    // Sorted by grade so comparisons do not depend on the order rows were written.
    QSqlQuery p = db.exec(QStringLiteral("SELECT grade, quantity, current_price, sticker_price FROM card_psa "
                                         "WHERE card_id = ? ORDER BY grade"),
                          {kCardId});
    while (p.next())
        s.psa.append({p.value(0).toInt(), p.value(1).toInt(), num(p.value(2)), num(p.value(3))});
    // Sorted by id, that is in the order the variants were inserted.
    QSqlQuery v = db.exec(QStringLiteral("SELECT name, quantity, current_price, sticker_price FROM card_variants "
                                         "WHERE card_id = ? ORDER BY id"),
                          {kCardId});
    while (v.next())
        s.variants.append({v.value(0).toString(), v.value(1).toInt(), num(v.value(2)), num(v.value(3))});
    // Sorted by id, so the list follows the order the rows were written, not their timestamps.
    QSqlQuery h = db.exec(QStringLiteral("SELECT event_type, line_kind, psa_grade, variant_name, unit_sticker_price, "
                                         "unit_current_price, qty_delta, source, note FROM card_price_history "
                                         "WHERE card_id = ? ORDER BY id"),
                          {kCardId});
    while (h.next()) {
        s.history.append({h.value(0).toString(), h.value(1).toString(),
                          h.value(2).isNull() ? QVariant() : QVariant(h.value(2).toInt()),
                          h.value(3).isNull() ? QVariant() : QVariant(h.value(3).toString()), num(h.value(4)),
                          num(h.value(5)), h.value(6).toInt(), h.value(7).toString(),
                          h.value(8).isNull() ? QVariant() : QVariant(h.value(8).toString())});
    }
    // Only reads were made, so the connection rolls back rather than commits before it closes.
    db.rollback();
    return s;
}

// The card of the update tests: base 5.00 with sticker 0, a PSA 9 line
// (1 copy, current 10, sticker 12) and the variants "Reverse Holo" (no
// sticker) and "On Hold".
void seed_update_card(Database &db)
{
    // Against pikachu_prices, base, PSA 7, PSA 9 and "Reverse Holo" get prices, while PSA 8, PSA
    // 10 and "On Hold" miss. The NULL sticker on "Reverse Holo" and the 0 sticker on the base card
    // let the update fill both prices, and the PSA 9 sticker of 12 must survive.
    seed_card(db, 5.0, 0.0);
    seed_psa(db, 9, 1, 10.0, 12.0);
    seed_variant(db, QStringLiteral("Reverse Holo"), 3, 1.0, std::nullopt);
    seed_variant(db, QStringLiteral("On Hold"), 1, 2.0, 2.5);
}

// An invalid QVariant stands for NULL in the data tables.
std::optional<double> maybe_double(const QVariant &v)
{
    // Lets test data columns state NULL prices and quantities as an invalid QVariant.
    return v.isValid() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

// Changes the global config; cleanup puts back the copy saved in initTestCase after each test. A
// nullopt token is how update_without_token_saves_the_marker_row makes every lookup fail.
void use_price_service(const std::optional<QString> &token, const QString &url)
{
    Config cfg = config();
    cfg.pricecharting_api_key = token;
    cfg.pricecharting_url = url;
    set_config(cfg);
}

} // namespace

class TestCardDetails : public QObject {
    Q_OBJECT

    Config m_saved_config;

private slots:
    // Taken once before any test changes it.
    void initTestCase() { m_saved_config = config(); }
    void cleanup() { set_config(m_saved_config); }
    void cleanupTestCase()
    {
        // Drops the per-process database only when a PostgreSQL URL is configured; with SQLite
        // only, nothing was created.
        if (const auto base = torva::test::pg_url())
            torva::test::drop_database(*base, pg_database_name());
    }

    // ---------------------------------------------------------------- layout

    void opens_through_the_prompter()
    {
        Fixture f;
        f.seed([](Database &db) { seed_card(db); });
        MainWindow &w = f.open();
        QString seen_title;
        // The handler gets the dialog the counter passes to the prompter and records its title, or
        // a marker text when it is some other dialog.
        f.prompter->dialog_handlers.enqueue([&seen_title](QDialog &d) {
            auto *details = qobject_cast<CardDetailsDialog *>(&d);
            seen_title = details ? details->windowTitle() : QStringLiteral("not a details dialog");
            return false;
        });
        w.counter().show_card_details_dialog(f.card());
        // The title joins "Card Details" and the card name with an en dash.
        QCOMPARE(seen_title, QStringLiteral("Card Details \u2013 Pikachu"));
        // An empty unanswered list means the prompter had no request without a scripted answer.
        QVERIFY(f.prompter->unanswered.isEmpty());
    }

    void details_row_data()
    {
        QTest::addColumn<bool>("with_set_row");
        QTest::addColumn<QString>("expected_set");
        QTest::newRow("set name") << true << QStringLiteral("Base Set");
        QTest::newRow("set id without a set row") << false << QStringLiteral("base1");
    }
    void details_row()
    {
        QFETCH(bool, with_set_row);
        QFETCH(QString, expected_set);
        Fixture f;
        f.seed([with_set_row](Database &db) {
            seed_card(db);
            // With the sets table empty, the dialog can only show the card's set id.
            if (!with_set_row)
                db.exec(QStringLiteral("DELETE FROM sets"));
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        QCOMPARE(d.set_label()->text(), expected_set);
        QCOMPARE(d.number_label()->text(), QStringLiteral("58"));
        QCOMPARE(d.rarity_label()->text(), QStringLiteral("Common"));
        // Sticker is the series shown when the dialog opens.
        QCOMPARE(d.series_combo()->currentText(), QStringLiteral("Sticker"));
        QCOMPARE(combo_texts(d.series_combo()), (QStringList{"Sticker", "Current", "Both"}));
        // The chart is given room of at least 600 by 280 pixels.
        QVERIFY(d.chart()->minimumWidth() >= 600 && d.chart()->minimumHeight() >= 280);
    }

    // ---------------------------------------------------------------- tables

    void graded_table_without_lines()
    {
        Fixture f;
        f.seed([](Database &db) { seed_card(db); });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        QTableWidget *t = d.psa_table();
        // Grades 7 to 10 always get a row, even without card_psa rows; row r shows grade 7 + r
        // with quantity 0 and $0.00 prices.
        QCOMPARE(t->rowCount(), 4);
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(row_texts(t, row), (QStringList{QString::number(7 + row), "0", "$0.00", "$0.00"}));
            QCOMPARE(add_button(t, row)->text(), QStringLiteral("Add to Buy/Sell"));
        }
        QCOMPARE(d.variant_table()->rowCount(), 0);

        // The button adds a graded line for a grade the card lacks, at 0.
        add_button(t, 2)->click();
        // Row 2 is grade 9, so the new line carries grade 9 with the price of the empty row.
        const QList<BuySellLine> lines = w.counter().buy_sell().lines();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].card_id, std::optional<QString>(kCardId));
        QCOMPARE(lines[0].kind, LineKind::Psa);
        QCOMPARE(lines[0].psa_grade, std::optional<int>(9));
        QCOMPARE(lines[0].base_price, 0.0);
        QCOMPARE(lines[0].price_source_label, QStringLiteral("Sticker"));
    }

    void graded_table_with_lines()
    {
        Fixture f;
        f.seed([](Database &db) {
            seed_card(db);
            // Row order follows grade, not insertion order, and grade 7, absent from the table,
            // still gets its zero row.
            seed_psa(db, 8, 2, 7.0, 0.0);         // sticker 0: shows the current price
            seed_psa(db, 9, 1, 10.0, 12.0);
            // A grade with NULL prices shows $0.00 in both price columns.
            seed_psa(db, 10, 0, std::nullopt, std::nullopt);
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        QTableWidget *t = d.psa_table();
        QCOMPARE(row_texts(t, 0), (QStringList{"7", "0", "$0.00", "$0.00"}));
        QCOMPARE(row_texts(t, 1), (QStringList{"8", "2", "$7.00", "$7.00"}));
        QCOMPARE(row_texts(t, 2), (QStringList{"9", "1", "$10.00", "$12.00"}));
        QCOMPARE(row_texts(t, 3), (QStringList{"10", "0", "$0.00", "$0.00"}));
    }

    void variant_rows_data()
    {
        QTest::addColumn<QVariant>("quantity");
        QTest::addColumn<QVariant>("current");
        QTest::addColumn<QVariant>("sticker");
        QTest::addColumn<QStringList>("expected");
        const QVariant none;
        // Rows show that the sticker column falls back to the current price when the sticker is 0
        // or NULL, and that a NULL quantity or price shows as 0.
        QTest::newRow("sticker 0 falls back to current") << QVariant(1) << QVariant(3.5) << QVariant(0.0)
                                                         << QStringList{"Holo", "1", "$3.50", "$3.50"};
        QTest::newRow("both 0") << QVariant(2) << QVariant(0.0) << QVariant(0.0)
                                << QStringList{"Holo", "2", "$0.00", "$0.00"};
        QTest::newRow("no sticker") << QVariant(1) << QVariant(2.0) << none
                                    << QStringList{"Holo", "1", "$2.00", "$2.00"};
        QTest::newRow("sticker set") << QVariant(1) << QVariant(2.0) << QVariant(4.25)
                                     << QStringList{"Holo", "1", "$2.00", "$4.25"};
        QTest::newRow("nothing set") << none << none << none << QStringList{"Holo", "0", "$0.00", "$0.00"};
    }
    void variant_rows()
    {
        QFETCH(QVariant, quantity);
        QFETCH(QVariant, current);
        QFETCH(QVariant, sticker);
        QFETCH(QStringList, expected);
        Fixture f;
        f.seed([&](Database &db) {
            seed_card(db);
            const std::optional<int> qty = quantity.isValid() ? std::optional<int>(quantity.toInt()) : std::nullopt;
            seed_variant(db, QStringLiteral("Holo"), qty, maybe_double(current), maybe_double(sticker));
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        QCOMPARE(d.variant_table()->rowCount(), 1);
        QCOMPARE(row_texts(d.variant_table(), 0), expected);
    }

    void add_buttons_follow_the_price_choice_data()
    {
        QTest::addColumn<int>("price_mode");
        QTest::addColumn<double>("psa_price");
        QTest::addColumn<double>("variant_price");
        QTest::addColumn<QString>("source");
        // Index 0 makes the buttons use sticker prices, so grade 9 adds at 12.0 and "Holo" at
        // 4.25; index 1 uses current prices, 10.0 and 2.0.
        QTest::newRow("sticker first") << 0 << 12.0 << 4.25 << QStringLiteral("Sticker");
        QTest::newRow("current first") << 1 << 10.0 << 2.0 << QStringLiteral("Current");
    }
    void add_buttons_follow_the_price_choice()
    {
        QFETCH(int, price_mode);
        QFETCH(double, psa_price);
        QFETCH(double, variant_price);
        QFETCH(QString, source);
        Fixture f;
        f.seed([](Database &db) {
            seed_card(db);
            seed_psa(db, 9, 1, 10.0, 12.0);
            seed_variant(db, QStringLiteral("Holo"), 1, 2.0, 4.25);
        });
        MainWindow &w = f.open();
        QVERIFY(ui::price_mode_combo(w));
        // Set before the dialog is built, since the prices are taken when its rows are made.
        ui::price_mode_combo(w)->setCurrentIndex(price_mode);
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        // The prices were fixed when the rows were built.
        ui::price_mode_combo(w)->setCurrentIndex(1 - price_mode);
        // Row 2 of the graded table is grade 9, the only graded line seeded.
        add_button(d.psa_table(), 2)->click();
        add_button(d.variant_table(), 0)->click();
        const QList<BuySellLine> lines = w.counter().buy_sell().lines();
        QCOMPARE(lines.size(), 2);
        const BuySellLine &psa = lines[0];
        QCOMPARE(psa.kind, LineKind::Psa);
        QCOMPARE(psa.psa_grade, std::optional<int>(9));
        QCOMPARE(psa.base_price, psa_price);
        QCOMPARE(psa.price_source_label, source);
        const BuySellLine &variant = lines[1];
        QCOMPARE(variant.kind, LineKind::Variant);
        QCOMPARE(variant.variant_name, std::optional<QString>(QStringLiteral("Holo")));
        QCOMPARE(variant.base_price, variant_price);
        QCOMPARE(variant.price_source_label, source);
    }

    void line_choice_entries()
    {
        Fixture f;
        f.seed([](Database &db) {
            seed_card(db);
            seed_psa(db, 9, 1, 10.0, 12.0);
            seed_variant(db, QStringLiteral("Reverse Holo"), 1, 1.0, 1.0);
            seed_variant(db, QStringLiteral("On Hold"), 1, 2.0, 2.0);
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        QComboBox *c = d.line_combo();
        // Raw first, then grades 7 to 10, then each variant in insertion order, prefixed with
        // "Variant: ".
        QCOMPARE(combo_texts(c), (QStringList{"Raw", "PSA 7", "PSA 8", "PSA 9", "PSA 10", "Variant: Reverse Holo",
                                              "Variant: On Hold"}));
        QCOMPARE(c->currentIndex(), 0);
        // history_lines runs parallel to the combo entries: index 4 is PSA 10 and index 6 the
        // second variant.
        const QList<CardDetailsDialog::HistoryLine> &lines = d.history_lines();
        QCOMPARE(lines.size(), c->count());
        QVERIFY(lines[0].kind == LineKind::Raw);
        QVERIFY(lines[4].kind == LineKind::Psa);
        QCOMPARE(lines[4].grade, std::optional<int>(10));
        QVERIFY(lines[6].kind == LineKind::Variant);
        QCOMPARE(lines[6].variant_name, std::optional<QString>(QStringLiteral("On Hold")));
    }

    void unknown_card_keeps_empty_tables()
    {
        Fixture f;
        f.seed([](Database &db) { seed_card(db); });
        MainWindow &w = f.open();
        Card ghost;
        ghost.id = QStringLiteral("nope-1");
        ghost.name = QStringLiteral("Ghost");
        const auto dialog = w.counter().make_card_details_dialog(ghost);
        CardDetailsDialog &d = *dialog;
        // For a card the database lacks, no table or line entry is built and the chart reports it.
        QCOMPARE(d.psa_table()->rowCount(), 0);
        QCOMPARE(d.line_combo()->count(), 0);
        QCOMPARE(d.chart()->title(), QStringLiteral("Card not found"));
        // The lookups left no transaction open in the session.
        QVERIFY(!f.session().in_transaction());
    }

    // ---------------------------------------------------------------- history query

    void history_query_picks_one_line_data() { add_backends(); }
    // Runs once per backend from add_backends, since the ordering and filtering come from each
    // database's query.
    void history_query_picks_one_line()
    {
        BACKEND_FIXTURE(f);
        f.seed([](Database &db) {
            seed_card(db);
            Card other;
            other.id = QStringLiteral("base1-59");
            other.name = QStringLiteral("Raichu");
            insert_card(db, other);
            // Inserted out of time order on purpose.
            seed_history(db, {{kJan20, "price_update", 2.0, 2.0},
                              {kJan10, "price_update", 1.0, 1.0},
                              {kJan31, "sell", 3.0, 3.0, -1, "psa", 9},
                              {kJan10, "buy", 4.0, 4.0, 1, "psa", 10},
                              {kJan20, "price_update", 5.0, 5.0, 0, "variant", std::nullopt, QStringLiteral("Holo")},
                              {kJan20, "price_update", 6.0, 6.0, 0, "variant", std::nullopt, QStringLiteral("holo")}});
            // The other card's row must never appear in kCardId's results.
            seed_history(db, {{kJan10, "price_update", 9.0, 9.0}}, QStringLiteral("base1-59"));
        });
        MainWindow &w = f.open();
        auto prices = [](const QList<CardPriceHistory> &rows) {
            QList<double> out;
            for (const CardPriceHistory &r : rows)
                out << *r.unit_current_price;
            return out;
        };
        InventoryBackend &mode = w.backend();
        const QList<CardPriceHistory> raw = mode.price_history(kCardId, LineKind::Raw, std::nullopt, std::nullopt);
        // Rows come back sorted by time: kJan10 with 1.0 before kJan20 with 2.0, though inserted
        // the other way round.
        QCOMPARE(prices(raw), (QList<double>{1.0, 2.0}));
        QCOMPARE(raw.first().ts_utc, std::optional<QDateTime>(kJan10));
        QCOMPARE(prices(mode.price_history(kCardId, LineKind::Psa, 9, std::nullopt)), QList<double>{3.0});
        QCOMPARE(mode.price_history(kCardId, LineKind::Psa, 9, std::nullopt).first().qty_delta, -1);
        QCOMPARE(prices(mode.price_history(kCardId, LineKind::Psa, 10, std::nullopt)), QList<double>{4.0});
        // No PSA 8 rows exist, so an empty list is the expected answer, not a failure.
        QCOMPARE(prices(mode.price_history(kCardId, LineKind::Psa, 8, std::nullopt)), QList<double>{});
        QCOMPARE(prices(mode.price_history(kCardId, LineKind::Variant, std::nullopt, QStringLiteral("Holo"))),
                 QList<double>{5.0});
        // The history queries leave no transaction open in the session.
        QVERIFY(!f.session().in_transaction());
    }

    // ---------------------------------------------------------------- chart

    void chart_titles_without_data()
    {
        Fixture f;
        f.seed([](Database &db) { seed_card(db); });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        PriceHistoryChart *chart = d.chart();
        // With a raw line but no rows, the chart still builds its price axis with title and dashed
        // grid.
        QCOMPARE(chart->title(), QStringLiteral("No history yet"));
        QVERIFY(chart->price_axis());
        QCOMPARE(chart->price_axis()->titleText(), QStringLiteral("Price ($)"));
        QCOMPARE(chart->price_axis()->gridLinePen().style(), Qt::DashLine);
        // The grid pen is drawn at alpha 64 out of 255.
        QCOMPARE(chart->price_axis()->gridLinePen().color().alpha(), 64);
        QVERIFY(chart->legend_entries().isEmpty());

        // Clearing the line combo leaves no line selected, which has its own title.
        d.line_combo()->clear();
        QCOMPARE(chart->title(), QStringLiteral("No history selected"));
    }

    void chart_draws_price_axis_and_grid_data()
    {
        QTest::addColumn<bool>("with_rows");
        QTest::newRow("no history yet") << false;
        QTest::newRow("one row") << true;
    }

    // What is drawn, not only what the axis objects hold: an axis without
    // a range lays out neither its title nor its grid.
    void chart_draws_price_axis_and_grid()
    {
        QFETCH(bool, with_rows);
        // Built on its own without a Fixture, so only the chart's drawing is tested.
        PriceHistoryChart chart;
        chart.resize(700, 320);
        chart.show();
        // Layout happens only once the window is exposed; without this wait no scene items would
        // be in place to inspect.
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QList<CardPriceHistory> rows;
        if (with_rows) {
            CardPriceHistory row;
            row.ts_utc = kJan10;
            row.event_type = QStringLiteral("price_update");
            row.unit_sticker_price = 4.0;
            rows.append(row);
        }
        chart.show_history(QStringLiteral("Raw"), rows, QStringLiteral("Both"));
        // Lets the pending layout run so the scene holds the items for the new history.
        QCoreApplication::processEvents();

        const QRectF view = chart.sceneRect();
        bool title_drawn = false;
        int dashed_lines = 0;
        // Only visible items inside the scene rect count, so items laid out off view do not pass
        // the checks.
        for (QGraphicsItem *item : chart.scene()->items()) {
            if (!item->isVisible() || !view.intersects(item->sceneBoundingRect()))
                continue;
            if (auto *text = dynamic_cast<QGraphicsTextItem *>(item))
                title_drawn = title_drawn || text->toPlainText() == QStringLiteral("Price ($)");
            if (auto *line = dynamic_cast<QGraphicsLineItem *>(item))
                dashed_lines += line->pen().style() == Qt::DashLine && !line->line().isNull() ? 1 : 0;
        }
        QVERIFY(title_drawn);
        // At least two dashed grid lines must be drawn; the count is printed when fewer appear.
        QVERIFY2(dashed_lines >= 2, qPrintable(QString::number(dashed_lines)));
        // Both axes keep a non-empty range even with no rows, which is what lets the title and
        // grid be laid out.
        QVERIFY(chart.price_axis()->min() < chart.price_axis()->max());
        QVERIFY(chart.time_axis()->min() < chart.time_axis()->max());
    }

    void chart_history_failure()
    {
        Fixture f;
        f.seed([](Database &db) {
            seed_card(db);
            seed_history(db, {{kJan10, "price_update", 1.0, 1.0}});
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        QCOMPARE(d.chart()->title(), QStringLiteral("Raw Price History"));
        {
            // A separate committed connection renames the table, so the dialog's next history
            // query fails.
            Database other(f.url);
            other.exec(QStringLiteral("ALTER TABLE card_price_history RENAME TO old_history"));
            other.commit();
        }
        StdoutCapture out;
        // Changing the series reloads the history, which hits the renamed table.
        d.series_combo()->setCurrentText(QStringLiteral("Both"));
        const QString printed = out.finish();
        QCOMPARE(d.chart()->title(), QStringLiteral("History unavailable"));
        QVERIFY2(printed.contains(QLatin1String("[HISTORY] Failed to load chart data: ")), qPrintable(printed));
        // After the failure no sticker series is drawn.
        QVERIFY(!d.chart()->sticker_series());
    }

    void chart_lines_data()
    {
        QTest::addColumn<QString>("series");
        QTest::addColumn<bool>("with_sticker_prices");
        QTest::addColumn<bool>("expect_sticker");
        QTest::addColumn<bool>("expect_current");
        // A series is only drawn when it has prices: "Sticker" over rows with no sticker prices
        // draws nothing at all.
        QTest::newRow("sticker") << "Sticker" << true << true << false;
        QTest::newRow("current") << "Current" << true << false << true;
        QTest::newRow("both") << "Both" << true << true << true;
        QTest::newRow("both, current prices only") << "Both" << false << false << true;
        QTest::newRow("sticker, current prices only") << "Sticker" << false << false << false;
    }
    void chart_lines()
    {
        QFETCH(QString, series);
        QFETCH(bool, with_sticker_prices);
        QFETCH(bool, expect_sticker);
        QFETCH(bool, expect_current);
        Fixture f;
        f.seed([with_sticker_prices](Database &db) {
            seed_card(db);
            const auto sticker = [with_sticker_prices](double v) {
                return with_sticker_prices ? std::optional<double>(v) : std::nullopt;
            };
            seed_history(db, {{kJan10, "price_update", sticker(4.0), 3.0},
                              {kJan20, "price_update", sticker(6.0), 5.0},
                              {kJan31, "price_update", std::nullopt, std::nullopt}});
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        d.series_combo()->setCurrentText(series);
        PriceHistoryChart *chart = d.chart();
        QCOMPARE(chart->title(), QStringLiteral("Raw Price History"));
        const qreal x10 = chart_time_value(kJan10), x20 = chart_time_value(kJan20);
        QStringList legend;
        if (expect_sticker) {
            QVERIFY(chart->sticker_series());
            QCOMPARE(points(chart->sticker_series()), (QList<QPointF>{{x10, 4.0}, {x20, 6.0}}));
            QCOMPARE(chart->sticker_series()->pen().style(), Qt::SolidLine);
            // Pen widths are given in points and turned into pixels by chart_points_to_pixels.
            QCOMPARE(chart->sticker_series()->pen().widthF(), chart_points_to_pixels(2.2));
            legend << QStringLiteral("Sticker");
        } else {
            QVERIFY(!chart->sticker_series());
        }
        if (expect_current) {
            QVERIFY(chart->current_series());
            QCOMPARE(points(chart->current_series()), (QList<QPointF>{{x10, 3.0}, {x20, 5.0}}));
            QCOMPARE(chart->current_series()->pen().style(), Qt::DashLine);
            QCOMPARE(chart->current_series()->pen().widthF(), chart_points_to_pixels(2.0));
            QCOMPARE(chart->current_series()->opacity(), 0.85);
            legend << QStringLiteral("Current");
        } else {
            QVERIFY(!chart->current_series());
        }
        QCOMPARE(chart->legend_entries(), legend);
    }

    void chart_axes_and_margins()
    {
        Fixture f;
        f.seed([](Database &db) {
            seed_card(db);
            seed_history(db, {{kJan10, "price_update", 10.0, 8.0}, {kJan31, "price_update", 30.0, 20.0}});
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        d.series_combo()->setCurrentText(QStringLiteral("Both"));
        PriceHistoryChart *chart = d.chart();
        const qreal x0 = chart_time_value(kJan10), x1 = chart_time_value(kJan31);
        // Kept as a double so the 3% padding below matches the chart's own computation.
        const qreal span = x1 - x0;
        // The time axis is padded by 3% of the span on each side; the comparison allows 1 ms for
        // rounding to whole milliseconds.
        QVERIFY(std::abs(chart->time_axis()->min().toMSecsSinceEpoch() - (x0 - 0.03 * span)) <= 1);
        QVERIFY(std::abs(chart->time_axis()->max().toMSecsSinceEpoch() - (x1 + 0.03 * span)) <= 1);
        // The price range spans both series, 8 (lowest current) to 30 (highest sticker), a range
        // of 22, padded by 15% or 3.3 on each side, so 4.7 to 33.3.
        QCOMPARE(chart->price_axis()->min(), 8.0 - 0.15 * 22.0);
        QCOMPARE(chart->price_axis()->max(), 30.0 + 0.15 * 22.0);
        QCOMPARE(chart->time_axis()->format(), QStringLiteral("dd/MM/yy"));
        QCOMPARE(chart->time_axis()->labelsAngle(), -30);
        QCOMPARE(chart->time_axis()->gridLinePen().style(), Qt::DashLine);
        // The axis shows the stored UTC date whatever the machine's zone.
        QCOMPARE(chart->time_axis()->min().addMSecs(static_cast<qint64>(0.03 * span)).date(), kJan10.date());
    }

    void trade_markers_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QVariant>("sticker");
        QTest::addColumn<QVariant>("current");
        QTest::addColumn<int>("qty_delta");
        QTest::addColumn<double>("height");   // -1: no marker
        QTest::addColumn<int>("area");
        QTest::addColumn<QString>("label");   // empty: none
        QTest::addColumn<int>("label_offset");
        const QVariant none;
        // Per these rows a sell sits at its sticker price and a buy at its current price; a sell
        // without sticker falls back to current, and a buy without current gets no marker. Area
        // grows with the size of the trade: 0 gives 50, 1 gives 64, 2 gives 78 and 20 gives 230. A
        // label appears only for quantities beyond 1, 8 points above buys and 12 below sells.
        QTest::newRow("sell at sticker") << "sell" << QVariant(12.0) << QVariant(10.0) << -1 << 12.0 << 64 << "" << 0;
        QTest::newRow("buy at current") << "buy" << QVariant(12.0) << QVariant(10.0) << 1 << 10.0 << 64 << "" << 0;
        QTest::newRow("sell without sticker") << "sell" << none << QVariant(10.0) << -2 << 10.0 << 78 << "-2" << -12;
        QTest::newRow("buy without current") << "buy" << QVariant(12.0) << none << 3 << -1.0 << 0 << "" << 0;
        QTest::newRow("buy of 20") << "buy" << QVariant(12.0) << QVariant(10.0) << 20 << 10.0 << 230 << "20" << 8;
        QTest::newRow("sell of 20") << "sell" << QVariant(12.0) << QVariant(10.0) << -20 << 12.0 << 230 << "-20" << -12;
        QTest::newRow("no quantity") << "buy" << none << QVariant(10.0) << 0 << 10.0 << 50 << "" << 0;
        QTest::newRow("price event") << "price_update" << QVariant(12.0) << QVariant(10.0) << 0 << -1.0 << 0 << ""
                                     << 0;
    }
    void trade_markers()
    {
        QFETCH(QString, event);
        QFETCH(QVariant, sticker);
        QFETCH(QVariant, current);
        QFETCH(int, qty_delta);
        QFETCH(double, height);
        QFETCH(int, area);
        QFETCH(QString, label);
        QFETCH(int, label_offset);
        Fixture f;
        f.seed([&](Database &db) {
            seed_card(db);
            // The price_update at kJan10 gives the PSA 9 line a sticker series, which is why
            // "Sticker" leads the legend.
            seed_history(db, {{kJan10, "price_update", 11.0, 9.0, 0, "psa", 9},
                              {kJan20, event, maybe_double(sticker), maybe_double(current), qty_delta, "psa", 9}});
            // The same trade is seeded a second time, so two markers of one size exist.
            seed_history(db, {{kJan20, event, maybe_double(sticker), maybe_double(current), qty_delta, "psa", 9}});
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        // The seeded rows are graded, so the raw line would show no trades.
        select_line(d, QStringLiteral("PSA 9"));
        PriceHistoryChart *chart = d.chart();
        QCOMPARE(chart->title(), QStringLiteral("PSA 9 Price History"));
        // A negative height in the data means the trade must draw no marker at all.
        if (height < 0) {
            QVERIFY(chart->markers().isEmpty());
            QVERIFY(chart->marker_series(QStringLiteral("buy")).isEmpty());
            QVERIFY(chart->marker_series(QStringLiteral("sell")).isEmpty());
            return;
        }
        // Two trades of the same size share one series.
        QCOMPARE(chart->markers().size(), 2);
        const QList<QScatterSeries *> series = chart->marker_series(event);
        QCOMPARE(series.size(), 1);
        QCOMPARE(series.first()->points(), (QList<QPointF>{{chart_time_value(kJan20), height},
                                                           {chart_time_value(kJan20), height}}));
        // The marker size is derived from the area by trade_marker_size, checked in
        // marker_area_and_size.
        QCOMPARE(series.first()->markerSize(), trade_marker_size(area));
        const QString name = event == QLatin1String("buy") ? QStringLiteral("Buy") : QStringLiteral("Sell");
        QCOMPARE(series.first()->name(), name);
        QVERIFY(!series.first()->lightMarker().isNull());
        const TradeMarker &m = chart->markers().first();
        QCOMPARE(m.area, area);
        QCOMPARE(m.price, height);
        // The marker keeps the size of the trade, so a sell of -20 stores 20.
        QCOMPARE(m.quantity, std::abs(qty_delta));
        if (label.isEmpty()) {
            QVERIFY(chart->quantity_labels().isEmpty());
        } else {
            QCOMPARE(chart->quantity_labels().size(), 2);
            const QuantityLabel &l = chart->quantity_labels().first();
            QCOMPARE(l.text, label);
            QCOMPARE(l.price, height);
            QCOMPARE(l.ts_utc, kJan20);
            QCOMPARE(l.offset_points, qreal(label_offset));
            QVERIFY(l.item);
            QCOMPARE(l.item->text(), label);
            QCOMPARE(l.item->font().pointSizeF(), 8.0);
        }
        // The sticker series comes first, then one entry named after the trade event.
        QCOMPARE(chart->legend_entries(), (QStringList{QStringLiteral("Sticker"), name}));
    }

    void marker_sizes_share_one_legend_entry()
    {
        Fixture f;
        f.seed([](Database &db) {
            seed_card(db);
            // Buys of 1 and 20 and sells of 5 and 1 give two sizes per event, and so two series
            // each.
            seed_history(db, {{kJan10, "buy", 5.0, 4.0, 1},
                              {kJan20, "buy", 5.0, 4.0, 20},
                              {kJan20, "sell", 6.0, 4.0, -5},
                              {kJan31, "sell", 6.0, 4.0, -1}});
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        PriceHistoryChart *chart = d.chart();
        QCOMPARE(chart->marker_series(QStringLiteral("buy")).size(), 2);
        QCOMPARE(chart->marker_series(QStringLiteral("sell")).size(), 2);
        // However many series an event needs, the legend lists it once.
        QCOMPARE(chart->legend_entries(), (QStringList{"Sticker", "Buy", "Sell"}));
        QStringList labels;
        for (const QuantityLabel &l : chart->quantity_labels())
            labels << l.text;
        // The trades of 1 get no label; the rest are labelled in history order.
        QCOMPARE(labels, (QStringList{"20", "-5"}));
    }

    void marker_area_and_size()
    {
        // 13 and -20 both give 230, so the sign is ignored and per these values the area stops
        // growing at 13.
        QCOMPARE(trade_marker_area(0), 50);
        QCOMPARE(trade_marker_area(1), 64);
        QCOMPARE(trade_marker_area(12), 218);
        QCOMPARE(trade_marker_area(13), 230);
        QCOMPARE(trade_marker_area(-20), 230);
        // sqrt(area) points at 100 dpi.
        QCOMPARE(trade_marker_size(64), 8.0 * 100.0 / 72.0);
        QVERIFY(std::abs(trade_marker_size(230) - std::sqrt(230.0) * 100.0 / 72.0) < 1e-9);
    }

    // Shown offscreen: labels sit above buys and below sells; with
    // TORVA_DETAILS_SCREENSHOT set the dialog is saved there as a picture.
    void labels_follow_the_plot()
    {
        Fixture f;
        f.seed([](Database &db) {
            seed_card(db);
            seed_psa(db, 9, 1, 10.0, 12.0);
            seed_variant(db, QStringLiteral("Reverse Holo"), 3, 1.0, 1.5);
            // The trades of 6 and -20 are the two labelled; the trades of 1 get none.
            seed_history(db, {{kJan10.addDays(-20), "price_update", 9.0, 7.5},
                              {kJan10, "buy", 9.0, 8.0, 6},
                              {kJan10.addDays(5), "price_update", 10.0, 8.5},
                              {kJan20, "sell", 11.0, 9.0, -1},
                              {kJan20.addDays(4), "price_update", 12.0, 9.5},
                              {kJan31, "sell", 12.0, 10.0, -20},
                              {kJan31.addDays(6), "buy", 12.0, 10.5, 1}});
        });
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        // Both makes the current series appear, so all four legend entries can be checked.
        d.series_combo()->setCurrentText(QStringLiteral("Both"));
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        PriceHistoryChart *chart = d.chart();
        // Waits until the layout gives the plot area a real width before mapping positions.
        QTRY_VERIFY(chart->chart()->plotArea().width() > 100);
        // Once shown, Qt's own marker visibility agrees with the entries listed.
        QStringList shown;
        // Counts only markers Qt shows, so series sharing a legend entry are not counted twice.
        for (QLegendMarker *m : chart->chart()->legend()->markers()) {
            if (m->isVisible())
                shown << m->label();
        }
        QCOMPARE(shown, (QStringList{"Sticker", "Current", "Buy", "Sell"}));
        QCOMPARE(chart->legend_entries(), shown);
        QCOMPARE(chart->quantity_labels().size(), 2);
        for (const QuantityLabel &l : chart->quantity_labels()) {
            // The first marker series shares the chart's axes with every label, so mapping through
            // it gives the label's anchor in pixels.
            const QPointF at = chart->chart()->mapToPosition(QPointF(chart_time_value(l.ts_utc), l.price),
                                                             chart->markers().first().series);
            const QRectF box = l.item->mapRectToParent(l.item->boundingRect());
            // Each label is centred on its marker within a pixel.
            QVERIFY(std::abs(box.center().x() - at.x()) < 1.0);
            if (l.offset_points > 0)
                QVERIFY(std::abs(at.y() - box.bottom() - chart_points_to_pixels(8)) < 1.0);
            else
                QVERIFY(std::abs(box.top() - at.y() - chart_points_to_pixels(12)) < 1.0);
        }
        // The picture is only saved when the environment variable names a path.
        const QString path = qEnvironmentVariable("TORVA_DETAILS_SCREENSHOT");
        if (!path.isEmpty())
            QVERIFY(d.grab().save(path));
    }

    // ---------------------------------------------------------------- update

    void update_saves_every_price_data() { add_backends(); }
    void update_saves_every_price()
    {
        // Runs against both backends, so the save and its history rows are checked on SQLite and
        // PostgreSQL.
        BACKEND_FIXTURE(f);
        f.seed(seed_update_card);
        FakePriceService service(pikachu_prices());
        use_price_service(QStringLiteral("test-token"), service.url());
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        // PSA 10 is selected first to show that after the update the dialog returns to the raw
        // line.
        select_line(d, QStringLiteral("PSA 10"));

        d.update_button()->click();

        const Stored s = stored(f.url);
        // The base price of 15.00 replaces the current value and also the sticker of 0; the
        // quantity of 2 is left alone.
        QCOMPARE(s.current, std::optional<double>(15.0));
        QCOMPARE(s.sticker, std::optional<double>(15.0));
        QCOMPARE(s.quantity, 2);
        // PSA 7, absent before, is created at 8.0 for both prices. PSA 9 gets current 29 but keeps
        // its sticker of 12. The missed PSA 8 and 10 get no row.
        QCOMPARE(s.psa, (QList<QVariantList>{{7, 0, 8.0, 8.0}, {9, 1, 29.0, 12.0}}));
        // "Reverse Holo" had no sticker, so both prices become 1.40; "On Hold" missed and keeps
        // 2.0 and 2.5.
        QCOMPARE(s.variants, (QList<QVariantList>{{"Reverse Holo", 3, 1.4, 1.4}, {"On Hold", 1, 2.0, 2.5}}));
        const QVariant none;
        const QString pc = QStringLiteral("PriceCharting");
        // One history row is written per price that was saved, in lookup order, then a final raw
        // row without prices under "Updated via Card Details dialog"; the variant row has no note.
        QCOMPARE(s.history,
                 (QList<QVariantList>{
                     {"price_update", "raw", none, none, 15.0, 15.0, 0, pc, "Details Dialog raw card price update"},
                     {"price_update", "psa", 7, none, 8.0, 8.0, 0, pc, "Details dialog PSA 7 update"},
                     {"price_update", "psa", 9, none, 12.0, 29.0, 0, pc, "Details dialog PSA 9 update"},
                     {"price_update", "variant", none, "Reverse Holo", 1.4, 1.4, 0, pc, none},
                     {"price_update", "raw", none, none, none, none, 0, pc, "Updated via Card Details dialog"}}));
        // Every line was looked up, "On Hold" included.
        QCOMPARE(service.queries().size(), 7);

        // A single progress dialog runs the whole update, with a step for each of the seven
        // lookups.
        QCOMPARE(f.prompter->progresses.size(), 1);
        const auto &progress = *f.prompter->progresses.first();
        QCOMPARE(progress.options.label, QStringLiteral("Fetching prices from PriceCharting..."));
        QCOMPARE(progress.options.cancel_text, QStringLiteral("Cancel"));
        QVERIFY(!progress.options.application_modal);
        // Seven steps: the base card, grades 7 to 10 and the two variants.
        QCOMPARE(progress.options.maximum, 7);
        QCOMPARE(progress.values, (QList<int>{1, 2, 3, 4, 5, 6, 7}));
        // The first label is skipped; from the second on, each names the line being fetched.
        QCOMPARE(progress.labels.mid(1),
                 (QStringList{"Updating base card price...", "Updating PSA 7 price...", "Updating PSA 8 price...",
                              "Updating PSA 9 price...", "Updating PSA 10 price...",
                              "Updating variant 'Reverse Holo' price...", "Updating variant 'On Hold' price..."}));
        QVERIFY(progress.closed);
        QCOMPARE(f.prompter->records.last().kind, QStringLiteral("information"));
        QCOMPARE(f.prompter->records.last().title, QStringLiteral("Prices updated"));
        QCOMPARE(f.prompter->records.last().text,
                 QStringLiteral("Base, PSA (7\u201310) and variant prices have been updated."));

        // The dialog shows the new prices and is back on the raw line.
        QCOMPARE(row_texts(d.psa_table(), 0), (QStringList{"7", "0", "$8.00", "$8.00"}));
        QCOMPARE(row_texts(d.psa_table(), 2), (QStringList{"9", "1", "$29.00", "$12.00"}));
        QCOMPARE(row_texts(d.variant_table(), 0), (QStringList{"Reverse Holo", "3", "$1.40", "$1.40"}));
        QCOMPARE(d.line_combo()->currentText(), QStringLiteral("Raw"));
        QCOMPARE(d.chart()->title(), QStringLiteral("Raw Price History"));
        QCOMPARE(points(d.chart()->sticker_series()).size(), 1);
        QCOMPARE(points(d.chart()->sticker_series()).first().y(), 15.0);
        // The save was committed and left nothing pending in the session.
        QVERIFY(!f.session().has_pending_changes());
    }

    void update_refreshes_open_tiles()
    {
        Fixture f;
        f.seed(seed_update_card);
        FakePriceService service(pikachu_prices());
        use_price_service(QStringLiteral("test-token"), service.url());
        MainWindow &w = f.open();
        CardListModel *model = &w.card_lists().my_model();
        // The list model fills in asynchronously, so this waits until the card appears.
        QTRY_VERIFY(model->index_of_card(kCardId).isValid());
        const int row = model->index_of_card(kCardId).row();
        // The spies are attached before the update so they see only its signals.
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        d.update_button()->click();
        // The model row already holds the new prices without reloading the list.
        const Card shown = model->card_at(model->index(row));
        QCOMPARE(shown.current_value, std::optional<double>(15.0));
        QCOMPARE(shown.sticker_price, std::optional<double>(15.0));
        // That row changed in place; the page was not read again.
        QVERIFY(!changed.isEmpty());
        QCOMPARE(changed.last().at(0).toModelIndex().row(), row);
        QCOMPARE(resets.count(), 0);
    }

    void update_cancel_writes_nothing_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("cancel_after");
        for (const char *backend : {"sqlite", "postgres"}) {
            // cancel_after is the number of lookups allowed before cancelling: 0 stops before any,
            // 3 among the grades, 7 after the last lookup has been sent but before anything is
            // saved.
            QTest::addRow("%s, before the first lookup", backend) << QString::fromLatin1(backend) << 0;
            QTest::addRow("%s, among the grades", backend) << QString::fromLatin1(backend) << 3;
            QTest::addRow("%s, during the last lookup", backend) << QString::fromLatin1(backend) << 7;
        }
    }
    void update_cancel_writes_nothing()
    {
        QFETCH(int, cancel_after);
        BACKEND_FIXTURE(f);
        f.seed(seed_update_card);
        FakePriceService service(pikachu_prices());
        use_price_service(QStringLiteral("test-token"), service.url());
        MainWindow &w = f.open();
        // Taken before the dialog exists, so the comparison covers everything the cancelled update
        // could have written.
        const Stored before = stored(f.url);
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        // The scripted progress dialog reports a cancel once this many steps have run.
        f.prompter->progress_cancel_after.enqueue(cancel_after);

        d.update_button()->click();

        // Exactly cancel_after lookups reached the server, so cancelling stops further requests.
        QCOMPARE(service.queries().size(), cancel_after);
        const Stored after = stored(f.url);
        QCOMPARE(after.current, before.current);
        QCOMPARE(after.sticker, before.sticker);
        QCOMPARE(after.psa, before.psa);
        QCOMPARE(after.variants, before.variants);
        // The seeded card has no history, so any row here would have come from the cancelled
        // update.
        QVERIFY(after.history.isEmpty());
        QVERIFY(f.prompter->progresses.first()->closed);
        // The progress dialog is the last thing recorded, so no "Prices updated" message followed.
        QCOMPARE(f.prompter->records.last().kind, QStringLiteral("progress"));
        // Nothing waits in the session for a later commit either.
        QVERIFY(!f.session().has_pending_changes());
        // Committing the session afterwards still changes nothing, proving no write was left
        // pending.
        f.session().commit();
        QCOMPARE(stored(f.url).sticker, before.sticker);
    }

    void update_failed_save_rolls_back()
    {
        Fixture f;
        f.seed([](Database &db) {
            seed_update_card(db);
            // SQLite trigger syntax, which is why this test uses the default SQLite fixture; every
            // UPDATE on card_variants aborts with the given message.
            db.exec(QStringLiteral("CREATE TRIGGER lock_variants BEFORE UPDATE ON card_variants "
                                   "BEGIN SELECT RAISE(ABORT, 'variant rows are locked'); END"));
        });
        FakePriceService service(pikachu_prices());
        use_price_service(QStringLiteral("test-token"), service.url());
        MainWindow &w = f.open();
        const Stored before = stored(f.url);
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;

        d.update_button()->click();

        const Stored after = stored(f.url);
        // The base price was written before the variant update failed and is unchanged, so the
        // whole save was rolled back together.
        QCOMPARE(after.current, before.current);
        QCOMPARE(after.psa, before.psa);
        QVERIFY(after.history.isEmpty());
        QCOMPARE(f.prompter->records.last().kind, QStringLiteral("critical"));
        QCOMPARE(f.prompter->records.last().title, QStringLiteral("DB Error"));
        // The database error text is appended after the fixed first line of the message.
        QVERIFY(f.prompter->records.last().text.startsWith(QLatin1String("Failed to save updated prices:\n")));
        QVERIFY(f.prompter->records.last().text.contains(QLatin1String("variant rows are locked")));
        QVERIFY(f.prompter->progresses.first()->closed);
        // The rollback also closed the session's transaction.
        QVERIFY(!f.session().in_transaction());
        // The dialog was not rebuilt: it still shows the old prices.
        QCOMPARE(row_texts(d.psa_table(), 0), (QStringList{"7", "0", "$0.00", "$0.00"}));
    }

    void update_of_a_deleted_card()
    {
        Fixture f;
        f.seed([](Database &db) { seed_card(db); });
        FakePriceService service(pikachu_prices());
        use_price_service(QStringLiteral("test-token"), service.url());
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        {
            // The card is deleted through another committed connection after the dialog was built
            // from it.
            Database other(f.url);
            other.exec(QStringLiteral("DELETE FROM cards WHERE id = ?"), {kCardId});
            other.commit();
        }
        d.update_button()->click();
        // A single warning and not one lookup: the card's absence is found before any price is
        // fetched.
        QCOMPARE(f.prompter->records.size(), 1);
        QCOMPARE(f.prompter->records.first().kind, QStringLiteral("warning"));
        QCOMPARE(f.prompter->records.first().title, QStringLiteral("Card not found"));
        QCOMPARE(service.queries().size(), 0);
        // The tables keep what they showed.
        QCOMPARE(d.psa_table()->rowCount(), 4);
    }

    void update_without_token_saves_the_marker_row()
    {
        Fixture f;
        f.seed(seed_update_card);
        // With no token the update fails each lookup without reaching the URL, so the unused port
        // does not matter.
        use_price_service(std::nullopt, QStringLiteral("http://127.0.0.1:9/api/product"));
        MainWindow &w = f.open();
        const auto dialog = w.counter().make_card_details_dialog(f.card());
        CardDetailsDialog &d = *dialog;
        StdoutCapture out;
        d.update_button()->click();
        const QString printed = out.finish();

        const QString missing = QStringLiteral("Missing PriceCharting token.");
        // Each failed lookup prints its own line naming the line it was for.
        QVERIFY2(printed.contains(QStringLiteral("[DETAILS UPDATE] Error fetching base price: ") + missing),
                 qPrintable(printed));
        QVERIFY(printed.contains(QStringLiteral("[DETAILS UPDATE] Error fetching PSA 10 price: ") + missing));
        QVERIFY(printed.contains(QStringLiteral("[DETAILS UPDATE] Error fetching variant 'On Hold' price: ")
                                 + missing));
        const Stored s = stored(f.url);
        // Every lookup failed, so the base value stays at its seeded 5.0.
        QCOMPARE(s.current, std::optional<double>(5.0));
        // Only the final marker row is written, and the update still reports success.
        QCOMPARE(s.history.size(), 1);
        QCOMPARE(s.history.first().last().toString(), QStringLiteral("Updated via Card Details dialog"));
        QCOMPARE(f.prompter->records.last().title, QStringLiteral("Prices updated"));
    }
};

// Creates the application object the widgets need and runs every private slot of TestCardDetails
// in order.
QTEST_MAIN(TestCardDetails)
#include "test_card_details.moc"
