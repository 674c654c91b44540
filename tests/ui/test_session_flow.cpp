/*
 * Integration tests of the counter's deal, session and close flows, each run on a window over a
 * freshly seeded database. A Fixture opens the window, and the tests drive it the way the counter
 * does: adding lines to the buy/sell list, processing a deal with a rate, voiding, emailing the
 * summary, confirming close. They then check the result from outside the window, through separate
 * connections for stock and price history, through the session page models, and through the
 * ScriptedPrompter's records, whose titles in order show which boxes appeared. Answers and dialog
 * handlers are queued on the prompter before the call that asks for them, and are used in the
 * order asked. Email tests run a local SMTP server and capture stdout to check the [EMAIL] and
 * [CLOSE] log lines.
 */
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "services/email_service.h"
#include "support/pg_env.h"
#include "support/scripted_prompter.h"
#include "support/smtp_server.h"
#include "support/stdout_capture.h"
#include "support/test_databases.h"
#include "ui/dialogs/custom_buy_sell_dialog.h"
#include "ui/main_window.h"
#include "ui/models/deal_list_model.h"
#include "ui/dialogs/deal_dialog.h"
#include "ui/pages/deals_panel.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/models/buy_sell_model.h"
#include "ui/models/session_log_model.h"
#include "ui/pages/session_page.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace torva;
using torva::test::ScriptedPrompter;
using torva::test::StdoutCapture;

namespace {

const QString kUser = QStringLiteral("counter@torva.test");
const QString kPassword = QStringLiteral("Tresen-Passwort-7");
// Recipient address; the Fixture stores it padded with spaces, and summary_email_is_sent expects
// exactly this value as the envelope recipient, so the setting is trimmed before use.
const QString kTo = QStringLiteral("owner@shop.test");

// The test server's user, and a mail sender that trusts its CA.
struct SmtpServer : torva::test::SmtpServer {
    // The server's credentials are fixed to kUser and kPassword, so a service built with any other
    // password is refused at login, which summary_email_smtp_failure relies on.
    SmtpServer() : torva::test::SmtpServer(kUser, kPassword) {}
    // Returns a problem text, empty when the server started; callers check it with QVERIFY2 so the
    // reason shows on failure.
    QString start() { return torva::test::SmtpServer::start({}); }
    // The default password matches the server; passing another one makes the send fail with the
    // server's login refusal.
    std::unique_ptr<EmailService> service(const QString &password = kPassword) const
    {
        auto s = std::make_unique<EmailService>(QStringLiteral("127.0.0.1"), port(), kUser, password, kUser);
        // The service must trust the test server's CA file, or the encrypted connection to the
        // local server would not be accepted.
        s->set_ca_file(ca_file());
        return s;
    }
};

// A window on a fresh SQLite database with three cards of set "base1":
// "pika" (2 copies, sticker 10, current 8), "mew" (1 copy, sticker 2) and
// "gone" (1 copy), and a PSA 9 row of 1 copy for "mew".
struct Fixture : torva::test::WindowFixture {
    // On the given PostgreSQL database instead of a SQLite file when a URL is given.
    explicit Fixture(const QString &pg_url = QString()) : WindowFixture(pg_url)
    {
        // Seeding runs before open(), so the window's first card load already sees these rows.
        seed([](Database &db) {
            Set set;
            set.set_id = QStringLiteral("base1");
            set.set_name = QStringLiteral("Base");
            insert_set(db, set);
            // Stock per card: pika 2 copies at sticker 10, mew 1 at 2, gone 1 at 4; mew's PSA 9
            // row adds 1 copy at sticker 40, which is where the email's snapshot total of $46.00
            // comes from.
            add(db, QStringLiteral("pika"), QStringLiteral("Pikachu"), 2, 10.0, 8.0);
            add(db, QStringLiteral("mew"), QStringLiteral("Mew"), 1, 2.0, 1.0);
            add(db, QStringLiteral("gone"), QStringLiteral("Ditto"), 1, 4.0, 4.0);
            // The pre-existing PSA 9 row lets buy_of_graded_and_custom_lines check that buying
            // another PSA 9 raises its quantity from 1 to 2 while the sticker price 40 is kept.
            CardPSA graded;
            graded.card_id = QStringLiteral("mew");
            graded.grade = 9;
            graded.quantity = 1;
            graded.sticker_price = 40.0;
            graded.current_price = 35.0;
            insert_psa(db, graded);
        });
        // Settings are written after open(), because they are reached through the window.
        open();
        // Padded on purpose, so the tests also check that surrounding spaces are dropped from the
        // recipient.
        window->settings().set(QStringLiteral("email"), QStringLiteral("  ") + kTo + QStringLiteral(" "));
        window->settings().set(QStringLiteral("device_name"), QStringLiteral("Counter 2"));
        // The receipt offered after a deal is its own test's business.
        window->settings().set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
    }

    // Every card goes into set "base1", which the session details show in their Set column.
    static void add(Database &db, const QString &id, const QString &name, int qty, double sticker, double current)
    {
        Card c;
        c.id = id;
        c.name = name;
        c.set_id = QStringLiteral("base1");
        // The card number comes from the quantity: pika with 2 copies gets "22", shown in the
        // details table and as "#22" in the email, while mew and gone both get "21".
        c.card_number = QString::number(qty + 20);
        c.quantity = qty;
        c.sticker_price = sticker;
        c.current_value = current;
        insert_card(db, c);
    }


