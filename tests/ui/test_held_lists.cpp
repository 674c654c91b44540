/*
 * Tests parking the Buy/Sell list as a named hold and loading it back through the hold picker
 * dialog. Each test builds a Fixture, which seeds a fresh database with three cards and opens a
 * main window. Tests queue answers and dialog handlers on the scripted prompter before triggering
 * an action, then read its records to check which prompts appeared, in what order and with what
 * text. Helpers park a list under a name with no note, read holds back through the backend, and
 * drive the picker by selecting a row by its ID cell and clicking a button. The tests cover stored
 * lines, name and note trimming, failure rollback, picker order and time format, deletion, and
 * loading after stock or prices changed.
 */
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/held_sessions.h"
#include "data/db/schema.h"
#include "support/scripted_prompter.h"
#include "ui/dialogs/hold_picker_dialog.h"
#include "ui/main_window.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/models/buy_sell_model.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;
using torva::test::ScriptedPrompter;

namespace {

// Card ids shared by the seeding below and the tests. Each card is seeded with quantity 3.
const QString kPikachu = QStringLiteral("base1-58");
const QString kCharizard = QStringLiteral("base1-4");
const QString kMewtwo = QStringLiteral("base1-10");

// A window on a fresh SQLite database with three cards in stock; Charizard
// also has PSA 9 copies.
struct Fixture : torva::test::WindowFixture {
    // The seed callback is handed to the fixture before open(), so the window is opened over a
    // database that already holds the stock.
    Fixture()
    {
        seed([](Database &db) {
            const struct {
                QString id, name, number;
                double sticker;
            } cards[] = {{kPikachu, QStringLiteral("Pikachu"), QStringLiteral("58"), 4.0},
                         {kCharizard, QStringLiteral("Charizard"), QStringLiteral("4"), 400.0},
                         {kMewtwo, QStringLiteral("Mewtwo"), QStringLiteral("10"), 30.0}};
            for (const auto &c : cards) {
                Card card;
                card.id = c.id;
                card.name = c.name;
                card.set_id = QStringLiteral("base1");
                card.card_number = c.number;
                card.quantity = 3;
                card.sticker_price = c.sticker;
                // The current value is always the sticker plus one. This lets tests tell the two
                // price sources apart: Mewtwo is 30 by sticker but 31 by current value, which is
                // what a buy-mode line expects.
                card.current_value = c.sticker + 1.0;
                insert_card(db, card);
            }
            // The graded sticker price (2500) differs from the graded current price (2400), so a
            // stored 2500 shows that sell mode priced the graded line by sticker.
            CardPSA psa;
            psa.card_id = kCharizard;
            psa.grade = 9;
            psa.quantity = 1;
            psa.sticker_price = 2500.0;
            psa.current_price = 2400.0;
            insert_psa(db, psa);
        });
        open();
    }

    // Tests write raw SQL through this session database and commit it themselves, so the window
    // sees the change on its next read.
    Database &db() { return session(); }
    BuySellModel &model() { return window->counter().buy_sell().model(); }
    int rows() { return model().rowCount(); }
    // Row indices follow the order in which lines were added.
    const BuySellLine &line(int row) { return model().line_at(row); }

    // Adds the line straight to the model, bypassing the panel. The condition is left at its
    // default, which parking stores as "NM".
    void add_custom(const QString &name, double price, int quantity)
    {
        BuySellLine line;
        line.kind = LineKind::Custom;
        line.variant_name = name;
        line.base_price = price;
        line.quantity = quantity;
        model().add_line(line);
    }

    // Parks the current list under `name` with no note.
    void park(const QString &name)
    {
        // Name first, then note. The empty QVariant acts as a cancelled note prompt, which
        // note_is_optional shows stores no note.
        prompter->answers.enqueue(name);
        prompter->answers.enqueue(QVariant());
        window->counter().save_current_buy_sell_as_hold();
    }

