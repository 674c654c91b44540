// The counter with a customer: trade-ins paid in store credit, sales paid
// partly from it, the member price, a balance spent meanwhile on another
// counter, and a return that takes back credit already spent.
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "services/sql_inventory_backend.h"
#include "support/pg_env.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/dialogs/deal_dialog.h"
#include "ui/models/buy_sell_model.h"
#include "ui/models/session_log_model.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/pages/deals_panel.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUuid>

using namespace torva;

namespace {

// A window over pika (4 copies, sticker 10) and mew (1 copy, sticker 2), with
// the customer Zoë (no member, no credit) and the member Max ($5.00 credit).
struct Fixture : torva::test::WindowFixture {
    // Customer ids returned by create_customer in the constructor; each test picks them by typing
    // instead, and uses these to check balances and deals.
    QString zoe;
    QString max;

    explicit Fixture(const QString &pg_url = QString()) : WindowFixture(pg_url)
    {
        // The cards are seeded before open(), so the window starts over this stock: pika 4 copies
        // at 10.0, mew 1 copy at 2.0.
        seed([](Database &db) {
            Set set;
            set.set_id = QStringLiteral("base1");
            set.set_name = QStringLiteral("Base");
            insert_set(db, set);
            add(db, QStringLiteral("pika"), QStringLiteral("Pikachu"), 4, 10.0);
            add(db, QStringLiteral("mew"), QStringLiteral("Mew"), 1, 2.0);
        });
        open();
        // The setting is written through the window, so it is set only after open() has created
        // it.
        window->settings().set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
        CustomerDraft z;
        z.name = QStringLiteral("Zoë Ng");
        z.phone = QStringLiteral("0400 111 222");
        zoe = backend->create_customer(z).id;
        CustomerDraft m;
        m.name = QStringLiteral("Max Weber");
        m.member = true;
        m.member_since = QDate(2024, 3, 1);
        max = backend->create_customer(m).id;
        // Max's $5.00 goes in as a ledger adjustment through a second backend, the same way the
        // tests later spend credit behind the window's back.
        give(max, 5.0, QStringLiteral("opening balance"));
    }

    // Sticker price and current value are set to the same amount, so either one gives the deal
    // prices traced in the tests (for example 2 × 10.0 = $20.00 for two pika).
    static void add(Database &db, const QString &id, const QString &name, int qty, double sticker)
    {
        Card c;
        c.id = id;
        c.name = name;
        c.set_id = QStringLiteral("base1");
        c.card_number = QStringLiteral("7");
        c.quantity = qty;
        c.sticker_price = sticker;
        c.current_value = sticker;
        insert_card(db, c);
    }

    // A manual change of the customer's credit, as another counter makes it.
    void give(const QString &id, double amount, const QString &reason)
    {
        // A second backend on the same database url, apart from the window's own backend, stands
        // in for the other counter.
        SqlInventoryBackend other(url);
        CreditAdjustment a;
        // A fresh UUID for each call gives every adjustment its own entry id, so two adjustments
        // with equal amount and reason are still two entries.
        a.entry_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        a.customer_id = id;
        a.amount = amount;
        a.reason = reason;
        other.adjust_credit(a);
    }

    // Reads through a new backend each time, so the figure is the stored balance and not what the
    // counter shows.
    double balance(const QString &id) { return SqlInventoryBackend(url).get_customer(id).balance; }

    // A card with no stored quantity counts as 0.
    int stock(const QString &id) { return stored(id)->quantity.value_or(0); }

    void add_line(const QString &id, int qty)
    {
        BuySellModel &lines = w().counter().buy_sell().model();
        // The new line is expected at the end, so the row count before adding is its index; the
        // check that exactly one row appeared guards set_quantity from changing another line.
        const int row = lines.rowCount();
        w().counter().buy_sell().add_card(card(id));
        QCOMPARE(lines.rowCount(), row + 1);
        lines.set_quantity(row, qty);
    }