    // A line for the card, with its quantity and condition; false when none was added.
    bool add_line(const QString &id, int qty, const QString &cond = QStringLiteral("NM"))
    {
        // Counting rows before the add lets a card that the list refuses or merges into an
        // existing line return false, instead of the quantity and condition being set on the wrong
        // row.
        BuySellModel &lines = w().counter().buy_sell().model();
        const int before = lines.rowCount();
        w().counter().buy_sell().add_card(card(id));
        if (lines.rowCount() != before + 1)
            return false;
        // The new line is appended, so its row index equals the row count taken before the add.
        lines.set_quantity(before, qty);
        lines.set_condition(before, cond);
        return true;
    }

    void add_custom(const QString &name, double price, int qty)
    {
        // The handler has to be queued before add_custom(), which opens the custom item dialog
        // through the prompter; the handler fills the fields and returns true to accept. The
        // dynamic_cast throws std::bad_cast if a dialog of another type arrives first.
        prompter->dialog_handlers.enqueue([=](QDialog &d) {
            auto &dialog = dynamic_cast<CustomBuySellDialog &>(d);
            dialog.name_edit()->setText(name);
            dialog.price_spin()->setValue(price);
            dialog.quantity_spin()->setValue(qty);
            return true;
        });
        w().counter().buy_sell().add_custom();
    }

    // Runs one statement on a second connection, as another program would.
    void outside(const QString &sql)
    {
        // A separate Database on the same URL changes the data behind the window's back; the
        // commit is needed for the window's connection to see the change.
        Database db(url);
        db.exec(sql);
        db.commit();
    }

    int stock(const QString &id)
    {
        // A fresh connection reads only what has been committed, so a deal that failed or was
        // rolled back shows its old stock here.
        Database db(url);
        return db.scalar(QStringLiteral("SELECT quantity FROM cards WHERE id = ?"), {id}).toInt();
    }

    // Price history rows are counted as a sign that a deal was written: one card line sold gives 1
    // row, and a refused or failed deal leaves 0.
    qint64 history_rows()
    {
        Database db(url);
        return db.scalar(QStringLiteral("SELECT COUNT(*) FROM card_price_history")).toLongLong();
    }

    // Titles of every box, in the order they were shown, so a test can check the sequence of
    // dialogs as a single list.
    QStringList titles() const { return prompter->titles(); }
};

// What a row of a table shows, read from its model.
QStringList row_texts(QTableView *table, int row)
{
    // Reads the display text of every column from the view's model, so a check compares formatted
    // values such as "$22.00" without painting the table.
    QStringList out;
    const QAbstractItemModel *model = table->model();
    for (int col = 0; col < model->columnCount(); ++col)
        out << model->index(row, col).data().toString();
    return out;
}

// Builds a log record by hand for page and email tests. The rate label follows the mode ("Full
// 100%" for Sell, "Cash 60%" otherwise), while total and final amount are given separately, so any
// ratio can be set.
SessionTransaction record(const QString &mode, double total, double final_amount, const QList<SessionLine> &items = {})
{
    SessionTransaction t;
    // A fixed timestamp keeps the first column of the session table predictable in row_texts
    // comparisons.
    t.timestamp = QStringLiteral("2025-03-01 14:05:09");
    t.mode = mode;
    t.rate_label = mode == QLatin1String("Sell") ? QStringLiteral("Full 100%") : QStringLiteral("Cash 60%");
    t.total_price = total;
    t.final_amount = final_amount;
    t.items = items;
    return t;
}

} // namespace

// The test slots below share no state; each one builds its own Fixture or SessionPage, so the
// slots do not depend on the order they run in.
class TestSessionFlow : public QObject {
    Q_OBJECT

private slots:
    void empty_list_says_no_items();
    void sale_is_committed_recorded_and_cleared();
    void todays_deals_come_back_and_a_void_nets_them();
    void buy_of_graded_and_custom_lines();
    void refusal_keeps_list_stock_and_session();
    void no_resolvable_line();
    void line_of_a_deleted_card_is_dropped_and_cleared();
    void failed_write_reports_db_error();

    void session_page_shows_selected_transaction();
    void session_totals_by_mode();

    // By Qt Test's naming rule, each *_data slot supplies the rows for the test slot of the same
    // name without the suffix, which QFETCH then reads.
    void summary_email_is_sent_data();
    void summary_email_is_sent();
    void summary_email_without_recipient();
    void summary_email_for_empty_session();
    void summary_email_smtp_failure();
    void summary_email_inventory_failure();
    void summary_email_with_database_offline();

    void close_flow_data();
    void close_flow();
};

// An empty buy/sell list stops the deal before anything is written: a single information box is
// shown and the session log stays empty.
void TestSessionFlow::empty_list_says_no_items()
{
    Fixture f;
    f.w().counter().process_session_transaction(1.0, QStringLiteral("Full 100%"));
    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records.first().kind, QStringLiteral("information"));
    QCOMPARE(f.prompter->records.first().title, QStringLiteral("No items"));
    QCOMPARE(f.prompter->records.first().text, QStringLiteral("There are no cards in the Buy/Sell list."));
    QVERIFY(ui::session_page(f.w())->log()->records().isEmpty());
}

