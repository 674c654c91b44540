#pragma once

#include "core/customer_records.h"
#include "core/records.h"
#include "core/session_records.h"
#include "services/background.h"
#include "ui/controllers/buy_sell_controller.h"
#include "ui/flows/counter_flows.h"
#include "ui/flows/flow_context.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class QCompleter;
class QModelIndex;
class QStandardItemModel;
class QTimer;
class QMainWindow;
class QTabWidget;

namespace torva {

class BuySellPanel;
class CardDetailsDialog;
class DealFlows;
class DealsPanel;
class EmailService;
class SessionPage;
class Settings;

// The counter: the buy/sell panel and its list, deals, held lists, the
// session's log and the deal journal on the Session tab. The window hands it
// the places its widgets go; the counter owns them from then on.
class CounterFeature : public QObject, public CounterView {
    Q_OBJECT
public:
    CounterFeature(FlowContext context, const Settings &settings, QObject *parent = nullptr);
    ~CounterFeature() override;

    // Docks the buy/sell panel on `window`, puts the deals panel on the
    // Session tab and reads today's deals; server mode also starts following
    // the shared session.
    void attach(QMainWindow *window, SessionPage *session_page, QTabWidget *tabs, bool shared_session);

    BuySellController &buy_sell() { return m_buy_sell; }
    const BuySellController &buy_sell() const { return m_buy_sell; }

    // The mail sender of the session summary; the configured one by default.
    void set_email_service(std::unique_ptr<EmailService> service);

    // "Full Price": the sale at the list price.
    void full_deal();
    void process_session_transaction(double rate, const QString &rate_label,
                                     std::optional<double> final_amount_override = std::nullopt);
    bool send_session_summary_email();
    // The close question and the summary e-mail: true lets the window close.
    bool confirm_close();

    // A stored deal, by id or number, in the deal window (returns and receipts).
    void open_deal(const QString &id_or_number);

    // Held lists
    void save_current_buy_sell_as_hold();
    void open_hold_picker_dialog();
    void delete_held_session(qint64 hold_id);

    // The details window of a card, adding its graded and variant copies to
    // this counter's list; over the window unless `parent` is given.
    std::unique_ptr<CardDetailsDialog> make_card_details_dialog(const Card &card, QWidget *parent = nullptr);
    void show_card_details_dialog(const Card &card, QWidget *parent = nullptr);

    // The customer of the deal: chosen, shown with balance and member state,
    // or none (a deal as before).
    const std::optional<Customer> &customer() const { return m_customer; }
    void clear_customer();

    // CounterView
    QList<BuySellLine> buy_sell_lines() const override { return m_buy_sell.lines(); }
    DealMode deal_mode() const override { return m_buy_sell.mode; }
    void clear_buy_sell_list() override { m_buy_sell.clear(); }
    void show_buy_sell_lines(DealMode mode, const QList<BuySellLine> &lines) override
    {
        m_buy_sell.show_lines(mode, lines);
    }
    void add_transaction(const SessionTransaction &record) override;
    std::pair<double, double> session_totals() const override;
    QString session_report() const override;
    void show_shared_session(const SharedSessionState &state) override;
    std::optional<Customer> deal_customer() const override { return m_customer; }
    void deal_customer_changed() override;

private:
    // The card with its graded and variant rows, read fresh for a new line;
    // nullopt when it is gone or the read failed (told).
    std::optional<Card> load_line_card(const QString &card_id);
    // Server mode: the shared session loaded again; in the background (silent
    // on failure) or in the foreground (a box on failure).
    void refresh_shared(bool background);
    // The customer field: matches as typed, for its completer.
    void search_customers(const QString &text);
    void customer_activated(const QModelIndex &index);
    void choose_customer(const Customer &customer);
    // "New…": adds a customer and chooses them.
    void add_customer_in_place();
    void show_customer();

    FlowContext m_context;
    const Settings &m_settings;
    BuySellController m_buy_sell;
    std::unique_ptr<EmailService> m_email;
    std::unique_ptr<CounterFlows> m_flows;
    DealFlows *m_deals = nullptr;
    BuySellPanel *m_panel = nullptr;
    SessionPage *m_session_page = nullptr;
    bool m_refreshing = false;
    std::optional<Customer> m_customer;
    QList<Customer> m_matches;
    QStandardItemModel *m_match_model = nullptr;
    QCompleter *m_completer = nullptr;
    QTimer *m_customer_typing = nullptr;
    KeepAliveSet m_refresh_workers;
};

} // namespace torva
