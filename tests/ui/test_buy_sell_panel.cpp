/*
 * Drives the buy/sell panel of the main window through a fixture that seeds a fresh database with
 * four cards, one graded row and one variant row, then opens the window. Each slot builds its own
 * Fixture, so no state carries between tests. Actions go through the counter's buy_sell controller
 * or the panel's widgets, and results are read back from the list model, the panel labels, the
 * session log and the scripted prompter's records. Prompts are answered from queues on the
 * prompter: a queued dialog handler fills and accepts a dialog, a dialog with no handler is
 * cancelled, and a null queued answer cancels an integer prompt.
 */
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "support/scripted_prompter.h"
#include "ui/dialogs/custom_buy_sell_dialog.h"
#include "ui/main_window.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/pages/session_page.h"
#include "ui/models/buy_sell_model.h"
#include "ui/models/card_list_model.h"
#include "ui/models/session_log_model.h"
#include "ui/widgets/buy_sell_line_delegate.h"
#include "ui/widgets/buy_sell_list_view.h"

#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;
using torva::test::ScriptedPrompter;

namespace {

const QString kPikachu = QStringLiteral("sv1-25");   // 2 in stock, sticker 10, current 12
const QString kEmpty = QStringLiteral("sv1-26");     // none in stock, sticker 5, current 6
const QString kNoSticker = QStringLiteral("sv1-27"); // 1 in stock, sticker null, current 4.50
const QString kZero = QStringLiteral("sv1-28");      // 1 in stock, sticker 0.00, current 4.50

// A window on a fresh SQLite database with a few cards; Pikachu also has
// graded and variant rows.
struct Fixture : torva::test::WindowFixture {
    // Seeding runs before open(), so the window's first load already sees every card, graded row
    // and variant row below.
    Fixture()
    {
        seed([](Database &db) {
            // One entry per card. An empty optional becomes a null sticker or current price, which
            // the pricing tests rely on to tell null apart from 0.00.
            const struct {
                QString id, name, number;
                int qty;
                std::optional<double> sticker, current;
            } cards[] = {
                {kPikachu, QStringLiteral("Pikachu"), QStringLiteral("25"), 2, 10.0, 12.0},
                {kEmpty, QStringLiteral("Raichu"), QStringLiteral("26"), 0, 5.0, 6.0},
                {kNoSticker, QStringLiteral("Eevee"), QStringLiteral("27"), 1, std::nullopt, 4.50},
                {kZero, QStringLiteral("Vulpix"), QStringLiteral("28"), 1, 0.0, 4.50},
            };
            for (const auto &c : cards) {
                Card card;
                card.id = c.id;
                card.name = c.name;
                card.set_id = QStringLiteral("sv1");
                card.card_number = c.number;
                card.quantity = c.qty;
                card.sticker_price = c.sticker;
                card.current_value = c.current;
                insert_card(db, card);
            }
            // Pikachu's grade-10 row has no sticker and a current price of 250, so a sticker-mode
            // graded line must fall through to 250. Its quantity of 0 lets a sell-mode test show
            // that graded lines skip the stock check.
            CardPSA psa;
            psa.card_id = kPikachu;
            psa.grade = 10;
            psa.quantity = 0;
            psa.sticker_price = std::nullopt;
            psa.current_price = 250.0;
            insert_psa(db, psa);
            // The variant's sticker of 3 and current of 4 differ, so the price mode in force when
            // the variant is added shows up in base_price.
            CardVariant variant;
            variant.card_id = kPikachu;
            variant.name = QStringLiteral("Stamped");
            variant.quantity = 0;
            variant.sticker_price = 3.0;
            variant.current_price = 4.0;
            insert_variant(db, variant);
        });
        open();
    }

    BuySellPanel *panel() { return ui::buy_sell_panel(window); }
    BuySellListView *list() { return ui::buy_sell_cards_list(window); }
    // Lines live in the controller's model, not in the view, so tests read prices, kinds and
    // quantities from here.
    BuySellModel &model() { return window->counter().buy_sell().model(); }
    const BuySellLine &line(int row) { return model().line_at(row); }
    int rows() { return model().rowCount(); }
    // Committed deals land in the session page's log, one record per commit.
    QList<SessionTransaction> sessions() { return ui::session_page(window)->log()->records(); }

    // A custom line through the panel's dialog.
    void add_custom(const QString &name, double price, int quantity)
    {
        // The handler is queued before add_custom runs. The prompter pops it when the dialog
        // opens, fills the three fields by object name and returns true to accept.
        prompter->dialog_handlers.enqueue([=](QDialog &d) {
            d.findChild<QLineEdit *>(QStringLiteral("customNameEdit"))->setText(name);
            d.findChild<QDoubleSpinBox *>(QStringLiteral("customPriceSpin"))->setValue(price);
            d.findChild<QSpinBox *>(QStringLiteral("customQuantitySpin"))->setValue(quantity);
            return true;
        });
        window->counter().buy_sell().add_custom();
    }