void TestSessionFlow::sale_is_committed_recorded_and_cleared()
{
    Fixture f;
    MainWindow &w = f.w();
    QVERIFY(f.add_line(QStringLiteral("pika"), 2, QStringLiteral("LP")));
    f.add_custom(QStringLiteral("Sleeves"), 1.5, 2);
    // The spy is created before the deal, so it catches the card list reload that follows it.
    QSignalSpy loads(&w, &MainWindow::card_list_loaded);
    // After the deal the counter offers its receipt, naming the stored number.
    w.settings().set(QStringLiteral("receipt_offer"), QStringLiteral("ask"));
    f.prompter->answers.enqueue(false);

    w.counter().buy_sell().member_deal();

    QCOMPARE(f.titles(), (QStringList{QStringLiteral("Add Custom Item"), QStringLiteral("Receipt")}));
    // D-000001 is the first deal number on a fresh database.
    QCOMPARE(f.prompter->records.last().text, QStringLiteral("Print or save a receipt for deal D-000001?"));
    // Stock drops from 2 to 0 copies, and the custom line writes no stock.
    QCOMPARE(f.stock(QStringLiteral("pika")), 0);
    QCOMPARE(f.history_rows(), 1);
    // No pending changes means the deal's writes were committed and not left open.
    QVERIFY(!f.session().has_pending_changes());

    QCOMPARE(ui::session_page(w)->log()->rowCount(), 1);
    const SessionTransaction t = ui::session_page(w)->log()->record_at(0);
    QVERIFY(QDateTime::fromString(t.timestamp, QStringLiteral("yyyy-MM-dd hh:mm:ss")).isValid());
    QCOMPARE(t.mode, QStringLiteral("Sell"));
    QCOMPARE(t.total_price, 22.0);
    // 22 × 0.95 = 20.90, matching the "$20.90" in the table row below.
    QCOMPARE(t.final_amount, 22.0 * 0.95);
    QCOMPARE(t.items.size(), 2);

    QTableView *transactions = ui::session_page(w)->transactions_table();
    QCOMPARE(transactions->model()->rowCount(), 1);
    // Columns are timestamp, mode, rate label, total and final amount.
    QCOMPARE(row_texts(transactions, 0),
             (QStringList{t.timestamp, "Sell", "Member 95%", "$22.00", "$20.90"}));
    // The newest transaction is selected after the deal, which is why the details table already
    // shows its two lines.
    QCOMPARE(transactions->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(transactions->selectionModel()->selectedRows().first().row(), 0);
    QTableView *details = ui::session_page(w)->details_table();
    QCOMPARE(details->model()->rowCount(), 2);
    // Detail columns are name, set, number, variant/PSA, condition, base price, quantity and line
    // price; the pika line keeps its "LP" condition, and the custom line has no set or number.
    QCOMPARE(row_texts(details, 0), (QStringList{"Pikachu", "base1", "22", "", "LP", "$10.00", "2", "$19.00"}));
    QCOMPARE(row_texts(details, 1), (QStringList{"Sleeves", "", "", "", "NM", "$1.50", "2", "$3.00"}));

    QCOMPARE(w.counter().buy_sell().model().rowCount(), 0);
    QCOMPARE(w.counter().buy_sell().total_price(), 0.0);
    QVERIFY(!loads.isEmpty());
    // The first reload after the deal is of the "my" card list.
    QCOMPARE(loads.first().at(0).toString(), QStringLiteral("my"));
}

// Traced amounts: one pika at sticker 10 under the member rate gives 10 → 9.50; voiding it adds a
// return of −10.00 → −9.50, so the day's sales sum to 0.
void TestSessionFlow::todays_deals_come_back_and_a_void_nets_them()
{
    Fixture f;
    QVERIFY(f.add_line(QStringLiteral("pika"), 1));
    f.w().counter().buy_sell().member_deal();
    QCOMPARE(ui::session_page(f.w())->log()->rowCount(), 1);

    // A restarted program reads today's deals back from the journal.
    f.open();
    // The reopened window gets the "never" receipt setting again, so no receipt question takes one
    // of the answers queued below.
    f.w().settings().set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
    MainWindow &w = f.w();
    // The log on the new window comes from the stored deals, not from memory, since the window was
    // rebuilt by open().
    QCOMPARE(ui::session_page(w)->log()->rowCount(), 1);
    QCOMPARE(ui::session_page(w)->log()->record_at(0).rate_label, QStringLiteral("Member 95%"));
    // The panel is found by its object name, so renaming it breaks this lookup.
    auto *panel = w.findChild<DealsPanel *>(QStringLiteral("dealsPanel"));
    QVERIFY(panel);
    QCOMPARE(panel->model()->rowCount(), 1);

    // Void it from the Session tab: the stock comes back and the day nets to zero.
    f.prompter->dialog_handlers.enqueue([](QDialog &d) {
        auto *dialog = qobject_cast<DealDialog *>(&d);
        if (dialog)
            dialog->void_button()->click();
        return dialog != nullptr;
    });
    // The void asks for confirmation, and true confirms it; after that the deal dialog is shown
    // once more and the next handler closes it.
    f.prompter->answers.enqueue(true); // "Void deal"
    f.prompter->dialog_handlers.enqueue([](QDialog &) { return false; }); // the deal, shown again
    // Typing the deal number and pressing Return in the search field is what opens the deal dialog
    // that the handlers above act on.
    panel->search_edit()->setText(QStringLiteral("D-000001"));
    QTest::keyClick(panel->search_edit(), Qt::Key_Return);

    // Stock returns from 1 to 2 copies once the sale is voided.
    QCOMPARE(f.stock(QStringLiteral("pika")), 2);
    QCOMPARE(ui::session_page(w)->log()->rowCount(), 2);
    const SessionTransaction voided = ui::session_page(w)->log()->record_at(1);
    QCOMPARE(voided.rate_label, QStringLiteral("Return of D-000001"));
    // mid(2) skips the timestamp and mode columns; the return shows negated amounts.
    QCOMPARE(row_texts(ui::session_page(w)->transactions_table(), 1).mid(2),
             (QStringList{"Return of D-000001", "-$10.00", "-$9.50"}));
    const auto [sales, purchases] = w.counter().session_totals();
    // QCOMPARE on doubles is fuzzy, and a sum that should be zero may carry a tiny rounding
    // residue; adding 1.0 lets that tolerance absorb it.
    QCOMPARE(sales + 1.0, 1.0);
    QCOMPARE(purchases, 0.0);
    // Today's view lists both the original deal and its return, hence two rows.
    panel->show_today();
    QCOMPARE(panel->model()->rowCount(), 2);
}

// Traced: a PSA 10 line at 250 and a PSA 9 line at 30 total 280, and the cash rate of 0.6 gives
// 168.
void TestSessionFlow::buy_of_graded_and_custom_lines()
{
    Fixture f;
    MainWindow &w = f.w();
    w.counter().buy_sell().toggle_mode();
    QCOMPARE(w.counter().buy_sell().mode, DealMode::Buy);
    // The "(PSA 10)" label is stored in the log as "PSA 10", without brackets, as checked further
    // down.
    w.counter().buy_sell().add_card(f.card(QStringLiteral("mew")), 250.0, QStringLiteral("(PSA 10)"), LineKind::Psa, 10);
    w.counter().buy_sell().add_card(f.card(QStringLiteral("mew")), 30.0, QStringLiteral("(PSA 9)"), LineKind::Psa, 9);
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 2);

    w.counter().process_session_transaction(0.6, QStringLiteral("Cash 60%"));

    // A successful buy shows no box at all.
    QCOMPARE(f.prompter->records.size(), 0);
    Database db(f.url);
    // Ordering by grade puts the existing PSA 9 row first and the new PSA 10 row second.
    QSqlQuery q = db.exec(QStringLiteral("SELECT grade, quantity, current_price, sticker_price FROM card_psa "
                                         "WHERE card_id = 'mew' ORDER BY grade"));
    QVERIFY(q.next());
    QCOMPARE(q.value(1).toInt(), 2); // the old row: prices kept
    QCOMPARE(q.value(3).toDouble(), 40.0);
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 10);
    QCOMPARE(q.value(1).toInt(), 1);
    // The new PSA 10 row takes the line's price of 250 as both its current and its sticker price.
    QCOMPARE(q.value(2).toDouble(), 250.0);
    QCOMPARE(q.value(3).toDouble(), 250.0);
    const SessionTransaction t = ui::session_page(w)->log()->record_at(0);
    QCOMPARE(t.mode, QStringLiteral("Buy"));
    QCOMPARE(t.final_amount, 280.0 * 0.6);
    QCOMPARE(t.items.at(0).variant_or_psa, QStringLiteral("PSA 10"));
    QCOMPARE(t.items.at(0).price_source, QStringLiteral("Custom"));
}

