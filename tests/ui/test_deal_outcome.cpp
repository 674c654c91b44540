// A deal whose commit reached the database or the server but whose answer
// was lost: the counter is told the outcome is unknown, and pressing the deal
// button again never stores the deal twice. Only an answer that proves the
// deal was turned down makes the next press a new deal.
#include "core/config.h"
#include "core/settings.h"
#include "data/net/torva_api_client.h"
#include "services/email_service.h"
#include "services/server_inventory_backend.h"
#include "support/cutting_proxy.h"
#include "support/fake_http_server.h"
#include "support/pg_env.h"
#include "support/test_databases.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/flows/counter_flows.h"
#include "ui/flows/server_call_runner.h"
#include "ui/models/session_log_model.h"
#include "ui/pages/session_page.h"
#include "ui/models/buy_sell_model.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <mutex>

using namespace torva;
using torva::test::CuttingProxy;
using torva::test::FakeHttpServer;
using torva::test::Gate;
using torva::test::ProgramDatabase;

namespace {

// The buy/sell list and the Session tab as the deal flow sees them.
class CounterStub final : public CounterView {
public:
    // This is what the flow reads as the buy/sell list. It is cleared only when a deal is stored.
    QList<BuySellLine> lines;
    // Set only when the flow calls show_shared_session. The test uses this to tell that a deal was
    // stored.
    std::optional<SharedSessionState> shown;

    QList<BuySellLine> buy_sell_lines() const override { return lines; }
    DealMode deal_mode() const override { return DealMode::Sell; }
    void clear_buy_sell_list() override { lines.clear(); }
    void show_buy_sell_lines(DealMode, const QList<BuySellLine> &shown_lines) override { lines = shown_lines; }
    void add_transaction(const SessionTransaction &) override {}
    std::pair<double, double> session_totals() const override { return {0.0, 0.0}; }
    QString session_report() const override { return {}; }
    void show_shared_session(const SharedSessionState &state) override { shown = state; }
};

// An inventory server on 127.0.0.1 that answers each deal as told, in
// turn, and keeps the deal id each one carried.
class DealServer {
public:
    // The nth finalize request gets the nth answer. Requests past the end get an empty string,
    // which falls through to the 404 branch.
    explicit DealServer(QStringList answers) : m_answers(std::move(answers))
    {
        auto json = [](httplib::Response &res, int status, const char *body) {
            res.status = status;
            res.set_content(body, "application/json");
        };
        // Login always returns fixed tokens, so api.login succeeds.
        m_fake.server().Post("/auth/login", [json](const httplib::Request &, httplib::Response &res) {
            json(res, 200, R"({"access_token": "a1", "refresh_token": "r1"})");
        });
        m_fake.server().Get("/v1/session/current", [json](const httplib::Request &, httplib::Response &res) {
            json(res, 200, R"({"id": 1, "totals": {"count": 1, "sales": 10, "purchases": 0}, "transactions": []})");
        });
        // Handlers may run on server threads while deal_ids() is read from the test, so both lists
        // are touched only under the mutex.
        m_fake.server().Post("/v1/transactions/finalize", [this, json](const httplib::Request &req,
                                                                       httplib::Response &res) {
            QString answer;
            {
                std::lock_guard lock(m_mutex);
                // The deal_id comes from the JSON body. A missing field is recorded as an empty
                // string.
                m_deal_ids << QJsonDocument::fromJson(QByteArray::fromStdString(req.body))
                                  .object()
                                  .value(QStringLiteral("deal_id"))
                                  .toString();
                answer = m_answers.value(m_deal_ids.size() - 1);
            }
            // "cut" announces 64 bytes but the provider returns false, so the body never arrives.
            // "silent" blocks on m_release until the destructor opens it.
            if (answer == QLatin1String("ok"))
                json(res, 200, R"({"lines": 1, "already_stored": false, "session_id": 1})");
            else if (answer == QLatin1String("500"))
                json(res, 500, R"({"detail": "The deal was stored, but it could not be added to the shared session, )"
                               R"(so the session summary will miss it."})");
            else if (answer == QLatin1String("502"))
                res.status = 502, res.set_content("Bad Gateway", "text/plain");
            else if (answer == QLatin1String("html"))
                res.set_content("<html><body>Back soon</body></html>", "text/html");
            else if (answer == QLatin1String("cut")) // the head, then the line drops
                res.set_content_provider(64, "application/json",
                                         [](size_t, size_t, httplib::DataSink &) { return false; });
            else if (answer == QLatin1String("silent")) // longer than the client waits
                m_release.wait(), json(res, 200, R"({"lines": 1, "already_stored": true})");
            else if (answer == QLatin1String("409"))
                json(res, 409, R"({"detail": "Not enough stock: Only 0 of Pikachu left.", "kind": "refused", )"
                               R"("title": "Not enough stock", "text": "Only 0 of Pikachu left."})");
            else if (answer == QLatin1String("422"))
                json(res, 422, R"({"detail": [{"loc": ["body", "lines", 0, "quantity"], "msg": "too many"}]})");
            else
                json(res, 404, R"({"detail": "Card not found."})");
        });
    }
    // The gate is opened before stopping, so a handler blocked on a "silent" answer can return and
    // stop() can finish.
    ~DealServer()
    {
        m_release.open();
        m_fake.stop();
    }

    bool start() { return m_fake.start(); }
    QString base_url() const { return m_fake.base_url(); }
    QStringList deal_ids() const
    {
        std::lock_guard lock(m_mutex);
        return m_deal_ids;
    }

