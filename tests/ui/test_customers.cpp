// The Customers tab and a customer's window: search as you type, adding
// and editing, merging, store-credit adjustments, the ledger's export and
// the credit slip, against a real SQLite file (and PostgreSQL for search).
#include "core/settings.h"
#include "services/customers.h"
#include "support/pg_env.h"
#include "support/store_credit.h"
#include "support/test_databases.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/dialogs/credit_adjust_dialog.h"
#include "ui/dialogs/customer_details_dialog.h"
#include "ui/dialogs/customer_dialog.h"
#include "ui/dialogs/customer_pick_dialog.h"
#include "ui/flows/customer_flows.h"
#include "ui/models/customer_list_model.h"
#include "ui/models/deal_list_model.h"
#include "ui/pages/customers_page.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>
#include <QTimer>

using namespace torva;
using torva::test::adjustment;
using torva::test::customer_draft;

namespace {

// Name of the PostgreSQL database for the "postgres" search rows. m_pg creates it in initTestCase
// and drops it in cleanupTestCase.
const QString kPgDatabase = QStringLiteral("torva_t_customers");

// A window with Zoë ($5.00 credit, a phone) and Max (a member, no credit).
struct Fixture : torva::test::WindowFixture {
    QString zoe;
    QString max;

    // Only the exact string "postgres" selects a PostgreSQL URL built from pg_url() and
    // kPgDatabase. Any other value, "sqlite" or empty, passes an empty string to WindowFixture.
    // pg_url() is dereferenced, so search_as_you_type checks TORVA_REQUIRE_PG before it builds a
    // postgres fixture.
    explicit Fixture(const QString &db = QString())
        : WindowFixture(db == QLatin1String("postgres")
                            ? torva::test::with_database(*torva::test::pg_url(), kPgDatabase)
                            : QString())
    {
        open();
        zoe = backend->create_customer(customer_draft(QStringLiteral("Zoë Ng"), QStringLiteral("zoe@shop.test"), false,
                                                      QStringLiteral("0400 111 222")))
                  .id;
        max = backend->create_customer(customer_draft(QStringLiteral("Max Weber"), QString(), true)).id;
        // Zoë's $5.00 is the opening ledger entry that later tests count from. For example, the
        // slip expects 5.00 + 11 × 0.25 = 7.75, and the CSV expects 5.00 − 1.25 = 3.75.
        backend->adjust_credit(adjustment(zoe, 5.0, QStringLiteral("opening balance")));
        // The list is loaded right after seeding, so the model already holds both customers
        // without waiting for the search timer. search_as_you_type checks both names before it
        // types.
        page()->search_now();
    }

    CustomersPage *page() { return ui::part<CustomersPage>(w(), "customersPage"); }
    CustomerListModel *model() { return page()->model(); }
    QPushButton *button(const char *name) { return ui::part<QPushButton>(w(), name); }

