#pragma once

#include "core/customer_records.h"
#include "core/session_records.h"
#include "ui/controllers/buy_sell_lines.h"
#include "ui/flows/flow_context.h"

#include <functional>
#include <utility>

namespace torva {

class EmailService;
class Settings;

// What the counter flows read and change outside the backend: the buy/sell
// list and the session's log.
class CounterView {
public:
    virtual ~CounterView() = default;
    virtual QList<BuySellLine> buy_sell_lines() const = 0;
    virtual DealMode deal_mode() const = 0;
    virtual void clear_buy_sell_list() = 0;
    // Replaces the list by `lines` in `mode`.
    virtual void show_buy_sell_lines(DealMode mode, const QList<BuySellLine> &lines) = 0;
    virtual void add_transaction(const SessionTransaction &record) = 0;
    // (total sales, total purchases) of the session.
    virtual std::pair<double, double> session_totals() const = 0;
    virtual QString session_report() const = 0;
    // Server mode: the shop's shared session as just loaded.
    virtual void show_shared_session(const SharedSessionState &) {}
    // The customer the deal is made with, as last read; nullopt for none.
    virtual std::optional<Customer> deal_customer() const { return std::nullopt; }
    // A deal with the customer was stored: their balance may have changed.
    virtual void deal_customer_changed() {}
};

// Deals, the session summary e-mail, the close question and held lists.
class CounterFlows {
public:
    // `email` is asked for the mail sender each time one is needed.
    CounterFlows(FlowContext ctx, CounterView &view, const Settings &settings, std::function<EmailService &()> email)
        : m_ctx(ctx), m_view(view), m_settings(settings), m_email(std::move(email))
    {
    }

    // Database mode: today's deals and returns from the journal, oldest
    // first, into the session log, so a restarted program shows them again.
    void load_todays_deals();
    // A return was stored: database mode logs it; server mode reloads the
    // shared session, where the server logged it with the return.
    void record_return(const JournalDeal &ret);

    void process_session_transaction(double rate, const QString &rate_label,
                                     std::optional<double> final_amount_override);
    bool send_session_summary_email();
    // The close flow after the price-refresh check: true lets the window close.
    bool confirm_close();

    // ---- the shared session (server mode)
    // Loads it in the foreground and shows it; false after a box.
    bool reload_shared_session();
    // Ends it for everyone, asking first when `confirm`; true when no open
    // session is left for this counter to end.
    bool end_shared_session(bool confirm);

    void save_current_buy_sell_as_hold();
    // The held lists, for the picker; nullopt after a box.
    std::optional<QList<HeldSession>> list_holds(QWidget *parent);
    void delete_held_session(QWidget *parent, qint64 id);
    // Puts a held list back on the buy/sell list, each line with its card
    // as stored now (a line whose card is gone keeps its parked values).
    void load_held_session(const HeldSession &hold);

private:
    // What the customer pays or is paid in store credit; false when the
    // user cancelled (the list stays).
    bool choose_credit(DealRequest &request, const Customer &customer, double total);
    bool confirm_close_shared();
    // The shared session as the server has it now; nullopt after a box.
    std::optional<SharedSessionState> load_shared_session();
    QString device_name() const;

    // A deal whose commit outcome was unknown: sending the same list again
    // reuses its identity, so it cannot be applied twice.
    struct UnsettledDeal {
        QString signature;
        QString deal_id;
    };

    FlowContext m_ctx;
    std::optional<UnsettledDeal> m_unsettled;
    CounterView &m_view;
    const Settings &m_settings;
    std::function<EmailService &()> m_email;
};

} // namespace torva
