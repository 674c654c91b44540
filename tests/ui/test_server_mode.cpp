// The counter flows in server mode, against the real inventory server on
// 127.0.0.1: deals recorded in the shared session, ending it, the close
// question and the sign-in asked for once.
#include "core/settings.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/net/torva_api_client.h"
#include "services/email_service.h"
#include "services/server_inventory_backend.h"
#include "services/sql_inventory_backend.h"
#include "ui/dialogs/login_dialog.h"
#include "ui/flows/card_flows.h"
#include "ui/flows/counter_flows.h"
#include "ui/flows/price_refresh_flows.h"
#include "ui/flows/server_call_runner.h"
#include "ui/pages/sync_page.h"

#include "support/fake_http_server.h"

#include "support/running_server.h"
#include "support/scripted_prompter.h"
#include "support/smtp_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QSqlQuery>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace torva;
using torva::test::ScriptedPrompter;

namespace {

// These are the credentials of the staff account initTestCase adds to the server; each init signs
// in with them, and the sign-in test types them into the login dialog.
const QString kEmail = QStringLiteral("staff@shop.test");
const QString kPassword = QStringLiteral("pass-word-1");

// The buy/sell list and the Session tab as the flows see them.
class CounterStub final : public CounterView {
public:
    // This is the buy/sell list: sell() fills it, a recorded deal clears it, and a refused one
    // leaves it in place.
    QList<BuySellLine> lines;
    // Holds the last shared session state the flows showed, and stays empty until one is shown.
    std::optional<SharedSessionState> shown;
    // Counts deals recorded on this counter alone; in server mode the tests expect it to stay at
    // zero.
    int local_records = 0;

    QList<BuySellLine> buy_sell_lines() const override { return lines; }
    // Every deal here is a sale.
    DealMode deal_mode() const override { return DealMode::Sell; }
    void clear_buy_sell_list() override { lines.clear(); }
    void show_buy_sell_lines(DealMode, const QList<BuySellLine> &shown_lines) override { lines = shown_lines; }
    void add_transaction(const SessionTransaction &) override { ++local_records; }
    // Local totals and the report are left blank; the shared session figures reach the view
    // through show_shared_session.
    std::pair<double, double> session_totals() const override { return {0.0, 0.0}; }
    QString session_report() const override { return {}; }
    void show_shared_session(const SharedSessionState &state) override { shown = state; }
};

} // namespace

class TestServerMode : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void deal_lands_in_the_shared_session();
    void ending_the_shared_session_data();
    void ending_the_shared_session();
    void ended_elsewhere_first_counts_as_ended();
    void close_question_data();
    void close_question();
    void expired_sign_in_asks_once();
    void refused_tile_edit_shows_the_server_word();
    void catalogue_rows_from_the_server();
    void crash_report_goes_through_the_server();
    void price_refresh_asks_one_quote_data();
    void price_refresh_asks_one_quote();
    void unreachable_server_is_told_data();
    void unreachable_server_is_told();
    void card_gone_from_the_server();
    void held_list_names_its_cards();

private:
    // Swaps in a client, with a new backend and call runner around it.
    void use_client(std::shared_ptr<TorvaApiClient> api);
    QString add_card(const QString &name, int quantity, double sticker);
    void sell(const QString &card_id, double price);
    // A new CounterFlows is built on each call, so it always uses the backend and runner that
    // use_client last set. Mail is reached through a getter that returns the one shared service.
    CounterFlows flows() { return CounterFlows(context(), m_view, m_settings, [this]() -> EmailService & { return *m_mail; }); }
    // Bundles the backend, prompter, runner and event hub the flows share; the last member is left
    // null.
    FlowContext context() { return FlowContext{*m_backend, m_prompter, *m_runner, m_events, nullptr}; }

    QTemporaryDir m_dir;
    server::ServerConfig m_config;
    // Started once in initTestCase and shared by every test.
    std::unique_ptr<torva::test::RunningServer> m_server;
    // Opens the server's database file directly, to set up cards and check stock behind the
    // server.
    std::unique_ptr<SqlInventoryBackend> m_direct;
    std::shared_ptr<TorvaApiClient> m_api;
    std::unique_ptr<ServerInventoryBackend> m_backend;
    std::unique_ptr<ServerCallRunner> m_runner;
    std::unique_ptr<EmailService> m_mail;
    ScriptedPrompter m_prompter;
    InventoryEvents m_events;
    CounterStub m_view;
    Settings m_settings;
    // This is the mail sink's account; initTestCase gives the server the same user and password.
    torva::test::SmtpServer m_smtp{QStringLiteral("server@torva.test"), QStringLiteral("mail-pass-1")};
};