    // Chooses the customer as staff do: typing part of the name and picking
    // the one match with Enter.
    void choose(const QString &typed)
    {
        QLineEdit *edit = ui::buy_sell_panel(w())->customer_edit;
        edit->setText(typed);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    QString customer_text() { return ui::buy_sell_panel(w())->customer_label->text(); }

    // The tests take the first item of an unfiltered deal search as the deal just made.
    JournalDeal last_deal() { return backend->search_deals(DealQuery{}).items.first(); }
};

} // namespace

class TestCounterCredit : public QObject {
    Q_OBJECT

private slots:
    void customer_found_by_typing_data();
    void customer_found_by_typing();
    void customer_picked_from_the_completer();
    void credit_trade_in_pays_into_the_balance();
    void part_credit_sale_records_both_parts_data();
    void part_credit_sale_records_both_parts();
    void member_price_only_for_members();
    void spent_elsewhere_is_refused_and_the_list_stays();
    void return_of_spent_trade_in_needs_a_reason();
};

void TestCounterCredit::customer_found_by_typing_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // "zoe" must find "Zoë", so the search ignores the accent; "WEBER" in a later row must find
    // "Max Weber" regardless of case.
    QTest::newRow("name without accent") << "zoe" << "Zoë Ng \u00b7 Not a member \u00b7 Store credit $0.00";
    QTest::newRow("phone") << "111 222" << "Zoë Ng \u00b7 Not a member \u00b7 Store credit $0.00";
    // The %1 is filled by the test with the locale's short form of Max's member date, 2024-03-01,
    // so the text matches in any locale.
    QTest::newRow("member") << "WEBER" << "Max Weber \u00b7 Member since %1 \u00b7 Store credit $5.00";
    // A search with no match leaves the counter without a customer rather than keeping an earlier
    // one.
    QTest::newRow("nobody") << "nobody" << "No customer chosen";
}

void TestCounterCredit::customer_found_by_typing()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    Fixture f;
    f.choose(typed);
    QCOMPARE(f.customer_text(), shown.arg(QLocale().toString(QDate(2024, 3, 1), QLocale::ShortFormat)));
    // Whether a customer is set follows from the expected text: only the "nobody" row expects
    // none.
    QCOMPARE(f.w().counter().customer().has_value(), shown != QLatin1String("No customer chosen"));
    // Clearing must reset both the chosen customer and the label.
    ui::buy_sell_panel(f.w())->clear_customer_button->click();
    QVERIFY(!f.w().counter().customer());
    QCOMPARE(f.customer_text(), QStringLiteral("No customer chosen"));
}

void TestCounterCredit::customer_picked_from_the_completer()
{
    Fixture f;
    // The window is shown so that the completer's popup can become visible.
    f.w().show();
    QLineEdit *edit = ui::buy_sell_panel(f.w())->customer_edit;
    edit->setFocus();
    // "we" is in "Max Weber" but not in "Zoë Ng" or her phone, so the popup offers one row.
    QTest::keyClicks(edit, QStringLiteral("we"));
    auto *completer = ui::buy_sell_panel(f.w())->findChild<QCompleter *>();
    QVERIFY(completer);
    QAbstractItemView *popup = completer->popup();
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(popup->model()->rowCount(), 1);
    QTest::keyClick(popup, Qt::Key_Down);
    // Moving through the offers leaves the typed text (and its search) alone.
    QCOMPARE(edit->text(), QStringLiteral("we"));
    // Only Return on the popup picks the offer, filling in the full name and choosing Max.
    QTest::keyClick(popup, Qt::Key_Return);
    QVERIFY(f.w().counter().customer());
    QCOMPARE(f.w().counter().customer()->id, f.max);
    QCOMPARE(edit->text(), QStringLiteral("Max Weber"));
    QVERIFY2(f.customer_text().startsWith(QStringLiteral("Max Weber \u00b7 Member")), qPrintable(f.customer_text()));
}

void TestCounterCredit::credit_trade_in_pays_into_the_balance()
{
    Fixture f;
    f.choose(QStringLiteral("zoe"));
    f.w().counter().buy_sell().set_mode(DealMode::Buy);
    // 3 × $2.00 = $6.00 of cards, and 70% of that is $4.20; mew stock goes from 1 to 4.
    f.add_line(QStringLiteral("mew"), 3); // $6.00 of cards, 70% in credit
    f.w().counter().buy_sell().credit_deal();

    QCOMPARE(f.stock(QStringLiteral("mew")), 4);
    QCOMPARE(f.balance(f.zoe), 4.20);
    const JournalDeal deal = f.last_deal();
    QCOMPARE(deal.customer_id, std::optional<QString>(f.zoe));
    QCOMPARE(deal.final_amount, 4.20);
    QCOMPARE(deal.credit_amount, 4.20);
    QCOMPARE(deal.cash_amount, 0.0);
    QCOMPARE(deal.paid_with, QStringLiteral("credit"));
    QVERIFY2(f.customer_text().endsWith(QStringLiteral("Store credit $4.20")), qPrintable(f.customer_text()));

    // The cash buy with the same customer pays cash and leaves the credit.
    f.add_line(QStringLiteral("mew"), 1);
    f.w().counter().buy_sell().cash_deal();
    QCOMPARE(f.balance(f.zoe), 4.20);
    QCOMPARE(f.last_deal().paid_with, QStringLiteral("cash"));
    QCOMPARE(f.last_deal().customer_id, std::optional<QString>(f.zoe));
}