    // list_holds yields summaries without their lines, so each hold is fetched again by id to get
    // its items. The order follows list_holds, which the tests below treat as newest first. Every
    // listed id is dereferenced, so a hold removed between the two calls would not be handled
    // here.
    QList<HeldSession> holds()
    {
        QList<HeldSession> out;
        for (const HeldSession &h : backend->list_holds())
            out.append(*backend->get_hold(*h.id));
        return out;
    }
};

// Collects the text of every cell, row by row, as the picker currently shows it. Every cell is
// expected to carry an item.
QList<QStringList> table_rows(const HoldPickerDialog &picker)
{
    QList<QStringList> rows;
    const QTableWidget *t = picker.table();
    for (int r = 0; r < t->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < t->columnCount(); ++c)
            cells << t->item(r, c)->text();
        rows << cells;
    }
    return rows;
}

// Matches on column 0, the ID column. setCurrentCell with its default command also selects the
// row, which is what the picker's selected hold id reads. If no row matches, the selection is left
// unchanged.
void select_hold(HoldPickerDialog &picker, qint64 id)
{
    QTableWidget *t = picker.table();
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->item(r, 0)->text() == QString::number(id))
            t->setCurrentCell(r, 1);
}

// A picker handler: `act` drives the open dialog; the rows it showed are kept.
std::function<bool(QDialog &)> on_picker(QList<QList<QStringList>> *seen,
                                         std::function<void(HoldPickerDialog &)> act)
{
    // Any other dialog is declined with false. For the picker, the rows are captured before `act`
    // runs, so they show the table as it opened. The result reflects whatever the clicked button
    // did to the dialog.
    return [seen, act](QDialog &d) {
        auto *picker = qobject_cast<HoldPickerDialog *>(&d);
        if (!picker)
            return false;
        seen->append(table_rows(*picker));
        act(*picker);
        return d.result() == QDialog::Accepted;
    };
}

// Loads hold `id` through the picker.
void load_through_picker(Fixture &f, qint64 id)
{
    // Static so the pointer held by the queued handler stays valid after this function returns.
    // The captured rows are never checked and simply accumulate across tests.
    static QList<QList<QStringList>> ignored;
    f.prompter->dialog_handlers.enqueue(on_picker(&ignored, [id](HoldPickerDialog &p) {
        select_hold(p, id);
        p.load_button()->click();
    }));
    // The handler has to be queued before the picker opens, because opening it is what consumes
    // the handler.
    f.w().counter().open_hold_picker_dialog();
}

} // namespace

