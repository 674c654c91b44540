/*
 * Qt Test suite that drives the main window's price-refresh flows against a temporary SQLite
 * database and a local fake of the price service's product endpoint. FakePrices numbers each
 * request, records its query, answers from a scripted table and can park chosen requests on gates.
 * Fixture seeds the set and cards, points the config at the fake, opens the window, and reads
 * committed state back through fresh Database connections. Each test scripts the prompter's
 * answers, cancel points and dialog handlers, starts one flow (single-card raw, PSA or variant
 * refresh, page refresh, or set refresh), then checks prompts, stored rows, history rows and the
 * list model. A test that parks a request must open its gate before expecting that request to
 * finish.
 */
#include "core/config.h"
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "support/fake_http_server.h"
#include "support/scripted_prompter.h"
#include "support/stdout_capture.h"
#include "ui/dialogs/price_update_dialog.h"
#include "ui/dialogs/sticker_price_picker_dialog.h"
#include "ui/main_window.h"
#include "ui/widgets/card_tile_view.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/pages/card_list_pages.h"
#include "ui/pages/sets_page.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <mutex>

using namespace torva;
using torva::test::FakeHttpServer;
using torva::test::Gate;
using torva::test::ScriptedPrompter;
using torva::test::StdoutCapture;

namespace {

// Token put in the config when a fixture asks for one; without it the flows are expected to report
// a missing token and send no request at all.
const QString kToken = QStringLiteral("tok-price-flows");
// Route the fake serves; url() builds the configured pricecharting_url from the same path, so the
// handler and the config agree.
const char *kPath = "/api/product";

// Builds a success body with one price field in cents. For example, price_body("loose-price",
// 1000) gives {"status":"success","id":"1","loose-price":1000}. The expected stored prices in the
// tests show how the flows convert these figures: 1000 becomes 15.0, 800 becomes 12.0, 200 becomes
// 2.9 and 55 becomes 0.8.
QByteArray price_body(const char *field, int cents)
{
    return QByteArray("{\"status\":\"success\",\"id\":\"1\",\"") + field + "\":" + QByteArray::number(cents) + "}";
}
// Error body sent when no answer is installed or no table key matches; the flows treat it as "no
// price".
const QByteArray kNoMatch = "{\"status\":\"error\",\"error-message\":\"No product matched\"}";

// The price service's product endpoint. `answer` picks the body from the
// query; the request numbered `hold_at` (from 0) waits on `gate`, the one
// numbered `hold_second_at` on `second_gate`.
class FakePrices {
public:
    using Answer = std::function<QByteArray(const QString &query)>;

    // The handler is registered before start(), so no request can arrive before a route exists.
    FakePrices()
    {
        // Runs on the server's threads. Taking the index, appending the query and copying the
        // answer all happen under one lock, so each request gets its own 0-based number in arrival
        // order.
        m_http.server().Get(kPath, [this](const httplib::Request &req, httplib::Response &res) {
            const QString query = QString::fromStdString(req.get_param_value("q"));
            Answer answer;
            int index = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The index is the list size before the append, so the first request is 0, the
                // second is 1, and so on.
                index = static_cast<int>(m_queries.size());
                m_queries << query;
                // The answer is copied so that set_answer on the test thread cannot swap it while
                // it is being called.
                answer = m_answer;
            }
            // Waits outside the lock, so queries() on the test thread and other requests are not
            // blocked while this one is parked.
            if (index == hold_at.load())
                gate.wait();
            if (index == hold_second_at.load())
                second_gate.wait();
            // With no answer installed, every request gets kNoMatch.
            const QByteArray body = answer ? answer(query) : kNoMatch;
            res.set_content(body.toStdString(), "application/json");
        });
        m_http.start();
    }
    // Opens both gates first so a handler still parked on one can return before the server is
    // stopped.
    ~FakePrices()
    {
        gate.open();
        second_gate.open();
        m_http.stop();
    }
    // Replaces the answer under the same lock the handler uses to copy it.
    void set_answer(Answer a)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(a);
    }
    // Answers by the first key the query contains; no match otherwise.
    void answer_by(const QList<QPair<QString, QByteArray>> &table)
    {
        // The table is captured by value and scanned in list order; the first key that is a
        // substring of the query wins. So key order matters, and a short key such as "a" matches
        // any query containing that letter.
        set_answer([table](const QString &query) {
            for (const auto &[key, body] : table) {
                if (query.contains(key))
                    return body;
            }
            return kNoMatch;
        });
    }
    // Returns a copy taken under the lock, which is safe to read while requests are still
    // arriving.
    QStringList queries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }
    // Counted by FakeHttpServer, so it includes requests still parked on a gate; tests use it to
    // see that a lookup has reached the service.
    int request_count() const { return m_http.request_count(); }
    QString url() const { return m_http.url(QString::fromLatin1(kPath)); }
    // A positive port means the server started listening.
    bool running() const { return m_http.port() > 0; }

    // Parks the request whose index equals hold_at until open() is called.
    Gate gate;
    // -1 holds nothing. It is atomic because handler threads read it while the test thread sets
    // it.
    std::atomic<int> hold_at{-1};
    // Second gate, for a test that needs two requests parked at different moments.
    Gate second_gate;
    // -1 holds nothing; it is matched against the same request index as hold_at.
    std::atomic<int> hold_second_at{-1};

private:
    FakeHttpServer m_http;
    mutable std::mutex m_mutex;
    QStringList m_queries;
    Answer m_answer;
};

// Declared here so tests above its definition can use it; the later unnamed namespace in this
// translation unit is the same one, so the definition lands in it.
Set base_set();

// Every card goes into base1. std::nullopt for a price stores no value, and quantity defaults to
// 1.
Card make_card(const QString &id, const QString &name, const QString &number, std::optional<double> current,
               std::optional<double> sticker, int quantity = 1)
{
    Card c;
    c.id = id;
    c.name = name;
    c.set_id = QStringLiteral("base1");
    c.card_number = number;
    c.quantity = quantity;
    c.current_value = current;
    c.sticker_price = sticker;
    return c;
}

// QVariant fields keep a NULL column apart from 0. If no row is found, all three stay invalid.
struct StoredPrices {
    QVariant current, sticker, updated_at;
};

// A temp SQLite database with the set "Base Set" (base1), the price service
// fake and a main window on it.
struct Fixture : torva::test::WindowFixture {
    // The fake is a member, so it is built before the constructor body reads prices.url().
    FakePrices prices;

    // The order matters: seed the database, then write the config with the fake's URL and the
    // token choice, then open(). The window must see the final config when it opens.
    explicit Fixture(const QList<Card> &cards = {}, bool with_token = true)
    {
        seed([&](Database &db) {
            Set s;
            s.set_id = QStringLiteral("base1");
            s.set_name = QStringLiteral("Base Set");
            s.total = 102;
            insert_set(db, s);
            // Each card is inserted in list order, which is also the order other connections read
            // them back.
            for (Card c : cards)
                insert_card(db, c);
        });
        Config cfg = config();
        // Without a token the key is std::nullopt, not an empty string.
        cfg.pricecharting_api_key = with_token ? std::optional<QString>(kToken) : std::nullopt;
        cfg.pricecharting_url = prices.url();
        set_config(cfg);
        open();
    }

    // What another connection sees: committed data only.
    StoredPrices stored(const QString &card_id) const
    {
        Database probe(url);
        QSqlQuery q = probe.exec(QStringLiteral("SELECT current_value, sticker_price, updated_at FROM cards WHERE id = ?"),
                                 {card_id});
        StoredPrices out;
        // With no matching row the result keeps its invalid QVariants.
        if (q.next())
            out = {q.value(0), q.value(1), q.value(2)};
        return out;
    }
    QList<CardPSA> stored_psa(const QString &card_id) const
    {
        Database probe(url);
        // Returns the PSA lines as get_psa_entries reads them through a fresh connection.
        return get_psa_entries(probe, card_id);
    }
    QList<CardVariant> stored_variants(const QString &card_id) const
    {
        Database probe(url);
        return get_variants(probe, card_id);
    }
    // Counts card_price_history rows. Most flows are expected to leave it at 0, since only the
    // single-card raw refresh writes a history row.
    int history_rows() const
    {
        Database probe(url);
        return probe.scalar(QStringLiteral("SELECT COUNT(*) FROM card_price_history")).toInt();
    }
    // An unrelated change committed through the window's session.
    void unrelated_commit()
    {
        // Used after a cancelled flow. If that flow had left writes staged in the session, this
        // commit would persist them, so the stored rows read afterwards show whether anything was
        // staged.
        session().exec(QStringLiteral("UPDATE sets SET series = ? WHERE set_id = ?"),
                       {QStringLiteral("Original"), QStringLiteral("base1")});
        session().commit();
    }
    // Runs on the window's connection outside any transaction.
    void raw_sql(const QString &sql)
    {
        // Refreshes the backend first, then runs the statement on every open connection whose name
        // starts with "torva-". Errors from exec are not checked.
        w().backend().refresh();
        for (const QString &name : QSqlDatabase::connectionNames()) {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (name.startsWith(QLatin1String("torva-")) && db.isOpen()) {
                QSqlQuery q(db);
                q.exec(sql);
            }
        }
    }
};