void TestServerMode::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The server keeps its data and its SQLite file in the temporary folder, which lives as long
    // as the test object.
    m_config.data_dir = m_dir.path();
    m_config.database_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("inventory.db"));
    // start returns an empty string on success, otherwise the problem, which is printed when the
    // check fails.
    const QString smtp_problem = m_smtp.start({});
    QVERIFY2(smtp_problem.isEmpty(), qPrintable(smtp_problem));
    m_config.common.smtp_host = QStringLiteral("127.0.0.1");
    m_config.common.smtp_port = m_smtp.port();
    m_config.common.smtp_user = QStringLiteral("server@torva.test");
    m_config.common.smtp_password = QStringLiteral("mail-pass-1");
    m_config.common.from_address = QStringLiteral("server@torva.test");
    // The sink's own CA file is given to the server so that its SMTP connection to the sink can be
    // verified.
    m_config.common.smtp_ca_file = m_smtp.ca_file();
    m_config.common.crash_email = QStringLiteral("maintainer@torva.test");
    // One server for the run: stopping one waits out the client's kept-alive connection.
    m_server = std::make_unique<torva::test::RunningServer>(m_config);
    QVERIFY(m_server->running());
    // The account must exist before any init signs in with it.
    torva::test::add_server_account(m_config, kEmail, kPassword);
    m_direct = std::make_unique<SqlInventoryBackend>(m_config.database_url);
    m_mail = std::make_unique<EmailService>(EmailService::from_config(Config{}));
}

void TestServerMode::cleanupTestCase()
{
    // The direct connection to the database file is closed before the server stops.
    m_direct.reset();
    m_server.reset();
}

// Empty storage, a signed-in counter and fresh boxes for each test.
void TestServerMode::init()
{
    Database &db = m_direct->database();
    QStringList tables = table_names();
    // Tables are emptied in reverse of table_names(), with server_session_transactions first and
    // server_sessions last, so the session rows go after their transactions.
    std::reverse(tables.begin(), tables.end());
    tables.prepend(QStringLiteral("server_session_transactions"));
    tables << QStringLiteral("server_sessions");
    for (const QString &t : std::as_const(tables))
        db.exec(QStringLiteral("DELETE FROM %1").arg(t));
    // The deletes are committed so the server starts each test on empty storage.
    db.commit();
    // A fresh client signs in for every test and keeps its token in the temporary folder; later
    // tests reuse that token path to build clients aimed at a dead address.
    m_api = std::make_shared<TorvaApiClient>(m_server->base_url(), m_dir.filePath(QStringLiteral("api_auth.json")));
    m_api->login(kEmail, kPassword);
    use_client(m_api);
    // The prompter, view and settings are reset so that no queued answer, record or setting
    // carries over from the last test.
    m_prompter = ScriptedPrompter();
    m_view = CounterStub();
    m_settings = Settings();
    m_settings.set(QStringLiteral("device_name"), QStringLiteral("Counter 1"));
    // Deals made by sell() offer no receipt unless a test changes this.
    m_settings.set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
}

void TestServerMode::use_client(std::shared_ptr<TorvaApiClient> api)
{
    // The old runner goes first, while the old backend still holds its client.
    m_runner.reset();
    m_backend = std::make_unique<ServerInventoryBackend>(api);
    // The runner reports through the same prompter the tests read, and it makes its calls with the
    // new client.
    m_runner = std::make_unique<ServerCallRunner>(m_prompter, *api);
    // The boxes compared here leave out the busy dialog a quick call shows
    // only when the machine is slow.
    m_runner->set_busy_delay_ms(60000);
}

void TestServerMode::cleanup()
{
    // Torn down in reverse order of use: the runner, the backend, then the last reference to the
    // client.
    m_runner.reset();
    m_backend.reset();
    m_api.reset();
}

