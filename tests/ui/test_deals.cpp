// Finding stored deals on the Session tab, and returning or voiding them,
// against a real SQLite file.
#include "core/paths.h"
#include "core/settings.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "services/sql_inventory_backend.h"
#include "ui/dialogs/deal_dialog.h"
#include "ui/dialogs/return_dialog.h"
#include "ui/flows/deal_flows.h"
#include "ui/models/deal_list_model.h"
#include "ui/pages/deals_panel.h"

#include "support/fake_inventory_backend.h"
#include "support/scripted_prompter.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;
using torva::test::ScriptedPrompter;

namespace {

// Only the card id, quantity and base price vary; every line built here is NM with a "Sticker"
// price source, so the tests can compare deals on those three values alone.
DealLineInput line(const QString &card_id, int qty, double price)
{
    DealLineInput in;
    in.card_id = card_id;
    in.quantity = qty;
    in.base_price = price;
    in.condition_label = QStringLiteral("NM");
    in.price_source = QStringLiteral("Sticker");
    return in;
}

// Wraps the lines in a Sell request under the given deal_id, at the "Full 100%" rate label and
// from counter "front"; the SQL backend stores it with the next receipt number, so sale-1 becomes
// D-000001 and sale-2 becomes D-000002.
DealRequest sale_of(const QList<DealLineInput> &lines, const QString &id)
{
    DealRequest r;
    r.deal_id = id;
    r.mode = DealMode::Sell;
    r.rate_label = QStringLiteral("Full 100%");
    r.lines = lines;
    r.device_name = QStringLiteral("front");
    return r;
}

// Sets the quantities (and written-off ticks) of the return dialog's rows.
std::function<bool(QDialog &)> choose(QList<std::pair<int, bool>> rows)
{
    // The closure captures rows by value, so the list outlives the call to choose; any dialog that
    // is not a ReturnDialog is answered with false.
    return [rows](QDialog &d) {
        auto *dialog = qobject_cast<ReturnDialog *>(&d);
        if (!dialog)
            return false;
        // Entry i drives row i of the dialog; quantity_box(i) and written_off_box(i) are used
        // unchecked, so rows must not outnumber the dialog's rows.
        for (int i = 0; i < rows.size(); ++i) {
            dialog->quantity_box(i)->setValue(rows.at(i).first);
            dialog->written_off_box(i)->setChecked(rows.at(i).second);
        }
        return true;
    };
}

// line_price is derived as unit × qty, for example 2 × 120.0 = 240.0, which the lines table shows
// as "$240.00"; the condition is NM unless the caller overwrites it.
JournalLine journal_line(const QString &name, LineKind kind, int qty, double unit)
{
    JournalLine l;
    l.name = name;
    l.line_kind = kind;
    l.quantity = qty;
    l.unit_price = unit;
    l.line_price = unit * qty;
    l.condition = QStringLiteral("NM");
    return l;
}

// The id is "deal-<number>" and the timestamp is a fixed UTC moment, so the expected returns-table
// text is the same on every run; an empty line list leaves both totals at 0.
JournalDeal journal_deal(qint64 number, const QString &kind, const QList<JournalLine> &lines)
{
    JournalDeal d;
    d.id = QStringLiteral("deal-%1").arg(number);
    d.number = number;
    d.kind = kind;
    d.ts = QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9), Qt::UTC);
    d.device_name = QStringLiteral("front");
    d.rate_label = QStringLiteral("Full 100%");
    d.lines = lines;
    // No rate is applied: total_price and final_amount both become the sum of the line prices, for
    // example a single -120.0 line gives -120.0 for each.
    for (const JournalLine &l : lines) {
        d.total_price += l.line_price;
        d.final_amount += l.line_price;
    }
    return d;
}