    // Formats each non-dialog prompt as kind|title|text, so tests can compare message boxes and
    // input prompts as plain strings. Dialogs are left out because dialog_titles tracks them.
    QStringList boxes() const
    {
        QStringList out;
        for (const auto &r : prompter->records)
            if (r.kind != QLatin1String("dialog"))
                out << r.kind + QLatin1Char('|') + r.title + QLatin1Char('|') + r.text;
        return out;
    }

    // These are the sell-mode deal buttons, and buy_buttons gives the buy side. The tests use both
    // to check which side a cool-down disabled.
    QList<QPushButton *> sell_buttons()
    {
        return {panel()->member_button, panel()->full_button, panel()->custom_sell_button};
    }
    QList<QPushButton *> buy_buttons()
    {
        return {panel()->cash_button, panel()->credit_button, panel()->custom_buy_button};
    }
};

// An empty list gives true.
bool all_enabled(const QList<QPushButton *> &buttons)
{
    for (auto *b : buttons)
        if (!b->isEnabled())
            return false;
    return true;
}

// An empty list gives true here as well.
bool none_enabled(const QList<QPushButton *> &buttons)
{
    for (auto *b : buttons)
        if (b->isEnabled())
            return false;
    return true;
}

// Drops a card id onto the list as a tile drag would; true when accepted.
bool drop_card(BuySellListView *list, const QByteArray &card_id,
               const QString &format = QString::fromLatin1(CARD_MIME_TYPE))
{
    // The mime data stays on the stack across both events, and sendEvent delivers each one
    // synchronously, so the data outlives its use.
    QMimeData mime;
    mime.setData(format, card_id);
    const QPointF at(10, 10);
    // The drop is only sent when the enter event was accepted, as a real drag would need. A
    // refused format stops here and reports false.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &drop);
    // Accepted means the view took the drop, even when the controller then refused the card with a
    // warning, as drop_by_mode shows.
    return drop.isAccepted();
}

// Wraps a price for the data tables. An invalid QVariant in a row stands for a null price.
QVariant price(double v)
{
    return QVariant(v);
}

// Maps the table form back to the optional the controller takes. Invalid means null, and any valid
// value, 0 included, becomes a price.
std::optional<double> opt(const QVariant &v)
{
    return v.isValid() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

} // namespace

class TestBuySellPanel : public QObject {
    Q_OBJECT
private slots:
    // Checks the dock placement, that the ui:: lookup helpers return the panel's own widgets, and
    // the defaults: Sell mode, price-mode index 0 and a custom amount of 0.
    void initial_layout()
    {
        Fixture f;
        MainWindow &w = f.w();
        QCOMPARE(ui::buy_sell_dock(w)->windowTitle(), QStringLiteral("Buy / Sell"));
        QCOMPARE(w.dockWidgetArea(ui::buy_sell_dock(w)), Qt::RightDockWidgetArea);
        QCOMPARE(ui::buy_sell_dock(w)->allowedAreas(), Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
        QCOMPARE(ui::buy_sell_cards_list(w), f.panel()->list);
        QCOMPARE(ui::price_mode_combo(w), f.panel()->price_mode_combo);
        QCOMPARE(ui::custom_amount_spin(w), f.panel()->custom_amount_spin);
        QCOMPARE(ui::custom_amount_spin(w)->value(), 0.0);
        QCOMPARE(ui::price_mode_combo(w)->currentIndex(), 0);
        // The list only accepts drops and copies them, so dragging a tile onto it never moves the
        // tile away.
        QCOMPARE(f.list()->dragDropMode(), QAbstractItemView::DropOnly);
        QCOMPARE(f.list()->defaultDropAction(), Qt::CopyAction);
        QCOMPARE(f.panel()->mode_button->text(), QStringLiteral("Sell"));
        // isHidden reads each widget's own hidden flag, so these checks hold whether or not the
        // window is shown on screen.
        for (QWidget *shown : std::initializer_list<QWidget *>{f.panel()->member_label, f.panel()->full_button,
                                                               f.panel()->member_button, f.panel()->custom_sell_button})
            QVERIFY(!shown->isHidden());
        for (QWidget *hidden :
             std::initializer_list<QWidget *>{f.panel()->cash_label, f.panel()->credit_label, f.panel()->cash_button,
                                              f.panel()->credit_button, f.panel()->custom_buy_button})
            QVERIFY(hidden->isHidden());
    }

    // Index 0 is sticker mode and index 1 is current mode. A null preferred price falls through to
    // the other price, but 0.00 is a real price and is kept. With both null the result is 0.
    void choose_price_data()
    {
        QTest::addColumn<int>("selector");
        QTest::addColumn<QVariant>("sticker");
        QTest::addColumn<QVariant>("current");
        QTest::addColumn<double>("expected");
        QTest::newRow("sticker: both") << 0 << price(10) << price(12) << 10.0;
        QTest::newRow("sticker: null falls through") << 0 << QVariant() << price(4.5) << 4.5;
        QTest::newRow("sticker: 0 is taken") << 0 << price(0) << price(4.5) << 0.0;
        QTest::newRow("sticker: both null") << 0 << QVariant() << QVariant() << 0.0;
        QTest::newRow("current: both") << 1 << price(10) << price(12) << 12.0;
        QTest::newRow("current: null falls through") << 1 << price(10) << QVariant() << 10.0;
        QTest::newRow("current: 0 is taken") << 1 << price(10) << price(0) << 0.0;
        QTest::newRow("current: both null") << 1 << QVariant() << QVariant() << 0.0;
    }
    void choose_price()
    {
        QFETCH(int, selector);
        QFETCH(QVariant, sticker);
        QFETCH(QVariant, current);
        QFETCH(double, expected);
        Fixture f;
        // The controller reads the combo when choosing a price, so the index must be set before
        // the call.
        ui::price_mode_combo(f.w())->setCurrentIndex(selector);
        QCOMPARE(f.w().counter().buy_sell().choose_price(opt(sticker), opt(current)), expected);
    }

    // With no price given, the price follows the combo, and the label names the mode even when the
    // price fell through: Eevee's null sticker gives 4.50 labelled Sticker. A given price without
    // a label is labelled Custom, and a given label always wins.
    void new_line_price_and_source_data()
    {
        QTest::addColumn<QString>("card_id");
        QTest::addColumn<int>("selector");
        QTest::addColumn<QVariant>("given_price");
        QTest::addColumn<QVariant>("given_source");
        QTest::addColumn<double>("expected_price");
        QTest::addColumn<QString>("expected_source");
        QTest::newRow("sticker") << kPikachu << 0 << QVariant() << QVariant() << 10.0 << "Sticker";
        QTest::newRow("current") << kPikachu << 1 << QVariant() << QVariant() << 12.0 << "Current";
        QTest::newRow("null sticker: current, labelled Sticker")
            << kNoSticker << 0 << QVariant() << QVariant() << 4.5 << "Sticker";
        QTest::newRow("sticker 0.00 stays 0") << kZero << 0 << QVariant() << QVariant() << 0.0 << "Sticker";
        QTest::newRow("caller's label kept") << kPikachu << 0 << QVariant() << QVariant(QStringLiteral("Market"))
                                             << 10.0 << "Market";
        QTest::newRow("given price: Custom") << kPikachu << 0 << price(7.25) << QVariant() << 7.25 << "Custom";
        QTest::newRow("given price and label")
            << kPikachu << 1 << price(7.25) << QVariant(QStringLiteral("Current")) << 7.25 << "Current";
    }
    void new_line_price_and_source()
    {
        QFETCH(QString, card_id);
        QFETCH(int, selector);
        QFETCH(QVariant, given_price);
        QFETCH(QVariant, given_source);
        QFETCH(double, expected_price);
        QFETCH(QString, expected_source);
        Fixture f;
        ui::price_mode_combo(f.w())->setCurrentIndex(selector);
        // Turns the table's QVariant into the optional label that add_card takes. An invalid cell
        // means no label.
        const std::optional<QString> source =
            given_source.isValid() ? std::optional<QString>(given_source.toString()) : std::nullopt;
        // Adds a raw line. The checks below expect quantity 1 and condition NM as defaults.
        f.w().counter().buy_sell().add_card(f.card(card_id), opt(given_price), QString(), LineKind::Raw,
                                        std::nullopt, std::nullopt, source);
        QCOMPARE(f.rows(), 1);
        QCOMPARE(f.line(0).base_price, expected_price);
        QCOMPARE(f.line(0).price_source_label, expected_source);
        QCOMPARE(f.line(0).card_id, std::optional<QString>(card_id));
        QCOMPARE(f.line(0).kind, LineKind::Raw);
        QCOMPARE(f.line(0).quantity, 1);
        QCOMPARE(f.line(0).condition_label, QStringLiteral("NM"));
        // A positive row height shows that the view laid out the new line, not only that the model
        // holds it.
        QVERIFY(f.list()->visualRect(f.model().index(0)).height() > 0);
        // A plain add must raise no prompt or message box.
        QVERIFY(f.boxes().isEmpty());
    }

    // Only a raw line in sell mode checks the copies on hand. Raichu has 0, so that case is
    // refused, while graded lines, variant lines and any buy pass.
    void stock_guard_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("refused");
        QTest::newRow("sell raw refused") << "sell" << "raw" << true;
        QTest::newRow("sell psa passes") << "sell" << "psa" << false;
        QTest::newRow("sell variant passes") << "sell" << "variant" << false;
        QTest::newRow("buy raw passes") << "buy" << "raw" << false;
    }
    void stock_guard()
    {
        QFETCH(QString, mode);
        QFETCH(QString, kind);
        QFETCH(bool, refused);
        Fixture f;
        f.w().counter().buy_sell().set_mode(deal_mode_from_string(mode));
        // A fixed price of 5.0 keeps the outcome independent of the price mode.
        f.w().counter().buy_sell().add_card(f.card(kEmpty), 5.0, QString(), line_kind_from_string(kind));
        QCOMPARE(f.rows(), refused ? 0 : 1);
        if (refused)
            QCOMPARE(f.boxes(), QStringList{QStringLiteral("warning|Not enough quantity|You cannot SELL 'Raichu' "
                                                           "because you have 0 copies on hand.")});
        else
            QVERIFY(f.boxes().isEmpty());
    }

