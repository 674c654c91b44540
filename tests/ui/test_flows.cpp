/*
 * Runs the card, price-refresh and counter flows over an in-memory backend double and checks what
 * they do, text for text. Env ties the double, a scripted prompter, a direct call runner, the
 * inventory events and a fake counter view into one fixture, and routes signals and view changes
 * into a single ordered log. Each test builds a fresh Env, queues prompt answers or dialog
 * handlers, makes one flow call, then compares the double's recorded calls, the boxes and prompts
 * shown, and the log. A shared failure table sets one backend call to fail with each error kind,
 * and checks that no write follows it and the user sees the right box.
 */
#include "core/bounds.h"
// The flows over a backend double: which calls they make with which values,
// the boxes they show when a call is refused or fails, and what they tell
// the window.
#include "core/settings.h"
#include "services/email_service.h"
#include "ui/dialogs/card_dialog.h"
#include "ui/dialogs/sticker_price_picker_dialog.h"
#include "ui/flows/card_flows.h"
#include "ui/flows/counter_flows.h"
#include "ui/flows/price_refresh_flows.h"

#include "support/fake_inventory_backend.h"
#include "support/scripted_prompter.h"
#include "support/smtp_server.h"

#include <QDoubleSpinBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace torva;
using torva::test::FakeInventoryBackend;
using torva::test::ScriptedPrompter;

namespace {

// The buy/sell list and the session log; what the flows change goes to `log`.
class FakeCounterView final : public CounterView {
public:
    // The log is held by reference, so the view's changes and Env's signal handlers land in one
    // ordered list.
    explicit FakeCounterView(QStringList &log) : m_log(log) {}

    // Tests fill this list; buy_sell_lines hands it to the flows as the current buy/sell list.
    QList<BuySellLine> lines;
    DealMode mode = DealMode::Sell;
    // Returned by session_totals; the summary tests set the first value to stand for the session's
    // sales, and a zero there counts as an empty session.
    std::pair<double, double> totals{0.0, 0.0};
    QString report;
    QList<SessionTransaction> transactions;
    // Whatever show_buy_sell_lines received last, so load_held_list can check how the held items
    // became lines.
    QList<BuySellLine> shown_lines;

    QList<BuySellLine> buy_sell_lines() const override { return lines; }
    DealMode deal_mode() const override { return mode; }
    // Also empties lines, so a test can tell whether a deal cleared the list: after an unknown
    // outcome it still has its line.
    void clear_buy_sell_list() override
    {
        m_log << QStringLiteral("clear_buy_sell_list");
        lines.clear();
    }
    void show_buy_sell_lines(DealMode shown_mode, const QList<BuySellLine> &shown) override
    {
        // Logs the mode and the number of lines, for example "show_buy_sell_lines buy 4".
        m_log << QStringLiteral("show_buy_sell_lines %1 %2").arg(to_string(shown_mode)).arg(shown.size());
        mode = shown_mode;
        shown_lines = shown;
    }
    void add_transaction(const SessionTransaction &record) override
    {
        // Logs the record's mode text, "Sell" or "Buy", after the prefix.
        m_log << QStringLiteral("add_transaction ") + record.mode;
        transactions << record;
    }
    std::pair<double, double> session_totals() const override { return totals; }
    QString session_report() const override { return report; }

private:
    QStringList &m_log;
};

QString num(const std::optional<double> &v)
{
    // QString::number writes the shortest form, so 13.0 appears as "13" and 12.4 as "12.4"; an
    // empty value is "-".
    return v ? QString::number(*v) : QStringLiteral("-");
}

CardPSA graded_line(const QString &card_id, int grade, int quantity, double current, double sticker)
{
    // Braced in declaration order: an empty first member, then card id, grade, quantity, current
    // price and sticker price.
    return {std::nullopt, card_id, grade, quantity, current, sticker};
}

CardVariant variant_line(const QString &card_id, const QString &name, int quantity, double current, double sticker)
{
    return {std::nullopt, card_id, name, quantity, current, sticker};
}

// c1 "Abra": 3 plain copies at 3.5 / 4.
Card abra()
{
    Card c;
    c.id = QStringLiteral("c1");
    c.name = QStringLiteral("Abra");
    c.set_id = QStringLiteral("base1");
    c.card_number = QStringLiteral("1");
    c.quantity = 3;
    c.current_value = 3.5;
    c.sticker_price = 4.0;
    return c;
}

// c2 "Gengar": 1 plain copy at 12 without a sticker, PSA 9 without prices,
// PSA 10 at 50 / 55, and "Stamped" (no sticker), "On Hold" and "Reverse" (sticker 4).
Card gengar()
{
    Card c;
    c.id = QStringLiteral("c2");
    c.name = QStringLiteral("Gengar");
    c.set_id = QStringLiteral("base1");
    c.card_number = QStringLiteral("7");
    c.quantity = 1;
    c.current_value = 12.0;
    // PSA 9 has both prices at 0, so the refresh tests treat its sticker as unset.
    c.psa_entries = {graded_line(c.id, 9, 2, 0.0, 0.0), graded_line(c.id, 10, 1, 50.0, 55.0)};
    // The On Hold variant uses the ON_HOLD_VARIANT name; the variant refresh tests expect it never
    // to be looked up.
    c.variants = {variant_line(c.id, QStringLiteral("Stamped"), 1, 8.0, 0.0),
                  variant_line(c.id, ON_HOLD_VARIANT, 1, 12.0, 0.0),
                  variant_line(c.id, QStringLiteral("Reverse"), 1, 3.0, 4.0)};
    return c;
}

Set base_set()
{
    // The set name "Base" appears in the set-refresh messages, and the set id "base1" in the
    // lookup and the signal.
    Set s;
    s.set_id = QStringLiteral("base1");
    s.set_name = QStringLiteral("Base");
    return s;
}

// "psa8 cur=30 stk=30 fill log note=..."
QString line_text(const LinePrice &l)
{
    // Variant labels are the quoted variant name; graded labels are "psa" plus the grade, or
    // "psa-" without one. The flags follow in a fixed order: fill, log, note.
    QString label = QStringLiteral("raw");
    if (l.kind == LineKind::Psa)
        label = QStringLiteral("psa") + (l.psa_grade ? QString::number(*l.psa_grade) : QStringLiteral("-"));
    else if (l.kind == LineKind::Variant)
        label = QLatin1Char('\'') + l.variant_name + QLatin1Char('\'');
    QString text = QStringLiteral("%1 cur=%2 stk=%3").arg(label, num(l.current_price), num(l.sticker_price));
    if (l.sticker_when_unset)
        text += QStringLiteral(" fill");
    if (l.log_history)
        text += QStringLiteral(" log");
    if (l.note)
        text += QStringLiteral(" note=") + *l.note;
    return text;
}

QStringList lines_text(const PriceChanges &changes)
{
    QStringList out;
    for (const LinePrice &l : changes.lines)
        out << line_text(l);
    // The closing note, when there is one, comes after every line.
    if (changes.closing_note)
        out << QStringLiteral("closing note=") + *changes.closing_note;
    return out;
}

BuySellLine sale_line(const QString &card_id, LineKind kind, int quantity, double price)
{
    // The condition fields are left at their defaults, which the deal request then shows as
    // "NM*1".
    BuySellLine line;
    line.card_id = card_id;
    line.kind = kind;
    line.quantity = quantity;
    line.base_price = price;
    line.price_source_label = QStringLiteral("Sticker");
    return line;
}

BuySellLine custom_line(const QString &name, int quantity, double price)
{
    // A custom line has no card id; its name goes in variant_name, so the deal input shows it as
    // "custom 'Sleeves' -".
    BuySellLine line;
    line.kind = LineKind::Custom;
    line.variant_name = name;
    line.quantity = quantity;
    line.base_price = price;
    line.price_source_label = QStringLiteral("Custom");
    return line;
}

// "psa10 c2 x1 @60 LP*0.85 Current"
QString deal_input_text(const DealLineInput &in)
{
    // Only graded lines get a grade after the kind name; an empty card id is written as "-".
    QString label = to_string(in.line_kind);
    if (in.line_kind == LineKind::Psa && in.psa_grade)
        label += QString::number(*in.psa_grade);
    if (in.variant_name)
        label += QStringLiteral(" '%1'").arg(*in.variant_name);
    return QStringLiteral("%1 %2 x%3 @%4 %5*%6 %7")
        .arg(label, in.card_id.isEmpty() ? QStringLiteral("-") : in.card_id, QString::number(in.quantity),
             QString::number(in.base_price), in.condition_label, QString::number(in.condition_multiplier),
             in.price_source);
}

// These three texts are built into the expected box texts, so the table checks that each flow
// passes the backend's own text through to the user.
const QString kFailureText = QStringLiteral("disk I/O error");
const QString kGoneText = QStringLiteral("card c1 no longer exists");
const QString kUnknownText = QStringLiteral("the connection was lost");

BackendError error_of(BackendError::Kind kind)
{
    switch (kind) {
    case BackendError::Kind::NotFound:
        return BackendError::not_found(kGoneText);
    case BackendError::Kind::Refused:
        return BackendError::refused(QStringLiteral("Not now"), QStringLiteral("Try later"));
    case BackendError::Kind::Conflict:
        return BackendError::conflict(QStringLiteral("Changed"), QStringLiteral("Changed at another counter"));
    case BackendError::Kind::Unknown:
        // Carries its own title, "Deal outcome unknown"; the table expects the deal flow to show
        // that title, while the card-delete flow shows "Outcome unknown".
        return BackendError(BackendError::Kind::Unknown, kUnknownText, QStringLiteral("Deal outcome unknown"));
    case BackendError::Kind::SignInRequired:
        // The table never expects a box for this kind.
        return BackendError(BackendError::Kind::SignInRequired, QStringLiteral("sign in again"));
    case BackendError::Kind::Failure:
        break;
    }
    return BackendError::failure(kFailureText);
}

// The calls that change stored data; none may be recorded after the call the test made fail.
const QStringList kWrites = {
    QStringLiteral("create_card"), QStringLiteral("save_card"),          QStringLiteral("delete_card"),
    QStringLiteral("hold_one_copy"), QStringLiteral("set_quantity"),     QStringLiteral("set_price"),
    QStringLiteral("attach_image"), QStringLiteral("apply_prices"),      QStringLiteral("save_market_prices"),
    QStringLiteral("commit_deal"), QStringLiteral("save_hold"),          QStringLiteral("delete_hold"),
};

bool is_write(const QString &call)
{
    // The double records calls as a name and then the arguments, for example "set_quantity c1 3
    // 0", so only the first word is compared.
    return kWrites.contains(call.section(QLatin1Char(' '), 0, 0));
}

const QString kTo = QStringLiteral("owner@shop.test");
// The SMTP account shared by Env's mail service and the test mail server, so that sign-in succeeds
// against the server.
const QString kSmtpUser = QStringLiteral("till@shop.test");
const QString kSmtpPassword = QStringLiteral("Kassen-Passwort-3");

// Everything a flow works with, over the double holding Abra and Gengar.
struct Env {
    // Members are built in declaration order: view needs log to exist, and ctx refers to backend,
    // prompter, runner and events, so ctx comes last.
    FakeInventoryBackend backend;
    ScriptedPrompter prompter;
    DirectCallRunner runner;
    InventoryEvents events;
    // The window's side, in order: signals, list changes, the details callback.
    QStringList log;
    FakeCounterView view{log};
    Settings settings;
    // Nothing listens on port 1: a mail that gets this far fails.
    std::unique_ptr<EmailService> email =
        std::make_unique<EmailService>(QStringLiteral("127.0.0.1"), 1, kSmtpUser, kSmtpPassword, kSmtpUser);
    // Counts how often a flow asks the factory for the mail service; a zero proves no e-mail was
    // even prepared.
    int email_asks = 0;
    FlowContext ctx{backend, prompter, runner, events, nullptr};

