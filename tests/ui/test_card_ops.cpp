/*
 * Drives the main window's card actions end to end against a real database: an SQLite file by
 * default, or a PostgreSQL database created once per run when a server is set up. Fixture seeds
 * the set "base1" and cards with graded and variant lines, opens a MainWindow, and sends every
 * dialog and message box through a ScriptedPrompter, so answers are queued before each action and
 * each prompt is recorded for checks. Each test calls a card_lists() action (add, edit, delete,
 * hold, attach image, tile quantity or price) and then reads rows back through the helpers' own
 * connections. Several tests first write through a second connection to check that stale values
 * are not written over and that failures end the window's transaction.
 */
#include "core/paths.h"
#include "data/db/attached_images.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "support/pg_env.h"
#include "support/scripted_prompter.h"
#include "support/stdout_capture.h"
#include "support/test_databases.h"
#include "ui/dialogs/card_dialog.h"
#include "ui/main_window.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/pages/card_list_pages.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/pages/sets_page.h"
#include "ui/widgets/no_scroll_spinbox.h"

#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace torva;
using torva::test::PromptRecord;
using torva::test::ScriptedPrompter;
using torva::test::StdoutCapture;

namespace {

// The name of the PostgreSQL database that m_pg creates in initTestCase and drops in
// cleanupTestCase.
const QString kPgDatabase = QStringLiteral("torva_t_card_ops");

QString pg_test_url()
{
    // pg_url() is dereferenced without a check; Fixture builds this URL only for "postgres", and
    // each test that asks for it first passes TORVA_REQUIRE_PG or TORVA_REQUIRE_BACKEND.
    return torva::test::with_database(*torva::test::pg_url(), kPgDatabase);
}

// Every card lands in set base1 with number "1"; prices left out stay unset, so tests can check
// how unset values are kept.
Card make_card(const QString &id, const QString &name, std::optional<int> qty, std::optional<double> current = {},
               std::optional<double> sticker = {})
{
    Card c;
    c.id = id;
    c.name = name;
    c.set_id = QStringLiteral("base1");
    c.card_number = QStringLiteral("1");
    c.quantity = qty;
    c.current_value = current;
    c.sticker_price = sticker;
    return c;
}

// A base directory and a database (SQLite file, or this file's PostgreSQL
// database emptied) with the set "base1", and a window on it.
struct Fixture : torva::test::WindowFixture {
    explicit Fixture(const QString &db = QStringLiteral("sqlite"))
        : WindowFixture(db == QLatin1String("postgres") ? pg_test_url() : QString())
    {
        // The set is stored before any card, because the cards seeded later name base1 as their
        // set.
        WindowFixture::seed([](Database &d) {
            Set s;
            s.set_id = QStringLiteral("base1");
            s.set_name = QStringLiteral("Base");
            insert_set(d, s);
        });
    }

    // Stores the card with its graded and variant rows.
    void seed(Card card)
    {
        // Each CardPSA and CardVariant is copied so its card_id can be set from the card before
        // the insert; the single commit at the end writes the card and its lines together.
        Database db(url);
        insert_card(db, card);
        for (CardPSA p : card.psa_entries) {
            p.card_id = card.id;
            insert_psa(db, p);
        }
        for (CardVariant v : card.variants) {
            v.card_id = card.id;
            insert_variant(db, v);
        }
        db.commit();
    }


    QStringList all_ids()
    {
        Database db(url);
        QStringList ids;
        // Ordering by id lets tests compare lists and pick out a new id by ruling out a known one.
        QSqlQuery q = db.exec(QStringLiteral("SELECT id FROM cards ORDER BY id"));
        while (q.next())
            ids << q.value(0).toString();
        // The read is rolled back so this connection leaves no transaction open.
        db.rollback();
        return ids;
    }

    qint64 count(const QString &sql, const QVariantList &binds)
    {
        Database db(url);
        // Runs a single-value query with positional binds and reads the result as a count.
        const qint64 n = db.scalar(sql, binds).toLongLong();
        db.rollback();
        return n;
    }

    void select(const QString &id)
    {
        // index_of_card gives the first row of the My Cards model that shows this card.
        const QModelIndex row = window->card_lists().my_model().index_of_card(id);
        if (!row.isValid())
            QFAIL(qPrintable(QStringLiteral("card %1 is not in My Cards").arg(id)));
        // Making the row current in the tile view is what selected_card() reads.
        ui::my_cards_list(window)->setCurrentIndex(row);
    }

    // The card as My Cards shows it, or nullopt when no row shows it.
    std::optional<Card> shown(const QString &id)
    {
        const QModelIndex row = window->card_lists().my_model().index_of_card(id);
        if (!row.isValid())
            return std::nullopt;
        return window->card_lists().my_model().card_at(row);
    }

    // The next CardDialog is filled by `fill`; `ok` chooses OK or Cancel.
    void on_dialog(std::function<void(CardDialog &)> fill, bool ok = true)
    {
        // Handlers are queued and used by the following dialogs in order; for a dialog that is not
        // a CardDialog, fill is skipped and false is returned.
        prompter->dialog_handlers.enqueue([fill, ok](QDialog &d) {
            auto *dialog = qobject_cast<CardDialog *>(&d);
            if (!dialog)
                return false;
            fill(*dialog);
            return ok;
        });
    }

    PromptRecord last(const QString &kind) const
    {
        // The search starts from the newest record, so the latest prompt of that kind wins; with
        // none it returns a default record whose title is empty.
        for (auto it = prompter->records.crbegin(); it != prompter->records.crend(); ++it)
            if (it->kind == kind)
                return *it;
        return {};
    }
    int boxes() const
    {
        // Questions and file-open prompts are not counted, so a confirmed delete or an attach
        // still gives boxes() == 0.
        int n = 0;
        for (const auto &r : prompter->records)
            if (r.kind == QLatin1String("information") || r.kind == QLatin1String("warning")
                || r.kind == QLatin1String("critical"))
                ++n;
        return n;
    }
};

// Grade g sits in table row g - 1 and column 1 holds its quantity.
QSpinBox *psa_qty(CardDialog &d, int grade) { return qobject_cast<QSpinBox *>(d.psa_table->cellWidget(grade - 1, 1)); }
QDoubleSpinBox *psa_price(CardDialog &d, int grade, int col)
{
    // Column 2 is the current price and column 3 the sticker price: a value put into column 2 for
    // grade 10 is stored as current_price.
    return qobject_cast<QDoubleSpinBox *>(d.psa_table->cellWidget(grade - 1, col));
}
// In a variant row, column 0 holds the name and column 1 the quantity.
QLineEdit *variant_name(CardDialog &d, int row) { return qobject_cast<QLineEdit *>(d.variant_table->cellWidget(row, 0)); }
QSpinBox *variant_qty(CardDialog &d, int row) { return qobject_cast<QSpinBox *>(d.variant_table->cellWidget(row, 1)); }

// Gives nullopt when no line has that grade, which is how tests check that a line was removed.
std::optional<CardPSA> psa_of(const Card &c, int grade)
{
    for (const CardPSA &p : c.psa_entries)
        if (p.grade == grade)
            return p;
    return std::nullopt;
}

std::optional<CardVariant> variant_of(const Card &c, const QString &name)
{
    // The match is exact and case-sensitive, so "Stamp" and "stamp" are told apart.
    for (const CardVariant &v : c.variants)
        if (v.name == name)
            return v;
    return std::nullopt;
}

QStringList variant_names(const Card &c)
{
    QStringList out;
    for (const CardVariant &v : c.variants)
        out << v.name;
    return out;
}

} // namespace

