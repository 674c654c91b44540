#pragma once

#include "core/records.h"
#include "services/background.h"
#include "ui/flows/flow_context.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace torva {

class CardListModel;
struct PricePageRun;

// Market price refreshes: one card, its graded or variant rows, a set, and
// the cards of a list page one by one with the lookups on pool threads.
// What the page refresh shows outside its dialog (the footer, the button
// that starts it) leaves as signals.
class PricesFeature : public QObject {
    Q_OBJECT
public:
    explicit PricesFeature(FlowContext context, QObject *parent = nullptr);

    void do_update_price(const Card &card);
    void do_update_price_psa(const Card &card);
    void do_update_price_variants(const Card &card);
    void update_prices_for_set(const Set &set);
    // Prices the cards of `page` in its order, each once; nullptr when the
    // tab shown has no card list.
    void refresh_page(const CardListModel *page);

    // A page refresh is running; the window must not close under it.
    bool page_active = false;
    // The lookups still running (they finish even after the window closed).
    KeepAliveSet fetch_workers;

signals:
    void progress_started(const QString &text, int maximum);
    void progress_moved(int value, const QString &text);
    void progress_finished(const QString &text);
    // A page refresh started (true) or ended (false).
    void page_run_changed(bool active);

private:
    void fetch_next(const std::shared_ptr<PricePageRun> &state);
    void handle_result(const std::shared_ptr<PricePageRun> &state, const Card &card, std::optional<double> price,
                       std::optional<QString> error, double old_price);
    void finish(const std::shared_ptr<PricePageRun> &state, bool cancelled);

    FlowContext m_context;
};

} // namespace torva