class TestHeldLists : public QObject {
    Q_OBJECT
private slots:
    void parking_stores_every_line_in_order_and_keeps_the_list()
    {
        Fixture f;
        MainWindow &w = f.w();
        w.counter().buy_sell().add_card(f.card(kPikachu));
        w.counter().buy_sell().add_psa(f.card(kCharizard), 9);
        f.add_custom(QStringLiteral("Binder"), 5.0, 3);
        QCOMPARE(f.rows(), 3);
        // Row 1 is the graded line, and "LP" is checked below as a 0.95 multiplier.
        QVERIFY(f.model().set_condition(1, QStringLiteral("LP")));
        // The card name is read afresh when parking, not taken from the line.
        f.db().exec(QStringLiteral("UPDATE cards SET name = ? WHERE id = ?"), {QStringLiteral("Pikachu (1st)"), kPikachu});
        f.db().commit();

        // The surrounding blanks check that both the name and the note are trimmed before storing.
        f.prompter->answers.enqueue(QStringLiteral("  Mrs Lee  "));
        f.prompter->answers.enqueue(QStringLiteral("  back at 3  "));
        w.counter().save_current_buy_sell_as_hold();

        // Exactly three prompts in this order: name, note, then the confirmation box.
        QCOMPARE(f.prompter->records.size(), 3);
        QCOMPARE(f.prompter->records[0].title, QStringLiteral("Hold Session"));
        QCOMPARE(f.prompter->records[0].text, QStringLiteral("Enter a name for this hold:"));
        QCOMPARE(f.prompter->records[1].title, QStringLiteral("Hold Note"));
        QCOMPARE(f.prompter->records[1].text, QStringLiteral("Optional note:"));
        QCOMPARE(f.prompter->records[2].kind, QStringLiteral("information"));
        QCOMPARE(f.prompter->records[2].title, QStringLiteral("Hold Saved"));
        QCOMPARE(f.prompter->records[2].text, QStringLiteral("Held session 'Mrs Lee' was saved."));
        // Parking leaves the list on screen untouched.
        QCOMPARE(f.rows(), 3);

        const QList<HeldSession> holds = f.holds();
        QCOMPARE(holds.size(), 1);
        const HeldSession &h = holds[0];
        QCOMPARE(h.name, QStringLiteral("Mrs Lee"));
        // The window starts in sell mode, and the hold keeps the mode the list was in.
        QCOMPARE(h.mode, DealMode::Sell);
        QCOMPARE(h.note, std::optional<QString>(QStringLiteral("back at 3")));
        QCOMPARE(h.items.size(), 3);

        const HeldSessionItem &raw = h.items[0];
        QCOMPARE(raw.card_id, std::optional<QString>(kPikachu));
        QCOMPARE(raw.card_name, std::optional<QString>(QStringLiteral("Pikachu (1st)")));
        QCOMPARE(raw.set_id, std::optional<QString>(QStringLiteral("base1")));
        QCOMPARE(raw.card_number, std::optional<QString>(QStringLiteral("58")));
        QCOMPARE(raw.line_kind, LineKind::Raw);
        // 4.0 is Pikachu's sticker price. In sell mode the source is labelled "Sticker".
        QCOMPARE(raw.base_price, 4.0);
        QCOMPARE(raw.price_source_label, std::optional<QString>(QStringLiteral("Sticker")));
        QVERIFY(!raw.psa_grade);
        QVERIFY(!raw.variant_name);

        const HeldSessionItem &graded = h.items[1];
        QCOMPARE(graded.card_id, std::optional<QString>(kCharizard));
        QCOMPARE(graded.line_kind, LineKind::Psa);
        QCOMPARE(graded.psa_grade, std::optional<int>(9));
        // The graded price comes from the graded row's sticker (2500), not the card's or the
        // graded current price.
        QCOMPARE(graded.base_price, 2500.0);
        QCOMPARE(graded.condition_label, QStringLiteral("LP"));
        QCOMPARE(graded.condition_multiplier, 0.95);
        QCOMPARE(graded.label_suffix, std::optional<QString>(QStringLiteral("(Psa: 9)")));

        // A custom line carries no card fields, only its variant name, quantity and price.
        const HeldSessionItem &custom = h.items[2];
        QVERIFY(!custom.card_id);
        QVERIFY(!custom.card_name);
        QCOMPARE(custom.line_kind, LineKind::Custom);
        QCOMPARE(custom.variant_name, std::optional<QString>(QStringLiteral("Binder")));
        QCOMPARE(custom.quantity, 3);
        QCOMPARE(custom.base_price, 5.0);
        QCOMPARE(custom.condition_label, QStringLiteral("NM"));
    }

    void empty_list_parks_nothing()
    {
        Fixture f;
        // With nothing in the list, no name is asked for; only the information box appears.
        f.w().counter().save_current_buy_sell_as_hold();
        QCOMPARE(f.prompter->records.size(), 1);
        QCOMPARE(f.prompter->records[0].kind, QStringLiteral("information"));
        QCOMPARE(f.prompter->records[0].title, QStringLiteral("No items"));
        QCOMPARE(f.prompter->records[0].text, QStringLiteral("There are no items in the Buy/Sell list to hold."));
        QVERIFY(f.holds().isEmpty());
    }

    void blank_or_cancelled_name_parks_nothing_silently_data()
    {
        // Whitespace only, empty, and a cancelled prompt all count as no name.
        QTest::addColumn<QVariant>("answer");
        QTest::newRow("blanks") << QVariant(QStringLiteral("   "));
        QTest::newRow("empty") << QVariant(QString(QLatin1String("")));
        QTest::newRow("cancel") << QVariant();
    }
    void blank_or_cancelled_name_parks_nothing_silently()
    {
        QFETCH(QVariant, answer);
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        f.prompter->answers.enqueue(answer);
        f.w().counter().save_current_buy_sell_as_hold();
        // Only the name prompt: no note asked, no box shown.
        QCOMPARE(f.prompter->records.size(), 1);
        QCOMPARE(f.prompter->records[0].kind, QStringLiteral("text"));
        QVERIFY(f.holds().isEmpty());
        QCOMPARE(f.rows(), 1);
    }