// Creates the card straight in the database, with the sticker price also as its current value, and
// returns its id.
QString TestServerMode::add_card(const QString &name, int quantity, double sticker)
{
    CardDraft d;
    d.name = name;
    d.quantity = quantity;
    d.current_value = sticker;
    d.sticker_price = sticker;
    return m_direct->create_card(d).id;
}

void TestServerMode::sell(const QString &card_id, double price)
{
    BuySellLine line;
    line.card_id = card_id;
    // The card is read from the database, so the line carries its current stock and details.
    line.card = m_direct->get_card(card_id);
    line.base_price = price;
    line.price_source_label = QStringLiteral("Sticker");
    m_view.lines = {line};
    // Records the single line as a deal at rate 1.0, labelled Full 100%, with no third argument.
    flows().process_session_transaction(1.0, QStringLiteral("Full 100%"), std::nullopt);
}

void TestServerMode::deal_lands_in_the_shared_session()
{
    // Two are in stock, so the first sale leaves one, the second leaves none, and a third is
    // short.
    const QString card = add_card(QStringLiteral("Cinder Kitten"), 2, 13.0);
    // The receipt is offered with the number the server gave the deal.
    m_settings.set(QStringLiteral("receipt_offer"), QStringLiteral("ask"));
    // Answering no to the receipt question means no receipt dialog follows.
    m_prompter.answers.enqueue(false);
    sell(card, 13.0);

    // The server moved the stock and recorded the deal; the tab shows the server's copy.
    QCOMPARE(m_prompter.titles(), QStringList{QStringLiteral("Receipt")});
    // The question ends with the six-digit deal number the server assigned, in the form D-000042?.
    QVERIFY2(m_prompter.records.first().text.contains(QRegularExpression(QStringLiteral("deal D-\\d{6}\\?$"))),
             qPrintable(m_prompter.records.first().text));
    QCOMPARE(m_direct->get_card(card)->quantity, 1);
    QVERIFY(m_view.lines.isEmpty());
    // The deal was recorded on the server and not locally: add_transaction was never called.
    QCOMPARE(m_view.local_records, 0);
    QVERIFY(m_view.shown);
    QCOMPARE(m_view.shown->count, 1);
    QCOMPARE(m_view.shown->sales, 13.0);
    QCOMPARE(m_view.shown->transactions.size(), 1);
    const SessionTransaction &t = m_view.shown->transactions.first();
    QCOMPARE(t.device, QStringLiteral("Counter 1"));
    QCOMPARE(t.rate_label, QStringLiteral("Full 100%"));
    QCOMPARE(t.items.size(), 1);
    QCOMPARE(t.items.first().name, QStringLiteral("Cinder Kitten"));

    // Short stock: refused under the flow's title, the list kept, nothing recorded.
    m_settings.set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
    m_prompter.records.clear();
    // This sale takes the last copy, and the next one finds none.
    sell(card, 13.0);
    sell(card, 13.0);
    // Only the refusal is shown, as a warning that names the card.
    QCOMPARE(m_prompter.records.size(), 1);
    QCOMPARE(m_prompter.records.first().kind, QStringLiteral("warning"));
    QCOMPARE(m_prompter.records.first().title, QStringLiteral("Transaction not saved"));
    QVERIFY2(m_prompter.records.first().text.contains(QStringLiteral("Cinder Kitten")),
             qPrintable(m_prompter.records.first().text));
    // The refused line stays in the list for another try.
    QCOMPARE(m_view.lines.size(), 1);
    // The session holds the first two sales; the refused one is not counted.
    QCOMPARE(m_backend->current_shared_session().count, 2);
}

void TestServerMode::ending_the_shared_session_data()
{
    // Each row gives the deals made before ending, the email address set, every box shown as
    // title: text in order, and whether the session ended.
    QTest::addColumn<int>("deals");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QStringList>("boxes"); // title: text
    QTest::addColumn<bool>("ended");

    // With no deals the server ends the session and sends nothing; the busy box, with an empty
    // title, is among the expected boxes here.
    QTest::newRow("no transactions: no mail needed")
        << 0 << QString() << QStringList{QStringLiteral("End shared session: End the shared session for everyone?\n\n"
                                                        "0 transaction(s) from all devices."),
                                         // the busy dialog while the server ends it
                                         QStringLiteral(": Ending the shared session and emailing the summary..."),
                                         QStringLiteral("Session ended: The shared session had no transactions; no "
                                                        "email sent.")}
        << true;
    // With two deals and no address the flow stops before ending, so the session keeps its id and
    // its deals.
    QTest::newRow("transactions but no address")
        << 2 << QString() << QStringList{QStringLiteral("End shared session: End the shared session for everyone?\n\n"
                                                        "2 transaction(s) from all devices."),
                                         QStringLiteral("No email configured: Set an email address in Options → "
                                                        "Settings so the session summary can be sent.")}
        << false;
}