    Env()
    {
        backend.cards.insert(QStringLiteral("c1"), abra());
        backend.cards.insert(QStringLiteral("c2"), gengar());
        // Each handler uses events as its context, so it is disconnected when events is destroyed.
        QObject::connect(&events, &InventoryEvents::card_prices_changed, &events, [this](const Card &c) {
            log << QStringLiteral("card_prices_changed %1 cur=%2 stk=%3")
                       .arg(c.id, num(c.current_value), num(c.sticker_price));
        });
        QObject::connect(&events, &InventoryEvents::stock_changed, &events, [this](bool my, bool all) {
            log << QStringLiteral("stock_changed my=%1 all=%2").arg(int(my)).arg(int(all));
        });
        QObject::connect(&events, &InventoryEvents::cards_changed, &events,
                         [this] { log << QStringLiteral("cards_changed"); });
        QObject::connect(&events, &InventoryEvents::base_quantity_saved, &events,
                         [this](const QString &id, int quantity) {
                             log << QStringLiteral("base_quantity_saved %1 %2").arg(id).arg(quantity);
                         });
        QObject::connect(&events, &InventoryEvents::my_cards_membership_changed, &events,
                         [this] { log << QStringLiteral("my_cards_membership_changed"); });
        QObject::connect(&events, &InventoryEvents::set_prices_changed, &events,
                         [this](const QString &set_id) { log << QStringLiteral("set_prices_changed ") + set_id; });
        settings.set(QStringLiteral("email"), kTo);
        // The device name appears in the summary subject, "Session Summary - Till 2".
        settings.set(QStringLiteral("device_name"), QStringLiteral("Till 2"));
    }

    // Each call builds a new flow over the same context; a test that needs one CounterFlows for
    // several calls keeps the object itself.
    CardFlows cards() { return CardFlows(ctx); }
    PriceRefreshFlows prices() { return PriceRefreshFlows(ctx); }
    CounterFlows counter()
    {
        // The factory is asked for the service at send time and returns whatever email holds then,
        // so summary_email can replace the service before the flow asks for it.
        return CounterFlows(ctx, view, settings, [this]() -> EmailService & {
            ++email_asks;
            return *email;
        });
    }

    // "kind Title: text" of the message boxes shown.
    QStringList boxes() const { return records_of({"information", "warning", "critical"}); }
    // "question Title: text" of the questions and prompts.
    QStringList prompts() const { return records_of({"question", "text"}); }

    QStringList records_of(std::initializer_list<const char *> kinds) const
    {
        QStringList out;
        // Records keep the prompter's order, whatever the order of kinds passed in.
        for (const auto &r : prompter.records)
            for (const char *kind : kinds)
                if (r.kind == QLatin1String(kind))
                    out << QStringLiteral("%1 %2: %3").arg(r.kind, r.title, r.text);
        return out;
    }

    bool progress_closed() const
    {
        // Also true when no progress dialog was opened, since all_of holds on an empty range.
        return std::all_of(prompter.progresses.cbegin(), prompter.progresses.cend(),
                           [](const auto &p) { return p->closed; });
    }

    // The next card editor is filled by `fill`; `ok` picks OK or Cancel.
    void on_card_dialog(std::function<void(CardDialog &)> fill, bool ok = true)
    {
        // Any other dialog gets false; for the card editor, ok decides between OK and Cancel after
        // fill has set its fields.
        prompter.dialog_handlers.enqueue([fill, ok](QDialog &d) {
            auto *dialog = qobject_cast<CardDialog *>(&d);
            if (!dialog)
                return false;
            fill(*dialog);
            return ok;
        });
    }
};

using Flow = std::function<void(Env &)>;

// The flows of the failure table, each with what it needs to reach its writes.
QHash<QString, Flow> failure_flows()
{
    // Each entry queues the answers and prices its flow needs to get past its questions and reach
    // the call the table makes fail.
    return {
        {QStringLiteral("add card"),
         [](Env &e) {
             e.on_card_dialog([](CardDialog &d) { d.name->setText(QStringLiteral("Pikachu")); });
             e.cards().add_card();
         }},
        {QStringLiteral("edit card"),
         [](Env &e) {
             e.on_card_dialog([](CardDialog &) {});
             e.cards().edit_card(abra());
         }},
        {QStringLiteral("hold card"), [](Env &e) { e.cards().hold_card(abra()); }},
        {QStringLiteral("delete card"),
         [](Env &e) {
             // Answers yes to the delete confirmation, so the delete call is made.
             e.prompter.answers << true;
             e.cards().delete_card(abra());
         }},
        {QStringLiteral("attach image"),
         [](Env &e) {
             e.prompter.answers << QStringLiteral("/pictures/abra.png");
             e.cards().attach_image(abra());
         }},
        {QStringLiteral("tile quantity"), [](Env &e) { e.cards().handle_quantity_change(abra(), 0); }},
        {QStringLiteral("tile price"), [](Env &e) { e.cards().handle_price_change(abra(), 2.5); }},
        {QStringLiteral("raw refresh"),
         [](Env &e) {
             // Prices are keyed "card id|label"; an empty label is the card's plain copy. The true
             // answers the sticker question.
             e.backend.prices.insert(QStringLiteral("c1|"), 12.4);
             e.prompter.answers << true;
             e.prices().do_update_price(abra());
         }},
        {QStringLiteral("graded refresh"),
         [](Env &e) {
             e.backend.prices.insert(QStringLiteral("c2|PSA 9"), 45.0);
             e.prices().do_update_price_psa(gengar());
         }},
        {QStringLiteral("variant refresh"),
         [](Env &e) {
             e.backend.prices.insert(QStringLiteral("c2|Stamped"), 8.5);
             // Answers no to the sticker question, so only current prices are applied.
             e.prompter.answers << false;
             e.prices().do_update_price_variants(gengar());
         }},
        {QStringLiteral("set refresh"),
         [](Env &e) {
             e.backend.prices.insert(QStringLiteral("c1|"), 4.0);
             e.prices().update_prices_for_set(base_set());
         }},
        {QStringLiteral("details refresh"),
         [](Env &e) {
             e.backend.prices.insert(QStringLiteral("c2|"), 12.4);
             // The on_done callback logs "on_done"; the failure table expects an empty log, so it
             // must not run when the save fails.
             e.prices().update_all_prices_from_details(nullptr, gengar(),
                                                       [&e] { e.log << QStringLiteral("on_done"); });
         }},
        {QStringLiteral("deal"),
         [](Env &e) {
             e.view.lines = {sale_line(QStringLiteral("c1"), LineKind::Raw, 1, 4.0)};
             e.counter().process_session_transaction(1.0, QStringLiteral("Full 100%"), std::nullopt);
         }},
        {QStringLiteral("park list"),
         [](Env &e) {
             e.view.lines = {sale_line(QStringLiteral("c1"), LineKind::Raw, 1, 4.0)};
             // A name, then an empty note.
             e.prompter.answers << QStringLiteral("Sam") << QString();
             e.counter().save_current_buy_sell_as_hold();
         }},
        {QStringLiteral("held lists"), [](Env &e) { QVERIFY(!e.counter().list_holds(nullptr)); }},
        {QStringLiteral("delete held list"), [](Env &e) { e.counter().delete_held_session(nullptr, 1); }},
        {QStringLiteral("summary e-mail"),
         [](Env &e) {
             // Nonzero sales, so the e-mail is not skipped as belonging to an empty session.
             e.view.totals = {10.0, 0.0};
             QVERIFY(!e.counter().send_session_summary_email());
         }},
    };
}

} // namespace