    void graded_and_variant_lines()
    {
        Fixture f;
        Card tile_card = f.card(kPikachu);
        // The tile's copy may be stale: the rows are read fresh.
        tile_card.psa_entries.clear();
        tile_card.variants.clear();
        f.w().counter().buy_sell().add_psa(tile_card, 10);
        f.w().counter().buy_sell().add_variant(tile_card, QStringLiteral("Stamped"));
        f.w().counter().buy_sell().add_psa(tile_card, 9);                            // no such grade
        f.w().counter().buy_sell().add_variant(tile_card, QStringLiteral("stamped")); // names match exactly
        // Grade 9 and the lower-case "stamped" found no row, so only the first two calls made
        // lines.
        QCOMPARE(f.rows(), 2);

        const BuySellLine &psa = f.line(0);
        QCOMPARE(psa.kind, LineKind::Psa);
        QCOMPARE(psa.psa_grade, std::optional<int>(10));
        QCOMPARE(psa.base_price, 250.0); // sticker null: falls through to current
        QCOMPARE(psa.price_source_label, QStringLiteral("Sticker"));
        // The label is a leading blank, the name, #number, the suffix in brackets, two spaces and
        // the price to cents.
        QCOMPARE(line_label(psa), QStringLiteral(" Pikachu #25 (Psa: 10)  $250.00"));

        const BuySellLine &variant = f.line(1);
        QCOMPARE(variant.kind, LineKind::Variant);
        QCOMPARE(variant.variant_name, std::optional<QString>(QStringLiteral("Stamped")));
        QCOMPARE(variant.base_price, 3.0);
        QCOMPARE(variant.label_suffix, QStringLiteral("(Variant: Stamped)"));
        QCOMPARE(variant.card_id, std::optional<QString>(kPikachu));

        // Switching to current mode changes only lines added afterwards, so the Stamped variant
        // now prices at 4.00.
        ui::price_mode_combo(f.w())->setCurrentIndex(1);
        f.w().counter().buy_sell().add_variant(tile_card, QStringLiteral("Stamped"));
        QCOMPARE(f.line(2).base_price, 4.0);
        QCOMPARE(f.line(2).price_source_label, QStringLiteral("Current"));
        // Adding lines must leave the session with no open transaction.
        QVERIFY(!f.session().in_transaction());
    }