void TestServerMode::ending_the_shared_session()
{
    QFETCH(int, deals);
    QFETCH(QString, email);
    QFETCH(QStringList, boxes);
    QFETCH(bool, ended);
    const QString card = add_card(QStringLiteral("Ivy Serpent"), 5, 4.0);
    for (int i = 0; i < deals; ++i)
        sell(card, 4.0);
    // The records of the sales are dropped so that only the boxes from ending are compared.
    m_prompter.records.clear();
    const QString before = m_backend->current_shared_session().id;
    // Both rows set an empty address.
    m_settings.set(QStringLiteral("email"), email);
    m_prompter.answers.enqueue(true); // End the shared session for everyone? Yes

    QCOMPARE(flows().end_shared_session(true), ended);
    QStringList shown;
    for (const auto &r : m_prompter.records)
        shown << r.title + QStringLiteral(": ") + r.text;
    // The boxes are joined with | so a mismatch shows the whole sequence in one message.
    QCOMPARE(shown.join(QLatin1Char('|')), boxes.join(QLatin1Char('|')));
    // Ended: every counter now gets a new, empty session.
    const SharedSessionState now = m_backend->current_shared_session();
    // An ended session is replaced by one with a new id and no deals; otherwise the id and count
    // stay.
    QCOMPARE(now.id != before, ended);
    QCOMPARE(now.count, ended ? 0 : deals);
}

void TestServerMode::ended_elsewhere_first_counts_as_ended()
{
    // The same session is ended twice from two counters, and the first call really ends it.
    const QString id = m_backend->current_shared_session().id;
    QVERIFY(!m_backend->end_shared_session(id, false, QString(), QStringLiteral("Counter 2")).already_ended);
    // The second call is told the session ended already, rather than failing.
    const SharedSessionEnd again = m_backend->end_shared_session(id, false, QString(), QStringLiteral("Counter 1"));
    QVERIFY(again.already_ended);
    QVERIFY2(again.detail.contains(QStringLiteral("ended already")), qPrintable(again.detail));
}

void TestServerMode::close_question_data()
{
    // Each row gives the choice in the close question, whether the server answers, the reply to
    // Session not ended if that is asked, whether the app may close, and whether the session
    // ended.
    QTest::addColumn<int>("choice"); // 0 end, 1 leave open, -1 cancel
    QTest::addColumn<bool>("server_up");
    QTest::addColumn<QVariant>("close_anyway"); // answer to "Session not ended"; invalid: not asked
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("session_ended");

    QTest::newRow("leave the session open") << 1 << true << QVariant() << true << false;
    QTest::newRow("cancel") << -1 << true << QVariant() << false << false;
    QTest::newRow("end it") << 0 << true << QVariant() << true << true;
    // With the server down, ending fails: the user is warned that the session could not load and
    // is then asked whether to close anyway.
    QTest::newRow("end it, server down, close anyway") << 0 << false << QVariant(true) << true << false;
    QTest::newRow("end it, server down, stay") << 0 << false << QVariant(false) << false << false;
}