// The card as the first row showing it has it, or nullopt.
std::optional<Card> shown_in(CardListModel *model, const QString &card_id)
{
    // An invalid index means no row shows the card.
    const QModelIndex row = model->index_of_card(card_id);
    if (!row.isValid())
        return std::nullopt;
    return model->card_at(row);
}

// Reads CardIdRole from column 0 of each row, in display order.
QStringList row_ids(QListView *list)
{
    QStringList ids;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        ids << list->model()->index(i, 0).data(CardListModel::CardIdRole).toString();
    return ids;
}

QStringList log_lines(PriceUpdateDialog *dlg)
{
    // Splitting on '\n' keeps empty lines, so the blank line the dialog puts before its summary
    // shows up as "".
    return dlg->log_view()->toPlainText().split(QLatin1Char('\n'));
}

// Returns the first record with that title. The pointer refers into p.records and is valid only
// while that list is not changed.
const torva::test::PromptRecord *find_record(const ScriptedPrompter &p, const QString &title)
{
    for (const auto &r : p.records) {
        if (r.title == title)
            return &r;
    }
    return nullptr;
}

// Freezes card prices: a failing statement, or a commit that fails on a
// deferred constraint.
void break_price_saves(Fixture &f, bool at_commit)
{
    // The commit case: foreign keys are turned on and an AFTER UPDATE trigger inserts a reference
    // to guard id 42, which does not exist. The key is DEFERRABLE INITIALLY DEFERRED, so the price
    // UPDATE itself succeeds and the commit fails with "FOREIGN KEY constraint failed".
    if (at_commit) {
        f.raw_sql(QStringLiteral("PRAGMA foreign_keys = ON"));
        f.session().exec(QStringLiteral("CREATE TABLE guard (id INTEGER PRIMARY KEY)"));
        f.session().exec(QStringLiteral(
            "CREATE TABLE guard_ref (ref INTEGER REFERENCES guard (id) DEFERRABLE INITIALLY DEFERRED)"));
        f.session().exec(QStringLiteral("CREATE TRIGGER guard_prices AFTER UPDATE OF current_value ON cards "
                                        "BEGIN INSERT INTO guard_ref VALUES (42); END"));
    } else {
        // The statement case: a BEFORE UPDATE trigger aborts any update of current_value with
        // "prices are frozen". Updates that do not touch current_value are not affected.
        f.session().exec(QStringLiteral("CREATE TRIGGER refuse_prices BEFORE UPDATE OF current_value ON cards "
                                        "BEGIN SELECT RAISE(ABORT, 'prices are frozen'); END"));
    }
    // Commits the new tables and triggers so they are in place for the flow's own transaction.
    f.session().commit();
}

} // namespace

// Qt Test runs the private slots in declaration order. Each slot ending in _data supplies rows to
// the slot with the same name without the suffix, and that body runs once per row.
class TestPriceFlows : public QObject {
    Q_OBJECT
private slots:
    void cancel_during_a_slow_lookup_data();
    void cancel_during_a_slow_lookup();
    void cancel_stops_the_remaining_queries_data();
    void cancel_stops_the_remaining_queries();

    // Raw refresh
    void raw_refresh_data();
    void raw_refresh();
    void raw_refresh_without_price_data();
    void raw_refresh_without_price();
    void raw_refresh_save_failure_data();
    void raw_refresh_save_failure();
    void raw_refresh_survives_history_failure();

    // Graded and variant refreshes
    void psa_refresh();
    void psa_refresh_cancelled_writes_nothing();
    void variant_refresh_data();
    void variant_refresh();
    void variant_refresh_cancelled_writes_nothing();
    void variant_refresh_without_variants();

    // Page refresh
    void page_refresh_refused_off_card_tabs();
    void page_refresh_results();
    void page_refresh_without_token();
    void page_refresh_prices_each_card_once_data();
    void page_refresh_prices_each_card_once();
    void page_refresh_cancel_during_third_lookup_data();
    void page_refresh_cancel_during_third_lookup();
    void page_refresh_save_failure_is_counted();
    void page_refresh_leaves_other_unsaved_work_alone();
    void price_update_dialog();

    // Set refresh
    void set_refresh_summary();
    void set_refresh_cancel_commits_what_was_found();
    void set_refresh_without_cards();
    void set_refresh_commit_failure();
};

// ---------------------------------------------------------------- raw

void TestPriceFlows::raw_refresh_data()
{
    // Each row gives the cents the service returns, the answer to the sticker question, the
    // expected stored current price, the proposed sticker text, and the sticker expected
    // afterwards.
    QTest::addColumn<int>("cents");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<double>("price");
    QTest::addColumn<QString>("proposal");
    QTest::addColumn<double>("sticker_after");

    // Old sticker 1.50 in every row.
    QTest::newRow("0.8 is not rounded up") << 55 << true << 0.8 << "0.80" << 0.8;
    // 200 cents is stored as 2.9, and the question proposes 3.00 as the sticker.
    QTest::newRow("2.9 rounds up to 3") << 200 << true << 2.9 << "3.00" << 3.0;
    // 1000 cents gives 15.0, and the proposal stays 15.00.
    QTest::newRow("15 stays 15") << 1000 << true << 15.0 << "15.00" << 15.0;
    // Answering No still saves the new current price of 2.9 but leaves the old sticker of 1.5.
    QTest::newRow("No keeps the sticker") << 200 << false << 2.9 << "3.00" << 1.5;
}

void TestPriceFlows::cancel_during_a_slow_lookup_data()
{
    // One row per flow kind; the body dispatches on this string.
    QTest::addColumn<QString>("flow");
    QTest::newRow("plain price") << "raw";
    QTest::newRow("PSA prices") << "psa";
    QTest::newRow("variant prices") << "variants";
    QTest::newRow("set prices") << "set";
}

// The price service hangs on the first lookup; Cancel ends the refresh at
// once, with nothing written and the window never stuck behind the lookup.
void TestPriceFlows::cancel_during_a_slow_lookup()
{
    // All four flows share the same card, variant and hold setup, so only the call that starts the
    // flow differs.
    QFETCH(QString, flow);
    // Stored current 1.0 and sticker 1.5; the checks below expect these to be untouched.
    Card card = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5);
    Fixture f({card});
    {
        // The variant is written and committed through its own connection before the flow starts,
        // so the variant flow has a line to look up.
        Database db(f.url);
        CardVariant v;
        v.card_id = card.id;
        v.name = QStringLiteral("Stamped");
        v.quantity = 1;
        v.current_price = 2.0;
        v.sticker_price = 2.0;
        insert_variant(db, v);
        db.commit();
    }
    // Only queries containing "Pikachu" get a price. The first request is then parked, so that
    // answer is never sent before Cancel.
    f.prices.answer_by({{QStringLiteral("Pikachu"), price_body("loose-price", 2000)}});
    // Parks request 0; the gate stays shut until the end of the test.
    f.prices.hold_at = 0;

    // Press Cancel once the lookup has reached the service.
    QTimer press;
    // Fires every 10 ms only while the flow spins an event loop. It sets cancel_now on the newest
    // scripted progress once the service has the request and a progress exists. Both conditions
    // are needed so that Cancel lands during the lookup and not before it starts.
    QObject::connect(&press, &QTimer::timeout, [&] {
        if (f.prices.request_count() >= 1 && !f.prompter->progresses.isEmpty())
            f.prompter->progresses.last()->cancel_now = true;
    });
    press.start(10);
    // Reads the card from the database so each flow starts from stored values.
    const Card stored = f.card(card.id);
    if (flow == QLatin1String("raw"))
        f.w().prices().do_update_price(stored);
    else if (flow == QLatin1String("psa"))
        f.w().prices().do_update_price_psa(stored);
    else if (flow == QLatin1String("variants"))
        f.w().prices().do_update_price_variants(stored);
    else
        f.w().prices().update_prices_for_set(base_set());
    // The flow has returned here; stopping the timer keeps it from touching later progresses.
    press.stop();

    // Back while the service still holds the lookup.
    QCOMPARE(f.prices.request_count(), 1);
    QVERIFY(f.prompter->progresses.last()->closed);
    QCOMPARE(f.stored(card.id).current.toDouble(), 1.0);
    QVERIFY(f.stored_psa(card.id).isEmpty());
    // The variant's 2.0 is still there, so the variant flow wrote nothing.
    QCOMPARE(*f.stored_variants(card.id).first().current_price, 2.0);
    QCOMPARE(f.history_rows(), 0);
    QVERIFY(!find_record(*f.prompter, QStringLiteral("Prices updated")));
    QVERIFY(!find_record(*f.prompter, QStringLiteral("Update Sticker Price?")));
    // Lets the parked handler finish; the FakePrices destructor would also open it.
    f.prices.gate.open();
}

void TestPriceFlows::cancel_stops_the_remaining_queries_data()
{
    // The variant flow is not listed here.
    QTest::addColumn<QString>("flow");
    QTest::newRow("plain price") << "raw";
    QTest::newRow("PSA prices") << "psa";
    QTest::newRow("set prices") << "set";
}