// What each row of a table's model shows, cells joined by "|".
QStringList model_rows(const QAbstractItemModel *model)
{
    // Reads each cell's display text, so an empty cell leaves an empty segment between pipes, as
    // in "Sleeves|||NM|…".
    QStringList rows;
    for (int r = 0; r < model->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < model->columnCount(); ++c)
            cells << model->index(r, c).data().toString();
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

QStringList header_texts(const QAbstractItemModel *model)
{
    QStringList out;
    // Collects the horizontal header text of each column, in column order.
    for (int c = 0; c < model->columnCount(); ++c)
        out << model->headerData(c, Qt::Horizontal).toString();
    return out;
}

// The columns whose cells are right-aligned.
QList<int> right_aligned_columns(const QAbstractItemModel *model)
{
    // Only row 0 is read, so the model needs at least one row; on an empty model the index is
    // invalid, its alignment is an invalid QVariant, and no column is counted.
    QList<int> out;
    for (int c = 0; c < model->columnCount(); ++c) {
        const QVariant a = model->index(0, c).data(Qt::TextAlignmentRole);
        if (a.isValid() && (a.value<Qt::Alignment>() & Qt::AlignRight))
            out << c;
    }
    return out;
}

} // namespace

// Lets JournalDeal serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(JournalDeal)

class TestDeals : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void the_panel_lists_today_and_finds_a_receipt_number();
    void a_partial_return_and_a_void_from_the_dialog_data();
    void a_partial_return_and_a_void_from_the_dialog();
    void an_unknown_outcome_keeps_the_return_id();
    void the_deal_window_shows_lines_and_returns_data();
    void the_deal_window_shows_lines_and_returns();
    void a_return_listed_opens_by_its_row();

private:
    // The backend is passed in, so a test can use the fake backend while keeping the shared
    // scripted prompter, runner and events.
    FlowContext context(InventoryBackend &backend) { return {backend, *m_prompter, m_runner, m_events, nullptr}; }
    // Dereferences get_card's result without a check, so it is only called for cards a and b,
    // which init seeds.
    int stock(const QString &id) { return m_backend->get_card(id)->plain_stock(); }

    // A single temporary directory serves every test function; init removes deals.db inside it, so
    // each function starts from a new database file.
    QTemporaryDir m_dir;
    std::unique_ptr<SqlInventoryBackend> m_backend;
    std::shared_ptr<ScriptedPrompter> m_prompter;
    DirectCallRunner m_runner;
    InventoryEvents m_events;
};

// Runs before every test function and every data row, so each starts from two cards with 5 copies
// and the same two sales.
void TestDeals::init()
{
    QVERIFY(m_dir.isValid());
    // Points the application's paths at the temporary directory.
    init_paths(m_dir.path());
    const QString url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("deals.db"));
    // Removes the previous function's file so init_db builds the schema on an empty database.
    QFile::remove(m_dir.filePath(QStringLiteral("deals.db")));
    {
        Database db(url);
        init_db(db);
        for (const auto &[id, name] : {std::pair{"a", "Charizard ex"}, std::pair{"b", "Pikachu"}}) {
            Card c;
            c.id = QString::fromLatin1(id);
            c.name = QString::fromLatin1(name);
            c.quantity = 5;
            insert_card(db, c);
        }
        db.commit();
    }
    // Opens the backend over the seeded file; every deal and return in the tests goes through it.
    m_backend = std::make_unique<SqlInventoryBackend>(url);
    m_prompter = std::make_shared<ScriptedPrompter>();
    // sale-1 sells 2 of a at 10 and 3 of b at 2, a total of 26.00; sale-2 sells 1 more of b. That
    // leaves a at 5 - 2 = 3 and b at 5 - 3 - 1 = 1.
    m_backend->commit_deal(sale_of({line(QStringLiteral("a"), 2, 10.0), line(QStringLiteral("b"), 3, 2.0)},
                                   QStringLiteral("sale-1")));
    m_backend->commit_deal(sale_of({line(QStringLiteral("b"), 1, 2.0)}, QStringLiteral("sale-2")));
}

// Dropping the backend closes the database file before the next init removes it.
void TestDeals::cleanup()
{
    m_backend.reset();
}