void TestServerMode::close_question()
{
    QFETCH(int, choice);
    QFETCH(bool, server_up);
    QFETCH(QVariant, close_anyway);
    QFETCH(bool, closes);
    QFETCH(bool, session_ended);
    const QString before = m_backend->current_shared_session().id;
    if (!server_up) // the same sign-in, at an address where nothing listens
        use_client(std::make_shared<TorvaApiClient>(QStringLiteral("http://127.0.0.1:1"), m_api->token_path()));
    // The choice answers the first question; the close-anyway reply is queued only for rows that
    // expect the extra question.
    m_prompter.answers.enqueue(choice);
    if (close_anyway.isValid())
        m_prompter.answers.enqueue(close_anyway);

    QCOMPARE(flows().confirm_close(), closes);
    // Every queued answer must have been taken, which shows each expected question was asked.
    QVERIFY2(m_prompter.answers.isEmpty(), "a question was not asked");
    QCOMPARE(m_prompter.records.first().title, QStringLiteral("Close TORVA"));
    if (close_anyway.isValid()) {
        QCOMPARE(m_prompter.records.at(1).title, QStringLiteral("Couldn't load the shared session"));
        QVERIFY2(m_prompter.records.at(1).text.contains(QStringLiteral("Could not reach TORVA server")),
                 qPrintable(m_prompter.records.at(1).text));
        QCOMPARE(m_prompter.records.last().title, QStringLiteral("Session not ended"));
    }
    // Switching back to the working client lets the session id be read even after the down-server
    // rows.
    use_client(m_api);
    QCOMPARE(m_backend->current_shared_session().id != before, session_ended);
}

void TestServerMode::expired_sign_in_asks_once()
{
    // The stored session is gone: the first call asks for a sign-in.
    m_api->logout();
    // With the stored sign-in gone, the call opens the login dialog; with no handler the dialog is
    // cancelled, the call fails and no error box follows.
    QVERIFY(!flows().reload_shared_session());
    QCOMPARE(m_prompter.dialog_titles, QStringList{QStringLiteral("Sign in to TORVA")});
    QCOMPARE(m_prompter.records.size(), 1); // cancelled: no error box
    QVERIFY(!m_view.shown);

    // Signing in lets the same call go through.
    m_prompter.records.clear();
    m_prompter.dialog_titles.clear();
    // The handler plays the user: it fills the form, signs in and reports whether the dialog was
    // accepted. The cast relies on the first dialog being the login dialog, which the title check
    // below confirms.
    m_prompter.dialog_handlers.enqueue([](QDialog &d) {
        auto &login = static_cast<LoginDialog &>(d);
        login.email_edit()->setText(kEmail);
        login.password_edit()->setText(kPassword);
        login.sign_in();
        return login.result() == QDialog::Accepted;
    });
    QVERIFY(flows().reload_shared_session());
    QCOMPARE(m_prompter.dialog_titles, QStringList{QStringLiteral("Sign in to TORVA")});
    QVERIFY(m_view.shown);
    // The client keeps the new sign-in.
    QVERIFY(m_api->has_session());
}

void TestServerMode::refused_tile_edit_shows_the_server_word()
{
    const QString id = add_card(QStringLiteral("Granite Bear GX"), 4, 76.0);
    const Card card = *m_backend->get_card(id);
    // Counts reloads of the stock, to show that a refused edit puts the tile back.
    QSignalSpy reloads(&m_events, &InventoryEvents::stock_changed);
    // The second argument is the new quantity: the server refuses -1 with a message naming the
    // quantity, and the stock stays 4.
    CardFlows(context()).handle_quantity_change(card, -1);
    QCOMPARE(m_prompter.records.size(), 1);
    QCOMPARE(m_prompter.records.first().kind, QStringLiteral("warning"));
    QCOMPARE(m_prompter.records.first().title, QStringLiteral("Failed to save quantity"));
    QVERIFY2(m_prompter.records.first().text.contains(QStringLiteral("quantity")),
             qPrintable(m_prompter.records.first().text));
    QCOMPARE(reloads.count(), 1); // the tile shows the stored value again
    QCOMPARE(m_direct->get_card(id)->quantity, 4);

    // A change the server takes is stored without a box.
    m_prompter.records.clear();
    // 1 is taken: from 4 the stored quantity becomes 1, and no box is shown.
    CardFlows(context()).handle_quantity_change(card, 1);
    QVERIFY(m_prompter.records.isEmpty());
    QCOMPARE(m_direct->get_card(id)->quantity, 1);
}