// A One Piece card is looked up with several queries in turn; Cancel while
// the first is answered means no further query reaches the service.
void TestPriceFlows::cancel_stops_the_remaining_queries()
{
    QFETCH(QString, flow);
    // A One Piece card in set op_OP01. The fake has no answer installed, so every query gets
    // kNoMatch and the flow would go on to its next query unless cancelled.
    Card card = make_card(QStringLiteral("op01-024"), QStringLiteral("Monkey.D.Luffy"), QStringLiteral("24"), 1.0, 1.5);
    card.set_id = QStringLiteral("op_OP01");
    Fixture f({card});
    // Parks the first query so Cancel can be pressed while it is outstanding.
    f.prices.hold_at = 0;

    QTimer press;
    QObject::connect(&press, &QTimer::timeout, [&] {
        if (f.prices.request_count() >= 1 && !f.prompter->progresses.isEmpty())
            f.prompter->progresses.last()->cancel_now = true;
    });
    press.start(10);
    const Card stored = f.card(card.id);
    if (flow == QLatin1String("raw"))
        f.w().prices().do_update_price(stored);
    else if (flow == QLatin1String("psa"))
        f.w().prices().do_update_price_psa(stored);
    else {
        // A set value naming op_OP01. It is not seeded in the database; it only identifies the
        // card's set for the set flow.
        Set op01;
        op01.set_id = QStringLiteral("op_OP01");
        op01.set_name = QStringLiteral("Romance Dawn");
        f.w().prices().update_prices_for_set(op01);
    }
    press.stop();

    // The service answers the query it holds; the lookup then ends.
    f.prices.gate.open();
    // Waits for the global thread pool to drain, so any lookup work queued there has had its
    // chance to send more queries before they are counted. The wait gives up after 10 s.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    // Exactly one query means Cancel stopped the lookup before a second query was sent.
    QCOMPARE(f.prices.queries().size(), 1);
    QCOMPARE(f.stored(card.id).current.toDouble(), 1.0);
}

void TestPriceFlows::raw_refresh()
{
    QFETCH(int, cents);
    QFETCH(bool, yes);
    QFETCH(double, price);
    QFETCH(QString, proposal);
    QFETCH(double, sticker_after);
    // Stored prices are current 1.0 and sticker 1.5.
    Fixture f({make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5)});
    f.prices.answer_by({{QStringLiteral("Pikachu"), price_body("loose-price", cents)}});
    // The answer to "Update Sticker Price?"; the prompter pops it when the question is asked.
    f.prompter->answers.enqueue(yes);

    // The tile's copy is stale; the flow works on the stored card.
    Card stale = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 40.0, 99.0);
    // Counts model resets, to prove the list row was updated in place.
    QSignalSpy resets(&f.w().card_lists().my_model(), &QAbstractItemModel::modelReset);
    f.w().prices().do_update_price(stale);

    // The lookup's busy dialog, then the question.
    QCOMPARE(f.prompter->records.size(), 2);
    QCOMPARE(f.prompter->records[0].kind, QStringLiteral("progress"));
    QVERIFY(f.prompter->progresses[0]->closed);
    const auto &q = f.prompter->records[1];
    QCOMPARE(q.kind, QStringLiteral("question"));
    QCOMPARE(q.title, QStringLiteral("Update Sticker Price?"));
    // The price is formatted with two decimals. For example, 2.9 gives "$2.90", followed by the
    // proposal "$3.00".
    QCOMPARE(q.text, QStringLiteral("New current price for 'Pikachu' is $%1.\n\nDo you also want to set the sticker "
                                    "price to $%2?")
                         .arg(QString::number(price, 'f', 2), proposal));

    const StoredPrices s = f.stored(QStringLiteral("base1-58"));
    QCOMPARE(s.current.toDouble(), price);
    QCOMPARE(s.sticker.toDouble(), sticker_after);
    // Nothing is left staged, so the flow committed its own writes.
    QVERIFY(!f.session().has_pending_changes());

    Database probe(f.url);
    // One history row is expected per raw refresh. The columns are read by position in the order
    // of this SELECT.
    QSqlQuery h = probe.exec(QStringLiteral("SELECT card_id, event_type, line_kind, psa_grade, variant_name, "
                                            "unit_sticker_price, unit_current_price, qty_delta, source, note "
                                            "FROM card_price_history"));
    QVERIFY(h.next());
    QCOMPARE(h.value(0).toString(), QStringLiteral("base1-58"));
    QCOMPARE(h.value(1).toString(), QStringLiteral("price_update"));
    QCOMPARE(h.value(2).toString(), QStringLiteral("raw"));
    // The raw line has no PSA grade and no variant name, so both columns are NULL.
    QVERIFY(h.value(3).isNull());
    QVERIFY(h.value(4).isNull());
    // Records the sticker as it ends up, so answering No logs the kept 1.5 rather than the
    // proposal.
    QCOMPARE(h.value(5).toDouble(), sticker_after);
    QCOMPARE(h.value(6).toDouble(), price);
    // A price update does not change quantity, so qty_delta is 0.
    QCOMPARE(h.value(7).toInt(), 0);
    QCOMPARE(h.value(8).toString(), QStringLiteral("PriceCharting"));
    QCOMPARE(h.value(9).toString(), QStringLiteral("Manual raw card price update"));
    // Exactly one row.
    QVERIFY(!h.next());

    // The first list row for the card must carry the new prices without a reload.
    const std::optional<Card> shown = shown_in(&f.w().card_lists().my_model(), QStringLiteral("base1-58"));
    QVERIFY(shown);
    QCOMPARE(shown->current_value, std::optional<double>(price));
    QCOMPARE(shown->sticker_price, std::optional<double>(sticker_after));
    // The row took the new prices in place; the page was not read again.
    QCOMPARE(resets.count(), 0);
}

void TestPriceFlows::raw_refresh_without_price_data()
{
    // Row "no price": the token is set but no answer is installed, so the service replies
    // kNoMatch. Row "lookup fails": no token, so the lookup fails before any request.
    QTest::addColumn<bool>("token");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("no price") << true << "information" << "No Price Found"
                              << "PriceCharting did not return a price for this card.";
    QTest::newRow("lookup fails") << false << "warning" << "Error"
                                  << "Failed to fetch price from PriceCharting:\nMissing PriceCharting token.";
}

void TestPriceFlows::raw_refresh_without_price()
{
    QFETCH(bool, token);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    const Card card = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5);
    // No answer is installed, so any request that is made receives kNoMatch.
    Fixture f({card}, token);
    f.w().prices().do_update_price(card);
    // Only the progress and one message; a lookup without a price never reaches the sticker
    // question.
    QCOMPARE(f.prompter->records.size(), 2);
    QCOMPARE(f.prompter->records[0].kind, QStringLiteral("progress"));
    QCOMPARE(f.prompter->records[1].kind, kind);
    QCOMPARE(f.prompter->records[1].title, title);
    QCOMPARE(f.prompter->records[1].text, text);
    // The stored price stays 1.0 and no history is written in either case.
    QCOMPARE(f.stored(card.id).current.toDouble(), 1.0);
    QCOMPARE(f.history_rows(), 0);
    // Without a token the fake never sees a request.
    QCOMPARE(f.prices.request_count(), token ? 1 : 0);
}

void TestPriceFlows::raw_refresh_save_failure_data()
{
    // The reason is the text the database error must contain: the trigger's message, or SQLite's
    // foreign-key failure.
    QTest::addColumn<bool>("at_commit");
    QTest::addColumn<QString>("reason");
    QTest::newRow("statement fails") << false << "prices are frozen";
    QTest::newRow("commit fails") << true << "FOREIGN KEY constraint failed";
}

void TestPriceFlows::raw_refresh_save_failure()
{
    QFETCH(bool, at_commit);
    QFETCH(QString, reason);
    const Card card = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5);
    Fixture f({card});
    // The saves are broken before any answer is set, so the flow's writes hit the trigger.
    break_price_saves(f, at_commit);
    f.prices.answer_by({{QStringLiteral("Pikachu"), price_body("loose-price", 1000)}});
    // Yes, so the flow tries to write both the current price and the sticker.
    f.prompter->answers.enqueue(true);

    f.w().prices().do_update_price(card);

    const auto *box = find_record(*f.prompter, QStringLiteral("DB Error"));
    QVERIFY(box);
    QCOMPARE(box->kind, QStringLiteral("critical"));
    // The message starts with a fixed prefix and continues with the database error text.
    QVERIFY2(box->text.startsWith(QLatin1String("Failed to save new price:\n")), qPrintable(box->text));
    QVERIFY2(box->text.contains(reason), qPrintable(box->text));
    // Both prices stay as stored, so no part of the save survived the failure.
    const StoredPrices s = f.stored(card.id);
    QCOMPARE(s.current.toDouble(), 1.0);
    QCOMPARE(s.sticker.toDouble(), 1.5);
    QCOMPARE(f.history_rows(), 0);
    // No transaction is left open after the failure.
    QVERIFY(!f.session().in_transaction());
    // The tile keeps the stored price.
    QCOMPARE(shown_in(&f.w().card_lists().my_model(), card.id)->current_value, std::optional<double>(1.0));
}