class TestFlows : public QObject {
    Q_OBJECT

private slots:
    void backend_failures_data();
    void backend_failures();

    void card_editor_data();
    void card_editor();
    void delete_asks_first_data();
    void delete_asks_first();
    void attach_image_data();
    void attach_image();
    void hold_card();
    void tile_quantity_data();
    void tile_quantity();
    void tile_price();

    void raw_refresh_data();
    void raw_refresh();
    void raw_refresh_without_a_price_data();
    void raw_refresh_without_a_price();
    void graded_refresh_data();
    void graded_refresh();
    void variant_refresh_data();
    void variant_refresh();
    void set_refresh_data();
    void set_refresh();
    void details_refresh_data();
    void details_refresh();

    void deal_data();
    void deal();
    void deal_without_lines();
    void deal_sent_again_data();
    void deal_sent_again();
    void park_list_data();
    void park_list();
    void load_held_list();
    void held_lists_pass_through();
    void summary_email_needs_nothing_stored_data();
    void summary_email_needs_nothing_stored();
    void summary_email_data();
    void summary_email();
    void close_question_data();
    void close_question();
};

// ---------------------------------------------------------------- failures

void TestFlows::backend_failures_data()
{
    QTest::addColumn<QString>("flow");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<BackendError::Kind>("kind");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("log");

    using K = BackendError::Kind;
    // Box texts are "kind Title: text"; these prefixes are shared by many rows.
    const QString db_error = QStringLiteral("critical DB Error: ");
    const QString refused = QStringLiteral("warning Not now: Try later");
    const QString conflict = QStringLiteral("warning Changed: Changed at another counter");
    const QString unknown = QStringLiteral("warning Outcome unknown: ");
    // After a conflict the lists reload, so the stored values replace the stale ones.
    const QStringList reload{"stock_changed my=1 all=1"};
    // Each case names the flow, the call that fails, the error kind, the boxes expected and the
    // log expected.
    const QList<std::tuple<QString, QString, K, QStringList, QStringList>> cases = {
        {"add card", "create_card", K::Failure, {db_error + "Failed to save card:\n" + kFailureText}, {}},
        {"add card", "create_card", K::Refused, {refused}, {}},
        {"add card", "create_card", K::SignInRequired, {}, {}},
        {"edit card", "save_card", K::NotFound, {db_error + "Failed to save card:\n" + kGoneText}, {}},
        {"edit card", "save_card", K::Failure, {db_error + "Failed to save card:\n" + kFailureText}, {}},
        {"edit card", "save_card", K::Conflict, {conflict}, reload},
        {"hold card", "hold_one_copy", K::Refused, {refused}, {}},
        // A vanished card is a plain "Error" box; the reason goes to the log.
        {"hold card", "hold_one_copy", K::NotFound, {"warning Error: Failed to put card on hold:"}, {}},
        {"hold card", "hold_one_copy", K::Failure, {db_error + "Failed to put card on hold:\n" + kFailureText}, {}},
        {"delete card", "delete_card", K::Failure, {db_error + "Failed to delete card:\n" + kFailureText}, {}},
        {"delete card", "delete_card", K::Refused, {refused}, {}},
        {"delete card", "delete_card", K::Unknown, {unknown + "Failed to delete card:\n" + kUnknownText}, {}},
        {"attach image", "attach_image", K::Failure, {"warning Error: Failed to attach image: " + kFailureText}, {}},
        {"attach image", "attach_image", K::SignInRequired, {}, {}},
        // A tile of a card deleted elsewhere: only logged.
        {"tile quantity", "set_quantity", K::NotFound, {}, {}},
        {"tile quantity", "set_quantity", K::Failure, {db_error + "Failed to save quantity:\n" + kFailureText},
         reload},
        {"tile quantity", "set_quantity", K::Conflict, {conflict}, reload},
        {"tile price", "set_price", K::NotFound, {}, {}},
        {"tile price", "set_price", K::Conflict, {conflict}, reload},
        {"raw refresh", "get_card", K::Failure, {db_error + "Failed to load card:\n" + kFailureText}, {}},
        {"raw refresh", "apply_prices", K::Failure, {db_error + "Failed to save new price:\n" + kFailureText}, {}},
        {"raw refresh", "apply_prices", K::Refused, {refused}, {}},
        {"graded refresh", "apply_prices", K::Failure,
         {db_error + "Failed to save updated prices:\n" + kFailureText}, {}},
        {"variant refresh", "apply_prices", K::NotFound,
         {db_error + "Failed to save updated prices:\n" + kGoneText}, {}},
        {"set refresh", "cards_of_set", K::Failure,
         {db_error + "Failed to load cards for set 'Base':\n" + kFailureText}, {}},
        {"set refresh", "save_market_prices", K::Failure,
         {db_error + "Failed to commit price updates:\n" + kFailureText}, {}},
        {"details refresh", "get_card", K::NotFound, {db_error + "Failed to load card:\n" + kGoneText}, {}},
        {"details refresh", "apply_prices", K::Failure,
         {db_error + "Failed to save updated prices:\n" + kFailureText}, {}},
        {"details refresh", "apply_prices", K::SignInRequired, {}, {}},
        {"deal", "commit_deal", K::Refused, {refused}, {}},
        {"deal", "commit_deal", K::Failure,
         {db_error + "Failed to save transaction / quantities:\n" + kFailureText}, {}},
        // The deal's own words: pressing the button again is safe.
        {"deal", "commit_deal", K::Unknown, {"warning Deal outcome unknown: " + kUnknownText}, {}},
        {"park list", "save_hold", K::Failure, {db_error + "Failed to save hold:\n" + kFailureText}, {}},
        {"held lists", "list_holds", K::Failure,
         {"warning Error: Failed to load held sessions:\n" + kFailureText}, {}},
        {"held lists", "list_holds", K::SignInRequired, {}, {}},
        {"delete held list", "delete_hold", K::Failure, {"warning Error: Failed to delete hold:\n" + kFailureText},
         {}},
        {"delete held list", "delete_hold", K::SignInRequired, {}, {}},
        {"summary e-mail", "inventory_snapshot", K::Failure,
         {"information Session email Failed: Session details were not emailed successfully."}, {}},
    };
    // Gives each row a readable name, such as "add card: create_card failure".
    const QHash<K, const char *> kind_names = {{K::NotFound, "not found"},   {K::Refused, "refused"},
                                               {K::Conflict, "conflict"},    {K::Unknown, "unknown outcome"},
                                               {K::SignInRequired, "sign-in required"}, {K::Failure, "failure"}};
    for (const auto &[flow, failing, kind, boxes, log] : cases)
        QTest::addRow("%s: %s %s", qPrintable(flow), qPrintable(failing), kind_names.value(kind))
            << flow << failing << kind << boxes << log;
}

void TestFlows::backend_failures()
{
    QFETCH(QString, flow);
    QFETCH(QString, failing);
    QFETCH(BackendError::Kind, kind);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, log);
    // An unknown flow name gives an empty function, which fails the check.
    const Flow run = failure_flows().value(flow);
    QVERIFY(run);
    Env e;
    // The next call with this name fails with the chosen error; calls before it succeed.
    e.backend.fail_next(error_of(kind), failing);

    run(e);
    // A QVERIFY inside the flow's lambda only leaves the lambda; this stops the test there instead
    // of going on to check a broken run.
    if (QTest::currentTestFailed())
        return;

    const QStringList &calls = e.backend.calls;
    // QStringList::indexOf needs the whole entry to match, so the name must be the entry's whole
    // first word, with or without arguments after it.
    const qsizetype failed_at = calls.indexOf(QRegularExpression(QStringLiteral("%1( .*)?").arg(failing)));
    QVERIFY2(failed_at >= 0, qPrintable(calls.join(QStringLiteral(", "))));
    // Every call recorded after the failed one is checked, so a flow that goes on writing after an
    // error fails here.
    for (const QString &later : calls.mid(failed_at + 1))
        QVERIFY2(!is_write(later), qPrintable(QStringLiteral("written after the failure: ") + later));
    QCOMPARE(e.boxes(), boxes);
    // Nothing is reported as done and the buy/sell list is left alone.
    QCOMPARE(e.log, log);
    // Every progress dialog was closed, and the e-mail service was never asked for.
    QVERIFY(e.progress_closed());
    QCOMPARE(e.email_asks, 0);
}