    void note_is_optional_data()
    {
        QTest::addColumn<QVariant>("answer");
        // An empty expected value stands for no note at all. A blank note is stored as no note,
        // while a real note is trimmed.
        QTest::addColumn<QString>("stored"); // empty: no note
        QTest::newRow("cancel") << QVariant() << QString();
        QTest::newRow("blanks") << QVariant(QStringLiteral("  ")) << QString();
        QTest::newRow("text") << QVariant(QStringLiteral(" paid deposit ")) << QStringLiteral("paid deposit");
    }
    void note_is_optional()
    {
        QFETCH(QVariant, answer);
        QFETCH(QString, stored);
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        f.prompter->answers.enqueue(QStringLiteral("Tom"));
        f.prompter->answers.enqueue(answer);
        f.w().counter().save_current_buy_sell_as_hold();
        const QList<HeldSession> holds = f.holds();
        QCOMPARE(holds.size(), 1);
        // An empty `stored` maps to nullopt, so a blank note must be absent rather than stored as
        // an empty string.
        QCOMPARE(holds[0].note, stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));
        QCOMPARE(f.prompter->records.last().title, QStringLiteral("Hold Saved"));
    }

    void failed_save_rolls_back_and_reports()
    {
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        // The hold row can be written but its lines cannot.
        f.db().exec(QStringLiteral("DROP TABLE held_session_items"));
        f.db().commit();
        f.park(QStringLiteral("Ann"));
        const auto &last = f.prompter->records.last();
        QCOMPARE(last.kind, QStringLiteral("critical"));
        QCOMPARE(last.title, QStringLiteral("DB Error"));
        QVERIFY2(last.text.startsWith(QStringLiteral("Failed to save hold:\n")), qPrintable(last.text));
        // The message must carry detail after its fixed prefix. The detail itself is not fixed, so
        // only its presence is checked.
        QVERIFY(last.text.size() > QStringLiteral("Failed to save hold:\n").size());
        QCOMPARE(f.db().scalar(QStringLiteral("SELECT COUNT(*) FROM held_sessions")).toInt(), 0);
        // No session rows remain and nothing is left uncommitted, so the failure was rolled back
        // rather than half-saved.
        QVERIFY(!f.db().has_pending_changes());
        // A failed save also leaves the list in place.
        QCOMPARE(f.rows(), 1);
    }

    void picker_lists_holds_newest_first_same_names_included()
    {
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        // The same name twice gives two separate holds; names are not unique. Switching to buy
        // before "Kim" lets the Mode column show both values.
        f.park(QStringLiteral("Sam"));
        f.park(QStringLiteral("Sam"));
        f.w().counter().buy_sell().set_mode(DealMode::Buy);
        f.park(QStringLiteral("Kim"));
        // Fixed times, so the order and the "Created" cells are known.
        const QList<HeldSession> parked = f.backend->list_holds();
        QCOMPARE(parked.size(), 3);
        const QDateTime base(QDate(2025, 6, 1), QTime(9, 5, 7), Qt::UTC);
        // Sorted by updated_at, the newer Sam (+60 s) comes first, then Kim (+250 ms), then the
        // older Sam (base). This order differs from insertion order, so the picker must sort by
        // updated_at. Kim's cell also shows how a fraction of a second is printed.
        const QList<QDateTime> times = {base.addMSecs(250), base, base.addSecs(60)}; // newest parked, ... oldest
        for (int i = 0; i < 3; ++i)
            f.db().exec(QStringLiteral("UPDATE held_sessions SET updated_at = ? WHERE id = ?"),
                        {f.db().timestamp_value(times[i]), *parked[i].id});
        f.db().commit();

        QList<QList<QStringList>> seen;
        // Closing right away ends the dialog as not accepted, so the picker is not reopened.
        f.prompter->dialog_handlers.enqueue(on_picker(&seen, [](HoldPickerDialog &p) { p.close_button()->click(); }));
        f.w().counter().open_hold_picker_dialog();

        QCOMPARE(f.prompter->dialog_titles, QStringList{QStringLiteral("Held Sessions")});
        QCOMPARE(seen.size(), 1);
        const QList<QStringList> expected = {
            {QString::number(*parked[2].id), QStringLiteral("Sam"), QStringLiteral("sell"),
             QStringLiteral("2025-06-01 09:06:07")},
            {QString::number(*parked[0].id), QStringLiteral("Kim"), QStringLiteral("buy"),
             QStringLiteral("2025-06-01 09:05:07.250000")},
            {QString::number(*parked[1].id), QStringLiteral("Sam"), QStringLiteral("sell"),
             QStringLiteral("2025-06-01 09:05:07")},
        };
        QCOMPARE(seen[0], expected);
    }

    void picker_layout()
    {
        // Built directly with no holds; it needs no window or database.
        HoldPickerDialog picker({});
        QCOMPARE(picker.windowTitle(), QStringLiteral("Held Sessions"));
        QCOMPARE(picker.size(), QSize(700, 400));
        QCOMPARE(picker.table()->columnCount(), 4);
        QStringList headers;
        for (int c = 0; c < 4; ++c)
            headers << picker.table()->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"ID", "Name", "Mode", "Created"}));
        QCOMPARE(picker.load_button()->text(), QStringLiteral("Load Selected"));
        QCOMPARE(picker.delete_button()->text(), QStringLiteral("Delete Selected"));
        QCOMPARE(picker.close_button()->text(), QStringLiteral("Close"));
        // No row is selected until the user picks one.
        QVERIFY(!picker.selected_hold_id());
    }

    void created_cell_format_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        const QDate d(2024, 12, 31);
        // A missing time prints as an empty cell.
        QTest::newRow("none") << QDateTime() << QString();
        // Whole seconds print with no fraction.
        QTest::newRow("whole second") << QDateTime(d, QTime(23, 59, 59), Qt::UTC) << "2024-12-31 23:59:59";
        // Any nonzero millisecond prints as a six-digit fraction, so 1 ms becomes ".001000" and
        // 345 ms becomes ".345000".
        QTest::newRow("one ms") << QDateTime(d, QTime(0, 0, 0, 1), Qt::UTC) << "2024-12-31 00:00:00.001000";
        QTest::newRow("ms") << QDateTime(d, QTime(8, 1, 2, 345), Qt::UTC) << "2024-12-31 08:01:02.345000";
        // Times are converted to UTC first: 10:00 at a +10 h offset prints as 00:00:00.
        QTest::newRow("shown in UTC") << QDateTime(d, QTime(10, 0), Qt::OffsetFromUTC, 10 * 3600)
                                      << "2024-12-31 00:00:00";
    }
    void created_cell_format()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        // An invalid QDateTime stands for "no time", so it is passed as nullopt.
        QCOMPARE(format_hold_time(time.isValid() ? std::optional<QDateTime>(time) : std::nullopt), text);
    }

    void graded_line_loads_back_as_parked()
    {
        Fixture f;
        MainWindow &w = f.w();
        w.counter().buy_sell().add_psa(f.card(kCharizard), 9);
        // Quantity 2 and "HP" (multiplier 0.65) give a total of 2500 × 2 × 0.65 = 3250 after
        // loading.
        QVERIFY(f.model().set_quantity(0, 2));
        QVERIFY(f.model().set_condition(0, QStringLiteral("HP")));
        f.park(QStringLiteral("Graded"));
        const qint64 id = *f.backend->list_holds()[0].id;

        // Prices move and the list changes meanwhile; the hold keeps its price.
        f.db().exec(QStringLiteral("UPDATE card_psa SET sticker_price = 9999 WHERE card_id = ?"), {kCharizard});
        f.db().commit();
        // The list now holds Mewtwo, so after loading, one row shows that a load replaces the list
        // rather than appending to it.
        w.counter().buy_sell().clear();
        w.counter().buy_sell().add_card(f.card(kMewtwo));
        w.counter().buy_sell().set_mode(DealMode::Sell);
        load_through_picker(f, id);

        QCOMPARE(f.rows(), 1);
        const BuySellLine &back = f.line(0);
        // The card is looked up again by id, so the loaded line has a live card object.
        QVERIFY(back.card);
        QCOMPARE(back.card->id, kCharizard);
        QCOMPARE(back.kind, LineKind::Psa);
        QCOMPARE(back.psa_grade, std::optional<int>(9));
        QCOMPARE(back.quantity, 2);
        QCOMPARE(back.condition_label, QStringLiteral("HP"));
        QCOMPARE(back.condition_multiplier, 0.65);
        QCOMPARE(back.base_price, 2500.0);
        QCOMPARE(back.label_suffix, QStringLiteral("(Psa: 9)"));
        QCOMPARE(back.price_source_label, QStringLiteral("Sticker"));
        QCOMPARE(back.card_id, std::optional<QString>(kCharizard));
        // The panel total applies quantity and condition multiplier to the stored base price.
        QCOMPARE(w.counter().buy_sell().total_price(), 2500.0 * 2 * 0.65);
        // Loading does not use the hold up.
        QCOMPARE(f.holds().size(), 1);
    }

    void custom_line_round_trip()
    {
        Fixture f;
        f.add_custom(QStringLiteral("Sleeves x100"), 12.5, 2);
        // With no card behind it, only the variant name, quantity and price can carry the line
        // through.
        f.park(QStringLiteral("Custom"));
        const HeldSession hold = f.holds()[0];
        QCOMPARE(hold.items.size(), 1);
        QVERIFY(!hold.items[0].card_id);
        QCOMPARE(hold.items[0].variant_name, std::optional<QString>(QStringLiteral("Sleeves x100")));

        f.w().counter().buy_sell().clear();
        load_through_picker(f, *hold.id);
        QCOMPARE(f.rows(), 1);
        const BuySellLine &line = f.line(0);
        QVERIFY(!line.card);
        QCOMPARE(line.kind, LineKind::Custom);
        QCOMPARE(line.variant_name, std::optional<QString>(QStringLiteral("Sleeves x100")));
        QCOMPARE(line.quantity, 2);
        QCOMPARE(line.base_price, 12.5);
        QVERIFY(!line.card_id);
        // The displayed label still names the custom item without a card.
        QVERIFY(line_label(line).contains(QStringLiteral("Sleeves x100")));
    }

    void loading_a_buy_hold_switches_to_buy_mode()
    {
        Fixture f;
        MainWindow &w = f.w();
        w.counter().buy_sell().set_mode(DealMode::Buy);
        // In buy mode the line is priced by current value, 30 + 1 = 31, which is checked after
        // loading.
        w.counter().buy_sell().add_card(f.card(kMewtwo)); // priced at the current value in buy mode
        f.park(QStringLiteral("Buying"));
        w.counter().buy_sell().clear();
        w.counter().buy_sell().set_mode(DealMode::Sell);
        // Index 0 is the sell-mode price setting; after a buy hold loads, it must move to 1.
        QCOMPARE(ui::price_mode_combo(w)->currentIndex(), 0);

        load_through_picker(f, *f.backend->list_holds()[0].id);
        QCOMPARE(w.counter().buy_sell().mode, DealMode::Buy);
        QCOMPARE(ui::buy_sell_panel(w)->mode_button->text(), QStringLiteral("Buy"));
        QVERIFY(ui::buy_sell_panel(w)->mode_button->styleSheet().contains(QStringLiteral("255, 105, 97")));
        QCOMPARE(ui::price_mode_combo(w)->currentIndex(), 1);
        // 31.0 is the stored buy-mode price, not the sticker price of 30 that sell mode would use.
        QCOMPARE(f.line(0).base_price, 31.0);
    }

    void deleting_in_the_picker_reopens_it_without_the_hold()
    {
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        f.park(QStringLiteral("Keep"));
        f.w().counter().buy_sell().add_card(f.card(kMewtwo));
        f.park(QStringLiteral("Drop"));
        const QList<HeldSession> before = f.backend->list_holds();
        // "Drop" was parked last, so it is first in the newest-first list.
        const qint64 keep = *before[1].id, drop = *before[0].id;
        f.prompter->records.clear();

        QList<QList<QStringList>> seen;
        // `true` answers the delete confirmation question. The second handler serves the picker
        // reopened after the delete.
        f.prompter->answers.enqueue(true);
        f.prompter->dialog_handlers.enqueue(on_picker(&seen, [drop](HoldPickerDialog &p) {
            select_hold(p, drop);
            p.delete_button()->click();
        }));
        f.prompter->dialog_handlers.enqueue(on_picker(&seen, [](HoldPickerDialog &p) { p.close_button()->click(); }));
        f.w().counter().open_hold_picker_dialog();

        QCOMPARE(f.prompter->dialog_titles, (QStringList{"Held Sessions", "Held Sessions"}));
        QCOMPARE(seen.size(), 2);
        // The first picker showed both holds; the reopened one shows only the kept one.
        QCOMPARE(seen[0].size(), 2);
        QCOMPARE(seen[1].size(), 1);
        QCOMPARE(seen[1][0][0], QString::number(keep));
        // records[1] is the delete confirmation, asked with the hold's name.
        const auto question = f.prompter->records[1];
        QCOMPARE(question.kind, QStringLiteral("question"));
        QCOMPARE(question.title, QStringLiteral("Delete Hold"));
        QCOMPARE(question.text, QStringLiteral("Delete held session 'Drop'?"));
        QVERIFY(!f.backend->get_hold(drop));
        // The deleted hold's lines are removed along with its session row.
        QCOMPARE(f.db().scalar(QStringLiteral("SELECT COUNT(*) FROM held_session_items WHERE held_session_id = ?"),
                               {drop}).toInt(), 0);
        QCOMPARE(f.backend->get_hold(keep)->items.size(), 1);
        // Every queued answer was used, so the confirmation was asked exactly once.
        QVERIFY(f.prompter->unanswered.isEmpty());
        // Deleting a hold leaves the list as it was.
        QCOMPARE(f.rows(), 2);
    }

    void declining_the_delete_keeps_the_hold_and_the_picker()
    {
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        f.park(QStringLiteral("Keep"));
        const qint64 id = *f.backend->list_holds()[0].id;

        QList<QList<QStringList>> seen;
        // `false` declines the confirmation. Only one picker showing and the hold surviving show
        // that declining neither deletes nor reopens.
        f.prompter->answers.enqueue(false);
        f.prompter->dialog_handlers.enqueue(on_picker(&seen, [id](HoldPickerDialog &p) {
            select_hold(p, id);
            p.delete_button()->click();
            p.close_button()->click();
        }));
        f.w().counter().open_hold_picker_dialog();
        QCOMPARE(f.prompter->dialog_titles.size(), 1);
        QVERIFY(f.backend->get_hold(id));
    }

    void buttons_without_a_selection_explain_data()
    {
        QTest::addColumn<bool>("load");
        QTest::addColumn<QString>("how");
        // The newest list comes first; none of these chose it.
        for (const bool load : {true, false}) {
            const char *button = load ? "load" : "delete";
            QTest::addRow("%s, picker opened and focused", button) << load << "focused";
            QTest::addRow("%s, current row not highlighted", button) << load << "current only";
            QTest::addRow("%s, highlight cleared", button) << load << "cleared";
        }
    }
    void buttons_without_a_selection_explain()
    {
        QFETCH(bool, load);
        QFETCH(QString, how);
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        f.park(QStringLiteral("Older"));
        f.w().counter().buy_sell().add_card(f.card(kMewtwo));
        f.park(QStringLiteral("Newest"));
        f.w().counter().buy_sell().clear();
        f.prompter->records.clear();

        QList<QList<QStringList>> seen;
        f.prompter->dialog_handlers.enqueue(on_picker(&seen, [load, how](HoldPickerDialog &p) {
            QTableWidget *table = p.table();
            // Nothing is chosen when the picker opens.
            QVERIFY(table->selectedItems().isEmpty());
            if (how == QLatin1String("focused")) {
                // The dialog has to be shown and active before focus can be checked. The table
                // takes focus without selecting any row.
                p.show();
                QVERIFY(QTest::qWaitForWindowActive(&p));
                QVERIFY(table->hasFocus());
            } else if (how == QLatin1String("current only")) {
                // NoUpdate moves the current row without selecting it, so the current row alone
                // does not count as a choice.
                table->setCurrentCell(0, 1, QItemSelectionModel::NoUpdate);
                QCOMPARE(table->currentRow(), 0);
            } else {
                table->setCurrentCell(0, 1);
                QVERIFY(p.selected_hold_id());
                // The row is selected and then deselected while staying current. selected_hold_id
                // goes by the selection, not the current row.
                table->clearSelection();
                QCOMPARE(table->currentRow(), 0);
            }
            QVERIFY(table->selectedItems().isEmpty());
            QVERIFY(!p.selected_hold_id());
            (load ? p.load_button() : p.delete_button())->click();
            p.close_button()->click();
        }));
        f.w().counter().open_hold_picker_dialog();
        // After the records were cleared, the "No selection" box is the second record. Nothing is
        // loaded and neither hold is deleted.
        QCOMPARE(f.prompter->records.size(), 2);
        QCOMPARE(f.prompter->records[1].kind, QStringLiteral("information"));
        QCOMPARE(f.prompter->records[1].title, QStringLiteral("No selection"));
        QCOMPARE(f.prompter->records[1].text, QStringLiteral("Select a held session first."));
        QCOMPARE(f.rows(), 0);
        QCOMPARE(f.holds().size(), 2);
    }

    void a_hold_deleted_elsewhere_drops_out_of_the_picker()
    {
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        f.park(QStringLiteral("Gone"));
        const qint64 id = *f.backend->list_holds()[0].id;
        f.w().counter().buy_sell().clear();

        QList<QList<QStringList>> seen;
        f.prompter->dialog_handlers.enqueue(on_picker(&seen, [&f, id](HoldPickerDialog &p) {
            // Another counter deletes it while the picker is open.
            delete_held_session(f.db(), id);
            f.db().commit();
            select_hold(p, id);
            p.load_button()->click();
        }));
        // After the failed load, the picker is opened again and its table is empty because the
        // deleted hold is gone; the list stays empty.
        f.prompter->dialog_handlers.enqueue(on_picker(&seen, [](HoldPickerDialog &p) { p.close_button()->click(); }));
        f.w().counter().open_hold_picker_dialog();
        QCOMPARE(seen.size(), 2);
        QVERIFY(seen[1].isEmpty());
        QCOMPARE(f.rows(), 0);
    }

    void a_line_whose_card_was_deleted_loads_without_it()
    {
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu));
        f.w().counter().buy_sell().add_card(f.card(kMewtwo));
        f.park(QStringLiteral("Stale"));
        // The hold still refers to Pikachu after the card row is gone.
        delete_card(f.db(), kPikachu);
        f.db().commit();
        f.w().counter().buy_sell().clear();

        load_through_picker(f, *f.backend->list_holds()[0].id);
        QCOMPARE(f.rows(), 2);
        const BuySellLine &gone = f.line(0);
        // The line loads without a card object, but it keeps the parked card id and price (4.0).
        // The Mewtwo line still resolves its card.
        QVERIFY(!gone.card);
        QCOMPARE(gone.base_price, 4.0);
        QCOMPARE(gone.card_id, std::optional<QString>(kPikachu));
        QVERIFY(f.line(1).card);
        QCOMPARE(f.line(1).card->name, QStringLiteral("Mewtwo"));
        // Loading leaves no transaction open, even when a card lookup found nothing.
        QVERIFY(!f.db().in_transaction());
    }
};

// Q_OBJECT in a .cpp file needs the generated moc included in the same file.
QTEST_MAIN(TestHeldLists)
#include "test_held_lists.moc"