void TestCounterCredit::part_credit_sale_records_both_parts_data()
{
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<double>("credit");
    QTest::addColumn<QString>("paid_with");
    QTest::addColumn<bool>("stored");
    // Each row is the answer to the credit prompt, the credit used, the expected paid_with and
    // whether a deal is stored; the cash part is always the $20.00 rest.
    QTest::newRow("the offered amount") << QVariant(QStringLiteral("5.00")) << 5.0 << "credit+cash" << true;
    QTest::newRow("part of it, with $") << QVariant(QStringLiteral("$2.50")) << 2.5 << "credit+cash" << true;
    // An empty answer uses no credit: the deal is stored as all cash.
    QTest::newRow("none: all cash") << QVariant(QStringLiteral("")) << 0.0 << "cash" << true;
    // A null QVariant cancels the prompt: no deal, no stock change, the balance stays $5.00.
    QTest::newRow("cancelled: nothing") << QVariant() << 0.0 << "" << false;
}

void TestCounterCredit::part_credit_sale_records_both_parts()
{
    QFETCH(QVariant, answer);
    QFETCH(double, credit);
    QFETCH(QString, paid_with);
    QFETCH(bool, stored);
    Fixture f;
    f.choose(QStringLiteral("max"));
    // Two pika at the sticker of 10.0 make $20.00, more than Max's $5.00 of credit.
    f.add_line(QStringLiteral("pika"), 2); // $20.00 at the full price
    f.prompter->answers.enqueue(answer);
    f.w().counter().buy_sell().full_deal();

    const torva::test::PromptRecord &asked = f.prompter->records.first();
    QCOMPARE(asked.title, QStringLiteral("Pay with store credit"));
    QVERIFY2(asked.text.contains(QStringLiteral("Max Weber has $5.00 of store credit. The deal is $20.00.")),
             qPrintable(asked.text));
    // A cancelled payment must leave stock at 4, the single line on the counter and the $5.00
    // balance.
    if (!stored) {
        QCOMPARE(f.stock(QStringLiteral("pika")), 4);
        QCOMPARE(f.w().counter().buy_sell().model().rowCount(), 1);
        QCOMPARE(f.balance(f.max), 5.0);
        return;
    }
    QCOMPARE(f.stock(QStringLiteral("pika")), 2);
    const JournalDeal deal = f.last_deal();
    QCOMPARE(deal.credit_amount, credit);
    // For example the "$2.50" row gives credit 2.5 and cash 17.5, and leaves Max 2.50.
    QCOMPARE(deal.cash_amount, 20.0 - credit);
    QCOMPARE(deal.paid_with, paid_with);
    QCOMPARE(f.balance(f.max), 5.0 - credit);
}

void TestCounterCredit::member_price_only_for_members()
{
    Fixture f;
    QPushButton *member = ui::buy_sell_panel(f.w())->member_button;
    // With no customer chosen the member button is enabled.
    QVERIFY(member->isEnabled());
    f.choose(QStringLiteral("zoe"));
    // Choosing a customer who is not a member turns the button off and the tooltip gives the
    // reason.
    QVERIFY(!member->isEnabled());
    QVERIFY(member->toolTip().contains(QStringLiteral("members only")));
    // Not offered, so not made even when asked for.
    f.add_line(QStringLiteral("pika"), 1);
    f.w().counter().buy_sell().member_deal();
    QCOMPARE(f.stock(QStringLiteral("pika")), 4);

    f.choose(QStringLiteral("max"));
    QVERIFY(member->isEnabled());
    // Max has credit, so the queued "0" is there for a prompt this deal may raise.
    f.prompter->answers.enqueue(QStringLiteral("0"));
    f.w().counter().buy_sell().member_deal();
    // Only the member deal for Max sells: pika goes from 4 to 3.
    QCOMPARE(f.stock(QStringLiteral("pika")), 3);
    QCOMPARE(f.last_deal().rate_label, QStringLiteral("Member 95%"));
    // The cool-down after the deal leaves it on for a member.
    QTRY_VERIFY(member->isEnabled());

    ui::buy_sell_panel(f.w())->clear_customer_button->click();
    // After the customer is cleared the button is enabled again, as it was before anyone was
    // chosen.
    QVERIFY(member->isEnabled());
}