// Selling 3 copies of pika against 2 in stock is refused with a warning, and nothing changes: the
// line and its quantity stay, stock stays 2, and no history, log row or open transaction is left
// behind.
void TestSessionFlow::refusal_keeps_list_stock_and_session()
{
    Fixture f;
    MainWindow &w = f.w();
    QVERIFY(f.add_line(QStringLiteral("pika"), 3));

    w.counter().process_session_transaction(1.0, QStringLiteral("Full 100%"));

    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records.first().kind, QStringLiteral("warning"));
    QCOMPARE(f.prompter->records.first().title, QStringLiteral("Not enough quantity"));
    QCOMPARE(f.prompter->records.first().text,
             QStringLiteral("You are trying to sell 3 copies of 'Pikachu' but only have 2 raw copies."));
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 1);
    QCOMPARE(w.counter().buy_sell().model().line_at(0).quantity, 3);
    QVERIFY(ui::session_page(w)->log()->records().isEmpty());
    QCOMPARE(ui::session_page(w)->transactions_table()->model()->rowCount(), 0);
    QCOMPARE(f.stock(QStringLiteral("pika")), 2);
    QCOMPARE(f.history_rows(), 0);
    QVERIFY(!f.session().in_transaction());
}

// When the only line's card is deleted by another connection, the deal stops with an "Error"
// warning and the line stays in the list.
void TestSessionFlow::no_resolvable_line()
{
    Fixture f;
    MainWindow &w = f.w();
    QVERIFY(f.add_line(QStringLiteral("gone"), 1));
    f.outside(QStringLiteral("DELETE FROM cards WHERE id = 'gone'"));

    w.counter().process_session_transaction(1.0, QStringLiteral("Full 100%"));

    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records.first().kind, QStringLiteral("warning"));
    QCOMPARE(f.prompter->records.first().title, QStringLiteral("Error"));
    QCOMPARE(f.prompter->records.first().text, QStringLiteral("Could not resolve any cards for this transaction."));
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 1);
    QVERIFY(ui::session_page(w)->log()->records().isEmpty());
}