private:
    // Holds the "silent" handlers until destruction.
    Gate m_release;
    FakeHttpServer m_fake;
    mutable std::mutex m_mutex;
    QStringList m_answers;
    QStringList m_deal_ids;
};

// "AAB": the first two presses carried one deal id, the third another.
QString id_pattern(const QStringList &ids)
{
    QStringList seen;
    QString pattern;
    for (const QString &id : ids) {
        if (!seen.contains(id))
            seen << id;
        pattern += QChar(static_cast<char16_t>(u'A' + seen.indexOf(id)));
    }
    return pattern;
}

} // namespace

class TestDealOutcome : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_pg.create(); }
    void cleanupTestCase() { m_pg.drop(); }

    void sale_cut_after_commit_is_stored_once()
    {
        TORVA_REQUIRE_PG(server);
        Q_UNUSED(server);
        QVERIFY2(m_pg.ready(), "the test database could not be created");
        const QUrl direct(m_pg.url());
        // The proxy sits between the window and PostgreSQL and can drop the connection just after
        // a commit reaches the server.
        CuttingProxy proxy(direct.host(), direct.port(5432));
        QUrl through = direct;
        through.setPort(proxy.port());

        torva::test::WindowFixture f(through.toString(QUrl::FullyEncoded));
        f.seed([](Database &db) {
            Card c;
            c.id = QStringLiteral("pika");
            c.name = QStringLiteral("Pikachu");
            c.quantity = 5;
            c.sticker_price = 10.0;
            insert_card(db, c);
        });
        MainWindow &w = f.open();
        w.counter().buy_sell().add_card(f.card(QStringLiteral("pika")));
        QCOMPARE(w.counter().buy_sell().model().rowCount(), 1);

        // Reads stock and price-history rows on a separate connection. The rollback ends that
        // read's transaction. One sale takes the stock from 5 to 4 and adds one history row.
        auto stored = [&] {
            Database db(m_pg.url());
            const int quantity = db.scalar(QStringLiteral("SELECT quantity FROM cards WHERE id = 'pika'")).toInt();
            const int rows = db.scalar(QStringLiteral("SELECT COUNT(*) FROM card_price_history")).toInt();
            db.rollback();
            return std::pair{quantity, rows};
        };

        proxy.cut_after_next_commit();
        w.counter().full_deal();
        QCOMPARE(proxy.cuts(), 1);
        // The unknown outcome is the only message shown.
        QCOMPARE(f.prompter->titles(), QStringList{QStringLiteral("Deal outcome unknown")});
        QVERIFY(f.prompter->records.last().text.contains(QLatin1String("may or may not be stored")));
        // It was stored; the list stays for the second press.
        QCOMPARE(stored(), (std::pair{4, 1}));
        QCOMPARE(w.counter().buy_sell().model().rowCount(), 1);
        QCOMPARE(ui::session_page(w)->log()->rowCount(), 0);

        // The second press finds the same deal already stored. Stock is unchanged, the list clears
        // and one log row appears.
        w.counter().full_deal();
        QCOMPARE(f.prompter->titles().last(), QStringLiteral("Deal already saved"));
        QCOMPARE(stored(), (std::pair{4, 1}));
        QCOMPARE(w.counter().buy_sell().model().rowCount(), 0);
        QCOMPARE(ui::session_page(w)->log()->rowCount(), 1);

        // A new deal of the same card is a new deal.
        w.counter().buy_sell().add_card(f.card(QStringLiteral("pika")));
        // A newly added line carries a new deal id. Stock goes 4 → 3 and the history reaches 2
        // rows.
        w.counter().full_deal();
        QCOMPARE(stored(), (std::pair{3, 2}));
        QCOMPARE(ui::session_page(w)->log()->rowCount(), 2);
    }

    void server_answer_decides_the_next_deal_id_data();
    void server_answer_decides_the_next_deal_id();

private:
    ProgramDatabase m_pg{QStringLiteral("torva_test_deal_outcome")};
};