class TestCardOps : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Created once for the whole run; each backend test checks m_pg.ready() before it uses the
        // server.
        m_pg.create();
    }

    void cleanupTestCase()
    {
        m_pg.drop();
    }

    // ------------------------------------------------------------ add

    void add_saves_graded_and_variant_lines()
    {
        Fixture f;
        f.open();
        f.on_dialog([](CardDialog &d) {
            // A new card's dialog is titled plain "Card"; an edit adds " - " and the card's name.
            QCOMPARE(d.windowTitle(), QStringLiteral("Card"));
            d.name->setText(QStringLiteral("Mew"));
            d.card_number->setText(QStringLiteral("151a"));
            d.quantity->setValue(2);
            d.price->setValue(10.0);
            d.sticker_price->setValue(12.5);
            // Typed into the tables: saved with the card.
            psa_qty(d, 10)->setValue(1);
            psa_price(d, 10, 2)->setValue(300.0);
            // The arguments are name, quantity, current price, sticker price; the stored sticker
            // price of 5.0 confirms the order.
            d.add_variant_row(QStringLiteral("Holo"), 3, 4.0, 5.0);
        });
        f.window->card_lists().add_card();
        // Exactly one dialog was opened and no message box.
        QCOMPARE(f.prompter->dialog_titles, QStringList{QStringLiteral("Card")});
        QCOMPARE(f.boxes(), 0);

        const QStringList ids = f.all_ids();
        QCOMPARE(ids.size(), 1);
        const QString id = ids.first();
        QVERIFY(id.startsWith(QStringLiteral("manual-")));
        // The "manual-" prefix is seven characters, followed by a UUID in its 36-character text
        // form, the same length as the stored uuid.
        QCOMPARE(id.size(), 7 + 36);
        const Card c = *f.stored(id);
        QCOMPARE(c.name, QStringLiteral("Mew"));
        QCOMPARE(c.set_id, std::nullopt); // empty Set box
        QCOMPARE(c.card_number, std::optional<QString>(QStringLiteral("151a")));
        QCOMPARE(c.quantity, std::optional<int>(2));
        QCOMPARE(c.current_value, std::optional<double>(10.0));
        QCOMPARE(c.sticker_price, std::optional<double>(12.5));
        QCOMPARE(c.uuid.size(), 36);
        QCOMPARE(c.psa_entries.size(), 1);
        QCOMPARE(c.psa_entries[0].grade, 10);
        QCOMPARE(c.psa_entries[0].quantity, std::optional<int>(1));
        QCOMPARE(c.psa_entries[0].current_price, std::optional<double>(300.0));
        QCOMPARE(c.variants.size(), 1);
        QCOMPARE(c.variants[0].name, QStringLiteral("Holo"));
        QCOMPARE(c.variants[0].quantity, std::optional<int>(3));
        QCOMPARE(c.variants[0].sticker_price, std::optional<double>(5.0));

        // A second card never collides with the first, and a set is kept.
        f.on_dialog([](CardDialog &d) {
            d.name->setText(QStringLiteral("Mew"));
            d.set_name->setText(QStringLiteral("base1"));
            d.quantity->setValue(1);
        });
        f.window->card_lists().add_card();
        const QStringList after = f.all_ids();
        QCOMPARE(after.size(), 2);
        QVERIFY(after[0] != after[1]);
        // all_ids() is sorted, so the new card is found by ruling out the first id.
        QString second = after[0] == id ? after[1] : after[0];
        QVERIFY(second.startsWith(QStringLiteral("manual-")));
        QCOMPARE(f.stored(second)->set_id, std::optional<QString>(QStringLiteral("base1")));
        // The reloaded My Cards list shows it.
        QVERIFY(f.shown(second));
    }

    void add_cancelled_saves_nothing()
    {
        Fixture f;
        f.open();
        f.on_dialog([](CardDialog &d) { d.name->setText(QStringLiteral("Mew")); }, false);
        f.window->card_lists().add_card();
        QVERIFY(f.all_ids().isEmpty());
        QCOMPARE(f.boxes(), 0);
    }

    void add_refused_by_database()
    {
        // Skipped when no PostgreSQL server is set up.
        TORVA_REQUIRE_PG(server);
        Q_UNUSED(server);
        QVERIFY(m_pg.ready());
        Fixture f(QStringLiteral("postgres"));
        f.open();
        // PostgreSQL enforces the reference to the set.
        f.on_dialog([](CardDialog &d) {
            d.name->setText(QStringLiteral("Mew"));
            d.set_name->setText(QStringLiteral("no-such-set"));
        });
        f.window->card_lists().add_card();
        const PromptRecord box = f.last(QStringLiteral("critical"));
        QCOMPARE(box.title, QStringLiteral("DB Error"));
        // 21 is the length of the prefix with its newline, so the check demands some database
        // message after it.
        QVERIFY2(box.text.startsWith(QStringLiteral("Failed to save card:\n")) && box.text.size() > 21,
                 qPrintable(box.text));
        // The refused insert left no card behind.
        QVERIFY(f.all_ids().isEmpty());
        // The session is usable again.
        f.on_dialog([](CardDialog &d) { d.name->setText(QStringLiteral("Mew")); });
        // A second add without a set succeeds, so the failed save did not leave the session in a
        // broken transaction.
        f.window->card_lists().add_card();
        QCOMPARE(f.all_ids().size(), 1);
    }

    // ------------------------------------------------------------ selection

    void actions_need_a_selected_row_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("edit") << QStringLiteral("edit");
        QTest::newRow("delete") << QStringLiteral("delete");
        QTest::newRow("attach") << QStringLiteral("attach");
    }

    void actions_need_a_selected_row()
    {
        QFETCH(QString, action);
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1));
        f.open();
        MainWindow &w = *f.window;
        // Attach is the default; the two branches below swap in edit or delete.
        std::function<void()> run = [&w] { w.card_lists().attach_image(); };
        if (action == QLatin1String("edit"))
            run = [&w] { w.card_lists().edit_card(); };
        else if (action == QLatin1String("delete"))
            run = [&w] { w.card_lists().delete_card(); };
        // With no current index nothing is selected, so the first run() must only ask the user to
        // select a row.
        ui::my_cards_list(w)->setCurrentIndex(QModelIndex());
        QVERIFY(!w.card_lists().selected_card());
        run();
        // A current row on My Cards does not count while the Sets tab shows.
        f.select(QStringLiteral("a"));
        QCOMPARE(w.card_lists().selected_card()->id, QStringLiteral("a"));
        ui::tabs(w)->setCurrentWidget(ui::sets_page(w));
        QVERIFY(!w.card_lists().selected_card());
        run();
        // Both runs gave the same information prompt, and nothing else was opened.
        QCOMPARE(f.prompter->records.size(), 2);
        for (const PromptRecord &r : f.prompter->records) {
            QCOMPARE(r.kind, QStringLiteral("information"));
            QCOMPARE(r.title, QStringLiteral("Select"));
            QCOMPARE(r.text, QStringLiteral("Select a row first"));
        }
        // Even with delete, card a is still stored.
        QVERIFY(f.stored(QStringLiteral("a")));
    }

    void selected_card_follows_the_tab()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1));
        f.seed(make_card(QStringLiteral("b"), QStringLiteral("Bulbasaur"), 0));
        f.open();
        MainWindow &w = *f.window;
        ui::tabs(w)->setCurrentWidget(ui::cards_page(w));
        // All Cards loads after the tab switch, so QTRY waits; it shows b even though b has
        // quantity 0.
        QTRY_VERIFY(w.card_lists().all_model().rowCount() == 2);
        // b's row is found by CardIdRole because this test does not rely on row order.
        for (int i = 0; i < w.card_lists().all_model().rowCount(); ++i)
            if (ui::all_cards_list(w)->model()->index(i, 0).data(CardListModel::CardIdRole).toString() == QLatin1String("b"))
                ui::all_cards_list(w)->setCurrentIndex(w.card_lists().all_model().index(i));
        const std::optional<Card> card = w.card_lists().selected_card();
        QVERIFY(card);
        QCOMPARE(card->name, QStringLiteral("Bulbasaur"));
    }

    // ------------------------------------------------------------ edit

    void ok_without_changes_writes_nothing()
    {
        Fixture f;
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), std::nullopt, 12.5, std::nullopt);
        c.card_number = std::nullopt;
        // In each CardPSA the third value is the grade, then quantity, current price and sticker
        // price, as the checks below read them; grade 11 has no row in the editor.
        c.psa_entries = {CardPSA{std::nullopt, {}, 9, 1, 50.0, 0.0}, CardPSA{std::nullopt, {}, 11, 4, 9.0, 9.0}};
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 1, 5.0, std::nullopt}};
        f.seed(c); // in My Cards through its graded copy
        const Card seeded = *f.stored(QStringLiteral("a"));
        f.open();
        f.select(QStringLiteral("a"));
        // Each list reload sends card_list_loaded once.
        QSignalSpy loads(f.window.get(), &MainWindow::card_list_loaded);
        // An empty fill means OK is pressed with every field as it was loaded.
        f.on_dialog([](CardDialog &) {});
        f.window->card_lists().edit_card();
        QCOMPARE(f.prompter->dialog_titles, QStringList{QStringLiteral("Card - Abra")});
        QCOMPARE(f.boxes(), 0);

        // The editor's fallbacks (0 for no quantity, the current price for
        // no sticker) are not written back over what is stored.
        const Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.quantity, std::nullopt);
        QCOMPARE(s.card_number, std::nullopt);
        QCOMPARE(s.sticker_price, std::nullopt);
        // An unchanged updated_at shows the card row itself was not written.
        QCOMPARE(s.updated_at, seeded.updated_at);
        // The stored sticker price of 0.0 on grade 9 is kept, not replaced by its current price of
        // 50.0.
        QCOMPARE(psa_of(s, 9)->sticker_price, std::optional<double>(0.0));
        QCOMPARE(psa_of(s, 9)->quantity, std::optional<int>(1));
        // Holo's unset sticker price is kept unset in the same way.
        QCOMPARE(variant_of(s, QStringLiteral("Holo"))->sticker_price, std::nullopt);
        // Grade 11 is outside the editor and stays as it was.
        QCOMPARE(psa_of(s, 11)->quantity, std::optional<int>(4));
        QCOMPARE(s.psa_entries.size(), 2);
        // Both lists reloaded.
        QCOMPARE(loads.count(), 2);
    }

    void graded_rows_follow_the_all_zero_rule()
    {
        Fixture f;
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, 1.0);
        // Grade 8 holds 1 at 20/25 and grade 7 holds 2 at 10/12 before the edit.
        c.psa_entries = {CardPSA{std::nullopt, {}, 8, 1, 20.0, 25.0}, CardPSA{std::nullopt, {}, 7, 2, 10.0, 12.0}};
        f.seed(c);
        f.open();
        f.select(QStringLiteral("a"));
        f.on_dialog([](CardDialog &d) {
            // Grade 8: everything 0 -> the row goes.
            psa_qty(d, 8)->setValue(0);
            psa_price(d, 8, 2)->setValue(0.0);
            psa_price(d, 8, 3)->setValue(0.0);
            // Grade 7: quantity 0 but prices -> kept with quantity 0.
            psa_qty(d, 7)->setValue(0);
            // Grade 5: new, quantity 0 with a price -> created.
            psa_price(d, 5, 2)->setValue(3.0);
            // Grade 10: new with stock.
            psa_qty(d, 10)->setValue(2);
            psa_price(d, 10, 3)->setValue(400.0);
        });
        f.window->card_lists().edit_card();
        QCOMPARE(f.boxes(), 0);
        const Card s = *f.stored(QStringLiteral("a"));
        QVERIFY(!psa_of(s, 8));
        QCOMPARE(psa_of(s, 7)->quantity, std::optional<int>(0));
        QCOMPARE(psa_of(s, 7)->current_price, std::optional<double>(10.0));
        QCOMPARE(psa_of(s, 5)->quantity, std::optional<int>(0));
        QCOMPARE(psa_of(s, 5)->current_price, std::optional<double>(3.0));
        // A new graded line keeps a sticker price of 0.0; a new variant's 0 sticker price is saved
        // as its current price instead, as variants_by_name shows.
        QCOMPARE(psa_of(s, 5)->sticker_price, std::optional<double>(0.0));
        QCOMPARE(psa_of(s, 10)->quantity, std::optional<int>(2));
        QCOMPARE(psa_of(s, 10)->sticker_price, std::optional<double>(400.0));
        // Grades 7, 5 and 10 remain after grade 8 is dropped.
        QCOMPARE(s.psa_entries.size(), 3);
    }

    void variants_by_name()
    {
        Fixture f;
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, 1.0);
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 1, 5.0, 6.0},
                      CardVariant{std::nullopt, {}, QStringLiteral("Stamp"), 2, 3.0, 4.0},
                      CardVariant{std::nullopt, {}, QStringLiteral("On Hold"), 1, 1.0, 1.0}};
        f.seed(c);
        f.open();
        f.select(QStringLiteral("a"));
        f.on_dialog([](CardDialog &d) {
            // The seeded variants load in the order Holo, Stamp, On Hold as rows 0 to 2.
            QCOMPARE(d.variant_table->rowCount(), 3);
            variant_name(d, 0)->clear();                     // Holo goes
            variant_qty(d, 1)->setValue(5);                  // Stamp changes
            variant_name(d, 2)->setText(QStringLiteral(" ")); // the hold goes too
            d.add_variant_button->click();                  // an empty new row: ignored
            // Row 3 is the row just added by the button; a quantity without a name is still
            // ignored.
            variant_qty(d, 3)->setValue(9);
            // The padded name is trimmed to "Promo", and its 0 sticker price is saved as the
            // current 2.0, as the log below shows.
            d.add_variant_row(QStringLiteral("  Promo "), 1, 2.0, 0.0);
            d.add_variant_row(QStringLiteral("stamp"), 7, 1.0, 1.0); // names are case-sensitive
        });
        // Collects what edit_card prints until finish().
        StdoutCapture out;
        f.window->card_lists().edit_card();
        const QString log = out.finish();
        QCOMPARE(f.boxes(), 0);
        const Card s = *f.stored(QStringLiteral("a"));
        QStringList names = variant_names(s);
        names.sort();
        // Holo and On Hold are removed, Stamp is changed, and Promo and the lowercase stamp are
        // created.
        QCOMPARE(names, (QStringList{"Promo", "Stamp", "stamp"}));
        QCOMPARE(variant_of(s, QStringLiteral("Stamp"))->quantity, std::optional<int>(5));
        QCOMPARE(variant_of(s, QStringLiteral("Promo"))->sticker_price, std::optional<double>(2.0));
        QCOMPARE(variant_of(s, QStringLiteral("stamp"))->quantity, std::optional<int>(7));
        QVERIFY2(log.contains(QStringLiteral("[EDIT] Creating variant 'Promo' for card a\n")), qPrintable(log));
        // Stamp keeps its prices 3.0/4.0 and only its quantity changes to 5.
        QVERIFY(log.contains(QStringLiteral("[EDIT] Variant 'Stamp' saved: qty=5, current=3.0, sticker=4.0\n")));
        QVERIFY(log.contains(QStringLiteral("[EDIT] Variant 'Promo' saved: qty=1, current=2.0, sticker=2.0\n")));
        QVERIFY(log.contains(QStringLiteral("[EDIT] Removing variant 'Holo' that is no longer in the dialog\n")));
        QVERIFY(log.contains(QStringLiteral("[EDIT] Removing variant 'On Hold' that is no longer in the dialog\n")));
    }

    void two_rows_naming_one_existing_variant()
    {
        Fixture f;
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, 1.0);
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 1, 5.0, 6.0}};
        f.seed(c);
        f.open();
        f.select(QStringLiteral("a"));
        f.on_dialog([](CardDialog &d) {
            variant_qty(d, 0)->setValue(2);
            // Two rows name the existing Holo; the later row's values (7, 8.0, 9.0) win and one
            // Holo remains, while two new rows with one name make the whole save fail in
            // duplicate_new_variant_names_save_nothing.
            d.add_variant_row(QStringLiteral("Holo"), 7, 8.0, 9.0);
        });
        f.window->card_lists().edit_card();
        QCOMPARE(f.boxes(), 0);
        const Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.variants.size(), 1);
        QCOMPARE(s.variants[0].quantity, std::optional<int>(7));
        QCOMPARE(s.variants[0].current_price, std::optional<double>(8.0));
        QCOMPARE(s.variants[0].sticker_price, std::optional<double>(9.0));
    }

    // A tile's menu reads the card's lines; when the database fails there,
    // the user is told and the window stays.
    void tile_menu_with_a_failing_database()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, 1.0));
        f.open();
        std::optional<Card> card = f.shown(QStringLiteral("a"));
        QVERIFY(card);
        {
            Database other(f.url);
            // A separate connection drops card_variants, so the menu's read of the card's lines
            // fails.
            other.exec(QStringLiteral("DROP TABLE card_variants"));
            other.commit();
        }
        CardTileView *view = ui::my_cards_list(f.window);
        const QModelIndex row = f.window->card_lists().my_model().index_of_card(card->id);
        // build_context_menu still returns a menu, owned by the caller, after the failed read.
        std::unique_ptr<QMenu> menu(view->build_context_menu(row, nullptr));
        QVERIFY(menu);
        const PromptRecord box = f.last(QStringLiteral("critical"));
        QCOMPARE(box.title, QStringLiteral("DB Error"));
        QVERIFY2(box.text.startsWith(QStringLiteral("Failed to load card:\n")), qPrintable(box.text));
        // The failed read left no transaction open.
        QVERIFY(!f.session().in_transaction());
        QVERIFY(f.window); // still here, with its lists
        QCOMPARE(f.window->card_lists().my_model().rowCount(), 1);
    }

    // ------------------------------------------------------------ tile quantity

    // A quantity typed on a tile is a stock change like a deal's: one history
    // row with the change; a large change is asked about and, refused, writes nothing.
    void tile_quantity_records_history_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("entered");
        QTest::addColumn<QVariant>("answer"); // invalid: not asked
        QTest::addColumn<QString>("event");   // empty: no row, nothing written
        // Each backend gets the same four rows on a stock of 5: entering 7 is +2, a buy; 4 is -1,
        // a sell; 400 is +395 and is asked about, then allowed; 4006 is asked about and refused,
        // so nothing is written.
        for (const char *backend : {"sqlite", "postgres"}) {
            const QString b = QString::fromLatin1(backend);
            QTest::newRow(qPrintable(b + QStringLiteral(": two more"))) << b << 7 << QVariant() << "buy";
            QTest::newRow(qPrintable(b + QStringLiteral(": one fewer"))) << b << 4 << QVariant() << "sell";
            QTest::newRow(qPrintable(b + QStringLiteral(": many more, Yes"))) << b << 400 << QVariant(true) << "buy";
            QTest::newRow(qPrintable(b + QStringLiteral(": scanner burst, No"))) << b << 4006 << QVariant(false) << "";
        }
    }
    void tile_quantity_records_history()
    {
        QFETCH(QString, backend);
        QFETCH(int, entered);
        QFETCH(QVariant, answer);
        QFETCH(QString, event);
        TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
        Fixture f(backend);
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 5, 1.0, 2.0));
        f.open();
        // An answer is queued only for rows where a question is expected.
        if (answer.isValid())
            f.prompter->answers.enqueue(answer);
        f.window->card_lists().change_quantity(f.card(QStringLiteral("a")), entered);
        // Lets queued work started by change_quantity finish before the checks.
        QCoreApplication::processEvents();

        // Only the two large changes produced a prompt, and only one each.
        QCOMPARE(f.prompter->records.size(), answer.isValid() ? 1 : 0);
        const QString rows = QStringLiteral("SELECT COUNT(*) FROM card_price_history WHERE card_id = ?");
        if (event.isEmpty()) {
            // A refused change leaves the quantity at 5 and adds no history row.
            QCOMPARE(f.stored(QStringLiteral("a"))->quantity, std::optional<int>(5));
            QCOMPARE(f.count(rows, {QStringLiteral("a")}), 0);
            return;
        }
        QCOMPARE(f.stored(QStringLiteral("a"))->quantity, std::optional<int>(entered));
        QCOMPARE(f.count(rows, {QStringLiteral("a")}), 1);
        // The single history row has the change entered - 5 (for 4: a sell of -1) and unit prices
        // taken from the card's current 1.0 and sticker 2.0.
        QCOMPARE(f.count(rows + QStringLiteral(" AND event_type = ? AND line_kind = 'raw' AND qty_delta = ? "
                                               "AND unit_current_price = 1 AND unit_sticker_price = 2"),
                         {QStringLiteral("a"), event, entered - 5}),
                 1);
    }

    // ------------------------------------------------------------ locks

    // Another connection holds a long write transaction: a read that meets
    // its lock gives up after the lock wait and says so where the user looks.
    void reads_that_meet_a_lock_say_so_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("read");
        // Each list read waits out the lock: one row per read and database only.
        QTest::newRow("sqlite: My Cards") << "sqlite" << "My Cards";
        QTest::newRow("sqlite: Sets") << "sqlite" << "Sets";
        QTest::newRow("postgres: Cards") << "postgres" << "Cards";
        QTest::newRow("postgres: Sets") << "postgres" << "Sets";
    }
    void reads_that_meet_a_lock_say_so()
    {
        QFETCH(QString, backend);
        QFETCH(QString, read);
        TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
        Fixture f(backend);
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 5, 1.0, 2.0));
        f.open();
        MainWindow &w = *f.window;
        // The window starts with "Ready" before any lock is taken.
        QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
        // The connection name of the plain Qt SQLite handle; it is removed at the end.
        const QString raw = QStringLiteral("lock_holder");
        {
            // The other connection: a write transaction that holds its lock.
            std::optional<Database> other;
            if (backend == QLatin1String("postgres")) {
                other.emplace(f.url);
                // LOCK TABLE runs inside the Database's open transaction, so both tables stay
                // locked until the rollback below.
                other->exec(QStringLiteral("LOCK TABLE cards, sets IN ACCESS EXCLUSIVE MODE"));
            } else {
                // A separate Qt connection on the same inventory.db file; BEGIN EXCLUSIVE takes
                // SQLite's write lock and keeps it until the rollback below.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), raw);
                db.setDatabaseName(f.dir.filePath(QStringLiteral("inventory.db")));
                QVERIFY(db.open());
                QVERIFY(QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE")));
            }
            auto load = [&] {
                if (read == QLatin1String("My Cards"))
                    w.card_lists().load_my_cards();
                else if (read == QLatin1String("Cards"))
                    w.card_lists().load_all_cards();
                else
                    ui::sets_page(w)->load_sets();
            };
            // The failing load's printed output is captured and dropped.
            StdoutCapture out;
            load();
            out.finish();
            const QString status = ui::status_label(w)->text();
            // The status bar names the list that failed, followed by the busy reason.
            QVERIFY2(status.startsWith(read + QStringLiteral(" not loaded: The database is busy")), qPrintable(status));
            QVERIFY(f.prompter->records.isEmpty()); // the status bar says it; no box to close
            if (read != QLatin1String("Sets")) {
                CardTileView *list = read == QLatin1String("My Cards") ? ui::my_cards_list(w) : ui::all_cards_list(w);
                // The card views also switch to their empty-state text; the Sets page has no tile
                // view to check.
                QVERIFY(list->empty_text().startsWith(QStringLiteral("The cards could not be loaded.")));
            }
            // Ending the other transaction releases its lock.
            if (other)
                other->rollback();
            else
                QSqlDatabase::database(raw).rollback();
            // The lock gone, the next read works and the status bar says so.
            load();
            QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
        }
        // Called after the block ends, once every QSqlDatabase handle on that connection is gone,
        // as Qt requires before removeDatabase.
        QSqlDatabase::removeDatabase(raw);
    }

    // ------------------------------------------------------------ stale writes

    // A value read earlier is written only while it is still stored: another
    // counter's change in between is never overwritten.
    void stale_writes_change_nothing_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("write"); // what the window writes after the other counter sold
        QTest::addColumn<bool>("conflict");
        for (const char *backend : {"sqlite", "postgres"}) {
            const QString b = QString::fromLatin1(backend);
            // conflict is true when the window writes a quantity that the other counter changed,
            // and false for OK with no change or a name-only edit.
            QTest::newRow(qPrintable(b + QStringLiteral(": tile quantity"))) << b << "tile" << true;
            QTest::newRow(qPrintable(b + QStringLiteral(": editor OK unchanged"))) << b << "editor same" << false;
            QTest::newRow(qPrintable(b + QStringLiteral(": editor quantity"))) << b << "editor quantity" << true;
            QTest::newRow(qPrintable(b + QStringLiteral(": editor graded line"))) << b << "editor graded" << true;
            QTest::newRow(qPrintable(b + QStringLiteral(": editor variant line"))) << b << "editor variant" << true;
            QTest::newRow(qPrintable(b + QStringLiteral(": editor name only"))) << b << "editor name" << false;
        }
    }

    void stale_writes_change_nothing()
    {
        QFETCH(QString, backend);
        QFETCH(QString, write);
        QFETCH(bool, conflict);
        TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
        Fixture f(backend);
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 5, 1.0, 1.0);
        c.psa_entries = {CardPSA{std::nullopt, {}, 9, 2, 50.0, 55.0}};
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 3, 5.0, 6.0}};
        f.seed(c);
        f.open();
        f.select(QStringLiteral("a"));
        // Taken before the other counter sells, so this copy still says quantity 5.
        const Card shown = f.card(QStringLiteral("a"));

        // Counter B sells one of each line through its own connection.
        auto other_counter_sells = [&f] {
            // The other counter sells through its own committed connection: the card goes 5 to 4,
            // grade 9 goes 2 to 1 and Holo goes 3 to 2.
            Database other(f.url);
            other.exec(QStringLiteral("UPDATE cards SET quantity = 4 WHERE id = 'a'"));
            other.exec(QStringLiteral("UPDATE card_psa SET quantity = 1 WHERE card_id = 'a'"));
            other.exec(QStringLiteral("UPDATE card_variants SET quantity = 2 WHERE card_id = 'a'"));
            other.commit();
        };

        if (write == QLatin1String("tile")) {
            other_counter_sells();
            f.window->card_lists().change_quantity(shown, 6); // typed on a tile that still shows 5
        } else {
            f.on_dialog([&](CardDialog &d) {
                other_counter_sells(); // while the editor is open
                if (write == QLatin1String("editor quantity"))
                    d.quantity->setValue(6);
                else if (write == QLatin1String("editor graded"))
                    psa_qty(d, 9)->setValue(4);
                else if (write == QLatin1String("editor variant"))
                    variant_qty(d, 0)->setValue(7);
                else if (write == QLatin1String("editor name"))
                    d.name->setText(QStringLiteral("Abra (1st)"));
            });
            f.window->card_lists().edit_card();
        }

        const Card s = *f.stored(QStringLiteral("a"));
        // B's sale stands in every case.
        QCOMPARE(s.quantity, std::optional<int>(4));
        QCOMPARE(psa_of(s, 9)->quantity, std::optional<int>(1));
        QCOMPARE(variant_of(s, QStringLiteral("Holo"))->quantity, std::optional<int>(2));
        if (conflict) {
            const PromptRecord box = f.last(QStringLiteral("warning"));
            // Either title may appear, since the tile and the editor word their refusal
            // differently.
            QVERIFY2(box.title == QLatin1String("Quantity changed") || box.title == QLatin1String("Changed at another counter"),
                     qPrintable(box.title));
            QVERIFY2(box.text.contains(QLatin1String("Nothing was saved")), qPrintable(box.text));
            // The unchanged name shows that none of the edit was saved.
            QCOMPARE(s.name, QStringLiteral("Abra"));
        } else {
            QCOMPARE(f.boxes(), 0);
            // A name-only edit is saved while the other counter's quantities stay as they were.
            QCOMPARE(s.name, write == QLatin1String("editor name") ? QStringLiteral("Abra (1st)") : QStringLiteral("Abra"));
        }
        // No transaction is left open after either outcome.
        QVERIFY(!f.session().in_transaction());
    }

    // add_backends() supplies the backend column rows.
    void duplicate_new_variant_names_save_nothing_data() { torva::test::add_backends(); }

    void duplicate_new_variant_names_save_nothing()
    {
        QFETCH(QString, backend);
        TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
        Fixture f(backend);
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, 1.0);
        c.psa_entries = {CardPSA{std::nullopt, {}, 9, 1, 50.0, 55.0}};
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 1, 5.0, 6.0}};
        f.seed(c);
        f.open();
        f.select(QStringLiteral("a"));
        QSignalSpy loads(f.window.get(), &MainWindow::card_list_loaded);
        f.on_dialog([](CardDialog &d) {
            d.name->setText(QStringLiteral("Renamed"));
            d.quantity->setValue(9);
            psa_qty(d, 9)->setValue(0);
            psa_price(d, 9, 2)->setValue(0.0);
            psa_price(d, 9, 3)->setValue(0.0);
            variant_name(d, 0)->clear();
            d.add_variant_row(QStringLiteral("Promo"), 1, 2.0, 2.0);
            // Two new rows share the name "Promo", so this save fails as a whole.
            d.add_variant_row(QStringLiteral("Promo"), 3, 2.0, 2.0);
        });
        f.window->card_lists().edit_card();
        const PromptRecord box = f.last(QStringLiteral("critical"));
        QCOMPARE(box.title, QStringLiteral("DB Error"));
        QVERIFY2(box.text.startsWith(QStringLiteral("Failed to save card:\n")) && box.text.size() > 21,
                 qPrintable(box.text));
        // After the failed save no list is reloaded.
        QCOMPARE(loads.count(), 0);

        // Every change in the dialog is rolled back together: the name, the quantity, the grade 9
        // removal and the Holo removal.
        const Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.name, QStringLiteral("Abra"));
        QCOMPARE(s.quantity, std::optional<int>(1));
        QCOMPARE(psa_of(s, 9)->quantity, std::optional<int>(1));
        QCOMPARE(variant_names(s), QStringList{QStringLiteral("Holo")});

        // The session is clean: the next edit goes through.
        f.on_dialog([](CardDialog &d) { d.name->setText(QStringLiteral("Renamed")); });
        f.window->card_lists().edit_card();
        QCOMPARE(f.stored(QStringLiteral("a"))->name, QStringLiteral("Renamed"));
    }

    void edit_cancelled_saves_nothing()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, std::nullopt));
        f.open();
        f.select(QStringLiteral("a"));
        f.on_dialog([](CardDialog &d) { d.name->setText(QStringLiteral("Renamed")); }, false);
        f.window->card_lists().edit_card();
        const Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.name, QStringLiteral("Abra"));
        // Cancel writes nothing, so the unset sticker price stays unset.
        QCOMPARE(s.sticker_price, std::nullopt);
        QVERIFY(!f.session().in_transaction());
    }

    void tile_edit_edits_the_tiles_card()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 5.0));
        f.seed(make_card(QStringLiteral("b"), QStringLiteral("Bulbasaur"), 1, 4.0));
        f.open();
        f.select(QStringLiteral("a"));
        // Card a stays selected while the tile of b asks for the edit.
        const std::optional<Card> card = f.shown(QStringLiteral("b"));
        QVERIFY(card);
        f.on_dialog([](CardDialog &d) { d.name->setText(QStringLiteral("Ivysaur")); });
        // The tile's signal carries its own card, so the dialog opens for b, not for the selected
        // a.
        emit ui::my_cards_list(f.window)->edit_requested(*card);
        // QTRY waits in case the request is handled through the event loop.
        QTRY_COMPARE(f.prompter->dialog_titles, QStringList{QStringLiteral("Card - Bulbasaur")});
        QTRY_COMPARE(f.stored(QStringLiteral("b"))->name, QStringLiteral("Ivysaur"));
        QCOMPARE(f.stored(QStringLiteral("a"))->name, QStringLiteral("Abra"));
    }

    // ------------------------------------------------------------ hold

    void hold_moves_one_copy()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 10.0, 12.0));
        f.open();
        const std::optional<Card> shown = f.shown(QStringLiteral("a"));
        QVERIFY(shown);
        const Card tile_card = *shown;
        StdoutCapture out;
        emit ui::my_cards_list(f.window)->hold_requested(tile_card);
        // Waits until the one copy has moved off the base quantity.
        QTRY_VERIFY(f.stored(QStringLiteral("a"))->quantity == 0);
        const QString log = out.finish();
        QVERIFY2(log.contains(QStringLiteral("Card Abra put on hold\n")), qPrintable(log));
        Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.variants.size(), 1);
        QCOMPARE(s.variants[0].name, QStringLiteral("On Hold"));
        QCOMPARE(s.variants[0].quantity, std::optional<int>(1));
        // The new hold line copies the card's current 10.0 and sticker 12.0.
        QCOMPARE(s.variants[0].current_price, std::optional<double>(10.0));
        QCOMPARE(s.variants[0].sticker_price, std::optional<double>(12.0));
        QCOMPARE(f.boxes(), 0);

        // The old tile record still says 1; the stock says 0.
        f.window->card_lists().hold_card(tile_card);
        // The refusal comes from the stored quantity of 0, not the tile's stale 1, and changes
        // nothing.
        const PromptRecord box = f.last(QStringLiteral("warning"));
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.text, QStringLiteral("Failed to put card on hold: Quantity is 0"));
        s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.quantity, std::optional<int>(0));
        QCOMPARE(s.variants[0].quantity, std::optional<int>(1));
        QVERIFY(!f.session().in_transaction());
    }

    void hold_reuses_the_hold_variant_in_any_case()
    {
        Fixture f;
        // The card holds 3 with an unset sticker price; an "ON HOLD" line of 2 at 1.0/1.0 already
        // exists.
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 3, 10.0, std::nullopt);
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 1, 5.0, 6.0},
                      CardVariant{std::nullopt, {}, QStringLiteral("ON HOLD"), 2, 1.0, 1.0}};
        f.seed(c);
        f.open();
        // Holds through the seeded Card value itself, with no tile involved.
        f.window->card_lists().hold_card(c);
        const Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.quantity, std::optional<int>(2));
        // The uppercase line is reused, so no "On Hold" line is added, unlike the editor's
        // case-sensitive names.
        QCOMPARE(variant_names(s), (QStringList{"Holo", "ON HOLD"}));
        const CardVariant hold = *variant_of(s, QStringLiteral("ON HOLD"));
        QCOMPARE(hold.quantity, std::optional<int>(3));
        // The hold line's current price is replaced by the card's 10.0, while the quantity moves
        // by one: 3 to 2 on the card, 2 to 3 on hold.
        QCOMPARE(hold.current_price, std::optional<double>(10.0));
        QCOMPARE(hold.sticker_price, std::nullopt); // the card's, copied as it is
        QCOMPARE(variant_of(s, QStringLiteral("Holo"))->quantity, std::optional<int>(1));
        QCOMPARE(f.boxes(), 0);
    }

    // ------------------------------------------------------------ delete

    void delete_asks_first_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }

    void delete_asks_first()
    {
        QFETCH(bool, yes);
        Fixture f;
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, 1.0);
        c.psa_entries = {CardPSA{std::nullopt, {}, 10, 1, 50.0, 55.0}};
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 1, 5.0, 6.0}};
        f.seed(c);
        f.seed(make_card(QStringLiteral("b"), QStringLiteral("Bulbasaur"), 1));
        f.open();
        f.select(QStringLiteral("a"));
        // The answer to the Confirm question.
        f.prompter->answers.enqueue(yes);
        f.window->card_lists().delete_card();
        const PromptRecord q = f.last(QStringLiteral("question"));
        QCOMPARE(q.title, QStringLiteral("Confirm"));
        QCOMPARE(q.text, QStringLiteral("Delete Abra?"));
        QCOMPARE(f.boxes(), 0);
        const QVariantList a{QStringLiteral("a")};
        // The card remains only after No.
        QCOMPARE(f.stored(QStringLiteral("a")).has_value(), !yes);
        // On Yes the graded and variant lines go with the card.
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM card_psa WHERE card_id = ?"), a), yes ? 0 : 1);
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM card_variants WHERE card_id = ?"), a), yes ? 0 : 1);
        // Deleting a leaves b untouched.
        QVERIFY(f.stored(QStringLiteral("b")));
        // The My Cards row goes away with the stored card.
        QCOMPARE(f.shown(QStringLiteral("a")).has_value(), !yes);
        QVERIFY(!f.session().in_transaction());
    }

    void delete_refused_while_a_held_line_points_at_the_card()
    {
        TORVA_REQUIRE_PG(server);
        Q_UNUSED(server);
        QVERIFY(m_pg.ready());
        Fixture f(QStringLiteral("postgres"));
        Card c = make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 1.0, 1.0);
        c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Holo"), 1, 5.0, 6.0}};
        f.seed(c);
        {
            Database db(f.url);
            // A held list with one item that names card a, written and committed through a
            // separate connection.
            const QVariant hold_id = db.scalar(
                QStringLiteral("INSERT INTO held_sessions (name, mode, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?) RETURNING id"),
                {QStringLiteral("Sam"), QStringLiteral("sell"), db.timestamp_value(Database::now_utc()),
                 db.timestamp_value(Database::now_utc())});
            db.exec(QStringLiteral("INSERT INTO held_session_items (held_session_id, card_id, line_kind, quantity, "
                                   "condition_label, condition_multiplier, base_price) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                    {hold_id, QStringLiteral("a"), QStringLiteral("raw"), 1, QStringLiteral("NM"), 1.0, 1.0});
            db.commit();
        }
        // A picture attached earlier must survive the refused delete.
        const QString picture = QDir(paths().images_dir).filePath(QStringLiteral("pic.png"));
        {
            QFile p(picture);
            QVERIFY(p.open(QIODevice::WriteOnly));
            p.write("png");
        }
        // Registers the picture as card a's attached image.
        set_attached_image_path(QStringLiteral("a"), picture);

        f.open();
        f.select(QStringLiteral("a"));
        // The user confirms, yet the delete is still refused.
        f.prompter->answers.enqueue(true);
        f.window->card_lists().delete_card();
        // Refused for its reason before the database is asked, on any back end.
        const PromptRecord box = f.last(QStringLiteral("warning"));
        QCOMPARE(box.title, QStringLiteral("Card not deleted"));
        QVERIFY2(box.text.startsWith(QStringLiteral("The card is on a held list")), qPrintable(box.text));
        // No critical box: last() returns the default record with an empty title.
        QCOMPARE(f.last(QStringLiteral("critical")).title, QString());
        const Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(variant_names(s), QStringList{QStringLiteral("Holo")});
        // Both the file and the card's link to it are kept.
        QVERIFY(QFile::exists(picture));
        QCOMPARE(attached_image_path(QStringLiteral("a")), std::optional<QString>(picture));
        QVERIFY(!f.session().in_transaction());
    }

    // ------------------------------------------------------------ attach image

    void attached_image_survives_a_new_window_and_goes_with_the_card()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1));
        // The stored uuid names the copied image.
        const QString uuid = f.stored(QStringLiteral("a"))->uuid;
        // From "scan.v2.PNG" only the last suffix is kept, with its case: the copy is named uuid +
        // ".PNG".
        const QString chosen = f.dir.filePath(QStringLiteral("scan.v2.PNG"));
        {
            QFile p(chosen);
            QVERIFY(p.open(QIODevice::WriteOnly));
            p.write("picture bytes");
        }
        f.open();
        f.select(QStringLiteral("a"));
        // The answer to the file-open prompt is the chosen path.
        f.prompter->answers.enqueue(chosen);
        QSignalSpy loads(f.window.get(), &MainWindow::card_list_loaded);
        f.window->card_lists().attach_image();
        QCOMPARE(f.boxes(), 0);
        const PromptRecord open = f.last(QStringLiteral("open"));
        QCOMPARE(open.title, QStringLiteral("Select image"));
        const QString copy = QDir(paths().images_dir).absoluteFilePath(uuid + QStringLiteral(".PNG"));
        QFile copied(copy);
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArray("picture bytes"));
        copied.close();
        QCOMPARE(attached_image_path(QStringLiteral("a")), std::optional<QString>(copy));
        // A successful attach reloads one list.
        QCOMPARE(loads.count(), 1);

        // Attaching again overwrites, and a new extension replaces the old copy.
        const QString second = f.dir.filePath(QStringLiteral("other.jpg"));
        {
            QFile p(second);
            QVERIFY(p.open(QIODevice::WriteOnly));
            p.write("jpeg");
        }
        // The row is selected again after the reload.
        f.select(QStringLiteral("a"));
        f.prompter->answers.enqueue(second);
        f.window->card_lists().attach_image();
        const QString jpg = QDir(paths().images_dir).absoluteFilePath(uuid + QStringLiteral(".jpg"));
        QCOMPARE(attached_image_path(QStringLiteral("a")), std::optional<QString>(jpg));
        QVERIFY(QFile::exists(jpg));
        // The old .PNG copy is removed once the .jpg takes its place.
        QVERIFY(!QFile::exists(copy));

        // A new session and window still know it.
        f.window.reset();
        f.open();
        QCOMPARE(attached_image_path(QStringLiteral("a")), std::optional<QString>(jpg));

        f.select(QStringLiteral("a"));
        f.prompter->answers.enqueue(true);
        // Deleting the card also removes its copied image and its link.
        f.window->card_lists().delete_card();
        QVERIFY(!f.stored(QStringLiteral("a")));
        QVERIFY(!QFile::exists(jpg));
        QCOMPARE(attached_image_path(QStringLiteral("a")), std::nullopt);
    }

    void attach_without_a_file_does_nothing()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1));
        f.open();
        f.select(QStringLiteral("a"));
        // An invalid answer stands for closing the file-open prompt without choosing a file.
        f.prompter->answers.enqueue(QVariant());
        QSignalSpy loads(f.window.get(), &MainWindow::card_list_loaded);
        f.window->card_lists().attach_image();
        QCOMPARE(f.boxes(), 0);
        QCOMPARE(loads.count(), 0);
        QVERIFY(QDir(paths().images_dir).entryList(QDir::Files).isEmpty());
        // Not even the file of image links is created.
        QVERIFY(!QFile::exists(attached_images_file()));
    }

    void attach_failure_is_reported()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1));
        f.open();
        f.select(QStringLiteral("a"));
        // A path to a file that does not exist.
        f.prompter->answers.enqueue(f.dir.filePath(QStringLiteral("missing.png")));
        f.window->card_lists().attach_image();
        const PromptRecord box = f.last(QStringLiteral("warning"));
        QCOMPARE(box.title, QStringLiteral("Error"));
        // 24 is the length of the prefix, so some reason must follow it.
        QVERIFY2(box.text.startsWith(QStringLiteral("Failed to attach image: ")) && box.text.size() > 24,
                 qPrintable(box.text));
        QCOMPARE(attached_image_path(QStringLiteral("a")), std::nullopt);
        // Nothing was copied and no link was stored.
        QVERIFY(QDir(paths().images_dir).entryList(QDir::Files).isEmpty());
    }

    // ------------------------------------------------------------ tile edits

    void quantity_across_zero_reloads_my_cards()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 3.0));
        f.seed(make_card(QStringLiteral("b"), QStringLiteral("Bulbasaur"), 2, 4.0));
        f.open();
        MainWindow &w = *f.window;
        // Another counter reprices b meanwhile; the quantity save must keep it.
        {
            Database db(f.url);
            // Another connection sets b's current value to 44.0 before the tile edit.
            db.exec(QStringLiteral("UPDATE cards SET current_value = 44.0 WHERE id = 'b'"));
            db.commit();
        }

        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        QSignalSpy resets(&w.card_lists().my_model(), &QAbstractItemModel::modelReset);
        // b goes from 2 to 1 and stays above zero.
        emit ui::my_cards_list(w)->quantity_changed(*f.shown(QStringLiteral("b")), 1);
        QTRY_COMPARE(f.stored(QStringLiteral("b"))->quantity, std::optional<int>(1));
        QCoreApplication::processEvents();
        // No reload and no model reset; the row is updated in place.
        QCOMPARE(loads.count(), 0);
        // The saved current value of 44.0 shows the tile save writes only the quantity.
        QCOMPARE(f.stored(QStringLiteral("b"))->current_value, std::optional<double>(44.0));
        // The row shows the saved quantity without a reload.
        QCOMPARE(resets.count(), 0);
        QCOMPARE(f.shown(QStringLiteral("b"))->quantity, std::optional<int>(1));

        StdoutCapture out;
        // a goes from 1 to 0 and so must leave My Cards, which takes a reload.
        emit ui::my_cards_list(w)->quantity_changed(*f.shown(QStringLiteral("a")), 0);
        // wait() runs the event loop until the reload signal arrives.
        QVERIFY(loads.wait());
        const QString log = out.finish();
        // The reload signal's first argument names the list, here "my".
        QCOMPARE(loads.at(0).at(0).toString(), QStringLiteral("my"));
        QVERIFY2(log.contains(QStringLiteral("Saved new quantity for Abra: 0\n")), qPrintable(log));
        QCOMPARE(f.stored(QStringLiteral("a"))->quantity, std::optional<int>(0));
        QVERIFY(!f.shown(QStringLiteral("a")));
        QVERIFY(f.shown(QStringLiteral("b")));
        QCOMPARE(f.boxes(), 0);
    }

    void missing_card_prints_and_stops()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 3.0));
        f.open();
        Card gone = make_card(QStringLiteral("gone"), QStringLiteral("Ghost"), 1);
        QSignalSpy loads(f.window.get(), &MainWindow::card_list_loaded);
        StdoutCapture out;
        // An id that was never stored: both calls print the not-found line and stop before any
        // save.
        f.window->card_lists().change_quantity(gone, 0);
        f.window->card_lists().change_price(gone, 2.0);
        const QString log = out.finish();
        QCOMPARE(log.count(QStringLiteral("Card with id=gone not found in DB\n")), 2);
        QVERIFY(!log.contains(QStringLiteral("Saved")));
        QCOMPARE(loads.count(), 0);
        QCOMPARE(f.boxes(), 0);
        QCOMPARE(f.all_ids(), QStringList{QStringLiteral("a")});
        // Neither call left a reload, a message box, a new card or an open transaction.
        QVERIFY(!f.session().in_transaction());
    }

    void price_change_saves_only_the_price()
    {
        Fixture f;
        f.seed(make_card(QStringLiteral("a"), QStringLiteral("Abra"), 1, 3.0, 4.0));
        f.open();
        // The tile's copy is read while the stored quantity is still 1.
        const Card tile_card = *f.shown(QStringLiteral("a"));
        {
            Database db(f.url);
            // Another connection raises the quantity to 5 after the tile's copy was taken.
            db.exec(QStringLiteral("UPDATE cards SET quantity = 5 WHERE id = 'a'"));
            db.commit();
        }
        QSignalSpy loads(f.window.get(), &MainWindow::card_list_loaded);
        StdoutCapture out;
        f.window->card_lists().change_price(tile_card, 7.5);
        const QString log = out.finish();
        QVERIFY2(log.contains(QStringLiteral("Saved new price for Abra: 7.5\n")), qPrintable(log));
        const Card s = *f.stored(QStringLiteral("a"));
        QCOMPARE(s.current_value, std::optional<double>(7.5));
        // The stored 5 is kept, so the tile's stale quantity of 1 was not written with the price.
        QCOMPARE(s.quantity, std::optional<int>(5));
        QCOMPARE(s.sticker_price, std::optional<double>(4.0));
        // A price change reloads no list.
        QCOMPARE(loads.count(), 0);
    }

private:
    // Handles the database named kPgDatabase; ready() tells the backend tests whether PostgreSQL
    // is there.
    torva::test::ProgramDatabase m_pg{kPgDatabase};
};

QTEST_MAIN(TestCardOps)
#include "test_card_ops.moc"