void TestDeals::the_panel_lists_today_and_finds_a_receipt_number()
{
    DealsPanel panel(context(*m_backend));
    panel.show_today();
    // Both sales are from today; row 0 holds the later one, D-000002.
    QCOMPARE(panel.model()->rowCount(), 2);
    QCOMPARE(panel.model()->deal_at(panel.model()->index(0, 0)).number, 2); // newest first
    // Row 1 is sale-1: 2 × 10 + 3 × 2 = 26, shown as "$26.00".
    QCOMPARE(panel.model()->index(1, DealListModel::Amount).data().toString(), QStringLiteral("$26.00"));

    // A card name narrows the list.
    panel.search_edit()->setText(QStringLiteral("charizard"));
    // The search matches the lowercase text against card a's name, and only sale-1 contains card
    // a.
    panel.findChild<QPushButton *>(QStringLiteral("dealSearchButton"))->click();
    QCOMPARE(panel.model()->rowCount(), 1);
    QCOMPARE(panel.model()->deal_at(panel.model()->index(0, 0)).id, QStringLiteral("sale-1"));

    // A receipt's number, scanned (typed, then Enter), opens its deal.
    QSignalSpy opened(&panel, &DealsPanel::deal_opened);
    // A receipt number followed by Enter opens that deal rather than filtering the list; the
    // signal carries sale-2's id.
    panel.search_edit()->setText(QStringLiteral("D-000002"));
    QTest::keyClick(panel.search_edit(), Qt::Key_Return);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.at(0).at(0).toString(), QStringLiteral("sale-2"));
    // The text is left selected, so the next scan replaces it instead of appending to it.
    QVERIFY(panel.search_edit()->hasSelectedText());

    // An unknown number is searched for, and finds nothing.
    panel.search_edit()->setText(QStringLiteral("D-000077"));
    // A number that matches no deal emits no deal_opened (the count stays 1) and empties the list.
    QTest::keyClick(panel.search_edit(), Qt::Key_Return);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(panel.model()->rowCount(), 0);
}

// Card a stands at 3 after the sales; returning one copy to stock gives 4, while writing it off
// keeps 3.
void TestDeals::a_partial_return_and_a_void_from_the_dialog_data()
{
    QTest::addColumn<bool>("written_off");
    QTest::addColumn<int>("stock_after_return");
    QTest::newRow("back into stock") << false << 4;
    QTest::newRow("written off") << true << 3;
}

void TestDeals::a_partial_return_and_a_void_from_the_dialog()
{
    // The return leaves stock_after_return; the void later puts the other copy of a back, which
    // accounts for the + 1 checked below.
    QFETCH(bool, written_off);
    QFETCH(int, stock_after_return);
    Settings settings;
    // The return records must carry this device name, "back", not the "front" name of the original
    // sale.
    settings.set(QStringLiteral("device_name"), QStringLiteral("back"));
    // With receipt offers off, no receipt question takes an entry from the scripted queue.
    settings.set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
    DealFlows flows(context(*m_backend), settings);
    QSignalSpy changed(&flows, &DealFlows::journal_changed);

    // Open D-000001, "Return items…": one Charizard of two, nothing else.
    int lines_shown = 0;
    // Handlers are taken in the order the dialogs open: the deal, the return choice, the deal
    // again, and the deal once more after the void.
    m_prompter->dialog_handlers.enqueue([&](QDialog &d) {
        auto *dialog = qobject_cast<DealDialog *>(&d);
        if (!dialog)
            return false;
        lines_shown = dialog->lines_table()->model()->rowCount();
        dialog->return_button()->click();
        return true;
    });
    // Row 0 (card a) returns 1 of 2 copies, with the written-off tick from the data row; row 1
    // (card b) returns nothing.
    m_prompter->dialog_handlers.enqueue(choose({{1, written_off}, {0, false}}));
    // The deal opens again to show what is left; "Void deal" takes the rest.
    QString returned_shown;
    int returns_shown = 0;
    // After the return, the deal reopens; row 0's Returned cell must read "1", and one return must
    // be listed.
    m_prompter->dialog_handlers.enqueue([&](QDialog &d) {
        auto *dialog = qobject_cast<DealDialog *>(&d);
        if (!dialog)
            return false;
        returned_shown = dialog->lines_table()->model()->index(0, DealLinesModel::Returned).data().toString();
        returns_shown = dialog->returns_table()->model()->rowCount();
        dialog->void_button()->click();
        return true;
    });
    // Answers the confirmation that "Void deal" asks before it returns the rest.
    m_prompter->answers.enqueue(true); // "Void deal" question
    // Everything returned: the buttons are off and say why.
    bool void_enabled = true;
    QString why;
    // Returning false closes the final deal window; this is what ends open_deal.
    m_prompter->dialog_handlers.enqueue([&](QDialog &d) {
        auto *dialog = qobject_cast<DealDialog *>(&d);
        if (!dialog)
            return false;
        void_enabled = dialog->void_button()->isEnabled();
        why = dialog->void_button()->toolTip();
        return false;
    });
    flows.open_deal(QStringLiteral("D-000001"));

    QCOMPARE(lines_shown, 2);
    QCOMPARE(returned_shown, QStringLiteral("1"));
    QCOMPARE(returns_shown, 1);
    QVERIFY(!void_enabled);
    QCOMPARE(why, QStringLiteral("Everything of this deal has been returned."));
    QVERIFY2(m_prompter->unanswered.isEmpty(), qPrintable(m_prompter->unanswered.join(QLatin1Char(','))));
    // One journal_changed for the partial return and one for the void.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(stock(QStringLiteral("a")), stock_after_return + 1);
    QCOMPARE(stock(QStringLiteral("b")), 4); // 5 - 3 - 1 + 3
    // The partial return is listed first, then the void.
    const QList<JournalDeal> returns = m_backend->deal_returns(QStringLiteral("sale-1"));
    QCOMPARE(returns.size(), 2);
    QCOMPARE(returns.at(0).device_name, QStringLiteral("back"));
    QCOMPARE(returns.at(0).lines.at(0).restock, !written_off);
    // The refunds add up to the sale: -10 for the copy of a, then -16 for the remaining copy of a
    // and the three copies of b.
    QCOMPARE(returns.at(0).final_amount + returns.at(1).final_amount, -26.0);
}

