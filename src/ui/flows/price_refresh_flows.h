#pragma once

#include "ui/flows/flow_context.h"

#include <functional>

class QWidget;

namespace torva {

class ProgressHandle;

// How a lookup made on a pool thread ended.
struct LookupOutcome {
    bool cancelled = false;
    std::optional<double> price;
    std::optional<QString> error; // the lookup failed with this message
};

// Runs `find` on the global thread pool and waits for it with the window
// alive; Cancel on `progress` ends the wait at once and the answer, when it
// comes, is dropped.
LookupOutcome wait_for_lookup(const InventoryBackend::PriceLookup &find, ProgressHandle &progress);

// Market-price refreshes of one card (plain, graded, variants, all of them
// from the details window) and of a set. Every lookup is made before the
// one write at the end, so a cancel leaves nothing changed.
class PriceRefreshFlows {
public:
    explicit PriceRefreshFlows(FlowContext ctx) : m_ctx(ctx) {}

    void do_update_price(const Card &card);
    void do_update_price_psa(const Card &card);
    void do_update_price_variants(const Card &card);
    void update_prices_for_set(const Set &set);
    // The details window's "Update Price from PriceCharting"; `on_done` runs
    // after the save, before the closing box.
    void update_all_prices_from_details(QWidget *dialog, const Card &card, const std::function<void()> &on_done);

private:
    std::optional<Card> fresh_card(const Card &card, QWidget *parent, const QString &gone_text);
    // One lookup on a pool thread while `progress` keeps its Cancel working;
    // a failure is logged as `failure_prefix` and the message and counted as
    // no price, so a refresh goes on with the next line. nullopt: cancelled.
    std::optional<std::optional<double>> lookup(const Card &card, const std::optional<QString> &line,
                                                const QString &failure_prefix, ProgressHandle &progress);
    // The one write of a graded or variant refresh, then its closing box.
    void save(QWidget *parent, const Card &card, const PriceChanges &changes, ProgressHandle &progress,
              const QString &done_text);

    FlowContext m_ctx;
};

} // namespace torva