    // Names come back in the model's order, so the sorted lists the tests compare also check the
    // sort, for example "Max Weber" before "Zoë Ng".
    QStringList names()
    {
        QStringList out;
        for (const Customer &c : model()->customers())
            out << c.name;
        return out;
    }
    // Makes the customer's row the table's current index. The page buttons clicked afterwards act
    // on that row, as the edit and merge tests rely on.
    void select(const QString &id)
    {
        const int row = model()->row_of(id);
        QVERIFY(row >= 0);
        page()->table()->setCurrentIndex(model()->index(row, 0));
    }
    // Reads through a fresh backend on the same URL, so the check sees what reached the database,
    // not what the window's model holds.
    Customer stored(const QString &id) { return SqlInventoryBackend(url).get_customer(id); }
    QList<LedgerEntry> ledger(const QString &id)
    {
        // A separate backend again, so the ledger is read from storage and not from any open
        // window.
        SqlInventoryBackend other(url);
        return torva::test::whole_ledger(other, id);
    }
    // Opens the customer's window; `act` runs inside it.
    void in_window(const QString &id, std::function<void(CustomerDetailsDialog &)> act)
    {
        // The handler is queued before the click because the window is shown from inside the
        // click. It returns false, so the window is left without OK being pressed.
        select(id);
        prompter->dialog_handlers.enqueue([act](QDialog &d) {
            auto *dialog = qobject_cast<CustomerDetailsDialog *>(&d);
            if (dialog)
                act(*dialog);
            return false;
        });
        button("openCustomerButton")->click();
        // The empty queue proves that a dialog was shown and took the handler. act runs only if
        // that dialog was a CustomerDetailsDialog.
        QVERIFY(prompter->dialog_handlers.isEmpty());
    }
};

// Fills the customer form; OK when it can be pressed.
std::function<bool(QDialog &)> fill(QString name, QString email, QString phone = QString())
{
    // The values are captured by value because the lambda runs later, after fill has returned. A
    // null phone leaves the phone field as it was. An empty but non-null phone clears it.
    return [=](QDialog &d) {
        auto *dialog = qobject_cast<CustomerDialog *>(&d);
        if (!dialog)
            return false;
        dialog->name_edit()->setText(name);
        dialog->email_edit()->setText(email);
        if (!phone.isNull())
            dialog->phone_edit()->setText(phone);
        // Returning whether OK is enabled means an invalid form is answered as not accepted,
        // rather than pressing a disabled button.
        return dialog->ok_button()->isEnabled();
    };
}

// Works like fill for the credit form. Any other dialog type gets false.
std::function<bool(QDialog &)> adjust(double amount, QString reason)
{
    return [=](QDialog &d) {
        auto *dialog = qobject_cast<CreditAdjustDialog *>(&d);
        if (!dialog)
            return false;
        dialog->amount_spin()->setValue(amount);
        dialog->reason_edit()->setText(reason);
        return dialog->ok_button()->isEnabled();
    };
}

// The sum is rounded to cents so it compares exactly with QCOMPARE despite floating-point error.
// For example, 5.0 + 2.5 gives 7.5 and 5.0 − 5.0 gives 0.0.
double model_sum(const LedgerModel &m)
{
    double sum = 0.0;
    for (const LedgerEntry &e : m.entries())
        sum += e.amount;
    return std::round(sum * 100.0) / 100.0;
}

// The call goes through and its answer is lost once, as over a dropped line.
class LosingRunner final : public CallRunner {
public:
    // Only the first run throws, and later calls pass straight through. Setting this higher loses
    // more answers.
    int losses = 1;
    // The call runs before the throw, so its effect is stored even though the caller sees a
    // failure.
    void run(const std::function<void()> &call, const QString &) override
    {
        call();
        if (losses > 0) {
            --losses;
            throw BackendError(BackendError::Kind::Unknown, QStringLiteral("The connection was lost."));
        }
    }
};

} // namespace

class TestCustomers : public QObject {
    Q_OBJECT

private slots:
    // The PostgreSQL database is created once before any test and dropped after the last one.
    void initTestCase() { m_pg.create(); }
    void cleanupTestCase() { m_pg.drop(); }

    // Each of the four cases runs on both backends, giving eight rows named with the backend
    // first. The unaccented, upper-case and phone-fragment searches must all find "Zoë Ng".
    void search_as_you_type_data()
    {
        QTest::addColumn<QString>("db");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("found");
        for (const char *db : {"sqlite", "postgres"}) {
            QTest::addRow("%s: name without accent", db) << db << "zoe" << QStringList{"Zoë Ng"};
            QTest::addRow("%s: upper case, accent", db) << db << "ZOË" << QStringList{"Zoë Ng"};
            QTest::addRow("%s: part of the phone", db) << db << "111 222" << QStringList{"Zoë Ng"};
            QTest::addRow("%s: nobody", db) << db << "nobody" << QStringList{};
        }
    }
    void search_as_you_type()
    {
        QFETCH(QString, db);
        QFETCH(QString, typed);
        QFETCH(QStringList, found);
        if (db == QLatin1String("postgres")) {
            TORVA_REQUIRE_PG(server);
            Q_UNUSED(server);
        }
        Fixture f(db);
        // Before anything is typed, both customers are listed.
        QCOMPARE(f.names(), (QStringList{"Max Weber", "Zoë Ng"}));
        QTest::keyClicks(f.page()->search_edit(), typed);
        QCOMPARE(f.page()->search_edit()->text(), typed);
        // Typing waits for a pause before it searches.
        QVERIFY(f.page()->search_timer()->isActive());
        // Right after typing, the model still has both rows because the search waits for a pause.
        // QTRY_COMPARE then polls until the delayed search replaces them.
        QCOMPARE(f.model()->rowCount(), 2);
        QTRY_COMPARE(f.names(), found);
        // A search shows no dialog or message.
        QVERIFY(f.prompter->records.isEmpty());
    }