void TestPriceFlows::raw_refresh_survives_history_failure()
{
    const Card card = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5);
    Fixture f({card});
    // Renaming the history table makes the history insert fail while the cards table still accepts
    // the price. The commit makes the rename visible to the flow.
    f.session().exec(QStringLiteral("ALTER TABLE card_price_history RENAME TO history_gone"));
    f.session().commit();
    f.prices.answer_by({{QStringLiteral("Pikachu"), price_body("loose-price", 1000)}});
    f.prompter->answers.enqueue(true);

    // Captures stdout, where the flow reports the history failure instead of showing a box.
    StdoutCapture capture;
    f.w().prices().do_update_price(card);
    const QString printed = capture.finish();

    // The history failure is only printed; there is no DB Error box, and both prices (1000 cents,
    // answered Yes) are saved as 15.0.
    QVERIFY2(printed.contains(QLatin1String("[HISTORY] Failed to log history row: ")), qPrintable(printed));
    QVERIFY(!find_record(*f.prompter, QStringLiteral("DB Error")));
    QCOMPARE(f.stored(card.id).current.toDouble(), 15.0);
    QCOMPARE(f.stored(card.id).sticker.toDouble(), 15.0);
}

// ---------------------------------------------------------------- PSA

void TestPriceFlows::psa_refresh()
{
    // The raw prices 300 and 350 must survive a PSA refresh.
    const Card card = make_card(QStringLiteral("base1-4"), QStringLiteral("Charizard"), QStringLiteral("4"), 300.0, 350.0);
    Fixture f({card});
    {
        // Grade 10 already has a non-zero sticker of 12; grade 8 has a sticker of 0 and quantity
        // 2.
        CardPSA ten;
        ten.card_id = card.id;
        ten.grade = 10;
        ten.quantity = 1;
        ten.current_price = 5.0;
        ten.sticker_price = 12.0;
        // Both lines are staged in the session and committed together.
        insert_psa(f.session(), ten);
        CardPSA eight;
        eight.card_id = card.id;
        eight.grade = 8;
        eight.quantity = 2;
        eight.current_price = 1.0;
        eight.sticker_price = 0.0;
        insert_psa(f.session(), eight);
        f.session().commit();
    }
    // Each grade gets its own reply. PSA 7 gets no price. PSA 8, 9 and 10 each get a different
    // field name, and the expected prices show each one is read: 800 becomes 12.0, and 1000
    // becomes 15.0 for both 9 and 10.
    f.prices.answer_by({{QStringLiteral("PSA 7"), kNoMatch},
                        {QStringLiteral("PSA 8"), price_body("new-price", 800)},
                        {QStringLiteral("PSA 9"), price_body("graded-price", 1000)},
                        {QStringLiteral("PSA 10"), price_body("manual-only-price", 1000)}});

    // Captures the flow's trace lines for the checks at the end.
    StdoutCapture capture;
    f.w().prices().do_update_price_psa(card);
    const QString printed = capture.finish();

    // Four requests, one for each grade from 7 to 10, whether or not a line exists.
    QCOMPARE(f.prices.request_count(), 4);
    QHash<int, CardPSA> by_grade;
    for (const CardPSA &p : f.stored_psa(card.id))
        by_grade.insert(p.grade, p);
    // Three lines remain: grades 8 and 10, plus grade 9 created because it got a price. Grade 7 is
    // not created.
    QCOMPARE(by_grade.size(), 3); // no PSA 7 line without a price
    // A newly created line has quantity 0, and both prices are set to the found price of 15.0.
    QCOMPARE(by_grade[9].quantity, 0);
    QCOMPARE(by_grade[9].current_price, 15.0);
    QCOMPARE(by_grade[9].sticker_price, 15.0);
    // Grade 10 keeps its sticker of 12 while its current price becomes 15.
    QCOMPARE(by_grade[10].quantity, 1);
    QCOMPARE(by_grade[10].current_price, 15.0);
    QCOMPARE(by_grade[10].sticker_price, 12.0);
    // Grade 8's sticker of 0 is filled with the new price of 12.0.
    QCOMPARE(by_grade[8].current_price, 12.0);
    QCOMPARE(by_grade[8].sticker_price, 12.0);
    // The card's own price is untouched, and the PSA flow writes no history rows.
    QCOMPARE(f.stored(card.id).current.toDouble(), 300.0);
    QCOMPARE(f.history_rows(), 0);

    // One progress with a maximum of 4 steps through 1, 2, 3, 4 and must not be application modal.
    QCOMPARE(f.prompter->progresses.size(), 1);
    const auto &progress = *f.prompter->progresses.first();
    QCOMPARE(progress.options.label, QStringLiteral("Fetching prices from PriceCharting..."));
    QCOMPARE(progress.options.cancel_text, QStringLiteral("Cancel"));
    QCOMPARE(progress.options.maximum, 4);
    QVERIFY(!progress.options.application_modal);
    QVERIFY(progress.labels.contains(QStringLiteral("Updating PSA 9 price...")));
    QCOMPARE(progress.values, (QList<int>{1, 2, 3, 4}));
    QVERIFY(progress.closed);
    const auto *done = find_record(*f.prompter, QStringLiteral("Prices updated"));
    QVERIFY(done);
    // The text includes a non-ASCII en dash, written exactly as the flow shows it.
    QCOMPARE(done->text, QStringLiteral("PSA (7–10) prices have been updated."));

    // Each expected trace line must appear somewhere in stdout; their order is not checked.
    for (const char *line : {"[Price UPDATE] Starting price update for variant price on rc...",
                             "[DETAILS UPDATE] PSA 9 -> 15.0", "[DETAILS UPDATE] Creating new CardPSA for grade 9",
                             "[DETAILS UPDATE] PSA 8 -> 12.0", "[DETAILS UPDATE] Committing updated prices to DB...",
                             "[DETAILS UPDATE] Commit successful, refreshing details UI..."})
        QVERIFY2(printed.contains(QLatin1String(line)), line);
    // No creation is attempted for the grade that got no price.
    QVERIFY(!printed.contains(QLatin1String("Creating new CardPSA for grade 7")));
}

void TestPriceFlows::psa_refresh_cancelled_writes_nothing()
{
    const Card card = make_card(QStringLiteral("base1-4"), QStringLiteral("Charizard"), QStringLiteral("4"), 300.0, 350.0);
    Fixture f({card});
    {
        // One existing grade 7 line with current 5.0 and sticker 0.0.
        CardPSA seven;
        seven.card_id = card.id;
        seven.grade = 7;
        seven.quantity = 1;
        seven.current_price = 5.0;
        seven.sticker_price = 0.0;
        insert_psa(f.session(), seven);
        f.session().commit();
    }
    // "PSA" matches every grade query, so every lookup would find 1000 cents.
    f.prices.answer_by({{QStringLiteral("PSA"), price_body("loose-price", 1000)}});
    // The progress reports cancelled once it reaches step 2, so exactly two requests are made.
    f.prompter->progress_cancel_after.enqueue(2); // after PSA 7 and 8

    f.w().prices().do_update_price_psa(card);

    QCOMPARE(f.prices.request_count(), 2);
    QVERIFY(f.prompter->progresses.first()->closed);
    QVERIFY(!find_record(*f.prompter, QStringLiteral("Prices updated")));
    // Nothing is staged, and the commit below would persist anything that had been.
    QVERIFY(!f.session().has_pending_changes());
    f.unrelated_commit();
    const QList<CardPSA> lines = f.stored_psa(card.id);
    // Still one line with its old 5.0/0.0, so neither a price update nor a new grade line was
    // written.
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].current_price, 5.0);
    QCOMPARE(lines[0].sticker_price, 0.0);
}

// ---------------------------------------------------------------- variants

void TestPriceFlows::variant_refresh_data()
{
    // The flag answers the sticker question. picker is the mode for the picker dialog.
    // on_hold_sticker is the starting sticker of On Hold, where an invalid QVariant means none.
    // The three doubles are the stickers expected afterwards.
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("picker"); // "", "cancel" or "all"
    QTest::addColumn<QVariant>("on_hold_sticker");
    QTest::addColumn<double>("holo_sticker");
    QTest::addColumn<double>("stamped_sticker");
    QTest::addColumn<double>("on_hold_sticker_after");

    // Reverse Holo: no sticker, new 2.9. Stamped: sticker 9, new 15. On Hold: never looked up.
    QTest::newRow("No: empty stickers only") << false << "" << QVariant(4.0) << 2.9 << 9.0 << 4.0;
    // A rejected picker gives the same result as answering No. Only the variant with no sticker
    // (Reverse Holo) takes the new price as its sticker; Stamped keeps 9.
    QTest::newRow("picker cancelled") << true << "cancel" << QVariant(4.0) << 2.9 << 9.0 << 4.0;
    // Select all, and Stamped's box is set to 20 before OK. On Hold's box stays disabled, so it
    // keeps 4.
    QTest::newRow("picker, all selected") << true << "all" << QVariant(4.0) << 2.9 << 20.0 << 4.0;
    // With no starting sticker, On Hold's disabled box shows 0, and accepting the picker stores
    // that 0.
    QTest::newRow("picker, On Hold without sticker") << true << "all" << QVariant() << 2.9 << 20.0 << 0.0;
}