    // Buy shows 60% cash and 70% credit, rounded down. 100 gives 60 and 70. 57.50 gives 34.50 and
    // 40.25, shown as 30 and 40, so these figures step by five. 10.99 gives 6.59 and 7.69, shown
    // as 6 and 7 with no five-step. 350 × 0.7 may land at 244.99999 yet must show 245. 58.33 × 0.6
    // = 34.998 must drop to 30, not round up to 35. Sell shows 95% to the cent, so 19.99 gives
    // 18.99.
    void totals_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QList<double>>("prices");
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("figures");
        QTest::newRow("buy 100") << "buy" << QList<double>{100.0} << "$100.00" << "$60.00 $70.00";
        QTest::newRow("buy 57.50") << "buy" << QList<double>{57.5} << "$57.50" << "$30.00 $40.00";
        QTest::newRow("buy 50: 30 stays") << "buy" << QList<double>{50.0} << "$50.00" << "$30.00 $35.00";
        QTest::newRow("buy 10.99: no fives") << "buy" << QList<double>{10.99} << "$10.99" << "$6.00 $7.00";
        QTest::newRow("buy 350: 244.99999 is 245") << "buy" << QList<double>{350.0} << "$350.00"
                                                   << "$210.00 $245.00";
        QTest::newRow("buy 58.33: 34.998 goes down") << "buy" << QList<double>{58.33} << "$58.33"
                                                     << "$30.00 $40.00";
        QTest::newRow("buy 0.1 + 0.2 lines") << "buy" << QList<double>{0.1, 0.2} << "$0.30" << "$0.00 $0.00";
        QTest::newRow("buy empty") << "buy" << QList<double>{} << "$0.00" << "$0.00 $0.00";
        QTest::newRow("sell 19.99") << "sell" << QList<double>{19.99} << "$19.99" << "$18.99";
        QTest::newRow("sell two lines") << "sell" << QList<double>{10.0, 10.0} << "$20.00" << "$19.00";
    }
    void totals()
    {
        QFETCH(QString, mode);
        QFETCH(QList<double>, prices);
        QFETCH(QString, total);
        QFETCH(QString, figures);
        Fixture f;
        f.w().counter().buy_sell().set_mode(deal_mode_from_string(mode));
        const Card card = f.card(kPikachu);
        // Each price becomes a separate line, so Total Cards equals the number of prices.
        for (double p : prices)
            f.w().counter().buy_sell().add_card(card, p);
        BuySellPanel *p = f.panel();
        QCOMPARE(p->total_price_label->text(), QStringLiteral("Total Price: ") + total);
        QCOMPARE(p->total_cards_label->text(), QStringLiteral("Total Cards: %1").arg(prices.size()));
        // The buy figures come as one space-separated string: cash first, then credit.
        if (mode == QLatin1String("buy")) {
            const QStringList parts = figures.split(QLatin1Char(' '));
            QCOMPARE(p->cash_label->text(), QStringLiteral("Total Cash (60%): ") + parts[0]);
            QCOMPARE(p->credit_label->text(), QStringLiteral("Total Credit (70%): ") + parts[1]);
        } else {
            QCOMPARE(p->member_label->text(), QStringLiteral("Member Buy (95%): ") + figures);
        }
    }