    // Adding kPerPage walk-ins to the two fixture customers gives 52. In name order, page 1 holds
    // Max Weber and Walk-in 01–49, and page 2 holds Walk-in 50 and Zoë Ng. The numbers are padded
    // to two digits so text order matches number order.
    void customers_come_a_page_at_a_time()
    {
        Fixture f;
        for (int i = 1; i <= CustomersPage::kPerPage; ++i)
            f.backend->create_customer(customer_draft(QStringLiteral("Walk-in %1").arg(i, 2, 10, QLatin1Char('0'))));
        f.page()->search_now();
        QCOMPARE(f.model()->rowCount(), CustomersPage::kPerPage);
        QCOMPARE(f.page()->page_label()->text(), QStringLiteral("Page 1 / 2 (52 customers)"));
        f.button("customersNext")->click();
        QCOMPARE(f.names(), (QStringList{"Walk-in 50", "Zoë Ng"}));
        QCOMPARE(f.page()->page_label()->text(), QStringLiteral("Page 2 / 2 (52 customers)"));
        QVERIFY(!f.button("customersNext")->isEnabled());
        // A narrower search starts again on its first page.
        QTest::keyClicks(f.page()->search_edit(), QStringLiteral("walk-in 0"));
        // "walk-in 0" matches only Walk-in 01 to 09, which is 9 customers on one page. It also
        // checks that the page number returns to 1.
        QTRY_COMPARE(f.page()->page_label()->text(), QStringLiteral("Page 1 / 1 (9 customers)"));
    }

    void add_needs_a_name_and_a_free_email()
    {
        Fixture f;
        // A blank name or a malformed address cannot be saved.
        bool refused = false;
        // One form is tried four times: a blank name, "ann@", an address with a space, and finally
        // a valid pair that must enable OK. && stops at the first check that fails, leaving
        // refused false. Returning false keeps the customer count at 2.
        f.prompter->dialog_handlers.enqueue([&refused](QDialog &d) {
            auto *dialog = qobject_cast<CustomerDialog *>(&d);
            if (!dialog)
                return false;
            const auto fails = [&](const QString &name, const QString &email) {
                dialog->name_edit()->setText(name);
                dialog->email_edit()->setText(email);
                return !dialog->ok_button()->isEnabled();
            };
            refused = fails(QStringLiteral("   "), QString()) && fails(QStringLiteral("Ann"), QStringLiteral("ann@")) &&
                      fails(QStringLiteral("Ann"), QStringLiteral("ann shop.test")) &&
                      !fails(QStringLiteral("Ann"), QStringLiteral("ann@shop.test"));
            return false;
        });
        f.button("addCustomerButton")->click();
        QVERIFY(refused);
        QCOMPARE(f.backend->search_customers({}).total, 2);

        // Zoë's address again: the box offers her record, which opens.
        f.prompter->dialog_handlers.enqueue(fill(QStringLiteral("Zoe N."), QStringLiteral("zoe@shop.test")));
        f.prompter->answers.enqueue(0); // open that customer
        QString opened;
        f.prompter->dialog_handlers.enqueue([&](QDialog &d) {
            if (auto *dialog = qobject_cast<CustomerDetailsDialog *>(&d))
                opened = dialog->customer().id;
            return false;
        });
        f.prompter->records.clear();
        f.button("addCustomerButton")->click();
        QCOMPARE(f.prompter->titles(), (QStringList{"Add Customer", "E-mail already used", "Customer – Zoë Ng"}));
        QCOMPARE(f.prompter->records.at(1).text, QStringLiteral("Another customer has this e-mail address already."));
        QCOMPARE(opened, f.zoe);
        QCOMPARE(f.backend->search_customers({}).total, 2);

        // Or the address is changed in the same form and the customer is stored.
        f.prompter->dialog_handlers.enqueue(fill(QStringLiteral("Ann Lee"), QStringLiteral("zoe@shop.test")));
        // Answer 1 returns to the form. The next handler acts only if the name still reads "Ann
        // Lee", which proves the reopened form kept what was typed. Ticking member makes
        // member_since today's date.
        f.prompter->answers.enqueue(1); // change the e-mail
        f.prompter->dialog_handlers.enqueue([](QDialog &d) {
            auto *dialog = qobject_cast<CustomerDialog *>(&d);
            if (!dialog || dialog->name_edit()->text() != QLatin1String("Ann Lee"))
                return false;
            dialog->email_edit()->setText(QStringLiteral("ann@shop.test"));
            dialog->member_check()->setChecked(true);
            return true;
        });
        f.button("addCustomerButton")->click();
        QCOMPARE(f.names(), (QStringList{"Ann Lee", "Max Weber", "Zoë Ng"}));
        const Customer ann = f.model()->customer_at(0);
        QCOMPARE(ann.email, std::optional<QString>(QStringLiteral("ann@shop.test")));
        QVERIFY(ann.member);
        QCOMPARE(ann.member_since, std::optional<QDate>(QDate::currentDate()));
        // The new customer becomes the current row. That row is 0 because "Ann Lee" sorts first.
        QCOMPARE(f.page()->table()->currentIndex().row(), 0);
    }