void TestDeals::an_unknown_outcome_keeps_the_return_id()
{
    torva::test::FakeInventoryBackend fake;
    fake.commit_deal(sale_of({line(QStringLiteral("a"), 2, 10.0)}, QStringLiteral("sale-9")));
    // The next return call reports an unknown outcome, as if the connection dropped after sending.
    fake.next_return_error = BackendError(BackendError::Kind::Unknown, QStringLiteral("the line dropped"),
                                          QStringLiteral("Return outcome unknown"));
    Settings settings;
    settings.set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
    DealFlows flows(context(fake), settings);
    // The dialog stays for another try with the same choice, which is sent
    // under the same id.
    m_prompter->dialog_handlers.enqueue(choose({{1, false}}));
    m_prompter->dialog_handlers.enqueue([](QDialog &d) { return qobject_cast<ReturnDialog *>(&d) != nullptr; });
    const std::optional<ReturnOutcome> outcome = flows.return_items(fake.get_deal(QStringLiteral("sale-9")), false);
    QVERIFY(outcome);
    // Both attempts carry one return_id, so a backend that stored the first attempt can tell the
    // second is a repeat.
    QCOMPARE(fake.return_requests.size(), 2);
    QCOMPARE(fake.return_requests.at(0).return_id, fake.return_requests.at(1).return_id);
    // The unknown-outcome box is shown once, for the first attempt only; the second attempt
    // succeeds.
    QCOMPARE(m_prompter->titles().count(QStringLiteral("Return outcome unknown")), 1);
}

void TestDeals::the_deal_window_shows_lines_and_returns_data()
{
    QTest::addColumn<JournalDeal>("deal");
    QTest::addColumn<QStringList>("lines"); // cells joined by "|"

    // A graded line shows its set and number as "base1 #4" and its grade as "PSA 9"; 1 of its 2
    // copies is marked returned.
    JournalLine graded = journal_line(QStringLiteral("Charizard"), LineKind::Psa, 2, 120.0);
    graded.psa_grade = 9;
    graded.set_id = QStringLiteral("base1");
    graded.card_number = QStringLiteral("4");
    graded.returned_quantity = 1;
    // A variant line with a set but no card number shows only "sv1", and its variant name fills
    // the grade/variant cell.
    JournalLine holo = journal_line(QStringLiteral("Pikachu"), LineKind::Variant, 1, 2.5);
    holo.variant_name = QStringLiteral("Reverse Holo");
    holo.set_id = QStringLiteral("sv1");
    holo.condition = QStringLiteral("LP");
    // A custom line leaves the set, number and grade cells empty.
    JournalLine sleeves = journal_line(QStringLiteral("Sleeves"), LineKind::Custom, 3, 1.5);
    sleeves.card_number = QString(); // a custom line: no set, an empty number
    JournalDeal sale = journal_deal(42, QStringLiteral("deal"), {graded, holo, sleeves});
    QTest::newRow("a sale, one line partly returned")
        << sale
        << QStringList{"Charizard|base1 #4|PSA 9|NM|2|1|$120.00|$240.00",
                       "Pikachu|sv1|Reverse Holo|LP|1|0|$2.50|$2.50", "Sleeves|||NM|3|0|$1.50|$4.50"};

    // In a return, the unit price is negative, the Returned cell is empty, and a line that is not
    // restocked shows its condition as "NM, written off".
    JournalLine back = journal_line(QStringLiteral("Charizard"), LineKind::Psa, 1, -120.0);
    back.psa_grade = 9;
    back.restock = false;
    JournalDeal refund = journal_deal(43, QStringLiteral("return"), {back});
    QTest::newRow("a return with a line written off")
        << refund << QStringList{"Charizard||PSA 9|NM, written off|1||-$120.00|-$120.00"};
}