void TestServerMode::catalogue_rows_from_the_server()
{
    // The first set has every field and the second only its id.
    const QJsonArray sets{QJsonObject{{"set_id", "sv9"}, {"name", "Journey"}, {"release_date", "2025-03-28"},
                                      {"total", 190}, {"printed_total", 159}},
                          QJsonObject{{"set_id", "sv10"}}};
    const QList<SyncSetRow> rows = sync_set_rows_from_server(sets);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].printedTotal, 159);
    QCOMPARE(rows[0].release_date, std::optional<QDate>(QDate(2025, 3, 28)));
    // Missing fields come back empty: no name, no release date and a total of 0.
    QCOMPARE(rows[1].name, QString());
    QCOMPARE(rows[1].release_date, std::nullopt);
    QCOMPARE(rows[1].total, 0);
    // Converting back writes a missing date as JSON null and a missing count as 0.
    const QJsonObject back = sync_set_row_to_json(rows[1]);
    QVERIFY(back.value(QStringLiteral("release_date")).isNull());
    QCOMPARE(back.value(QStringLiteral("printed_total")).toInt(), 0);

    // Card rows go back as they came, with the chosen price filled in.
    const QJsonArray cards{QJsonObject{{"id", "sv9-1"}, {"name", "Pika"}, {"number", "1"}, {"initial_price", QJsonValue()},
                                       {"extra", "kept"}},
                           QJsonObject{{"id", "sv9-2"}, {"name", "Raichu"}, {"number", "2"}, {"initial_price", 2.5}}};
    // The set id comes from the argument, not from the rows.
    const QList<SyncCardRow> card_rows = sync_card_rows_from_server(cards, QStringLiteral("sv9"));
    // A null initial price becomes 0.0.
    QCOMPARE(card_rows[0].initial_price, 0.0);
    QCOMPARE(card_rows[1].initial_price, 2.5);
    QCOMPARE(card_rows[0].set_id, QStringLiteral("sv9"));
    // The server row is kept whole, including fields the client does not read.
    QCOMPARE(card_rows[0].server_row.value(QStringLiteral("extra")).toString(), QStringLiteral("kept"));
}