void TestPriceFlows::variant_refresh()
{
    QFETCH(bool, yes);
    QFETCH(QString, picker);
    QFETCH(QVariant, on_hold_sticker);
    QFETCH(double, holo_sticker);
    QFETCH(double, stamped_sticker);
    QFETCH(double, on_hold_sticker_after);
    // The card's stored prices are not among the checks here.
    const Card card = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5);
    Fixture f({card});
    // Variants are staged in the session and committed together afterwards; stored_variants reads
    // them back in insertion order.
    auto add_variant = [&](const QString &name, double current, std::optional<double> sticker) {
        CardVariant v;
        v.card_id = card.id;
        v.name = name;
        v.quantity = 1;
        v.current_price = current;
        v.sticker_price = sticker;
        insert_variant(f.session(), v);
    };
    // The padded name is expected to appear trimmed as "Reverse Holo" in the question, the picker
    // row and the progress label.
    add_variant(QStringLiteral(" Reverse Holo "), 1.0, std::nullopt);
    add_variant(QStringLiteral("Stamped"), 8.0, 9.0);
    // The flow is expected to skip the variant named "On Hold": its current price of 2.0 stays and
    // no query names it.
    add_variant(QStringLiteral("On Hold"), 2.0,
                on_hold_sticker.isValid() ? std::optional<double>(on_hold_sticker.toDouble()) : std::nullopt);
    f.session().commit();
    // Reverse Holo gets 200 cents, stored as 2.9; Stamped gets 1000 cents, stored as 15.0.
    f.prices.answer_by({{QStringLiteral("Reverse Holo"), price_body("loose-price", 200)},
                        {QStringLiteral("Stamped"), price_body("loose-price", 1000)}});
    // The question comes before any picker, so this answer decides whether a picker opens at all.
    f.prompter->answers.enqueue(yes);

    bool picker_checked = false;
    if (picker == QLatin1String("cancel")) {
        // A handler that returns false leaves the picker rejected.
        f.prompter->dialog_handlers.enqueue([](QDialog &) { return false; });
    } else if (picker == QLatin1String("all")) {
        // QVERIFY cannot be used inside a lambda that returns bool, so the picker's state is
        // collected into picker_checked and checked after the flow returns.
        f.prompter->dialog_handlers.enqueue([&](QDialog &dialog) {
            auto *d = qobject_cast<StickerPricePickerDialog *>(&dialog);
            if (!d)
                return false;
            QTableWidget *t = d->table();
            // On Hold: no price, unchecked, box disabled at its old sticker or 0.
            picker_checked = t->rowCount() == 3 && t->item(2, 1)->text() == QLatin1String("On Hold")
                             && t->item(2, 2)->text() == QStringLiteral("—") && t->item(2, 0)->checkState() == Qt::Unchecked
                             && !d->sticker_box(2)->isEnabled() && d->sticker_box(2)->value() == on_hold_sticker.toDouble()
                             && t->item(0, 1)->text() == QLatin1String("Reverse Holo")
                             && t->item(1, 2)->text() == QLatin1String("$15.00");
            // Select all, change Stamped's box to 20, then OK. The handler reports success only if
            // the dialog ended Accepted.
            d->findChild<QPushButton *>(QStringLiteral("selectAllButton"))->click();
            d->sticker_box(1)->setValue(20.0);
            d->findChild<QPushButton *>(QStringLiteral("okButton"))->click();
            return d->result() == QDialog::Accepted;
        });
    }

    f.w().prices().do_update_price_variants(card);

    // On Hold is never asked for.
    QCOMPARE(f.prices.request_count(), 2);
    for (const QString &query : f.prices.queries())
        QVERIFY(!query.contains(QLatin1String("On Hold")));
    const auto *question = find_record(*f.prompter, QStringLiteral("Update Sticker Price?"));
    QVERIFY(question);
    // The question lists all three variants, including On Hold, in insertion order.
    QCOMPARE(question->text, QStringLiteral("New current price for Variants ['Reverse Holo', 'Stamped', 'On Hold']\n"
                                            "Do you also want to set the sticker price to change the sticker price?"));
    if (picker == QLatin1String("all"))
        QVERIFY(picker_checked);
    // A picker opens only for the rows that script one; with No it is never shown.
    QCOMPARE(f.prompter->dialog_titles.size(), picker.isEmpty() ? 0 : 1);
    if (!picker.isEmpty())
        QCOMPARE(f.prompter->dialog_titles.first(), QStringLiteral("Update Sticker Prices (Variants)"));

    const QList<CardVariant> stored = f.stored_variants(card.id);
    QCOMPARE(stored.size(), 3);
    // Row 0 is Reverse Holo, row 1 Stamped, row 2 On Hold, in insertion order.
    QCOMPARE(stored[0].current_price, 2.9);
    QCOMPARE(stored[0].sticker_price, holo_sticker);
    QCOMPARE(stored[1].current_price, 15.0);
    QCOMPARE(stored[1].sticker_price, stamped_sticker);
    QCOMPARE(stored[2].current_price, 2.0);
    // value_or(0.0) reads a missing sticker as 0. The next check tells "missing" apart from "0" on
    // the rows where the picker was not accepted.
    QCOMPARE(stored[2].sticker_price.value_or(0.0), on_hold_sticker_after);
    if (picker != QLatin1String("all"))
        QCOMPARE(stored[2].sticker_price.has_value(), on_hold_sticker.isValid());
    // Variant refreshes write no history rows.
    QCOMPARE(f.history_rows(), 0);

    const auto *done = find_record(*f.prompter, QStringLiteral("Prices updated"));
    QVERIFY(done);
    QCOMPARE(done->text, QStringLiteral("Variant prices have been updated."));
    // The maximum counts all three variants, including the one that is skipped.
    QCOMPARE(f.prompter->progresses.first()->options.maximum, 3);
    QVERIFY(f.prompter->progresses.first()->labels.contains(QStringLiteral("Updating variant 'Reverse Holo' price...")));
}

void TestPriceFlows::variant_refresh_cancelled_writes_nothing()
{
    const Card card = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5);
    Fixture f({card});
    // Two variants with current 1.0 and sticker 0.0.
    for (const QString &name : {QStringLiteral("Reverse Holo"), QStringLiteral("Stamped")}) {
        CardVariant v;
        v.card_id = card.id;
        v.name = name;
        v.current_price = 1.0;
        v.sticker_price = 0.0;
        insert_variant(f.session(), v);
    }
    f.session().commit();
    f.prices.answer_by({{QStringLiteral("Pikachu"), price_body("loose-price", 1000)}});
    // Cancelled at step 1, so only the first lookup is made.
    f.prompter->progress_cancel_after.enqueue(1);

    f.w().prices().do_update_price_variants(card);

    QCOMPARE(f.prices.request_count(), 1);
    // Only the progress is recorded: no question, no picker, no done box.
    QVERIFY(f.prompter->records.size() == 1); // the progress dialog only
    QVERIFY(f.prompter->progresses.first()->closed);
    QVERIFY(!f.session().has_pending_changes());
    // As in the PSA case, this commit would persist any staged variant writes; both variants must
    // still read 1.0/0.0.
    f.unrelated_commit();
    for (const CardVariant &v : f.stored_variants(card.id)) {
        QCOMPARE(v.current_price, 1.0);
        QCOMPARE(v.sticker_price, 0.0);
    }
}

void TestPriceFlows::variant_refresh_without_variants()
{
    const Card card = make_card(QStringLiteral("base1-58"), QStringLiteral("Pikachu"), QStringLiteral("58"), 1.0, 1.5);
    Fixture f({card});
    // The question is still asked with an empty list; the No answer keeps the run free of a
    // picker.
    f.prompter->answers.enqueue(false);
    f.w().prices().do_update_price_variants(card);
    // No variants means no request.
    QCOMPARE(f.prices.request_count(), 0);
    QCOMPARE(f.prompter->records[1].text,
             QStringLiteral("New current price for Variants []\nDo you also want to set the sticker price to change "
                            "the sticker price?"));
    QCOMPARE(f.prompter->records.last().title, QStringLiteral("Prices updated"));
    QCOMPARE(f.prompter->records.last().text, QStringLiteral("Variant prices have been updated."));
    // A maximum of 0 for an empty run.
    QCOMPARE(f.prompter->progresses.first()->options.maximum, 0);
    // Nothing is staged after an empty run.
    QVERIFY(!f.session().has_pending_changes());
}

// ---------------------------------------------------------------- page refresh

void TestPriceFlows::page_refresh_refused_off_card_tabs()
{
    Fixture f({make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 1.0, 1.0)});
    // Switching to the Sets tab makes the Price Page button refuse to start.
    ui::tabs(f.w())->setCurrentWidget(ui::sets_page(f.w()));
    ui::price_page_button(f.w())->click();
    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records[0].title, QStringLiteral("Unavailable"));
    QCOMPARE(f.prompter->records[0].text, QStringLiteral("Price Page works only on the My Cards or Cards tab."));
    // The run never becomes active and no request is made.
    QVERIFY(!f.w().prices().page_active);
    QCOMPARE(f.prices.request_count(), 0);
}