void TestDealOutcome::server_answer_decides_the_next_deal_id_data()
{
    QTest::addColumn<QStringList>("answers"); // the server's answer to each press, in turn
    QTest::addColumn<QString>("ids");         // one letter per press: the same letter, the same deal id
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QString>("said"); // part of the first warning's text

    const QString unknown = QStringLiteral("Deal outcome unknown");
    const QString refused = QStringLiteral("Transaction not saved");
    // Answers that do not prove the deal was turned down: it may be stored.
    QTest::newRow("500 after the deal was stored")
        << QStringList{"500", "ok"} << "AA" << QStringList{unknown}
        << "500: The deal was stored, but it could not be added to the shared session";
    QTest::newRow("502 from a proxy, in plain text")
        << QStringList{"502", "502"} << "AA" << QStringList{unknown, unknown} << "502: Bad Gateway";
    QTest::newRow("line cut during the answer")
        << QStringList{"cut", "ok"} << "AA" << QStringList{unknown} << "did not answer";
    QTest::newRow("no answer in time") << QStringList{"silent", "ok"} << "AA" << QStringList{unknown} << "did not answer";
    QTest::newRow("an answer that is not JSON")
        << QStringList{"html", "ok"} << "AA" << QStringList{unknown} << "could not confirm the deal";
    // Answers in the server's words that it turned the deal down.
    QTest::newRow("refused: short stock")
        << QStringList{"409", "409"} << "AB" << QStringList{refused, refused} << "Only 0 of Pikachu left.";
    QTest::newRow("refused: a value out of bounds")
        << QStringList{"422", "422"} << "AB" << QStringList{refused, refused} << "too many";
    QTest::newRow("refused: the card is gone")
        << QStringList{"404", "404"} << "AB" << QStringList{refused, refused} << "Card not found.";
    // The 500 keeps the id. The 409 proves the deal was not stored, so the third press carries a
    // new id (B) and "ok" stores it.
    QTest::newRow("unknown, then refused, then a new deal")
        << QStringList{"500", "409", "ok"} << "AAB" << QStringList{unknown, refused} << "shared session";
}

void TestDealOutcome::server_answer_decides_the_next_deal_id()
{
    QFETCH(QStringList, answers);
    QFETCH(QString, ids);
    QFETCH(QStringList, warnings);
    QFETCH(QString, said);

    DealServer server(answers);
    QVERIFY(server.start());
    QTemporaryDir dir;
    // The temporary directory holds the auth file. The last argument is the client's wait, which
    // the "silent" answer outlasts.
    TorvaApiClient api(server.base_url(), dir.filePath(QStringLiteral("api_auth.json")), 1.0);
    api.login(QStringLiteral("staff@shop.test"), QStringLiteral("pass-word-1"));
    // The no-op deleter stops the shared_ptr from deleting api, which is a stack object.
    ServerInventoryBackend backend(std::shared_ptr<TorvaApiClient>(&api, [](TorvaApiClient *) {}));
    torva::test::ScriptedPrompter prompter;
    ServerCallRunner runner(prompter, api);
    InventoryEvents events;
    CounterStub view;
    Settings settings;
    EmailService mail = EmailService::from_config(Config{});
    // No parent window is given.
    CounterFlows flows(FlowContext{backend, prompter, runner, events, nullptr}, view, settings,
                       [&]() -> EmailService & { return mail; });

    // One line of one Pikachu at $10.00. It is reused for every press until a stored deal clears
    // it.
    BuySellLine line;
    Card card;
    card.id = QStringLiteral("pika");
    card.name = QStringLiteral("Pikachu");
    card.quantity = 1;
    line.card_id = card.id;
    line.card = card;
    line.base_price = 10.0;
    line.price_source_label = QStringLiteral("Sticker");
    view.lines = {line};
    // One press for each scripted answer.
    for (qsizetype i = 0; i < answers.size(); ++i)
        flows.process_session_transaction(1.0, QStringLiteral("Full 100%"), std::nullopt);

    QCOMPARE(id_pattern(server.deal_ids()), ids);
    QStringList shown;
    QString first_text;
    // Collects the warning titles in order, and the text of the first warning.
    for (const auto &r : prompter.records) {
        if (r.kind != QLatin1String("warning"))
            continue;
        if (shown.isEmpty())
            first_text = r.text;
        shown << r.title;
    }
    QCOMPARE(shown, warnings);
    QVERIFY2(first_text.contains(said), qPrintable(first_text));
    // The list stays until a deal is stored.
    const bool stored = answers.last() == QLatin1String("ok");
    QCOMPARE(view.lines.isEmpty(), stored);
    QCOMPARE(view.shown.has_value(), stored);
}

QTEST_MAIN(TestDealOutcome)
#include "test_deal_outcome.moc"