void TestServerMode::crash_report_goes_through_the_server()
{
    // Without a sign-in the report stays in the crash folder.
    try {
        // A null client throws, with the message that the report is saved locally only.
        send_crash_report_via_api(nullptr, QStringLiteral("s"), QStringLiteral("b"), {});
        QFAIL("no sign-in, yet it was sent");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Not signed in; crash report saved locally only"));
    }

    // A report longer than the server takes goes as its first 1,900,000 characters.
    const QString path = m_dir.filePath(QStringLiteral("crash_2026-12-16.log"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Writes three million bytes, which is more than the cap.
    file.write(QByteArray(3000000, 'x'));
    file.close();
    const QString text = crash_report_text({path});
    // The text is cut to 1,900,000 characters in all, header included: the header line with the
    // file name, then the start of the file.
    QCOMPARE(text.size(), 1900000);
    QVERIFY(text.startsWith(QStringLiteral("=== crash_2026-12-16.log ===\nxxx")));

    // Counts the mail already in the sink, so this test must add exactly one.
    const qsizetype before = m_smtp.messages().size();
    send_crash_report_via_api(m_api.get(), QStringLiteral("TORVA crashed on Counter 1"), QStringLiteral("It stopped."),
                              {path});
    const QList<QJsonObject> mails = m_smtp.messages();
    QCOMPARE(mails.size(), before + 1);
    QCOMPARE(mails.last()[QStringLiteral("parsed")][QStringLiteral("subject")].toString(),
             QStringLiteral("TORVA crashed on Counter 1"));
    // The server sends the report to the crash address in its own config.
    QCOMPARE(mails.last().value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{QStringLiteral("maintainer@torva.test")});
}

namespace {

// The price service the server asks: every query finds a product; the
// queries are counted.
struct CountingPrices {
    // Answers every product query with the same success body.
    torva::test::FakeHttpServer http;
    // Atomic, because the handler may run on a different thread from the test that reads the
    // count.
    std::atomic<int> queries{0};
    // Copied from the global config before the constructor body changes it, and put back by the
    // destructor.
    Config saved = config();

    CountingPrices()
    {
        http.server().Get("/api/product", [this](const httplib::Request &, httplib::Response &res) {
            ++queries;
            res.set_content(R"({"status":"success","loose-price":1000,"cib-price":2000,"new-price":3000,)"
                            R"("graded-price":4000,"manual-only-price":5000})",
                            "application/json");
        });
        http.start();
        Config cfg = saved;
        // The key and URL point the price lookups at the fake server.
        cfg.pricecharting_api_key = QStringLiteral("tok-server-quotes");
        cfg.pricecharting_url = http.url(QStringLiteral("/api/product"));
        set_config(cfg);
    }
    ~CountingPrices() { set_config(saved); }
};

int history_rows(Database &db, const QString &note)
{
    // Counts price history rows with the given note, which tells the three flows apart.
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM card_price_history WHERE note = ?"), {note}).toInt();
}

} // namespace

void TestServerMode::price_refresh_asks_one_quote_data()
{
    QTest::addColumn<QString>("flow");
    QTest::addColumn<int>("queries"); // one per line priced: the plain card, 4 grades, 2 variants
    QTest::addColumn<QString>("note");
    QTest::addColumn<int>("history");

    // The graded flow makes one query per grade and writes four history rows.
    QTest::newRow("graded") << "psa" << 4 << "PSA price update" << 4;
    QTest::newRow("variants") << "variants" << 2 << "Variant price update" << 2;
    // Card details prices all seven lines, 1 + 4 + 2, and records a single history row.
    QTest::newRow("card details") << "details" << 7 << "Updated via Card Details dialog" << 1;
}

// The server is asked once for every line of the card, looks each line up
// once, and the stored prices are recorded in the price history.
void TestServerMode::price_refresh_asks_one_quote()
{
    QFETCH(QString, flow);
    QFETCH(int, queries);
    QFETCH(QString, note);
    QFETCH(int, history);
    // Replaces the price config for this test only.
    CountingPrices prices;
    QVERIFY(prices.http.port() > 0);
    CardDraft d;
    d.name = QStringLiteral("Pikachu");
    d.quantity = 1;
    // The card has three variants; the on-hold one is never priced, so only two are queried.
    for (const QString &v : {QStringLiteral("Holo"), QStringLiteral("Stamped"), QString(ON_HOLD_VARIANT)})
        d.variants.append({v, 1, 0.0, 0.0});
    const Card card = m_direct->create_card(d);
    m_prompter.answers.enqueue(false); // no sticker picker

    PriceRefreshFlows refresh(context());
    if (flow == QLatin1String("psa"))
        refresh.do_update_price_psa(card);
    else if (flow == QLatin1String("variants"))
        refresh.do_update_price_variants(card);
    else
        refresh.update_all_prices_from_details(nullptr, card, [] {});

    // The server looked each line up once.
    QCOMPARE(prices.queries.load(), queries);
    QCOMPARE(m_prompter.records.last().title, QStringLiteral("Prices updated"));
    QCOMPARE(history_rows(m_direct->database(), note), history);
    const Card stored = *m_direct->get_card(card.id);
    if (flow != QLatin1String("psa")) {
        // The first variant got a price from the quotes.
        QCOMPARE(stored.variants.first().current_price, std::optional<double>(15.0));
        QCOMPARE(stored.variants.last().current_price, std::optional<double>(0.0)); // On Hold is not priced
    }
    if (flow != QLatin1String("variants"))
        QCOMPARE(stored.psa_entries.size(), 4);
}

void TestServerMode::unreachable_server_is_told_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // Each sync action run against an unreachable server shows the same warning.
    QTest::newRow("check for missing sets") << "sets" << "TORVA server" << "Could not reach TORVA server";
    QTest::newRow("add latest set only") << "latest" << "TORVA server" << "Could not reach TORVA server";
    QTest::newRow("check missing cards") << "cards" << "TORVA server" << "Could not reach TORVA server";
    // This row points the price service at a closed port instead.
    QTest::newRow("plain price, price service down")
        << "raw" << "Failed to fetch price from PriceCharting" << "could not complete the request";
}

// What cannot be done is said under the flow's title, with the reason.
void TestServerMode::unreachable_server_is_told()
{
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, text);
    // The price config is changed for the raw row only and put back afterwards.
    const Config saved = config();
    if (action == QLatin1String("raw")) {
        Config cfg = saved;
        cfg.pricecharting_api_key = QStringLiteral("tok-server-quotes");
        cfg.pricecharting_url = QStringLiteral("http://127.0.0.1:1/api/product");
        set_config(cfg);
        CardDraft d;
        d.name = QStringLiteral("Pikachu");
        // Looks up a plain card's price on a port where nothing listens.
        PriceRefreshFlows(context()).do_update_price(m_direct->create_card(d));
        set_config(saved);
    } else {
        // The same sign-in, at an address where nothing listens.
        use_client(std::make_shared<TorvaApiClient>(QStringLiteral("http://127.0.0.1:1"), m_api->token_path()));
        SyncPage page(context(), true);
        // Records from building the page are dropped so that only the action's boxes count.
        m_prompter.records.clear();
        if (action == QLatin1String("sets"))
            page.check_missing_sets();
        else if (action == QLatin1String("latest"))
            page.add_latest_set_only();
        else
            page.check_missing_cards();
    }
    // The boxes, leaving out the busy dialog of a quote.
    QList<torva::test::PromptRecord> boxes;
    for (const auto &r : std::as_const(m_prompter.records))
        if (r.kind != QLatin1String("progress"))
            boxes.append(r);
    // Exactly one warning is shown, under the action's title, with the reason in its text.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().kind, QStringLiteral("warning"));
    QCOMPARE(boxes.first().title, title);
    QVERIFY2(boxes.first().text.contains(text), qPrintable(boxes.first().text));
}