// With one line still resolvable, the line of the deleted card is dropped without a box. The deal
// covers mew alone (1 × sticker 2 = 2.0), and afterwards the whole list, dropped line included, is
// cleared.
void TestSessionFlow::line_of_a_deleted_card_is_dropped_and_cleared()
{
    Fixture f;
    MainWindow &w = f.w();
    QVERIFY(f.add_line(QStringLiteral("gone"), 1));
    QVERIFY(f.add_line(QStringLiteral("mew"), 1));
    f.outside(QStringLiteral("DELETE FROM cards WHERE id = 'gone'"));

    w.counter().process_session_transaction(1.0, QStringLiteral("Full 100%"));

    QCOMPARE(f.prompter->records.size(), 0);
    const SessionTransaction t = ui::session_page(w)->log()->record_at(0);
    QCOMPARE(t.items.size(), 1);
    QCOMPARE(t.items.first().name, QStringLiteral("Mew"));
    QCOMPARE(t.total_price, 2.0);
    QCOMPARE(f.stock(QStringLiteral("mew")), 0);
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 0);
}

// The SQLite trigger aborts any update of pika's row with the message "stock is frozen". mew's
// line is written first, so the test shows the whole deal rolled back: mew keeps 1 copy, no
// history is written, both lines stay, and no transaction is left open.
void TestSessionFlow::failed_write_reports_db_error()
{
    Fixture f;
    MainWindow &w = f.w();
    QVERIFY(f.add_line(QStringLiteral("mew"), 1));
    QVERIFY(f.add_line(QStringLiteral("pika"), 1));
    // The second line's write fails after the first one was made.
    f.outside(QStringLiteral("CREATE TRIGGER freeze BEFORE UPDATE ON cards WHEN NEW.id = 'pika' "
                             "BEGIN SELECT RAISE(ABORT, 'stock is frozen'); END"));

    w.counter().process_session_transaction(1.0, QStringLiteral("Full 100%"));

    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records.first().kind, QStringLiteral("critical"));
    QCOMPARE(f.prompter->records.first().title, QStringLiteral("DB Error"));
    QVERIFY2(f.prompter->records.first().text.startsWith(QStringLiteral("Failed to save transaction / quantities:\n")),
             qPrintable(f.prompter->records.first().text));
    QVERIFY(f.prompter->records.first().text.contains(QStringLiteral("stock is frozen")));
    // mew still at 1 shows that the first line's earlier write did not survive the second line's
    // failure.
    QCOMPARE(f.stock(QStringLiteral("mew")), 1);
    QCOMPARE(f.history_rows(), 0);
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 2);
    QVERIFY(ui::session_page(w)->log()->records().isEmpty());
    QVERIFY(!f.session().in_transaction());
}

// The page is used without a window: adding records selects the newest one, so the details table
// shows the Buy record's two Binder lines until row 0 is selected.
void TestSessionFlow::session_page_shows_selected_transaction()
{
    SessionPage page(false, nullptr);
    SessionLine a;
    a.name = QStringLiteral("Pikachu");
    a.set = QStringLiteral("base1");
    a.number = QStringLiteral("58");
    a.variant_or_psa = QStringLiteral("PSA 9");
    a.condition = QStringLiteral("NM");
    a.base_price = 12.345;
    a.quantity = 1;
    a.line_price = 12.345;
    SessionLine custom;
    custom.name = QStringLiteral("Binder");
    custom.quantity = 2;
    custom.base_price = 5.0;
    custom.line_price = 10.0;

    page.log()->add(record(QStringLiteral("Sell"), 12.345, 12.345, {a}));
    page.log()->add(record(QStringLiteral("Buy"), 10.0, 6.0, {custom, custom}));

    QTableView *transactions = page.transactions_table();
    QCOMPARE(transactions->model()->rowCount(), 2);
    QCOMPARE(row_texts(transactions, 1), (QStringList{"2025-03-01 14:05:09", "Buy", "Cash 60%", "$10.00", "$6.00"}));
    QCOMPARE(transactions->selectionModel()->selectedRows().first().row(), 1);
    QCOMPARE(page.details_table()->model()->rowCount(), 2);
    // A custom line shows empty set, number, variant and condition cells, because the SessionLine
    // built above leaves them unset.
    QCOMPARE(row_texts(page.details_table(), 0), (QStringList{"Binder", "", "", "", "", "$5.00", "2", "$10.00"}));
    QCOMPARE(page.details_table()->objectName(), QStringLiteral("sessionDetailsTable"));
    QStringList headers;
    for (int col = 0; col < page.details_table()->model()->columnCount(); ++col)
        headers << page.details_table()->model()->headerData(col, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Card Name", "Set", "Number", "Variant/PSA", "Condition", "Base Price", "Quantity",
                                   "Line Price"}));

    // Selecting the first row shows its lines.
    transactions->selectRow(0);
    QCOMPARE(page.details_table()->model()->rowCount(), 1);
    QCOMPARE(row_texts(page.details_table(), 0),
             (QStringList{"Pikachu", "base1", "58", "PSA 9", "NM", "$12.35", "1", "$12.35"}));
    // An index past the last record leaves the details table empty.
    page.show_session_details(5);
    QCOMPARE(page.details_table()->model()->rowCount(), 0);
}

// Traced: sales add final amounts 50 + 19 = 69, purchases take the Buy's final 50, and the report
// has one line per record, 3 in all, since these records have no items.
void TestSessionFlow::session_totals_by_mode()
{
    SessionPage page(false, nullptr);
    QCOMPARE(page.log()->summary_totals(), (std::pair<double, double>{0.0, 0.0}));
    page.log()->add(record(QStringLiteral("Sell"), 50.0, 50.0));
    page.log()->add(record(QStringLiteral("Buy"), 100.0, 50.0));
    page.log()->add(record(QStringLiteral("Sell"), 20.0, 19.0));
    QCOMPARE(page.log()->summary_totals(), (std::pair<double, double>{69.0, 50.0}));
    QCOMPARE(page.log()->detailed_report().split(QLatin1Char('\n')).size(), 3);
}