// ---------------------------------------------------------------- cards

void TestFlows::card_editor_data()
{
    QTest::addColumn<bool>("edit");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("log");

    // Adding creates the card and reports cards_changed; editing saves c2 and reloads both lists.
    // A cancelled editor writes nothing.
    QTest::newRow("add") << false << true << QStringList{"create_card Pikachu"} << QStringList{"cards_changed"};
    QTest::newRow("add cancelled") << false << false << QStringList() << QStringList();
    QTest::newRow("edit") << true << true << QStringList{"save_card c2"}
                          << QStringList{"stock_changed my=1 all=1"};
    QTest::newRow("edit cancelled") << true << false << QStringList() << QStringList();
}

void TestFlows::card_editor()
{
    QFETCH(bool, edit);
    QFETCH(bool, ok);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, log);
    Env e;
    e.on_card_dialog(
        [](CardDialog &d) {
            d.name->setText(QStringLiteral("Pikachu"));
            d.quantity->setValue(5);
            // Row 7 of the grade table is PSA 8; column 1 holds the quantity and column 2 the
            // current price.
            qobject_cast<QSpinBox *>(d.psa_table->cellWidget(7, 1))->setValue(1); // PSA 8
            qobject_cast<QDoubleSpinBox *>(d.psa_table->cellWidget(7, 2))->setValue(30.0);
            d.add_variant_row(QStringLiteral("1st Edition"), 2, 6.0, 7.0);
        },
        ok);

    if (edit)
        e.cards().edit_card(gengar());
    else
        e.cards().add_card();

    QCOMPARE(e.backend.calls, calls);
    QCOMPARE(e.log, log);
    QCOMPARE(e.boxes(), QStringList());
    // When editing, the editor's title includes the card name.
    QCOMPARE(e.prompter.dialog_titles, QStringList{edit ? QStringLiteral("Card - Gengar") : QStringLiteral("Card")});
    if (!ok)
        return;
    // What the editor held when OK was pressed, over the card it showed.
    QCOMPARE(e.backend.drafts.size(), 1);
    const CardDraft &d = e.backend.drafts.first();
    QCOMPARE(d.name, QStringLiteral("Pikachu"));
    QCOMPARE(d.quantity, 5);
    QCOMPARE(d.psa.size(), 10);
    QCOMPARE(d.psa[7].grade, 8);
    QCOMPARE(d.psa[7].quantity, 1);
    QCOMPARE(d.psa[7].current_price, 30.0);
    QStringList variants;
    for (const CardDraft::Variant &v : d.variants)
        variants << QStringLiteral("%1 x%2").arg(v.name).arg(v.quantity);
    if (edit) {
        // Editing keeps Gengar's three variants and adds the new one after them.
        QCOMPARE(variants, (QStringList{"Stamped x1", "On Hold x1", "Reverse x1", "1st Edition x2"}));
        QCOMPARE(e.backend.shown_cards.size(), 1);
        QCOMPARE(e.backend.shown_cards.first().id, QStringLiteral("c2"));
        QCOMPARE(e.backend.shown_cards.first().variants.size(), 3);
        QCOMPARE(d.set_id, std::optional<QString>(QStringLiteral("base1")));
        // `before` is what the editor showed, so only the edits differ from it.
        const CardDraft &shown = e.backend.befores.first();
        QCOMPARE(shown.name, QStringLiteral("Gengar"));
        QCOMPARE(shown.quantity, 1);
        QCOMPARE(shown.psa[7].quantity, 0);
        // psa[8] is PSA 9, where Gengar holds 2 copies; the draft's unedited fields equal what was
        // shown.
        QCOMPARE(shown.psa[8].quantity, 2);
        QCOMPARE(shown.variants.size(), 3);
        QCOMPARE(shown.card_number, d.card_number);
        QCOMPARE(shown.current_value, d.current_value);
    } else {
        QCOMPARE(variants, QStringList{"1st Edition x2"});
        // A new card has no set unless one is entered.
        QVERIFY(!d.set_id);
    }
}

void TestFlows::delete_asks_first_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
}

void TestFlows::delete_asks_first()
{
    QFETCH(bool, yes);
    Env e;
    e.prompter.answers << yes;

    e.cards().delete_card(abra());

    // The question comes before any backend call, whatever the answer.
    QCOMPARE(e.prompts(), QStringList{"question Confirm: Delete Abra?"});
    QCOMPARE(e.backend.calls, yes ? QStringList{"delete_card c1"} : QStringList());
    QCOMPARE(e.log, yes ? QStringList{"cards_changed"} : QStringList());
    QCOMPARE(e.boxes(), QStringList());
}

void TestFlows::attach_image_data()
{
    QTest::addColumn<QVariant>("chosen");
    QTest::addColumn<bool>("attached");
    QTest::newRow("file chosen") << QVariant(QStringLiteral("/pictures/abra.png")) << true;
    // An invalid answer stands for a cancelled file chooser; an empty file name must not attach
    // anything either.
    QTest::newRow("cancelled") << QVariant() << false;
    QTest::newRow("empty name") << QVariant(QString()) << false;
}

void TestFlows::attach_image()
{
    QFETCH(QVariant, chosen);
    QFETCH(bool, attached);
    Env e;
    e.prompter.answers << chosen;

    e.cards().attach_image(abra());

    QCOMPARE(e.backend.calls, attached ? QStringList{"attach_image c1"} : QStringList());
    QCOMPARE(e.backend.attached, attached ? QStringList{"/pictures/abra.png"} : QStringList());
    QCOMPARE(e.log, attached ? QStringList{"cards_changed"} : QStringList());
    QCOMPARE(e.boxes(), QStringList());
}

void TestFlows::hold_card()
{
    Env e;
    e.cards().hold_card(abra());
    // Putting one copy on hold reloads both lists.
    QCOMPARE(e.backend.calls, QStringList{"hold_one_copy c1"});
    QCOMPARE(e.log, QStringList{"stock_changed my=1 all=1"});
    QCOMPARE(e.boxes(), QStringList());
}

void TestFlows::tile_quantity_data()
{
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("entered");
    QTest::addColumn<bool>("graded_copy"); // the card also has a graded copy
    // Whether my_cards_membership_changed is expected: only when the plain count crosses zero and
    // the card has no graded copy.
    QTest::addColumn<bool>("membership");
    QTest::addColumn<QVariant>("answer"); // to "Change quantity?"; invalid: not asked
    const QVariant quiet;
    QTest::newRow("last copy gone") << 3 << 0 << false << true << quiet;
    QTest::newRow("first copy in") << 0 << 2 << false << true << quiet;
    QTest::newRow("more copies") << 3 << 5 << false << false << quiet;
    QTest::newRow("still none") << 0 << 0 << false << false << quiet;
    // My Cards lists the card for its graded copy either way.
    QTest::newRow("last plain copy, graded one left") << 3 << 0 << true << false << quiet;
    QTest::newRow("first plain copy, graded one there") << 0 << 2 << true << false << quiet;
    // More than a few copies at once: asked first.
    QTest::newRow("five more, not asked") << 1 << 6 << false << false << quiet;
    QTest::newRow("six more, Yes") << 1 << 7 << false << false << QVariant(true);
    // A very large jump is asked about, and the question shows both numbers through
    // bounds::grouped.
    QTest::newRow("scanner burst, No") << 1 << 4006 << false << false << QVariant(false);
    QTest::newRow("all gone at once, Yes") << 40 << 0 << false << true << QVariant(true);
}

void TestFlows::tile_quantity()
{
    QFETCH(int, shown);
    QFETCH(int, entered);
    QFETCH(bool, graded_copy);
    QFETCH(bool, membership);
    QFETCH(QVariant, answer);
    Env e;
    if (answer.isValid())
        e.prompter.answers << answer.toBool();
    // The stored card and the tile start from the same count, so the flow sends the change from
    // the value the user saw.
    Card &stored = e.backend.cards[QStringLiteral("c1")];
    stored.quantity = shown;
    if (graded_copy)
        stored.psa_entries = {graded_line(QStringLiteral("c1"), 9, 1, 40.0, 45.0)};
    Card tile = abra();
    tile.quantity = shown;

    e.cards().handle_quantity_change(tile, entered);

    QStringList asked;
    if (answer.isValid())
        asked << QStringLiteral("question Change quantity?: Set the base quantity of 'Abra' from %1 to %2?")
                     .arg(bounds::grouped(shown), bounds::grouped(entered));
    QCOMPARE(e.prompts(), asked);
    // An empty queue shows that the question was asked exactly when an answer was queued.
    QVERIFY(e.prompter.answers.isEmpty());
    QCOMPARE(e.boxes(), QStringList());
    if (answer.isValid() && !answer.toBool()) {
        // Nothing written; the lists show the stored value again.
        QCOMPARE(e.backend.calls, QStringList());
        QCOMPARE(e.log, QStringList{QStringLiteral("stock_changed my=1 all=1")});
        return;
    }
    // The change is made from the value the tile showed.
    QCOMPARE(e.backend.calls, QStringList{QStringLiteral("set_quantity c1 %1 %2").arg(shown).arg(entered)});
    QStringList expected{QStringLiteral("base_quantity_saved c1 %1").arg(entered)};
    if (membership)
        expected << QStringLiteral("my_cards_membership_changed");
    QCOMPARE(e.log, expected);
}