    void edit_changes_the_record()
    {
        Fixture f;
        f.select(f.max);
        // The handler checks that the form opens filled with Max's name and member flag, and
        // returns false otherwise, so a wrong fill leaves Max unchanged. The padded phone must be
        // stored trimmed.
        f.prompter->dialog_handlers.enqueue([](QDialog &d) {
            auto *dialog = qobject_cast<CustomerDialog *>(&d);
            if (!dialog || dialog->name_edit()->text() != QLatin1String("Max Weber") || !dialog->member_check()->isChecked())
                return false;
            dialog->phone_edit()->setText(QStringLiteral("  0499 000 111 "));
            dialog->member_check()->setChecked(false);
            return true;
        });
        f.button("editCustomerButton")->click();
        const Customer max = f.stored(f.max);
        QCOMPARE(max.phone, std::optional<QString>(QStringLiteral("0499 000 111")));
        QVERIFY(!max.member);
        // The list row shows the new phone as well as the stored record.
        QCOMPARE(f.model()->data(f.model()->index(f.model()->row_of(f.max), CustomerListModel::Phone)).toString(),
                 QStringLiteral("0499 000 111"));
    }

    void merge_moves_credit_and_entries()
    {
        Fixture f;
        // Max's $3.00 makes the merged balance 5.00 + 3.00 = 8.00. Entries are counted before the
        // merge, and the merge must add exactly two to Zoë's ledger.
        f.backend->adjust_credit(adjustment(f.max, 3.0, QStringLiteral("found a binder")));
        const int entries = f.ledger(f.zoe).size() + f.ledger(f.max).size();
        f.select(f.zoe);
        // The picker searches "weber" and accepts only when its choice is Max. Any other choice
        // returns false and the merge does not go ahead.
        f.prompter->dialog_handlers.enqueue([](QDialog &d) {
            auto *pick = qobject_cast<CustomerPickDialog *>(&d);
            if (!pick)
                return false;
            pick->search_edit()->setText(QStringLiteral("weber"));
            pick->search_now();
            return pick->chosen() && pick->chosen()->name == QLatin1String("Max Weber");
        });
        f.prompter->answers.enqueue(true);
        f.prompter->records.clear();
        f.button("mergeCustomerButton")->click();
        QVERIFY(f.prompter->dialog_handlers.isEmpty());
        // records[1] is the confirmation question, which comes after the picker. The last record
        // reports the combined balance.
        QCOMPARE(f.prompter->records.at(1).kind, QStringLiteral("question"));
        QCOMPARE(f.prompter->records.at(1).text,
                 QStringLiteral("Merge Max Weber into Zoë Ng? Their store credit and history move to Zoë Ng."));
        QCOMPARE(f.prompter->records.last().text, QStringLiteral("Zoë Ng now has $8.00 of store credit."));
        QCOMPARE(f.names(), QStringList{"Zoë Ng"});
        QCOMPARE(f.model()->customer_at(0).balance, 8.0);
        QCOMPARE(f.ledger(f.zoe).size(), entries + 2);
        f.in_window(f.zoe, [](CustomerDetailsDialog &d) {
            // The newest ledger row, row 0, has the kind Merge, and the window's rows still sum to
            // 8.00.
            QCOMPARE(d.ledger_model()->data(d.ledger_model()->index(0, LedgerModel::Kind)).toString(),
                     QStringLiteral("Merge"));
            QCOMPARE(model_sum(*d.ledger_model()), 8.0);
        });
    }