void TestSessionFlow::summary_email_is_sent_data()
{
    QTest::addColumn<QString>("device_setting");
    QTest::addColumn<QString>("device");
    // The device setting is trimmed for the subject and first line, and an empty setting becomes
    // "Unknown device".
    QTest::newRow("named device") << "  Counter 2 " << "Counter 2";
    QTest::newRow("no device name") << "" << "Unknown device";
}

void TestSessionFlow::summary_email_is_sent()
{
    QFETCH(QString, device_setting);
    QFETCH(QString, device);
    Fixture f;
    MainWindow &w = f.w();
    SmtpServer server;
    const QString problem = server.start();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    w.counter().set_email_service(server.service());
    w.settings().set(QStringLiteral("device_name"), device_setting);

    // Two deals feed the summary: pika 2 × 10 = 20 at the 0.95 member rate gives 19.00, then in
    // Buy mode a custom Binder at 30 under the 0.6 cash rate gives 18.00.
    QVERIFY(f.add_line(QStringLiteral("pika"), 2));
    w.counter().process_session_transaction(0.95, QStringLiteral("Member 95%"));
    w.counter().buy_sell().toggle_mode();
    f.add_custom(QStringLiteral("Binder"), 30.0, 1);
    w.counter().process_session_transaction(0.6, QStringLiteral("Cash 60%"));
    QCOMPARE(ui::session_page(w)->log()->rowCount(), 2);
    // Clearing the earlier records leaves only the boxes shown by the email step in titles().
    f.prompter->records.clear();

    StdoutCapture capture;
    const bool sent = w.counter().send_session_summary_email();
    const QString printed = capture.finish();

    QVERIFY2(sent, qPrintable(printed));
    QCOMPARE(f.titles(), (QStringList{"Ending session", "Session emailed"}));
    QCOMPARE(f.prompter->records.last().text, QStringLiteral("Session details were emailed successfully."));
    // The busy dialog has no cancel text, and a 0..0 range makes a Qt progress dialog an
    // indeterminate busy indicator; it is application-modal and closed before the result box.
    const auto &busy = *f.prompter->progresses.first();
    QCOMPARE(busy.options.label,
             QStringLiteral("Preparing and sending session details...\nPlease do not close the application."));
    QVERIFY(busy.options.cancel_text.isEmpty());
    QCOMPARE(busy.options.minimum, 0);
    QCOMPARE(busy.options.maximum, 0);
    QVERIFY(busy.options.application_modal);
    QVERIFY(busy.closed);

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{kTo});
    const QJsonObject parsed = messages.first().value(QStringLiteral("parsed")).toObject();
    QCOMPARE(parsed.value(QStringLiteral("subject")).toString(), QStringLiteral("Session Summary - ") + device);
    QString body = parsed.value(QStringLiteral("body")).toString();
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));

    // Stock afterwards: pika 0 copies; mew 1 at sticker 2 and its PSA 9 at 40;
    // gone 1 at sticker 4.
    const QString ts1 = ui::session_page(w)->log()->record_at(0).timestamp;
    const QString ts2 = ui::session_page(w)->log()->record_at(1).timestamp;
    // Snapshot traced: value 46 = mew 2 + PSA 9 40 + gone 4 (pika is sold out and the custom line
    // adds no stock); 3 on hand = 1 + 1 + 1; the $2+ line counts mew and gone, 2 cards worth 2 + 4
    // = 6.00.
    const QStringList expected = {
        QStringLiteral("Device: ") + device,
        QString(),
        QStringLiteral("=== Session Summary ==="),
        QStringLiteral("Total sales (final amounts):   $19.00"),
        QStringLiteral("Total purchases (final amounts): $18.00"),
        QString(),
        QStringLiteral("=== Inventory Snapshot ==="),
        QStringLiteral("Total card value (qty × price): $46.00"),
        QString(),
        QStringLiteral("Total cards on hand (quantity): 3"),
        QString(),
        QStringLiteral("Total $2+ (quantity): 2 (value): 6.00"),
        QStringLiteral("=== Transactions ==="),
        ts1 + QStringLiteral(" | Sell | Member 95% | Base: $20.00 -> Final: $19.00"),
        QStringLiteral("    Pikachu base1 #22 |  | NM | Sticker | Qty: 2 | Base: $10.00 | Line: $20.00"),
        ts2 + QStringLiteral(" | Buy | Cash 60% | Base: $30.00 -> Final: $18.00"),
        QStringLiteral("    Binder  # |  | NM |  | Qty: 1 | Base: $30.00 | Line: $30.00"),
        QString(),
        QStringLiteral("Generated automatically by Ravizur Iduv Edovoruru."),
    };
    // The body is compared line by line after line endings are normalized to "\n", so layout and
    // blank lines are checked too.
    QCOMPARE(body.split(QLatin1Char('\n')), expected);

    // Only lines tagged [EMAIL] are kept from stdout, to check the send log's frame and step
    // lines.
    QStringList email_lines;
    for (const QString &line : printed.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("[EMAIL]")))
            email_lines << line;
    }
    QVERIFY(email_lines.size() > 4);
    QCOMPARE(email_lines.first(), QStringLiteral("[EMAIL] ================= SESSION EMAIL START ================="));
    QCOMPARE(email_lines.last(), QStringLiteral("[EMAIL] ================= SESSION EMAIL SUCCESS ================="));
    const QRegularExpression step(QStringLiteral("^\\[EMAIL\\] .+ in \\d+\\.\\d{3}s$"));
    // The loop skips the first line and the last two lines; for 6 tagged lines it checks indices 1
    // to 3, each of which must end with a duration like "in 0.123s".
    for (qsizetype i = 1; i + 2 < email_lines.size(); ++i)
        QVERIFY2(step.match(email_lines.at(i)).hasMatch(), qPrintable(email_lines.at(i)));
    // The SMTP password must not appear in the captured log.
    QVERIFY(!printed.contains(kPassword));
    QVERIFY(!f.session().in_transaction());
}