void TestFlows::tile_price()
{
    Env e;
    e.cards().handle_price_change(abra(), 2.5);
    // set_price carries Abra's stored 3.5 and the new 2.5; no signal is logged.
    QCOMPARE(e.backend.calls, QStringList{"set_price c1 3.5 2.5"});
    QCOMPARE(e.log, QStringList());
    QCOMPARE(e.boxes(), QStringList());
}

// ---------------------------------------------------------------- price refreshes

void TestFlows::raw_refresh_data()
{
    QTest::addColumn<double>("price");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("line");

    const QString ask = QStringLiteral("question Update Sticker Price?: New current price for 'Abra' is $%1.\n\n"
                                       "Do you also want to set the sticker price to $%2?");
    // Every manual raw update is logged to the price history with this note.
    const QString logged = QStringLiteral(" log note=Manual raw card price update");
    // Above $1 the sticker proposal is rounded up to whole dollars.
    QTest::newRow("sticker too") << 12.4 << true << ask.arg("12.40", "13.00")
                                 << QStringLiteral("raw cur=12.4 stk=13") + logged;
    // Answering no leaves the sticker price unset.
    QTest::newRow("current only") << 12.4 << false << ask.arg("12.40", "13.00")
                                  << QStringLiteral("raw cur=12.4 stk=-") + logged;
    // 0.5 is not above $1, so the proposed sticker stays at 0.50.
    QTest::newRow("up to a dollar kept") << 0.5 << true << ask.arg("0.50", "0.50")
                                         << QStringLiteral("raw cur=0.5 stk=0.5") + logged;
}

void TestFlows::raw_refresh()
{
    QFETCH(double, price);
    QFETCH(bool, yes);
    QFETCH(QString, question);
    QFETCH(QString, line);
    Env e;
    e.backend.prices.insert(QStringLiteral("c1|"), price);
    e.prompter.answers << yes;

    e.prices().do_update_price(abra());

    // The card is read again first, then its price is looked up, and only then are the prices
    // applied.
    QCOMPARE(e.backend.calls, (QStringList{"get_card c1", "lookup c1|", "apply_prices c1"}));
    // The wait for the lookup has a dialog of its own, closed before the question.
    QCOMPARE(e.prompter.progresses.size(), 1);
    QCOMPARE(e.prompter.progresses.first()->options.label,
             QStringLiteral("Fetching price for 'Abra' from PriceCharting..."));
    QVERIFY(e.progress_closed());
    QCOMPARE(e.prompts(), QStringList{question});
    QCOMPARE(e.backend.price_changes.size(), 1);
    QCOMPARE(lines_text(e.backend.price_changes.first()), QStringList{line});
    const Card stored = e.backend.cards.value(QStringLiteral("c1"));
    // The double writes applied prices into its stored card, and the signal must carry those
    // stored values.
    QCOMPARE(e.log, QStringList{QStringLiteral("card_prices_changed c1 cur=%1 stk=%2")
                                    .arg(num(stored.current_value), num(stored.sticker_price))});
    QCOMPARE(e.boxes(), QStringList());
}

void TestFlows::raw_refresh_without_a_price_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("boxes");

    // With no price found, a box is shown and nothing is applied.
    QTest::newRow("no price") << "no price" << QStringList{"get_card c1", "lookup c1|"}
                              << QStringList{"information No Price Found: PriceCharting did not return a price for "
                                             "this card."};
    QTest::newRow("lookup fails") << "lookup fails" << QStringList{"get_card c1", "lookup c1|"}
                                  << QStringList{"warning Error: Failed to fetch price from PriceCharting:\n"
                                                 "service down"};
    // A card that has gone stops the flow before any lookup.
    QTest::newRow("card gone") << "card gone" << QStringList{"get_card c1"}
                               << QStringList{"warning Card not found: The card 'Abra' is no longer in the database."};
    // Cancel ends the wait; the answer, when it comes, is dropped.
    QTest::newRow("cancelled while fetching") << "cancelled" << QStringList{"get_card c1", "lookup c1|"}
                                              << QStringList();
}

void TestFlows::raw_refresh_without_a_price()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, boxes);
    Env e;
    if (situation == QLatin1String("lookup fails"))
        e.backend.lookup_failures.insert(QStringLiteral("c1|"), QStringLiteral("service down"));
    if (situation == QLatin1String("card gone"))
        e.backend.cards.remove(QStringLiteral("c1"));
    if (situation == QLatin1String("cancelled")) {
        e.backend.prices.insert(QStringLiteral("c1|"), 12.4);
        // The next progress dialog is cancelled after 0 steps; the lookup is still made, but its
        // answer is not used.
        e.prompter.progress_cancel_after << 0;
    }

    e.prices().do_update_price(abra());

    QCOMPARE(e.backend.calls, calls);
    QCOMPARE(e.boxes(), boxes);
    QCOMPARE(e.prompts(), QStringList());
    QCOMPARE(e.log, QStringList());
    QVERIFY(e.progress_closed());
}

void TestFlows::graded_refresh_data()
{
    QTest::addColumn<int>("cancel_after");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("boxes");

    // Grades 7 to 10 are looked up in that order.
    const QStringList lookups = {"lookup c2|PSA 7", "lookup c2|PSA 8", "lookup c2|PSA 9", "lookup c2|PSA 10"};
    // PSA 7's lookup fails and PSA 8 has no line yet: both take the price
    // as sticker, like PSA 9 whose sticker is 0; PSA 10 keeps its 55.
    QTest::newRow("every grade") << -1 << QStringList{"get_card c2"} + lookups + QStringList{"apply_prices c2"}
                                 << QStringList{"psa8 cur=30 stk=30", "psa9 cur=45 stk=45", "psa10 cur=52 stk=-"}
                                 << QStringList{"information Prices updated: PSA (7–10) prices have been updated."};
    // Cancelled after two lookups: only PSA 7 and PSA 8 are asked for, and nothing is saved or
    // reported.
    QTest::newRow("cancelled") << 2 << QStringList{"get_card c2"} + lookups.mid(0, 2) << QStringList()
                               << QStringList();
}

void TestFlows::graded_refresh()
{
    QFETCH(int, cancel_after);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, boxes);
    Env e;
    e.backend.lookup_failures.insert(QStringLiteral("c2|PSA 7"), QStringLiteral("timeout"));
    e.backend.prices.insert(QStringLiteral("c2|PSA 8"), 30.0);
    e.backend.prices.insert(QStringLiteral("c2|PSA 9"), 45.0);
    e.backend.prices.insert(QStringLiteral("c2|PSA 10"), 52.0);
    // -1 never cancels, so every lookup runs.
    e.prompter.progress_cancel_after << cancel_after;

    e.prices().do_update_price_psa(gengar());

    QCOMPARE(e.backend.calls, calls);
    if (lines.isEmpty()) {
        QVERIFY(e.backend.price_changes.isEmpty());
        QCOMPARE(e.log, QStringList());
    } else {
        QCOMPARE(lines_text(e.backend.price_changes.first()), lines);
        // Only graded prices change; the signal shows Gengar's own 12 and its missing sticker.
        QCOMPARE(e.log, QStringList{"card_prices_changed c2 cur=12 stk=-"});
    }
    QCOMPARE(e.boxes(), boxes);
    QVERIFY(e.progress_closed());
}

void TestFlows::variant_refresh_data()
{
    QTest::addColumn<int>("cancel_after");
    QTest::addColumn<QVariant>("choose"); // the sticker question's answer; invalid: not asked
    QTest::addColumn<bool>("picker_ok");
    QTest::addColumn<QStringList>("lines");

    // "Stamped" has no sticker, so it takes the new price whatever the
    // picker says; "On Hold" is never looked up.
    QTest::newRow("no sticker choice") << -1 << QVariant(false) << false
                                       << QStringList{"'Stamped' cur=8.5 stk=8.5", "'Reverse' cur=5 stk=-"};
    QTest::newRow("picker") << -1 << QVariant(true) << true
                            << QStringList{"'Stamped' cur=8.5 stk=8.5", "'Reverse' cur=5 stk=6"};
    QTest::newRow("picker cancelled") << -1 << QVariant(true) << false
                                      << QStringList{"'Stamped' cur=8.5 stk=8.5", "'Reverse' cur=5 stk=-"};
    // Cancelled after the first lookup: no question, no picker and no save.
    QTest::newRow("cancelled during lookups") << 1 << QVariant() << false << QStringList();
}