    // Total Cards counts lines, not copies. Setting row 0 to quantity 3 makes the price 3 × 10 +
    // 10 = 40, while the card count stays 2.
    void lines_count_not_copies_and_follow_changes()
    {
        Fixture f;
        const Card card = f.card(kPikachu);
        f.w().counter().buy_sell().add_card(card);
        f.w().counter().buy_sell().add_card(card); // never merged
        QCOMPARE(f.rows(), 2);
        // Both calls must be taken, and the total of 40 shows that the second quantity replaces
        // the first rather than adding to it.
        QVERIFY(f.model().set_quantity(0, 2));
        QVERIFY(f.model().set_quantity(0, 3));
        QCOMPARE(f.panel()->total_cards_label->text(), QStringLiteral("Total Cards: 2"));
        QCOMPARE(f.panel()->total_price_label->text(), QStringLiteral("Total Price: $40.00"));
        QCOMPARE(f.w().counter().buy_sell().total_price(), 40.0);
        QCOMPARE(f.w().counter().buy_sell().total_cards(), 2);

        // The line's "X" takes out its own row.
        f.list()->show_editor(f.model().index(0));
        // The editor is an index widget on the row and only exists after show_editor opened it.
        auto *editor = qobject_cast<BuySellLineEditor *>(f.list()->indexWidget(f.model().index(0)));
        QVERIFY(editor);
        QTest::mouseClick(editor->remove_button(), Qt::LeftButton);
        QCOMPARE(f.rows(), 1);
        QCOMPARE(f.panel()->total_price_label->text(), QStringLiteral("Total Price: $10.00"));
        QCOMPARE(f.panel()->total_cards_label->text(), QStringLiteral("Total Cards: 1"));

        // clear() empties the model and the totals follow, so the member figure also goes back to
        // $0.00.
        f.w().counter().buy_sell().clear();
        QCOMPARE(f.rows(), 0);
        QCOMPARE(f.panel()->total_price_label->text(), QStringLiteral("Total Price: $0.00"));
        QCOMPARE(f.panel()->member_label->text(), QStringLiteral("Member Buy (95%): $0.00"));
    }