void TestPriceFlows::page_refresh_results()
{
    // Sorted by value: Dragonite 12, Blastoise 10, Alakazam 5, then no value.
    Fixture f({make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 5.0, 6.0),
               make_card(QStringLiteral("base1-2"), QStringLiteral("Blastoise"), QStringLiteral("2"), 10.0, 11.0),
               make_card(QStringLiteral("base1-4"), QStringLiteral("Dragonite"), QStringLiteral("4"), 12.0, 13.0),
               make_card(QStringLiteral("base1-9"), QStringLiteral("Ghost"), QStringLiteral("9"), std::nullopt,
                         std::nullopt, 0)});
    // Alakazam gets 1000 cents, which becomes 15.0 against its 5.00, so it is updated. Blastoise
    // gets 650 cents and is logged as unchanged at its stored $10.00. Dragonite has no key, gets
    // kNoMatch, and is logged as "no price".
    f.prices.answer_by({{QStringLiteral("Alakazam"), price_body("loose-price", 1000)},
                        {QStringLiteral("Blastoise"), price_body("loose-price", 650)}});
    // Ghost, with quantity 0 and no value, is not among the rows, so the page has three cards.
    QCOMPARE(row_ids(ui::my_cards_list(f.w())), (QStringList{"base1-4", "base1-2", "base1-1"}));
    // The stamp is taken before the run, to prove an unchanged card is not written at all.
    const QVariant blastoise_stamp = f.stored(QStringLiteral("base1-2")).updated_at;
    // Yes to the "Fetch Prices" confirmation.
    f.prompter->answers.enqueue(true);
    // Counts list reloads triggered by the run.
    QSignalSpy reloaded(f.window.get(), &MainWindow::card_list_loaded);

    ui::price_page_button(f.w())->click();

    // The confirmation counts only the three cards on the page.
    QCOMPARE(f.prompter->records[0].title, QStringLiteral("Fetch Prices"));
    QCOMPARE(f.prompter->records[0].text, QStringLiteral("Fetch prices for 3 cards on this page?"));
    // The click returns while the run is still active. The button is disabled and the log dialog
    // is shown without being modal.
    QVERIFY(f.w().prices().page_active);
    QVERIFY(!ui::price_page_button(f.w())->isEnabled());
    QPointer<PriceUpdateDialog> dlg = f.w().findChild<PriceUpdateDialog *>();
    QVERIFY(dlg);
    QVERIFY(dlg->isVisible());
    QVERIFY(!dlg->isModal());
    // Waits up to 20 s for the background run to finish.
    QTRY_VERIFY_WITH_TIMEOUT(!f.w().prices().page_active, 20000);

    // "No price" counts as an error, so the totals are 1 updated, 1 unchanged and 1 error.
    const QString summary = QStringLiteral("Done. Updated: 1, Unchanged: 1, Errors: 1");
    // Log lines follow page order, Dragonite, Blastoise, Alakazam, then a blank line and the
    // summary.
    QCOMPARE(log_lines(dlg),
             (QStringList{"[NO PRICE] Dragonite (4) -> no price returned", "[UNCHANGED] Blastoise (2) : $10.00",
                          "[UPDATED] Alakazam (1) : $5.00 -> $15.00", "", summary}));
    QCOMPARE(dlg->status_label()->text(), summary);
    // The bar ends at the number of cards processed, Cancel is disabled and Close is enabled.
    QCOMPARE(dlg->progress_bar()->value(), 3);
    QVERIFY(!dlg->cancel_button()->isEnabled());
    QVERIFY(dlg->close_button()->isEnabled());
    QCOMPARE(ui::status_label(f.w())->text(), summary);
    QVERIFY(ui::footer_progress(f.w())->isHidden());
    QVERIFY(ui::price_page_button(f.w())->isEnabled());
    // The My Cards list is reloaded exactly once, and the signal carries "my".
    QCOMPARE(reloaded.count(), 1);
    QCOMPARE(reloaded.first().first().toString(), QStringLiteral("my"));
    // Workers are removed asynchronously, so the emptiness is polled.
    QTRY_VERIFY(f.w().prices().fetch_workers.isEmpty());

    QCOMPARE(f.stored(QStringLiteral("base1-1")).current.toDouble(), 15.0);
    // The page refresh changes only the current price; Alakazam keeps its sticker of 6.0.
    QCOMPARE(f.stored(QStringLiteral("base1-1")).sticker.toDouble(), 6.0);
    // Unchanged: nothing written, not even the time stamp.
    QCOMPARE(f.stored(QStringLiteral("base1-2")).updated_at, blastoise_stamp);
    // A card with no price keeps its stored value.
    QCOMPARE(f.stored(QStringLiteral("base1-4")).current.toDouble(), 12.0);
    // Page refreshes write no history and leave nothing staged.
    QCOMPARE(f.history_rows(), 0);
    QVERIFY(!f.session().has_pending_changes());

    // The dialog stays until closed, then goes.
    QVERIFY(dlg);
    dlg->close_button()->click();
    // The QPointer clears once the dialog is deleted after Close.
    QTRY_VERIFY(!dlg);
}

void TestPriceFlows::page_refresh_without_token()
{
    Fixture f({make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 5.0, 6.0)},
              false);
    f.prompter->answers.enqueue(true);
    ui::price_page_button(f.w())->click();
    QPointer<PriceUpdateDialog> dlg = f.w().findChild<PriceUpdateDialog *>();
    QVERIFY(dlg);
    QTRY_VERIFY_WITH_TIMEOUT(!f.w().prices().page_active, 20000);
    // The first log line names the card and gives the lookup error.
    QCOMPARE(log_lines(dlg).first(), QStringLiteral("[ERROR] Alakazam : Missing PriceCharting token."));
    QCOMPARE(dlg->status_label()->text(), QStringLiteral("Done. Updated: 0, Unchanged: 0, Errors: 1"));
    QCOMPARE(f.prices.request_count(), 0);
}

void TestPriceFlows::page_refresh_prices_each_card_once_data()
{
    // The stacking-mode flag is whether the Abra stack is opened, followed by the expected row
    // count and the number of distinct cards priced.
    QTest::addColumn<bool>("opened");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("priced");
    // Closed: one stack row plus two cards gives 3 rows. Only the stack's first card (dup-0) is
    // priced, so 3 cards in total.
    QTest::newRow("closed stack: its first card") << false << 3 << 3;
    // Opened: the stack row repeats an id shown by a card row, so 6 rows hold 5 distinct ids and 5
    // cards are priced.
    QTest::newRow("opened stack: ids repeat") << true << 6 << 5;
}

void TestPriceFlows::page_refresh_prices_each_card_once()
{
    QFETCH(bool, opened);
    QFETCH(int, rows);
    QFETCH(int, priced);
    QList<Card> cards;
    // Three cards that share a name and number, so stacking is expected to group them.
    for (int i = 0; i < 3; ++i)
        cards << make_card(QStringLiteral("dup-%1").arg(i), QStringLiteral("Abra"), QStringLiteral("43"), 1.0, 1.0);
    cards << make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 5.0, 6.0)
          << make_card(QStringLiteral("base1-2"), QStringLiteral("Blastoise"), QStringLiteral("2"), 10.0, 11.0);
    Fixture f(cards);
    // Turning stacking on is expected to reload the list with the three Abra cards shown as one
    // row.
    ui::stacking_check(f.w())->setChecked(true);
    if (opened) {
        // Marking the first card's stack key as opened and reloading lists the stack's cards under
        // it.
        f.w().card_lists().opened_stack_keys.insert(CardListModel::stack_key(cards.first()));
        f.w().card_lists().load_my_cards();
    }
    QCOMPARE(f.w().card_lists().my_model().rowCount(), rows);
    f.prices.answer_by({{QStringLiteral("Abra"), price_body("loose-price", 1000)},
                        {QStringLiteral("Alakazam"), price_body("loose-price", 1000)},
                        {QStringLiteral("Blastoise"), price_body("loose-price", 1000)}});
    f.prompter->answers.enqueue(true);

    ui::price_page_button(f.w())->click();
    // The confirmation count is the number of distinct cards, not rows.
    QCOMPARE(f.prompter->records[0].text, QStringLiteral("Fetch prices for %1 cards on this page?").arg(priced));
    QTRY_VERIFY_WITH_TIMEOUT(!f.w().prices().page_active, 20000);

    QCOMPARE(f.prices.request_count(), priced);
    // Every priced card is updated because each gets 1000 cents, stored as 15.0 against its 1.0,
    // 5.0 or 10.0.
    QCOMPARE(ui::status_label(f.w())->text(), QStringLiteral("Done. Updated: %1, Unchanged: 0, Errors: 0").arg(priced));
    QCOMPARE(f.stored(QStringLiteral("dup-0")).current.toDouble(), 15.0);
    // The other Abra cards are priced only when their stack is open.
    QCOMPARE(f.stored(QStringLiteral("dup-1")).current.toDouble(), opened ? 15.0 : 1.0);
    QCOMPARE(f.stored(QStringLiteral("dup-2")).current.toDouble(), opened ? 15.0 : 1.0);
}

void TestPriceFlows::page_refresh_cancel_during_third_lookup_data()
{
    // Three ways to cancel that must all behave the same.
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "button";
    QTest::newRow("title-bar close") << "close";
    QTest::newRow("Escape") << "escape";
}