void TestFlows::variant_refresh()
{
    QFETCH(int, cancel_after);
    QFETCH(QVariant, choose);
    QFETCH(bool, picker_ok);
    QFETCH(QStringList, lines);
    Env e;
    e.backend.prices.insert(QStringLiteral("c2|Stamped"), 8.5);
    e.backend.prices.insert(QStringLiteral("c2|Reverse"), 5.0);
    e.prompter.progress_cancel_after << cancel_after;
    if (choose.isValid())
        e.prompter.answers << choose;
    QStringList offered;
    // The handler records the name and price columns of each row, unticks row 0 and sets row 2's
    // sticker to 6, then accepts or cancels.
    e.prompter.dialog_handlers.enqueue([&offered, picker_ok](QDialog &d) {
        auto *picker = qobject_cast<StickerPricePickerDialog *>(&d);
        if (!picker)
            return false;
        QTableWidget *table = picker->table();
        for (int r = 0; r < table->rowCount(); ++r)
            offered << table->item(r, 1)->text() + QLatin1Char(' ') + table->item(r, 2)->text();
        table->item(0, 0)->setCheckState(Qt::Unchecked);
        picker->sticker_box(2)->setValue(6.0);
        return picker_ok;
    });

    e.prices().do_update_price_variants(gengar());

    if (lines.isEmpty()) {
        QCOMPARE(e.backend.calls, (QStringList{"get_card c2", "lookup c2|Stamped"}));
        QVERIFY(e.backend.price_changes.isEmpty());
        QCOMPARE(e.prompts(), QStringList());
        QCOMPARE(e.log, QStringList());
        QCOMPARE(e.boxes(), QStringList());
        QVERIFY(e.progress_closed());
        return;
    }
    QCOMPARE(e.backend.calls,
             (QStringList{"get_card c2", "lookup c2|Stamped", "lookup c2|Reverse", "apply_prices c2"}));
    // The question lists all three variants, On Hold included, though On Hold is not looked up.
    QCOMPARE(e.prompts(), QStringList{"question Update Sticker Price?: New current price for Variants ['Stamped', "
                                      "'On Hold', 'Reverse']\nDo you also want to set the sticker price to change "
                                      "the sticker price?"});
    if (choose.toBool())
        QCOMPARE(offered, (QStringList{"Stamped $8.50", "On Hold —", "Reverse $5.00"}));
    QCOMPARE(lines_text(e.backend.price_changes.first()), lines);
    QCOMPARE(e.log, QStringList{"card_prices_changed c2 cur=12 stk=-"});
    QCOMPARE(e.boxes(), QStringList{"information Prices updated: Variant prices have been updated."});
    QVERIFY(e.progress_closed());
}

void TestFlows::set_refresh_data()
{
    QTest::addColumn<int>("cancel_after");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("saved");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("log");

    // c1 has a price, c2's lookup fails and c4 has none.
    QTest::newRow("every card") << -1
                                << QStringList{"cards_of_set base1", "lookup c1|", "lookup c2|", "lookup c4|",
                                               "save_market_prices 1"}
                                << QStringList{"c1=4"}
                                << QStringList{"information Set price update complete: Updated 1 cards in 'Base'.\n"
                                               "Skipped/failed: 2"}
                                << QStringList{"set_prices_changed base1"};
    // Cancel while c2's lookup runs: its answer is dropped, c1's price is kept.
    QTest::newRow("cancelled") << 2
                               << QStringList{"cards_of_set base1", "lookup c1|", "lookup c2|",
                                              "save_market_prices 1"}
                               << QStringList{"c1=4"}
                               << QStringList{"information Set price update complete: Updated 1 cards in 'Base'.\n"
                                              "Skipped/failed: 0"}
                               << QStringList{"set_prices_changed base1"};
}

void TestFlows::set_refresh()
{
    QFETCH(int, cancel_after);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, saved);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, log);
    Env e;
    // c4 is in base1 with no price. c3 is in base2, and though it has a price it must never be
    // looked up, since only the set's own cards are read.
    Card zubat = abra();
    zubat.id = QStringLiteral("c4");
    zubat.name = QStringLiteral("Zubat");
    e.backend.cards.insert(zubat.id, zubat);
    Card mew = abra();
    mew.id = QStringLiteral("c3");
    mew.set_id = QStringLiteral("base2");
    e.backend.cards.insert(mew.id, mew);
    e.backend.prices.insert(QStringLiteral("c1|"), 4.0);
    e.backend.prices.insert(QStringLiteral("c3|"), 9.0);
    e.backend.lookup_failures.insert(QStringLiteral("c2|"), QStringLiteral("timeout"));
    e.prompter.progress_cancel_after << cancel_after;

    e.prices().update_prices_for_set(base_set());

    QCOMPARE(e.backend.calls, calls);
    QStringList written;
    // Each save is a list; "c1=4" is card id = current value.
    for (const QList<MarketPrice> &save : std::as_const(e.backend.market_saves))
        for (const MarketPrice &p : save)
            written << QStringLiteral("%1=%2").arg(p.card_id).arg(p.current_value);
    QCOMPARE(written, saved);
    QCOMPARE(e.boxes(), boxes);
    QCOMPARE(e.log, log);
    QVERIFY(e.progress_closed());
}

void TestFlows::details_refresh_data()
{
    QTest::addColumn<int>("cancel_after");
    QTest::addColumn<bool>("gone");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("log");

    // The lookups cover the raw price, grades 7 to 10 and all three variants, On Hold included.
    const QStringList lookups = {"lookup c2|",        "lookup c2|PSA 7",   "lookup c2|PSA 8",
                                 "lookup c2|PSA 9",   "lookup c2|PSA 10",  "lookup c2|Stamped",
                                 "lookup c2|On Hold", "lookup c2|Reverse"};
    // Every write fills empty stickers and is recorded, then a closing row.
    QTest::newRow("every line") << -1 << false << QStringList{"get_card c2"} + lookups + QStringList{"apply_prices c2"}
                                << QStringList{"raw cur=12.4 stk=- fill log note=Details Dialog raw card price update",
                                               "psa8 cur=30 stk=- fill log note=Details dialog PSA 8 update",
                                               "psa9 cur=45 stk=- fill log note=Details dialog PSA 9 update",
                                               "'Stamped' cur=8.5 stk=- fill log",
                                               "closing note=Updated via Card Details dialog"}
                                << QStringList{"information Prices updated: Base, PSA (7–10) and variant prices "
                                               "have been updated."}
                                << QStringList{"on_done", "card_prices_changed c2 cur=12.4 stk=12.4"};
    // Cancelled after two lookups: nothing is written and on_done is not called.
    QTest::newRow("cancelled") << 2 << false << QStringList{"get_card c2"} + lookups.mid(0, 2) << QStringList()
                               << QStringList() << QStringList();
    // When the card is gone, only the read is made and a box says so.
    QTest::newRow("card gone") << -1 << true << QStringList{"get_card c2"} << QStringList()
                               << QStringList{"warning Card not found: 'Gengar' is no longer in the database."}
                               << QStringList();
}

void TestFlows::details_refresh()
{
    QFETCH(int, cancel_after);
    QFETCH(bool, gone);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, log);
    Env e;
    e.backend.prices.insert(QStringLiteral("c2|"), 12.4);
    e.backend.prices.insert(QStringLiteral("c2|PSA 8"), 30.0);
    e.backend.prices.insert(QStringLiteral("c2|PSA 9"), 45.0);
    e.backend.prices.insert(QStringLiteral("c2|Stamped"), 8.5);
    e.prompter.progress_cancel_after << cancel_after;
    if (gone)
        e.backend.cards.remove(QStringLiteral("c2"));

    e.prices().update_all_prices_from_details(nullptr, gengar(), [&e] { e.log << QStringLiteral("on_done"); });

    QCOMPARE(e.backend.calls, calls);
    if (lines.isEmpty()) {
        QVERIFY(e.backend.price_changes.isEmpty());
    } else {
        QCOMPARE(lines_text(e.backend.price_changes.first()), lines);
    }
    QCOMPARE(e.boxes(), boxes);
    QCOMPARE(e.log, log);
    QVERIFY(e.progress_closed());
}

// ---------------------------------------------------------------- deals and held lists

void TestFlows::deal_data()
{
    QTest::addColumn<DealMode>("mode");
    QTest::addColumn<std::optional<double>>("final_override");
    QTest::addColumn<double>("final_amount");

    // 2 x 5 + 60 x 0.85 + 3 x 1.5 = 65.5
    QTest::newRow("sale at the rate") << DealMode::Sell << std::optional<double>() << 65.5 * 0.9;
    QTest::newRow("purchase at an agreed amount") << DealMode::Buy << std::optional<double>(50.0) << 50.0;
}