void TestDeals::the_deal_window_shows_lines_and_returns()
{
    QFETCH(JournalDeal, deal);
    QFETCH(QStringList, lines);
    // Two return records follow the deal, at the same fixed time; the first was made at counter
    // "back", the second keeps "front".
    JournalDeal first = journal_deal(50, QStringLiteral("return"), {});
    first.device_name = QStringLiteral("back");
    first.final_amount = -120.0;
    JournalDeal second = journal_deal(51, QStringLiteral("return"), {});
    second.final_amount = -2.5;
    DealDialog dialog(deal, {first, second});

    QTableView *table = dialog.lines_table();
    QCOMPARE(table->objectName(), QStringLiteral("dealLines"));
    QCOMPARE(header_texts(table->model()), (QStringList{"Card", "Set / No.", "Grade / variant", "Condition", "Qty",
                                                        "Returned", "Unit", "Line"}));
    QCOMPARE(model_rows(table->model()), lines);
    // The Qty, Returned, Unit and Line columns (4 to 7) are right-aligned.
    QCOMPARE(right_aligned_columns(table->model()), (QList<int>{4, 5, 6, 7}));
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);

    // A return has no returns of its own, so its window has no returns table.
    if (deal.is_return()) {
        QVERIFY(!dialog.returns_table());
        return;
    }
    QTableView *returns = dialog.returns_table();
    QVERIFY(returns);
    QCOMPARE(returns->objectName(), QStringLiteral("dealReturns"));
    QCOMPARE(header_texts(returns->model()), (QStringList{"Return", "When", "Counter", "Refunded"}));
    // Both returns share journal_deal's fixed timestamp, shown in local time through QLocale, so
    // one expected string fits both rows.
    const QString when = QLocale().toString(first.ts.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QCOMPARE(model_rows(returns->model()), (QStringList{QStringLiteral("D-000050|%1|back|-$120.00").arg(when),
                                                        QStringLiteral("D-000051|%1|front|-$2.50").arg(when)}));
    // Only the Refunded column is right-aligned.
    QCOMPARE(right_aligned_columns(returns->model()), QList<int>{3});
}

void TestDeals::a_return_listed_opens_by_its_row()
{
    const JournalDeal sale =
        journal_deal(42, QStringLiteral("deal"), {journal_line(QStringLiteral("Charizard"), LineKind::Raw, 2, 5.0)});
    const QList<JournalDeal> returns_given{journal_deal(50, QStringLiteral("return"), {}),
                                           journal_deal(51, QStringLiteral("return"), {})};
    DealDialog dialog(sale, returns_given);
    QSignalSpy opened(&dialog, &DealDialog::deal_requested);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QTableView *returns = dialog.returns_table();
    // Row 1 is the second return, deal-51; any column of the row opens it.
    const QModelIndex second = returns->model()->index(1, 2);
    // A person's double-click: the first click, then the second as a double-click
    // (QTest sends only the latter).
    const QPoint at = returns->visualRect(second).center();
    QTest::mouseClick(returns->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(returns->viewport(), Qt::LeftButton, {}, at);
    // The double-click requests exactly one deal: the return in the clicked row.
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.first().first().toString(), QStringLiteral("deal-51"));
}

QTEST_MAIN(TestDeals)
#include "test_deals.moc"