// A card deleted at another counter: the tile's change is told, and the
// list reloaded; a picture for it fails under its own title.
void TestServerMode::card_gone_from_the_server()
{
    const QString id = add_card(QStringLiteral("Granite Bear GX"), 4, 76.0);
    const Card card = *m_backend->get_card(id);
    // The card is deleted behind the server client, as another counter would do, while the test
    // still holds the copy read before.
    m_direct->delete_card(id);
    QSignalSpy reloads(&m_events, &InventoryEvents::stock_changed);

    // The edit fails, a warning is shown and the list is reloaded once.
    CardFlows(context()).handle_quantity_change(card, 2);
    QCOMPARE(m_prompter.records.size(), 1);
    QCOMPARE(m_prompter.records.first().kind, QStringLiteral("warning"));
    QCOMPARE(m_prompter.records.first().title, QStringLiteral("Failed to save quantity"));
    QCOMPARE(reloads.count(), 1);

    const QString picture = m_dir.filePath(QStringLiteral("bear.png"));
    QFile file(picture);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The picture is written to disk so that the chooser's answer names a file that exists.
    file.write(QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
    file.close();
    m_prompter.records.clear();
    // Answers the image file chooser.
    m_prompter.answers.enqueue(picture);
    CardFlows(context()).attach_image(card);
    QCOMPARE(m_prompter.records.last().kind, QStringLiteral("warning"));
    // Attaching to the deleted card fails under its own title.
    QCOMPARE(m_prompter.records.last().title, QStringLiteral("Failed to attach image"));
}

void TestServerMode::held_list_names_its_cards()
{
    CardDraft d;
    d.name = QStringLiteral("Cinder Kitten");
    d.card_number = QStringLiteral("12");
    const QString id = m_direct->create_card(d).id;
    // A hold with one item that gives only the card id.
    HeldSession hold;
    hold.name = QStringLiteral("Mia");
    HeldSessionItem item;
    item.card_id = id;
    hold.items = {item};
    const qint64 saved = m_backend->save_hold(hold);
    const std::optional<HeldSession> back = m_backend->get_hold(saved);
    QVERIFY(back);
    // Read back, the item carries the card's name and number, filled in from the card.
    QCOMPARE(back->items.first().card_name, std::optional<QString>(QStringLiteral("Cinder Kitten")));
    QCOMPARE(back->items.first().card_number, std::optional<QString>(QStringLiteral("12")));

    // Deleting a list the server refuses is told under its own title.
    use_client(std::make_shared<TorvaApiClient>(QStringLiteral("http://127.0.0.1:1"), m_api->token_path()));
    // With the client pointed at a closed port, the delete fails and the user is told.
    flows().delete_held_session(nullptr, saved);
    QCOMPARE(m_prompter.records.last().title, QStringLiteral("Failed to delete hold"));
}

// QTEST_MAIN supplies main(), which creates the application object and runs every private slot
// with its data rows.
QTEST_MAIN(TestServerMode)
#include "test_server_mode.moc"