void TestPriceFlows::page_refresh_cancel_during_third_lookup()
{
    QFETCH(QString, how);
    QList<Card> cards;
    // Names run "Card 00" to "Card 09" and numbers 10 to 19. The two-digit names keep answer_by's
    // substring keys from matching more than one card.
    for (int i = 0; i < 10; ++i)
        cards << make_card(QStringLiteral("base1-%1").arg(i + 10), QStringLiteral("Card %1").arg(i, 2, 10, QLatin1Char('0')),
                           QString::number(i + 10), 2.0, 2.0);
    Fixture f(cards);
    // The window is shown so the later close() attempt and the key presses act on visible widgets.
    f.w().show();
    QCOMPARE(f.w().card_lists().my_model().rowCount(), 10);
    // Rows start at base1-10, so the third lookup is "Card 02".
    QCOMPARE(row_ids(ui::my_cards_list(f.w())).first(), QStringLiteral("base1-10"));
    // The first and third lookups find a price, the second none.
    f.prices.answer_by({{QStringLiteral("Card 00"), price_body("loose-price", 1000)},
                        {QStringLiteral("Card 02"), price_body("loose-price", 800)}});
    // Parks request 2, the third lookup.
    f.prices.hold_at = 2;
    // Yes to the confirmation.
    f.prompter->answers.enqueue(true);

    ui::price_page_button(f.w())->click();
    QPointer<PriceUpdateDialog> dlg = f.w().findChild<PriceUpdateDialog *>();
    QVERIFY(dlg);
    // Waits until the third request has reached the fake and is parked.
    QTRY_COMPARE_WITH_TIMEOUT(f.prices.request_count(), 3, 20000);

    // While the third lookup waits.
    QCOMPARE(dlg->status_label()->text(), QStringLiteral("Fetching price for: Card 02 (3/10)"));
    QCOMPARE(dlg->progress_bar()->value(), 2);
    QCOMPARE(ui::status_label(f.w())->text(), QStringLiteral("Fetching price (3/10): Card 02"));
    QCOMPARE(ui::footer_progress(f.w())->value(), 2);
    QCOMPARE(ui::footer_progress(f.w())->maximum(), 10);
    // Only one worker is alive during the run.
    QCOMPARE(f.w().prices().fetch_workers.size(), 1);

    // The button is off while a run lasts; a second run asked for all the same is refused.
    QVERIFY(!ui::price_page_button(f.w())->isEnabled());
    // A second run started directly is refused with a box, not queued.
    f.w().prices().refresh_page(&f.w().card_lists().my_model());
    QCOMPARE(f.prompter->records.last().title, QStringLiteral("Already running"));
    QCOMPARE(f.prompter->records.last().text, QStringLiteral("A price update is already in progress."));
    // Closing the window is refused during a run and explained with a box.
    QVERIFY(!f.w().close());
    QVERIFY(f.w().isVisible());
    QCOMPARE(f.prompter->records.last().title, QStringLiteral("Price update in progress"));

    if (how == QLatin1String("button")) {
        QTest::mouseClick(dlg->cancel_button(), Qt::LeftButton);
    } else if (how == QLatin1String("close")) {
        // close() returns false; the dialog stays open so the end of the run can be shown.
        QVERIFY(!dlg->close()); // stays to show how the run ends
    } else {
        QTest::keyClick(dlg, Qt::Key_Escape);
    }
    // After any of the three paths, the dialog stays open, cancel is requested, Cancel is
    // disabled, and the run is still active until the current card ends.
    QVERIFY(dlg->isVisible());
    QVERIFY(dlg->cancel_requested());
    QCOMPARE(dlg->status_label()->text(), QStringLiteral("Cancelling after current card..."));
    QVERIFY(!dlg->cancel_button()->isEnabled());
    QVERIFY(f.w().prices().page_active);

    // Releases the third lookup; its result is still saved before the run stops.
    f.prices.gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!f.w().prices().page_active, 20000);

    const QString summary = dlg->status_label()->text();
    QVERIFY2(summary.startsWith(QLatin1String("Cancelled.")), qPrintable(summary));
    // Cards 00 and 02 are updated and Card 01 is an error. No fourth request is made, so no card
    // past the third is processed.
    QCOMPARE(summary, QStringLiteral("Cancelled. Updated: 2, Unchanged: 0, Errors: 1"));
    QCOMPARE(f.prices.request_count(), 3);
    const QStringList lines = log_lines(dlg);
    // The cancel notice is logged between the second and third results, and the stop notice after
    // the third.
    QCOMPARE(lines, (QStringList{"[UPDATED] Card 00 (10) : $2.00 -> $15.00", "[NO PRICE] Card 01 (11) -> no price returned",
                                 "[INFO] Cancel requested. Stopping after current card...",
                                 "[UPDATED] Card 02 (12) : $2.00 -> $12.00", "[INFO] Update cancelled by user.", "",
                                 summary}));
    // Card 02 (base1-12) got 800 cents, stored as 12.0. Card 03 (base1-13) keeps its 2.0.
    QCOMPARE(f.stored(QStringLiteral("base1-12")).current.toDouble(), 12.0);
    QCOMPARE(f.stored(QStringLiteral("base1-13")).current.toDouble(), 2.0);
    QCOMPARE(ui::status_label(f.w())->text(), summary);
    QVERIFY(ui::price_page_button(f.w())->isEnabled());
    QTRY_VERIFY(f.w().prices().fetch_workers.isEmpty());
}

void TestPriceFlows::page_refresh_save_failure_is_counted()
{
    Fixture f({make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 5.0, 6.0)});
    // The commit fails on the deferred foreign key, so the update runs but nothing can be
    // committed.
    break_price_saves(f, true);
    f.prices.answer_by({{QStringLiteral("Alakazam"), price_body("loose-price", 1000)}});
    f.prompter->answers.enqueue(true);
    ui::price_page_button(f.w())->click();
    QPointer<PriceUpdateDialog> dlg = f.w().findChild<PriceUpdateDialog *>();
    QVERIFY(dlg);
    QTRY_VERIFY_WITH_TIMEOUT(!f.w().prices().page_active, 20000);
    // The failure is logged as an error line for the card, carrying the database text.
    const QString first = log_lines(dlg).first();
    QVERIFY2(first.startsWith(QLatin1String("[ERROR] Alakazam : ")) && first.contains(QLatin1String("FOREIGN KEY")),
             qPrintable(first));
    QCOMPARE(dlg->status_label()->text(), QStringLiteral("Done. Updated: 0, Unchanged: 0, Errors: 1"));
    QCOMPARE(f.stored(QStringLiteral("base1-1")).current.toDouble(), 5.0);
    // The run leaves no transaction with staged changes behind.
    QVERIFY(!f.session().in_transaction() || !f.session().has_pending_changes());
}

// A result that arrives while another flow holds unsaved changes in the
// session must neither commit nor roll them back.
void TestPriceFlows::page_refresh_leaves_other_unsaved_work_alone()
{
    Fixture f({make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 5.0, 6.0),
               make_card(QStringLiteral("base1-2"), QStringLiteral("Blastoise"), QStringLiteral("2"), 4.0, 6.0)});
    f.prices.answer_by({{QStringLiteral("Alakazam"), price_body("loose-price", 1000)},
                        {QStringLiteral("Blastoise"), price_body("loose-price", 1000)}});
    // Request 0 (Alakazam) waits on gate and request 1 (Blastoise) on second_gate, so each result
    // can be released at a chosen moment.
    f.prices.hold_at = 0;
    f.prices.hold_second_at = 1;
    f.prompter->answers.enqueue(true);
    ui::price_page_button(f.w())->click();
    QPointer<PriceUpdateDialog> dlg = f.w().findChild<PriceUpdateDialog *>();
    QVERIFY(dlg);
    // Waits until Alakazam's lookup is parked.
    QTRY_COMPARE_WITH_TIMEOUT(f.prices.request_count(), 1, 20000);

    // Stages an edit in the session without committing it, standing for another flow's unsaved
    // work.
    f.session().exec(QStringLiteral("UPDATE cards SET location = ? WHERE id = ?"),
                     {QStringLiteral("half-edited"), QStringLiteral("base1-2")});
    // Releases Alakazam's result while the edit is staged. Waiting for the second request ensures
    // that result has been handled.
    f.prices.gate.open();
    QTRY_COMPARE_WITH_TIMEOUT(f.prices.request_count(), 2, 20000);
    // The edit is still staged, so handling the result neither committed nor rolled it back.
    QVERIFY(f.session().has_pending_changes());
    // Drops the edit, so Blastoise's result can be saved on a clean session.
    f.session().rollback();
    f.prices.second_gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!f.w().prices().page_active, 20000);

    const QString first = log_lines(dlg).first();
    // Alakazam's result, which arrived with other work staged, is counted as an error and its
    // price stays 5.0.
    QVERIFY2(first.startsWith(QLatin1String("[ERROR] Alakazam : ")), qPrintable(first));
    QCOMPARE(dlg->status_label()->text(), QStringLiteral("Done. Updated: 1, Unchanged: 0, Errors: 1"));
    QCOMPARE(f.stored(QStringLiteral("base1-1")).current.toDouble(), 5.0);
    // Blastoise, released after the rollback, is saved as 15.0.
    QCOMPARE(f.stored(QStringLiteral("base1-2")).current.toDouble(), 15.0);
    Database probe(f.url);
    // The half edit never reached the database.
    QVERIFY(probe.scalar(QStringLiteral("SELECT location FROM cards WHERE id = ?"), {QStringLiteral("base1-2")})
                .isNull());
}