    // Builds the same context menu the delegate would and passes it the delegate's ask_int, so the
    // integer prompt goes through the window's scripted prompter.
    void custom_price_through_window_prompter()
    {
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu), 12.5);
        auto *delegate = qobject_cast<BuySellLineDelegate *>(f.list()->itemDelegate());
        QVERIFY(delegate);
        // The menu is owned here and freed when the test ends. The null parent keeps it off any
        // widget.
        std::unique_ptr<QMenu> menu(build_line_menu(f.model(), f.model().index(0), delegate->ask_int, nullptr));
        QAction *custom = nullptr;
        for (QAction *a : menu->actions())
            if (a->text() == QLatin1String("Custom"))
                custom = a;
        QVERIFY(custom);
        // The answer 12 replaces the 12.50 price with a whole 12.00.
        f.prompter->answers.enqueue(12);
        custom->trigger();
        QCOMPARE(f.line(0).base_price, 12.0);
        QCOMPARE(f.panel()->total_price_label->text(), QStringLiteral("Total Price: $12.00"));
        // A null answer leaves the price at 12.00, but the prompt is still recorded, so two
        // identical int prompts appear in the check below.
        f.prompter->answers.enqueue(QVariant()); // Cancel
        custom->trigger();
        QCOMPARE(f.line(0).base_price, 12.0);
        QCOMPARE(f.boxes(), (QStringList{"int|Select Value|Enter an integer:", "int|Select Value|Enter an integer:"}));
    }

    // Toggling the mode button flips the mode, the button's text and style, and which totals and
    // buttons show. It also moves the price-mode combo to current in buy mode and back to sticker
    // in sell mode. Lines already in the list keep their price.
    void mode_switch()
    {
        Fixture f;
        MainWindow &w = f.w();
        BuySellPanel *p = f.panel();
        w.counter().buy_sell().add_card(f.card(kPikachu)); // sticker 10

        p->mode_button->click();
        QCOMPARE(w.counter().buy_sell().mode, DealMode::Buy);
        QCOMPARE(p->mode_button->text(), QStringLiteral("Buy"));
        QVERIFY(p->mode_button->styleSheet().contains(QStringLiteral("rgb(255, 105, 97)")));
        QCOMPARE(ui::price_mode_combo(w)->currentIndex(), 1);
        QVERIFY(!p->cash_label->isHidden() && !p->cash_button->isHidden() && !p->custom_buy_button->isHidden());
        QVERIFY(p->member_label->isHidden() && p->full_button->isHidden() && p->custom_sell_button->isHidden());
        // 60% of the sticker price of 10 is 6.00.
        QCOMPARE(p->cash_label->text(), QStringLiteral("Total Cash (60%): $6.00"));

        w.counter().buy_sell().add_card(f.card(kPikachu)); // current 12 now
        QCOMPARE(f.line(0).base_price, 10.0);
        QCOMPARE(f.line(1).base_price, 12.0);
        QCOMPARE(f.line(1).price_source_label, QStringLiteral("Current"));

        p->mode_button->click();
        QCOMPARE(w.counter().buy_sell().mode, DealMode::Sell);
        QCOMPARE(p->mode_button->text(), QStringLiteral("Sell"));
        QVERIFY(p->mode_button->styleSheet().contains(QStringLiteral("rgb(119, 221, 119)")));
        QCOMPARE(ui::price_mode_combo(w)->currentIndex(), 0);
        QVERIFY(!p->member_label->isHidden() && p->cash_label->isHidden());
        // Back in sell mode, 95% of 10 + 12 = 22 is 20.90. The 12.00 line added in buy mode keeps
        // its current price.
        QCOMPARE(p->member_label->text(), QStringLiteral("Member Buy (95%): $20.90"));
        QCOMPARE(f.line(1).base_price, 12.0);
    }

    // Names are trimmed before use, and an empty name shows as "Custom item". The line price 5.00
    // × 3 shows on the line as 15.00.
    void custom_line_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("named, blanks trimmed") << "  Sleeves  " << "Sleeves  $15.00";
        QTest::newRow("empty name") << "" << "Custom item  $15.00";
    }
    void custom_line()
    {
        QFETCH(QString, name);
        QFETCH(QString, label);
        Fixture f;
        f.w().counter().buy_sell().add_card(f.card(kPikachu)); // 10.00
        // Pikachu's line is 10.00, so the total below is 10 + 15 = 25, while Total Cards counts
        // two lines.
        f.add_custom(name, 5.0, 3);
        QCOMPARE(f.prompter->dialog_titles, QStringList{QStringLiteral("Add Custom Item")});
        QCOMPARE(f.rows(), 2);
        const BuySellLine &line = f.line(1);
        QCOMPARE(line_label(line), label);
        QCOMPARE(line_info(line), QStringLiteral("| 3 | NM"));
        // A custom line has neither a card id nor a card. Its trimmed name is kept in
        // variant_name.
        QVERIFY(!line.card_id);
        QVERIFY(!line.card);
        QCOMPARE(line.kind, LineKind::Custom);
        QCOMPARE(line.variant_name, std::optional<QString>(name.trimmed()));
        QCOMPARE(line.quantity, 3);
        QCOMPARE(line.price_source_label, QString());
        QCOMPARE(line.label_suffix, QString());
        QCOMPARE(f.panel()->total_price_label->text(), QStringLiteral("Total Price: $25.00"));
        QCOMPARE(f.panel()->total_cards_label->text(), QStringLiteral("Total Cards: 2"));
    }

    void custom_line_cancelled()
    {
        Fixture f;
        f.w().counter().buy_sell().add_custom(); // no handler queued: Cancel
        // The dialog still opens and is recorded even though it was cancelled.
        QCOMPARE(f.prompter->dialog_titles, QStringList{QStringLiteral("Add Custom Item")});
        QCOMPARE(f.rows(), 0);
    }

    // Uses the dialog directly, with no window or prompter. The test checks the spin ranges, the
    // price prefix and that get_values trims the name.
    void custom_dialog_fields()
    {
        CustomBuySellDialog d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Add Custom Item"));
        QCOMPARE(d.price_spin()->maximum(), 1000000.0);
        QCOMPARE(d.price_spin()->decimals(), 2);
        QCOMPARE(d.price_spin()->prefix(), QStringLiteral("$"));
        QCOMPARE(d.quantity_spin()->minimum(), 1);
        QCOMPARE(d.quantity_spin()->maximum(), 1000000);
        d.name_edit()->setText(QStringLiteral("  Dice  "));
        d.price_spin()->setValue(2.5);
        d.quantity_spin()->setValue(4);
        const auto [name, price, quantity] = d.get_values();
        QCOMPARE(name, QStringLiteral("Dice"));
        QCOMPARE(price, 2.5);
        QCOMPARE(quantity, 4);
    }

    // Each row breaks one condition: the button does not match the mode, the list is empty, or the
    // custom amount is 0. Each refusal shows exactly one box, keeps the list as it was and logs no
    // deal.
    void custom_deal_refusals_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("sell_button");
        QTest::addColumn<bool>("with_line");
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("box");
        QTest::newRow("sell in buy mode")
            << "buy" << true << true << 10.0 << "information|Wrong mode|Switch to SELL mode to use Custom Sell.";
        QTest::newRow("buy in sell mode")
            << "sell" << false << true << 10.0 << "information|Wrong mode|Switch to BUY mode to use Custom Buy.";
        QTest::newRow("sell, empty list")
            << "sell" << true << false << 10.0 << "information|No items|There are no cards in the Buy/Sell list.";
        QTest::newRow("buy, empty list")
            << "buy" << false << false << 10.0 << "information|No items|There are no cards in the Buy/Sell list.";
        QTest::newRow("sell, amount 0")
            << "sell" << true << true << 0.0 << "warning|Invalid Amount|Enter a valid dollar amount.";
        QTest::newRow("buy, amount 0")
            << "buy" << false << true << 0.0 << "warning|Invalid Amount|Enter a valid dollar amount.";
    }
    void custom_deal_refusals()
    {
        QFETCH(QString, mode);
        QFETCH(bool, sell_button);
        QFETCH(bool, with_line);
        QFETCH(double, amount);
        QFETCH(QString, box);
        Fixture f;
        f.w().counter().buy_sell().set_mode(deal_mode_from_string(mode));
        if (with_line)
            f.add_custom(QStringLiteral("Binder"), 20.0, 1);
        // Only the custom buttons read the amount. The value 10 keeps the amount valid in the rows
        // that test the other conditions.
        ui::custom_amount_spin(f.w())->setValue(amount);
        if (sell_button)
            f.w().counter().buy_sell().custom_sell();
        else
            f.w().counter().buy_sell().custom_buy();
        QCOMPARE(f.boxes(), QStringList{box});
        QCOMPARE(f.rows(), with_line ? 1 : 0);
        QVERIFY(f.sessions().isEmpty());
        // A refusal starts no cool-down.
        QVERIFY(all_enabled(f.sell_buttons()) && all_enabled(f.buy_buttons()));
    }

    // Each row commits one custom line of line_price through a named panel button. Member gives 20
    // × 0.95 = 19. Cash gives 57.5 × 0.6 = 34.5, recorded exactly, unlike the rounded cash label.
    // Credit gives 100 × 0.7 = 70. The custom deals record the 40 from the amount spin.
    void deals_record_rate_and_amount_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("button");
        QTest::addColumn<double>("line_price");
        QTest::addColumn<QString>("rate_label");
        QTest::addColumn<QString>("mode_text");
        QTest::addColumn<double>("final_amount");
        QTest::newRow("full") << "sell" << "fullDealButton" << 20.0 << "Full 100%" << "Sell" << 20.0;
        QTest::newRow("member") << "sell" << "memberDealButton" << 20.0 << "Member 95%" << "Sell" << 19.0;
        QTest::newRow("cash: exact product") << "buy" << "cashDealButton" << 57.5 << "Cash 60%" << "Buy" << 34.5;
        QTest::newRow("credit") << "buy" << "creditDealButton" << 100.0 << "Credit 70%" << "Buy" << 70.0;
        QTest::newRow("custom sell") << "sell" << "customSellButton" << 75.0 << "Custom Sell $" << "Sell" << 40.0;
        QTest::newRow("custom buy") << "buy" << "customBuyButton" << 75.0 << "Custom Buy $" << "Buy" << 40.0;
    }
    void deals_record_rate_and_amount()
    {
        QFETCH(QString, mode);
        QFETCH(QString, button);
        QFETCH(double, line_price);
        QFETCH(QString, rate_label);
        QFETCH(QString, mode_text);
        QFETCH(double, final_amount);
        Fixture f;
        f.w().counter().buy_sell().set_mode(deal_mode_from_string(mode));
        f.add_custom(QStringLiteral("Binder"), line_price, 1);
        ui::custom_amount_spin(f.w())->setValue(40.0);
        // Buttons are found by object name, so renaming one breaks this lookup.
        auto *b = f.panel()->findChild<QPushButton *>(button);
        QVERIFY(b);
        b->click();
        QCOMPARE(f.sessions().size(), 1);
        const SessionTransaction t = f.sessions().first();
        QCOMPARE(t.rate_label, rate_label);
        QCOMPARE(t.mode, mode_text);
        // qFuzzyCompare allows for the small binary error in products such as 57.5 × 0.6.
        QVERIFY(qFuzzyCompare(t.total_price, line_price));
        QVERIFY2(qFuzzyCompare(t.final_amount, final_amount), qPrintable(QString::number(t.final_amount)));
        QCOMPARE(f.rows(), 0);
        QCOMPARE(ui::custom_amount_spin(f.w())->value(), 40.0); // kept after a deal
        // After a commit the list is empty, the amount spin is untouched, and the committing
        // mode's three buttons are disabled.
        QVERIFY(none_enabled(mode == QLatin1String("sell") ? f.sell_buttons() : f.buy_buttons()));
    }

    // The other mode's rate buttons are silent no-ops: no box, no log record, no line removed and
    // no cool-down.
    void rate_buttons_ignore_the_other_mode()
    {
        Fixture f;
        f.add_custom(QStringLiteral("Binder"), 10.0, 1);
        f.w().counter().buy_sell().cash_deal(); // sell mode
        f.w().counter().buy_sell().credit_deal();
        f.w().counter().buy_sell().set_mode(DealMode::Buy);
        // full_deal is reached through the counter itself here, while the other three go through
        // buy_sell.
        f.w().counter().full_deal();
        f.w().counter().buy_sell().member_deal();
        QVERIFY(f.boxes().isEmpty());
        QVERIFY(f.sessions().isEmpty());
        QCOMPARE(f.rows(), 1);
        QVERIFY(all_enabled(f.sell_buttons()) && all_enabled(f.buy_buttons()));
    }

    // A commit disables its own mode's buttons for about two seconds, and clicks during that time
    // commit nothing. Once the buttons are enabled again, the next click commits.
    void cool_down_commits_once()
    {
        Fixture f;
        f.w().counter().buy_sell().set_mode(DealMode::Buy);
        f.add_custom(QStringLiteral("Binder"), 10.0, 1);
        QElapsedTimer clock;
        clock.start();
        f.panel()->cash_button->click();
        QVERIFY(none_enabled(f.buy_buttons()));
        QVERIFY(all_enabled(f.sell_buttons()));
        // A second line is added so that a wrongly allowed commit would show up as an extra
        // session record.
        f.add_custom(QStringLiteral("Binder"), 10.0, 1);
        f.panel()->cash_button->click(); // within the two seconds
        f.panel()->custom_buy_button->click();
        // Only the first click committed, so the second Binder line is still in the list.
        QCOMPARE(f.sessions().size(), 1);
        QCOMPARE(f.rows(), 1);

        // Waits up to five seconds for the buttons to come back. The elapsed check catches an
        // early re-enable and allows about 100 ms of timer slack.
        QTRY_VERIFY_WITH_TIMEOUT(all_enabled(f.buy_buttons()), 5000);
        QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
        f.panel()->cash_button->click();
        QCOMPARE(f.sessions().size(), 2);
        QVERIFY(none_enabled(f.buy_buttons()));
    }

    // Only the card mime type is accepted at drag enter, so plain text is refused before any drop.
    void drop_format_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("card id") << QString::fromLatin1(CARD_MIME_TYPE) << true;
        QTest::newRow("plain text") << "text/plain" << false;
    }
    void drop_format()
    {
        QFETCH(QString, format);
        QFETCH(bool, accepted);
        Fixture f;
        f.w().counter().buy_sell().set_mode(DealMode::Buy);
        QCOMPARE(drop_card(f.list(), kPikachu.toUtf8(), format), accepted);
        QCOMPARE(f.rows(), accepted ? 1 : 0);
    }

    // In sell mode the view still accepts a drop the controller refuses, and the warning names the
    // card and its stock.
    void drop_by_mode()
    {
        Fixture f;
        // Sell mode, no base copies: refused, nothing added.
        QVERIFY(drop_card(f.list(), kEmpty.toUtf8()));
        QCOMPARE(f.rows(), 0);
        QCOMPARE(f.boxes(), QStringList{QStringLiteral("warning|Not enough quantity|You cannot SELL 'Raichu' because "
                                                       "you have 0 copies on hand.")});

        f.w().counter().buy_sell().set_mode(DealMode::Buy);
        QVERIFY(drop_card(f.list(), kEmpty.toUtf8()));
        QCOMPARE(f.rows(), 1);
        QCOMPARE(f.line(0).card_id, std::optional<QString>(kEmpty));
        QCOMPARE(f.line(0).base_price, 6.0); // buy mode prices at current
        QCOMPARE(f.line(0).kind, LineKind::Raw);

        // The same card again is a second line.
        QVERIFY(drop_card(f.list(), kEmpty.toUtf8()));
        QCOMPARE(f.rows(), 2);
        QCOMPARE(f.panel()->total_price_label->text(), QStringLiteral("Total Price: $12.00"));
        QVERIFY(!f.session().in_transaction());
    }

    // Unknown ids and an empty payload are not accepted at all and raise no box, unlike a known
    // card that is refused for lack of stock.
    void drop_unknown_card()
    {
        Fixture f;
        f.w().counter().buy_sell().set_mode(DealMode::Buy);
        QVERIFY(!drop_card(f.list(), QByteArrayLiteral("no-such-card")));
        QVERIFY(!drop_card(f.list(), QByteArray()));
        QCOMPARE(f.rows(), 0);
        QVERIFY(f.boxes().isEmpty());
    }
};

// QTEST_MAIN provides main() and runs every private slot. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestBuySellPanel)
#include "test_buy_sell_panel.moc"