void TestFlows::deal()
{
    QFETCH(DealMode, mode);
    QFETCH(std::optional<double>, final_override);
    QFETCH(double, final_amount);
    Env e;
    BuySellLine slab = sale_line(QStringLiteral("c2"), LineKind::Psa, 1, 60.0);
    slab.psa_grade = 10;
    slab.condition_label = QStringLiteral("LP");
    // The 0.85 multiplier turns the 60 base into 51 toward the 65.5 total.
    slab.condition_multiplier = 0.85;
    slab.price_source_label = QStringLiteral("Current");
    e.view.lines = {sale_line(QStringLiteral("c1"), LineKind::Raw, 2, 5.0), slab,
                    custom_line(QStringLiteral("Sleeves"), 3, 1.5)};
    e.view.mode = mode;

    e.counter().process_session_transaction(0.9, QStringLiteral("Member 90%"), final_override);

    QCOMPARE(e.backend.calls, QStringList{QStringLiteral("commit_deal ") + to_string(mode)});
    const DealRequest &request = e.backend.deals.first();
    // The flow gives each deal a non-empty id of its own.
    QVERIFY(!request.deal_id.isEmpty());
    QCOMPARE(request.mode, mode);
    QCOMPARE(request.rate_label, QStringLiteral("Member 90%"));
    QStringList inputs;
    for (const DealLineInput &in : request.lines)
        inputs << deal_input_text(in);
    QCOMPARE(inputs, (QStringList{"raw c1 x2 @5 NM*1 Sticker", "psa10 c2 x1 @60 LP*0.85 Current",
                                  "custom 'Sleeves' - x3 @1.5 NM*1 Custom"}));

    QCOMPARE(e.view.transactions.size(), 1);
    const SessionTransaction &t = e.view.transactions.first();
    QCOMPARE(t.mode, mode == DealMode::Sell ? QStringLiteral("Sell") : QStringLiteral("Buy"));
    QCOMPARE(t.rate_label, QStringLiteral("Member 90%"));
    // total_price is the sum before the rate or override; final_amount is after.
    QCOMPARE(t.total_price, 65.5);
    QCOMPARE(t.final_amount, final_amount);
    QCOMPARE(t.items.size(), 3);
    // Only My Cards can have changed: the catalogue list stays.
    QCOMPARE(e.log, (QStringList{QStringLiteral("add_transaction ") + t.mode, "stock_changed my=1 all=0",
                                 "clear_buy_sell_list"}));
    QCOMPARE(e.boxes(), QStringList());
}

void TestFlows::deal_without_lines()
{
    Env e;
    e.counter().process_session_transaction(1.0, QStringLiteral("Full 100%"), std::nullopt);
    QCOMPARE(e.backend.calls, QStringList());
    // An empty list is refused before any backend call.
    QCOMPARE(e.boxes(), QStringList{"information No items: There are no cards in the Buy/Sell list."});
    QCOMPARE(e.log, QStringList());
}

void TestFlows::deal_sent_again_data()
{
    QTest::addColumn<bool>("stored_first");
    QTest::addColumn<bool>("list_changed");
    QTest::addColumn<bool>("same_identity");
    QTest::addColumn<QStringList>("boxes");

    const QString lost = QStringLiteral("warning Deal outcome unknown: ") + kUnknownText;
    QTest::newRow("stored before the line dropped")
        << true << false << true
        << QStringList{lost, "information Deal already saved: This deal was stored before the connection was lost; "
                             "it was not stored again."};
    QTest::newRow("not stored") << false << false << true << QStringList{lost};
    // A changed list is a different deal, so it gets a new id.
    QTest::newRow("list changed in between") << false << true << false << QStringList{lost};
}

// After an unknown outcome the list stays; sending the same list again
// keeps the deal's identity, so it is recorded once.
void TestFlows::deal_sent_again()
{
    QFETCH(bool, stored_first);
    QFETCH(bool, list_changed);
    QFETCH(bool, same_identity);
    QFETCH(QStringList, boxes);
    Env e;
    e.view.lines = {sale_line(QStringLiteral("c1"), LineKind::Raw, 2, 5.0)};
    if (stored_first)
        e.backend.lose_next_deal_outcome = true;
    else
        e.backend.fail_next(error_of(BackendError::Kind::Unknown), QStringLiteral("commit_deal"));
    // One CounterFlows handles both attempts, so it keeps the pending deal's id between them.
    CounterFlows counter = e.counter();

    counter.process_session_transaction(1.0, QStringLiteral("Full 100%"), std::nullopt);
    // After the unknown outcome the list stays and nothing is logged.
    QCOMPARE(e.view.lines.size(), 1);
    QCOMPARE(e.log, QStringList());
    if (list_changed)
        e.view.lines.first().quantity = 3;
    counter.process_session_transaction(1.0, QStringLiteral("Full 100%"), std::nullopt);

    // The double records both requests; only the second one counts as a finished deal.
    QCOMPARE(e.backend.deals.size(), 2);
    QCOMPARE(e.backend.deals[0].deal_id == e.backend.deals[1].deal_id, same_identity);
    QCOMPARE(e.boxes(), boxes);
    QCOMPARE(e.view.transactions.size(), 1);
    QCOMPARE(e.log, (QStringList{"add_transaction Sell", "stock_changed my=1 all=0", "clear_buy_sell_list"}));
}

void TestFlows::park_list_data()
{
    QTest::addColumn<bool>("with_lines");
    QTest::addColumn<QVariantList>("answers");
    QTest::addColumn<int>("prompts");
    QTest::addColumn<std::optional<QString>>("note"); // nullopt with saved: no note
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QStringList>("boxes");

    const QStringList saved_box{"information Hold Saved: Held session 'Sam' was saved."};
    const std::optional<QString> none;
    // The name and the note are trimmed before saving.
    QTest::newRow("name and note") << true << QVariantList{"  Sam ", " back at 5 "} << 2
                                   << std::optional<QString>(QStringLiteral("back at 5")) << true << saved_box;
    // A blank or cancelled note saves no note at all.
    QTest::newRow("blank note") << true << QVariantList{"Sam", "  "} << 2 << none << true << saved_box;
    QTest::newRow("note cancelled") << true << QVariantList{"Sam", QVariant()} << 2 << none << true << saved_box;
    // A blank or cancelled name saves nothing and skips the note question, so only one prompt is
    // shown.
    QTest::newRow("blank name") << true << QVariantList{"   "} << 1 << none << false << QStringList();
    QTest::newRow("name cancelled") << true << QVariantList{QVariant()} << 1 << none << false << QStringList();
    // An empty list is refused with a box before any prompt.
    QTest::newRow("empty list") << false << QVariantList() << 0 << none << false
                                << QStringList{"information No items: There are no items in the Buy/Sell list to "
                                               "hold."};
}

void TestFlows::park_list()
{
    QFETCH(bool, with_lines);
    QFETCH(QVariantList, answers);
    QFETCH(int, prompts);
    QFETCH(std::optional<QString>, note);
    QFETCH(bool, saved);
    QFETCH(QStringList, boxes);
    Env e;
    e.view.mode = DealMode::Buy;
    if (with_lines) {
        BuySellLine plain = sale_line(QStringLiteral("c1"), LineKind::Raw, 2, 4.0);
        plain.condition_label.clear(); // parked as NM
        BuySellLine stamped = sale_line(QStringLiteral("c2"), LineKind::Variant, 1, 8.0);
        stamped.variant_name = QStringLiteral("Stamped");
        stamped.label_suffix = QStringLiteral("Stamped");
        // An empty variant name is stored as no name and listed as "-".
        BuySellLine odd = sale_line(QStringLiteral("c2"), LineKind::Variant, 1, 1.0);
        odd.variant_name = QString(); // an empty name is no name
        e.view.lines = {plain, stamped, odd, custom_line(QStringLiteral("Sleeves"), 3, 1.5)};
    }
    for (const QVariant &a : std::as_const(answers))
        e.prompter.answers << a;

    e.counter().save_current_buy_sell_as_hold();

    QCOMPARE(e.prompts().size(), prompts);
    QCOMPARE(e.prompter.unanswered, QStringList());
    QCOMPARE(e.boxes(), boxes);
    QCOMPARE(e.log, QStringList());
    QCOMPARE(e.view.lines.size(), with_lines ? 4 : 0); // parking keeps the list
    if (!saved) {
        QCOMPARE(e.backend.calls, QStringList());
        return;
    }
    QCOMPARE(e.backend.calls, QStringList{"save_hold Sam"});
    const HeldSession &hold = e.backend.saved_holds.first();
    QCOMPARE(hold.name, QStringLiteral("Sam"));
    QCOMPARE(hold.note, note);
    QCOMPARE(hold.mode, DealMode::Buy);
    QStringList items;
    for (const HeldSessionItem &it : hold.items)
        items << QStringLiteral("%1 %2 %3 x%4 @%5 %6 %7")
                     .arg(it.card_id.value_or(QStringLiteral("-")), to_string(it.line_kind),
                          it.variant_name.value_or(QStringLiteral("-")), QString::number(it.quantity),
                          QString::number(it.base_price), it.condition_label, it.label_suffix.value_or(QString()))
                     .trimmed();
    QCOMPARE(items, (QStringList{"c1 raw - x2 @4 NM", "c2 variant Stamped x1 @8 NM Stamped", "c2 variant - x1 @1 NM",
                                 "- custom Sleeves x3 @1.5 NM"}));
}