void TestPriceFlows::price_update_dialog()
{
    // The second argument is the card count, which becomes the bar's maximum.
    PriceUpdateDialog d(nullptr, 7);
    QCOMPARE(d.windowTitle(), QStringLiteral("Updating Page Prices"));
    QCOMPARE(d.size(), QSize(700, 500));
    QCOMPARE(d.status_label()->text(), QStringLiteral("Preparing..."));
    QCOMPARE(d.progress_bar()->minimum(), 0);
    QCOMPARE(d.progress_bar()->maximum(), 7);
    QVERIFY(d.log_view()->isReadOnly());
    QVERIFY(d.cancel_button()->isEnabled());
    // Close is disabled until the run is marked done.
    QVERIFY(!d.close_button()->isEnabled());
    QVERIFY(!d.cancel_requested());

    d.show();
    // Two hundred lines overflow the view; the scroll bar must follow the last line.
    for (int i = 0; i < 200; ++i)
        d.append_log(QStringLiteral("line %1").arg(i));
    QScrollBar *bar = d.log_view()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Clicking Cancel logs the notice once and changes the status.
    QTest::mouseClick(d.cancel_button(), Qt::LeftButton);
    QVERIFY(d.cancel_requested());
    QCOMPARE(d.status_label()->text(), QStringLiteral("Cancelling after current card..."));
    QCOMPARE(log_lines(&d).last(), QStringLiteral("[INFO] Cancel requested. Stopping after current card..."));
    // A second request adds no further notice.
    d.request_cancel(); // once only
    QCOMPARE(log_lines(&d).count(QStringLiteral("[INFO] Cancel requested. Stopping after current card...")), 1);

    // mark_done enables Close and sets the status to "Done".
    d.mark_done();
    QCOMPARE(d.status_label()->text(), QStringLiteral("Done"));
    QVERIFY(d.close_button()->isEnabled());
    d.close_button()->click();
    QVERIFY(!d.isVisible());
}

// ---------------------------------------------------------------- set refresh

namespace {
// Matches the set seeded by Fixture, with id base1, name "Base Set" and total 102.
Set base_set()
{
    Set s;
    s.set_id = QStringLiteral("base1");
    s.set_name = QStringLiteral("Base Set");
    s.total = 102;
    return s;
}
} // namespace

void TestPriceFlows::set_refresh_summary()
{
    // All three cards have quantity 0, which the set flow still prices. They are inserted out of
    // number order.
    Fixture f({make_card(QStringLiteral("base1-2"), QStringLiteral("Blastoise"), QStringLiteral("2"), 1.0, 1.0, 0),
               make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 1.0, 1.0, 0),
               make_card(QStringLiteral("base1-4"), QStringLiteral("Charizard"), QStringLiteral("4"), 1.0, 7.0, 0)});
    // Alakazam gets 200 cents, stored as 2.9. Charizard gets 1000 cents, stored as 15.0. Blastoise
    // has no key, so it is skipped.
    f.prices.answer_by({{QStringLiteral("Alakazam"), price_body("loose-price", 200)},
                        {QStringLiteral("Charizard"), price_body("loose-price", 1000)}});
    // The Cards tab is made current, so the flow is expected to reload it filtered to the set.
    ui::tabs(f.w())->setCurrentWidget(ui::cards_page(f.w()));
    QSignalSpy reloaded(f.window.get(), &MainWindow::card_list_loaded);

    f.w().prices().update_prices_for_set(base_set());

    const auto &progress = *f.prompter->progresses.first();
    QCOMPARE(progress.options.label, QStringLiteral("Updating prices for set 'Base Set'..."));
    QCOMPARE(progress.options.cancel_text, QStringLiteral("Cancel"));
    QCOMPARE(progress.options.maximum, 3);
    // labels.mid(1) skips the first label. The rest follow card number (#1, #2, #4), not insertion
    // order.
    QCOMPARE(progress.labels.mid(1), (QStringList{"Updating: Alakazam #1", "Updating: Blastoise #2",
                                                  "Updating: Charizard #4"}));
    QVERIFY(progress.closed);
    const auto *box = find_record(*f.prompter, QStringLiteral("Set price update complete"));
    QVERIFY(box);
    // One skipped card is reported as "Skipped/failed: 1".
    QCOMPARE(box->text, QStringLiteral("Updated 2 cards in 'Base Set'.\nSkipped/failed: 1"));
    QCOMPARE(f.stored(QStringLiteral("base1-1")).current.toDouble(), 2.9);
    QCOMPARE(f.stored(QStringLiteral("base1-2")).current.toDouble(), 1.0);
    QCOMPARE(f.stored(QStringLiteral("base1-4")).current.toDouble(), 15.0);
    // Charizard keeps its sticker of 7.0; the set flow changes current prices only.
    QCOMPARE(f.stored(QStringLiteral("base1-4")).sticker.toDouble(), 7.0);
    QCOMPARE(f.history_rows(), 0);
    // The Cards tab shows the set again.
    QCOMPARE(f.w().card_lists().filter.set_term, QStringLiteral("?base1"));
    QVERIFY(reloaded.count() >= 1);
    QCOMPARE(reloaded.last().first().toString(), QStringLiteral("all"));
}

void TestPriceFlows::set_refresh_cancel_commits_what_was_found()
{
    QList<Card> cards;
    // Eight cards named "Card 0" to "Card 7". The single key "Card" matches them all.
    for (int i = 0; i < 8; ++i)
        cards << make_card(QStringLiteral("base1-%1").arg(i + 10), QStringLiteral("Card %1").arg(i), QString::number(i + 10),
                           1.0, 1.0);
    Fixture f(cards);
    f.prices.answer_by({{QStringLiteral("Card"), price_body("loose-price", 1000)}});
    // The cancel is reported at step 5, so the fifth lookup is dropped before it is sent.
    f.prompter->progress_cancel_after.enqueue(5);

    f.w().prices().update_prices_for_set(base_set());

    // Cancel during the fifth card: its lookup is dropped at once.
    QCOMPARE(f.prices.request_count(), 4);
    // The first four cards are saved as 15.0 and the rest keep 1.0, so the cards found before
    // Cancel are committed.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(f.stored(QStringLiteral("base1-%1").arg(i + 10)).current.toDouble(), i < 4 ? 15.0 : 1.0);
    const auto *box = find_record(*f.prompter, QStringLiteral("Set price update complete"));
    QVERIFY(box);
    // Cards never reached are not counted as skipped.
    QCOMPARE(box->text, QStringLiteral("Updated 4 cards in 'Base Set'.\nSkipped/failed: 0"));
    QVERIFY(!f.session().has_pending_changes());
    // Not on the Cards tab: its list was not touched.
    QVERIFY(f.w().card_lists().filter.set_term.isEmpty());
}

void TestPriceFlows::set_refresh_without_cards()
{
    // No cards are seeded, and set sv9 does not exist at all.
    Fixture f;
    Set empty;
    empty.set_id = QStringLiteral("sv9");
    empty.set_name = QStringLiteral("Empty Set");
    f.w().prices().update_prices_for_set(empty);
    // Only the "No cards" box; no progress is opened.
    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records[0].title, QStringLiteral("No cards"));
    QCOMPARE(f.prompter->records[0].text, QStringLiteral("No cards found for set 'Empty Set'."));
    QVERIFY(f.prompter->progresses.isEmpty());
}

void TestPriceFlows::set_refresh_commit_failure()
{
    Fixture f({make_card(QStringLiteral("base1-1"), QStringLiteral("Alakazam"), QStringLiteral("1"), 1.0, 1.0),
               make_card(QStringLiteral("base1-2"), QStringLiteral("Blastoise"), QStringLiteral("2"), 1.0, 1.0)});
    // The saves are made to fail at commit through the deferred foreign key.
    break_price_saves(f, true);
    // The key "a" is a substring of both "Alakazam" and "Blastoise", so both lookups find 1000
    // cents.
    f.prices.answer_by({{QStringLiteral("a"), price_body("loose-price", 1000)}});

    f.w().prices().update_prices_for_set(base_set());

    const auto *box = find_record(*f.prompter, QStringLiteral("DB Error"));
    QVERIFY(box);
    // The commit failure gets its own prefix, and the completion box is not shown.
    QVERIFY2(box->text.startsWith(QLatin1String("Failed to commit price updates:\n")), qPrintable(box->text));
    QVERIFY(!find_record(*f.prompter, QStringLiteral("Set price update complete")));
    QVERIFY(f.prompter->progresses.first()->closed);
    // Both cards keep 1.0, so the set's updates are committed together and fail together.
    QCOMPARE(f.stored(QStringLiteral("base1-1")).current.toDouble(), 1.0);
    QCOMPARE(f.stored(QStringLiteral("base1-2")).current.toDouble(), 1.0);
}

// Creates the application object and runs every slot of TestPriceFlows.
QTEST_MAIN(TestPriceFlows)
#include "test_price_flows.moc"