void TestSessionFlow::summary_email_without_recipient()
{
    Fixture f;
    MainWindow &w = f.w();
    // A recipient made only of spaces counts as none: the send returns false with one warning.
    w.settings().set(QStringLiteral("email"), QStringLiteral("   "));
    ui::session_page(w)->log()->add(record(QStringLiteral("Sell"), 10.0, 10.0));

    QVERIFY(!w.counter().send_session_summary_email());
    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records.first().kind, QStringLiteral("warning"));
    QCOMPARE(f.prompter->records.first().title, QStringLiteral("No email configured"));
    QCOMPARE(f.prompter->records.first().text, QStringLiteral("Please set an email address in Options → Settings first."));
}

void TestSessionFlow::summary_email_for_empty_session()
{
    Fixture f;
    MainWindow &w = f.w();
    // An empty session returns true without sending, and shows no busy dialog.
    QVERIFY(w.counter().send_session_summary_email());
    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records.first().kind, QStringLiteral("information"));
    QCOMPARE(f.prompter->records.first().title, QStringLiteral("No email required"));
    QCOMPARE(f.prompter->records.first().text, QStringLiteral("Session details were empty."));
    QVERIFY(f.prompter->progresses.isEmpty());
}

void TestSessionFlow::summary_email_smtp_failure()
{
    Fixture f;
    MainWindow &w = f.w();
    SmtpServer server;
    const QString problem = server.start();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The wrong password makes the server refuse the login; the busy dialog is still closed, the
    // log ends with FAILED, and the server receives no message.
    w.counter().set_email_service(server.service(QStringLiteral("wrong password")));
    ui::session_page(w)->log()->add(record(QStringLiteral("Sell"), 10.0, 10.0));

    StdoutCapture capture;
    const bool sent = w.counter().send_session_summary_email();
    const QString printed = capture.finish();

    QVERIFY(!sent);
    QCOMPARE(f.titles(), (QStringList{"Ending session", "Email error"}));
    QCOMPARE(f.prompter->records.last().kind, QStringLiteral("critical"));
    QVERIFY2(f.prompter->records.last().text.startsWith(QStringLiteral("Failed to send session email:\n")),
             qPrintable(f.prompter->records.last().text));
    QVERIFY(f.prompter->records.last().text.contains(QStringLiteral("Login denied")));
    QVERIFY(f.prompter->progresses.first()->closed);
    QVERIFY(printed.contains(QStringLiteral("[EMAIL] ERROR while sending email: ")));
    QVERIFY(printed.trimmed().endsWith(QStringLiteral("[EMAIL] ================= SESSION EMAIL FAILED =================")));
    QCOMPARE(server.messages().size(), 0);
}

void TestSessionFlow::summary_email_inventory_failure()
{
    Fixture f;
    MainWindow &w = f.w();
    ui::session_page(w)->log()->add(record(QStringLiteral("Buy"), 10.0, 6.0));
    // Dropping a table the snapshot reads makes inventory aggregation fail. The send then returns
    // false with a single information box, and no transaction is left open.
    f.outside(QStringLiteral("DROP TABLE card_variants"));

    StdoutCapture capture;
    const bool sent = w.counter().send_session_summary_email();
    const QString printed = capture.finish();

    QVERIFY(!sent);
    QCOMPARE(f.prompter->records.size(), 1);
    QCOMPARE(f.prompter->records.first().kind, QStringLiteral("information"));
    QCOMPARE(f.prompter->records.first().title, QStringLiteral("Session email Failed"));
    QCOMPARE(f.prompter->records.first().text, QStringLiteral("Session details were not emailed successfully."));
    QVERIFY(printed.contains(QStringLiteral("[EMAIL] Inventory aggregation failed: ")));
    QVERIFY(!f.session().in_transaction());
}