void TestFlows::load_held_list()
{
    Env e;
    // The third card's read fails: its line loads like one whose card is gone.
    e.backend.fail_next(BackendError::failure(kFailureText), QStringLiteral("get_card c2"));
    HeldSession hold;
    hold.id = 4;
    hold.name = QStringLiteral("Sam");
    hold.mode = DealMode::Buy;
    HeldSessionItem plain;
    plain.card_id = QStringLiteral("c1");
    plain.quantity = 2;
    plain.base_price = 4.0;
    plain.condition_label = QStringLiteral("LP");
    plain.condition_multiplier = 0.8;
    plain.price_source_label = QStringLiteral("Sticker");
    HeldSessionItem gone;
    gone.card_id = QStringLiteral("c9");
    gone.card_name = QStringLiteral("Mew");
    gone.line_kind = LineKind::Psa;
    gone.psa_grade = 9;
    // A zero quantity, zero multiplier and blank condition load as 1, 1 and NM; the card is gone,
    // so the line has no card.
    gone.quantity = 0;
    gone.condition_label.clear();
    gone.condition_multiplier = 0.0;
    gone.base_price = 70.0;
    // No base price is set, so the line loads at 0.
    HeldSessionItem failing;
    failing.card_id = QStringLiteral("c2");
    failing.line_kind = LineKind::Variant;
    failing.variant_name = QStringLiteral("Stamped");
    // A custom line has no card id, so no card is read for it.
    HeldSessionItem binder;
    binder.line_kind = LineKind::Custom;
    binder.card_name = QStringLiteral("Binder");
    binder.base_price = 30.0;
    hold.items = {plain, gone, failing, binder};

    e.counter().load_held_session(hold);

    // Cards are read in item order, one per card-backed item.
    QCOMPARE(e.backend.calls, (QStringList{"get_card c1", "get_card c9", "get_card c2"}));
    // The whole list is shown in one call, together with the held mode.
    QCOMPARE(e.log, QStringList{"show_buy_sell_lines buy 4"});
    QCOMPARE(e.view.mode, DealMode::Buy);
    QStringList lines;
    for (const BuySellLine &l : std::as_const(e.view.shown_lines))
        lines << QStringLiteral("%1 card=%2 %3 %4 x%5 @%6 %7*%8")
                     .arg(l.card_id.value_or(QStringLiteral("-")), l.card ? l.card->name : QStringLiteral("-"),
                          to_string(l.kind), l.variant_name.value_or(QStringLiteral("-")), QString::number(l.quantity),
                          QString::number(l.base_price), l.condition_label, QString::number(l.condition_multiplier));
    QCOMPARE(lines, (QStringList{"c1 card=Abra raw - x2 @4 LP*0.8", "c9 card=- psa - x1 @70 NM*1",
                                 "c2 card=- variant Stamped x1 @0 NM*1", "- card=- custom Binder x1 @30 NM*1"}));
    QCOMPARE(e.boxes(), QStringList());
}

void TestFlows::held_lists_pass_through()
{
    Env e;
    HeldSession older;
    older.name = QStringLiteral("Sam");
    HeldSession newer;
    newer.name = QStringLiteral("Kim");
    // The double numbers the holds 1 and 2 in the order they are saved.
    e.backend.save_hold(older);
    e.backend.save_hold(newer);
    // Clears the setup calls, so only the flow's own calls remain.
    e.backend.calls.clear();

    const std::optional<QList<HeldSession>> listed = e.counter().list_holds(nullptr);
    QVERIFY(listed);
    QCOMPARE(listed->size(), 2);
    // The later-saved hold is listed first.
    QCOMPARE(listed->first().name, QStringLiteral("Kim"));
    e.counter().delete_held_session(nullptr, 1);

    QCOMPARE(e.backend.calls, (QStringList{"list_holds", "delete_hold 1"}));
    QCOMPARE(e.backend.holds.keys(), QList<qint64>{2});
    QCOMPARE(e.boxes(), QStringList());
}

// ---------------------------------------------------------------- session summary and close

void TestFlows::summary_email_needs_nothing_stored_data()
{
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<double>("sales");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("boxes");

    // A recipient of only spaces counts as none: the flow fails with a warning.
    QTest::newRow("no recipient") << "  " << 10.0 << false
                                  << QStringList{"warning No email configured: Please set an email address in "
                                                 "Options → Settings first."};
    // Zero sales counts as an empty session: nothing is sent, yet the flow reports success.
    QTest::newRow("empty session") << kTo << 0.0 << true
                                   << QStringList{"information No email required: Session details were empty."};
}

void TestFlows::summary_email_needs_nothing_stored()
{
    QFETCH(QString, recipient);
    QFETCH(double, sales);
    QFETCH(bool, result);
    QFETCH(QStringList, boxes);
    Env e;
    e.settings.set(QStringLiteral("email"), recipient);
    e.view.totals = {sales, 0.0};

    QCOMPARE(e.counter().send_session_summary_email(), result);

    // Both cases stop before any backend call and before the mail service is asked for.
    QCOMPARE(e.backend.calls, QStringList());
    QCOMPARE(e.boxes(), boxes);
    QCOMPARE(e.email_asks, 0);
}

void TestFlows::summary_email_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("body_lines");

    // The plain cards' totals replace the snapshot's own: 100 + 50 + 20, 10 + 2 + 3.
    // Offline the figures are unknown, never zero.
    QTest::newRow("online") << true << QStringList{"ensure_online", "base_stock_totals", "inventory_snapshot"}
                            << QStringList{"information Session emailed: Session details were emailed successfully."}
                            << QStringList{"Total card value (qty × price): $170.00",
                                           "Total cards on hand (quantity): 15"};
    // Offline, only the online check is made; a warning comes first, then the e-mail is still
    // sent.
    QTest::newRow("offline") << false << QStringList{"ensure_online"}
                             << QStringList{"warning Database offline: Database connection dropped. Session email "
                                            "will include only session totals.",
                                            "information Session emailed: Session details were emailed "
                                            "successfully."}
                             << QStringList{"Total card value (qty × price): unavailable (database offline)",
                                            "Total cards on hand (quantity): unavailable (database offline)"};
}

void TestFlows::summary_email()
{
    QFETCH(bool, online);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, body_lines);
    // start returns an error text, which is empty when the server is up.
    torva::test::SmtpServer server(kSmtpUser, kSmtpPassword);
    const QString problem = server.start({});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    Env e;
    e.email = std::make_unique<EmailService>(QStringLiteral("127.0.0.1"), server.port(), kSmtpUser, kSmtpPassword,
                                             kSmtpUser);
    // Makes the service trust the test server's certificate authority.
    e.email->set_ca_file(server.ca_file());
    e.backend.online = online;
    e.backend.base_totals = {100.0, 10};
    // The snapshot's own plain totals must be replaced by base_totals, so this value must not
    // appear in the body.
    e.backend.snapshot.base = {999.0, 999};
    e.backend.snapshot.graded = {50.0, 2};
    e.backend.snapshot.variants = {20.0, 3};
    e.view.totals = {10.0, 0.0};
    e.view.report = QStringLiteral("the session report");

    QVERIFY(e.counter().send_session_summary_email());

    QCOMPARE(e.backend.calls, calls);
    QCOMPARE(e.boxes(), boxes);
    QCOMPARE(e.email_asks, 1);
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    // The server keeps each message with its parsed subject and body.
    const QJsonObject parsed = messages.first().value(QStringLiteral("parsed")).toObject();
    QCOMPARE(parsed.value(QStringLiteral("subject")).toString(), QStringLiteral("Session Summary - Till 2"));
    // Line endings are normalised to "\n" before the body is split into lines.
    const QStringList body =
        parsed.value(QStringLiteral("body")).toString().replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(
            QLatin1Char('\n'));
    for (const QString &line : std::as_const(body_lines))
        QVERIFY2(body.contains(line), qPrintable(line));
    QVERIFY(body.contains(QStringLiteral("the session report")));
    QVERIFY(e.progress_closed());
}

void TestFlows::close_question_data()
{
    QTest::addColumn<QVariantList>("answers");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QStringList>("prompts");
    QTest::addColumn<QStringList>("calls");

    const QString end = QStringLiteral("question End session?: Do you wish to end the session and email the session "
                                       "details?");
    const QString failed = QStringLiteral("question Email failed: Failed to send the session email. Do you still "
                                          "want to close?");
    // Declining ends the question there, with no backend call.
    QTest::newRow("declined") << QVariantList{false} << QString() << false << QStringList{end} << QStringList();
    // A failure reading the plain stock ends the e-mail at once.
    QTest::newRow("stock unreadable, close anyway")
        << QVariantList{true, true} << "base_stock_totals" << true << QStringList{end, failed}
        << QStringList{"ensure_online", "base_stock_totals"};
    // When the snapshot read fails, answering no keeps the window open.
    QTest::newRow("snapshot unreadable, stay")
        << QVariantList{true, false} << "inventory_snapshot" << false << QStringList{end, failed}
        << QStringList{"ensure_online", "base_stock_totals", "inventory_snapshot"};
}

void TestFlows::close_question()
{
    QFETCH(QVariantList, answers);
    QFETCH(QString, failing);
    QFETCH(bool, closes);
    QFETCH(QStringList, prompts);
    QFETCH(QStringList, calls);
    Env e;
    e.view.totals = {10.0, 0.0};
    if (!failing.isEmpty())
        e.backend.fail_next(BackendError::failure(kFailureText), failing);
    for (const QVariant &a : std::as_const(answers))
        e.prompter.answers << a;

    QCOMPARE(e.counter().confirm_close(), closes);

    QCOMPARE(e.prompts(), prompts);
    QCOMPARE(e.backend.calls, calls);
    // The failure comes before the mail service is asked for, so the count stays at 0.
    QCOMPARE(e.email_asks, 0);
    QCOMPARE(e.prompter.unanswered, QStringList());
}

QTEST_MAIN(TestFlows)
#include "test_flows.moc"