    void adjust_credit_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<double>("balance");
        QTest::addColumn<QString>("warning");
        // Starting from $5.00, +2.50 gives 7.50. −5.00 is allowed and gives exactly 0. −5.01 is
        // one cent too much, so it is refused, the balance stays 5.00 and a warning appears.
        QTest::newRow("added") << 2.5 << 7.5 << QString();
        QTest::newRow("taken") << -5.0 << 0.0 << QString();
        QTest::newRow("beyond the balance") << -5.01 << 5.0 << QStringLiteral("Not enough store credit");
    }
    void adjust_credit()
    {
        QFETCH(double, amount);
        QFETCH(double, balance);
        QFETCH(QString, warning);
        Fixture f;
        const int entries = f.ledger(f.zoe).size();
        f.prompter->records.clear();
        f.in_window(f.zoe, [&](CustomerDetailsDialog &d) {
            QCOMPARE(d.balance_label()->text(), QStringLiteral("$5.00"));
            f.prompter->dialog_handlers.enqueue(adjust(amount, QStringLiteral("price match")));
            // A refusal shows the form again.
            if (!warning.isEmpty())
                f.prompter->dialog_handlers.enqueue([](QDialog &) { return false; });
            d.adjust_button()->click();
            QCOMPARE(d.balance_label()->text(), signed_money(balance));
            // A row is added only when the adjustment is accepted.
            QCOMPARE(d.ledger_model()->rowCount(), entries + (warning.isEmpty() ? 1 : 0));
            QCOMPARE(model_sum(*d.ledger_model()), balance);
            if (warning.isEmpty()) {
                QCOMPARE(d.ledger_model()->data(d.ledger_model()->index(0, LedgerModel::Amount)).toString(),
                         amount > 0 ? QStringLiteral("+$2.50") : QStringLiteral("\u2212$5.00"));
                QCOMPARE(d.ledger_model()->entry_at(0).reason, QStringLiteral("price match"));
            }
        });
        QCOMPARE(f.stored(f.zoe).balance, balance);
        QCOMPARE(f.ledger(f.zoe).size(), entries + (warning.isEmpty() ? 1 : 0));
        QStringList warnings;
        for (const auto &r : f.prompter->records)
            if (r.kind == QLatin1String("warning"))
                warnings << r.title;
        QCOMPARE(warnings, warning.isEmpty() ? QStringList{} : QStringList{warning});
        // The tab shows the new balance once the window closes.
        QCOMPARE(f.model()->customer_at(f.model()->row_of(f.zoe)).balance, balance);
    }

    void an_adjustment_sent_again_applies_once()
    {
        Fixture f;
        LosingRunner runner;
        // The flows are built by hand so LosingRunner sits in the path. The InventoryEvents is
        // parented to the window, which deletes it.
        FlowContext ctx{*f.backend, *f.prompter, runner, *new InventoryEvents(f.window.get()), f.window.get()};
        CustomerFlows flows(ctx, f.w().settings());
        f.prompter->records.clear();
        // The first submit stores $4.00 but its answer is lost, so "Adjustment outcome unknown" is
        // shown and the form returns. The same values are then sent again and recognised as
        // already saved. The result is a balance of 5 + 4 = 9, two ledger entries, and a newest
        // entry that matches the outcome.
        f.prompter->dialog_handlers.enqueue(adjust(4.0, QStringLiteral("tournament prize")));
        f.prompter->dialog_handlers.enqueue(adjust(4.0, QStringLiteral("tournament prize"))); // sent again
        const std::optional<AdjustmentOutcome> outcome = flows.adjust_credit(f.stored(f.zoe));
        QVERIFY(outcome);
        QVERIFY(outcome->already_stored);
        QCOMPARE(f.prompter->titles(), (QStringList{"Adjust Credit", "Adjustment outcome unknown", "Adjust Credit",
                                                    "Adjustment already saved"}));
        QCOMPARE(f.stored(f.zoe).balance, 9.0);
        const QList<LedgerEntry> ledger = f.ledger(f.zoe);
        QCOMPARE(torva::test::ledger_sum(ledger), 9.0);
        QCOMPARE(ledger.first().id, outcome->entry.id);
        QCOMPARE(ledger.size(), 2);
    }

    void ledger_exports_as_csv()
    {
        Fixture f;
        // The reason holds a comma and quotes, so CSV wraps it in quotes and doubles the inner
        // ones: "fee, ""rush""". The balance after is 5.00 − 1.25 = 3.75, and the newest entry
        // comes first.
        f.backend->adjust_credit(adjustment(f.zoe, -1.25, QStringLiteral("fee, \"rush\"")));
        const QString path = f.dir.filePath(QStringLiteral("zoe"));
        // The path is answered without an extension, and the export writes it with ".csv" added.
        f.prompter->answers.enqueue(path);
        f.in_window(f.zoe, [](CustomerDetailsDialog &d) { d.export_button()->click(); });
        QFile file(path + QStringLiteral(".csv"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Rows end in CRLF. After the header there are exactly the two ledger rows.
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("id,ts,customer_id,kind,amount,balance_after")), qPrintable(lines.at(0)));
        QVERIFY2(lines.at(1).contains(QStringLiteral(",adjustment,-1.25,3.75,,\"fee, \"\"rush\"\"\",")), qPrintable(lines.at(1)));
        QVERIFY2(lines.at(2).contains(QStringLiteral(",adjustment,5.00,5.00,,opening balance,")), qPrintable(lines.at(2)));
        // The whole file must match ledger_csv for the stored ledger.
        QCOMPARE(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"), ledger_csv(f.ledger(f.zoe)));
    }

    void credit_slip_pdf_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("roll") << "roll80";
        QTest::newRow("a4") << "a4";
        QTest::newRow("letter") << "letter";
    }
    void credit_slip_pdf()
    {
        QFETCH(QString, layout);
        Fixture f;
        // Eleven stamps of $0.25 on top of the $5.00 opening give a $7.75 balance.
        for (int i = 1; i <= 11; ++i)
            f.backend->adjust_credit(adjustment(f.zoe, 0.25, QStringLiteral("stamp %1").arg(i)));
        f.w().settings().set(QStringLiteral("receipt_layout"), layout);
        f.w().settings().set(QStringLiteral("receipt_shop_name"), QStringLiteral("Dragon's Den Cards"));
        const QString path = f.dir.filePath(QStringLiteral("slip.pdf"));
        // Answer 1 chooses to save a PDF, and the next answer gives the file path.
        f.prompter->answers.enqueue(1); // Save PDF
        f.prompter->answers.enqueue(path);
        f.in_window(f.zoe, [](CustomerDetailsDialog &d) { d.slip_button()->click(); });
        QProcess text;
        // pdftotext with "-layout" and "-" writes the text to standard output. The run may take up
        // to 30 seconds.
        text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
        QVERIFY(text.waitForFinished(30000));
        const QString slip = QString::fromUtf8(text.readAllStandardOutput());
        QVERIFY2(slip.contains(QStringLiteral("Dragon's Den Cards")), qPrintable(slip));
        QVERIFY2(slip.contains(QStringLiteral("Zoë Ng")), qPrintable(slip));
        QVERIFY2(QRegularExpression(QStringLiteral("Balance\\s+\\$7\\.75")).match(slip).hasMatch(), qPrintable(slip));
        // The ten latest entries: the opening balance is the eleventh back.
        QCOMPARE(slip.count(QStringLiteral("+$0.25")), 10);
        QVERIFY2(!slip.contains(QStringLiteral("+$5.00")), qPrintable(slip));
    }

private:
    // The database name is shared with kPgDatabase, so the fixture's postgres URL points at this
    // database.
    torva::test::ProgramDatabase m_pg{kPgDatabase};
};

QTEST_MAIN(TestCustomers)
#include "test_customers.moc"