void TestCounterCredit::spent_elsewhere_is_refused_and_the_list_stays()
{
    Fixture f;
    f.choose(QStringLiteral("max"));
    f.add_line(QStringLiteral("pika"), 1);
    // Another counter spends most of the $5.00 while this one still shows it.
    f.give(f.max, -4.0, QStringLiteral("spent at counter 2"));
    // Asking for the full $5.00 is more than the $1.00 left.
    f.prompter->answers.enqueue(QStringLiteral("5.00"));
    f.w().counter().buy_sell().full_deal();

    // The refused sale changes nothing: stock stays 4, the balance stays $1.00, the line stays on
    // the counter and nothing reaches the session log.
    QCOMPARE(f.stock(QStringLiteral("pika")), 4);
    QCOMPARE(f.balance(f.max), 1.0);
    QCOMPARE(f.w().counter().buy_sell().model().rowCount(), 1);
    QCOMPARE(ui::session_page(f.w())->log()->rowCount(), 0);
    // The refusal is the last prompt shown, after the credit question.
    const torva::test::PromptRecord &refusal = f.prompter->records.last();
    QVERIFY2(refusal.text.contains(QStringLiteral("Not enough store credit: the balance is $1.00.")),
             qPrintable(refusal.text));
}

void TestCounterCredit::return_of_spent_trade_in_needs_a_reason()
{
    Fixture f;
    f.choose(QStringLiteral("zoe"));
    f.w().counter().buy_sell().set_mode(DealMode::Buy);
    // One pika at sticker 10 is the $7.00 credited; stock goes from 4 to 5.
    f.add_line(QStringLiteral("pika"), 1); // $7.00 of credit
    f.w().counter().buy_sell().credit_deal();
    QCOMPARE(f.balance(f.zoe), 7.0);
    // Of the $7.00 Zoë now has $1.00 left, less than the trade-in gives back.
    f.give(f.zoe, -6.0, QStringLiteral("spent on sleeves"));

    auto *panel = f.w().findChild<DealsPanel *>(QStringLiteral("dealsPanel"));
    QVERIFY(panel);
    auto void_it = [&](QList<QVariant> answers) {
        // Handlers from an earlier call are dropped first, so each call starts with the void click
        // on the deal dialog.
        f.prompter->dialog_handlers.clear();
        // The first dialog opened must be the deal dialog; its void button starts the void and the
        // answers below meet its prompts in order.
        f.prompter->dialog_handlers.enqueue([](QDialog &d) {
            auto *dialog = qobject_cast<DealDialog *>(&d);
            if (dialog)
                dialog->void_button()->click();
            return dialog != nullptr;
        });
        for (const QVariant &a : answers)
            f.prompter->answers.enqueue(a);
        f.prompter->dialog_handlers.enqueue([](QDialog &) { return false; }); // the deal, shown again
        // Searching for the deal number with Return opens the deal, which calls the handlers.
        panel->search_edit()->setText(QStringLiteral("D-000001"));
        QTest::keyClick(panel->search_edit(), Qt::Key_Return);
    };

    // Refused without a reason: nothing moves.
    void_it({true /* void */, false /* take it back anyway? */});
    QCOMPARE(f.balance(f.zoe), 1.0);
    // The trade-in's copy stays in stock: still 5.
    QCOMPARE(f.stock(QStringLiteral("pika")), 5);

    // With one, the balance goes below zero and the ledger keeps why.
    void_it({true, true, QStringLiteral("card was damaged")});
    // $1.00 − $7.00 = −$6.00, and pika returns from 5 to 4.
    QCOMPARE(f.balance(f.zoe), -6.0);
    QCOMPARE(f.stock(QStringLiteral("pika")), 4);
    const LedgerEntry entry = f.backend->customer_ledger(f.zoe, 1, 10).items.first();
    // The newest ledger entry takes back the full $7.00 and keeps the reason.
    QCOMPARE(entry.amount, -7.0);
    QVERIFY2(entry.reason.contains(QStringLiteral("card was damaged")), qPrintable(entry.reason));
}

QTEST_MAIN(TestCounterCredit)
#include "test_counter_credit.moc"