void TestSessionFlow::summary_email_with_database_offline()
{
    // The test needs a PostgreSQL URL in base_url, because it stops and restarts the database
    // server itself.
    TORVA_REQUIRE_PG(base_url);
    const QString db_name = QStringLiteral("torva_t_session_flow");
    QString error;
    QVERIFY2(torva::test::recreate_database(base_url, db_name, error), qPrintable(error));
    const QString url = torva::test::with_database(base_url, db_name);
    // The guard restarts the server if it is down and drops the test database, so a failing check
    // half-way through does not leave PostgreSQL stopped for later tests.
    const auto restore = qScopeGuard([&] {
        if (!torva::test::server_up(url))
            torva::test::pg_ctl(QStringLiteral("start"));
        torva::test::drop_database(base_url, db_name);
    });

    SmtpServer server;
    const QString problem = server.start();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    {
        // The block ends the Fixture, with its window and connections, before the guard drops the
        // database it uses.
        Fixture f(url);
        MainWindow &w = f.w();
        w.counter().set_email_service(server.service());
        QVERIFY(f.add_line(QStringLiteral("pika"), 1));
        w.counter().process_session_transaction(1.0, QStringLiteral("Full 100%"));
        QCOMPARE(f.prompter->records.size(), 0);

        QCOMPARE(torva::test::pg_ctl(QStringLiteral("stop")), 0);
        // With the server stopped, the email is still sent, after a "Database offline" warning,
        // and it carries only the session totals.
        QVERIFY(w.counter().send_session_summary_email());
        QCOMPARE(f.titles(), (QStringList{"Database offline", "Ending session", "Session emailed"}));
        QCOMPARE(f.prompter->records.first().kind, QStringLiteral("warning"));
        QCOMPARE(f.prompter->records.first().text,
                 QStringLiteral("Database connection dropped. Session email will include only session totals."));
        // The server is started again inside the block, so the Fixture's teardown finds it
        // running.
        QCOMPARE(torva::test::pg_ctl(QStringLiteral("start")), 0);
    }

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    QString body = messages.first().value(QStringLiteral("parsed")).toObject().value(QStringLiteral("body")).toString();
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = body.split(QLatin1Char('\n'));
    // Indices follow the layout checked in summary_email_is_sent: 3 is sales, 7 card value, 9
    // cards on hand, 11 the $2+ line; sales are 1 pika × 10 at 100%.
    QCOMPARE(lines.at(3), QStringLiteral("Total sales (final amounts):   $10.00"));
    // Stock that could not be read is not reported as zero.
    QCOMPARE(lines.at(7), QStringLiteral("Total card value (qty × price): unavailable (database offline)"));
    QCOMPARE(lines.at(9), QStringLiteral("Total cards on hand (quantity): unavailable (database offline)"));
    QCOMPARE(lines.at(11), QStringLiteral("Total $2+: unavailable (database offline)"));
}

void TestSessionFlow::close_flow_data()
{
    // Setup words combine: a setup starting with "empty" adds no log record, one ending in "no
    // recipient" clears the address, and "crash" drops the cards table so the send throws.
    QTest::addColumn<QString>("setup");     // "empty", "no recipient", "crash"
    QTest::addColumn<QVariantList>("answers");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QStringList>("titles");

    // The first answer belongs to "End session?", and a second one, where given, to the box that
    // follows it.
    QTest::newRow("No keeps the window") << "empty" << QVariantList{false} << false << QStringList{"End session?"};
    QTest::newRow("nothing to send closes")
        << "empty" << QVariantList{true} << true << QStringList{"End session?", "No email required"};
    QTest::newRow("no address, then Yes")
        << "no recipient" << QVariantList{true, true} << true << QStringList{"End session?", "No email configured"};
    QTest::newRow("no address, then No")
        << "no recipient" << QVariantList{true, false} << false << QStringList{"End session?", "No email configured"};
    // With nothing to send, the missing address is never asked about, so one answer is enough and
    // the window closes.
    QTest::newRow("no address, nothing to send")
        << "empty, no recipient" << QVariantList{true} << true << QStringList{"End session?"};
    // The thrown send is caught, logged under [CLOSE], and turned into an "Email failed" question;
    // answering No keeps the window open.
    QTest::newRow("crashed send, then No")
        << "crash" << QVariantList{true, false} << false << QStringList{"End session?", "Email failed"};
}

void TestSessionFlow::close_flow()
{
    QFETCH(QString, setup);
    QFETCH(QVariantList, answers);
    QFETCH(bool, closes);
    QFETCH(QStringList, titles);
    Fixture f;
    MainWindow &w = f.w();
    if (!setup.startsWith(QLatin1String("empty")))
        ui::session_page(w)->log()->add(record(QStringLiteral("Sell"), 10.0, 10.0));
    if (setup.endsWith(QLatin1String("no recipient")))
        w.settings().set(QStringLiteral("email"), QString());
    if (setup == QLatin1String("crash"))
        f.outside(QStringLiteral("DROP TABLE cards"));
    for (const QVariant &a : answers)
        f.prompter->answers.enqueue(a);

    StdoutCapture capture;
    const bool result = w.counter().confirm_close();
    const QString printed = capture.finish();

    QCOMPARE(result, closes);
    QCOMPARE(f.titles(), titles);
    QVERIFY(f.prompter->unanswered.isEmpty());
    QCOMPARE(f.prompter->records.first().text,
             QStringLiteral("Do you wish to end the session and email the session details?"));
    if (titles.last() == QLatin1String("No email configured"))
        QVERIFY(f.prompter->records.last().text.endsWith(QStringLiteral("Close anyway?")));
    if (titles.last() == QLatin1String("Email failed"))
        QCOMPARE(f.prompter->records.last().text,
                 QStringLiteral("Failed to send the session email. Do you still want to close?"));
    // The crash line is printed for the "crash" row and for no other row.
    QCOMPARE(printed.contains(QStringLiteral("[CLOSE] send_session_summary_email crashed: ")),
             setup == QLatin1String("crash"));
    // Every path through confirm_close, including the crash, leaves no database transaction open.
    QVERIFY(!f.session().in_transaction());
}

QTEST_MAIN(TestSessionFlow)
#include "test_session_flow.moc"
