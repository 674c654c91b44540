#pragma once

#include "ui/flows/flow_context.h"

#include <array>
#include <functional>
#include <memory>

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
// alive; Cancel on `progress` ends the wait at once, stops `stop` so the
// lookup sends no further query, and the answer, when it comes, is dropped.
LookupOutcome wait_for_lookup(const InventoryBackend::PriceLookup &find, ProgressHandle &progress,
                              const LookupStop &stop = LookupStop());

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
    // Where the data source quotes every line at once: that one quote behind
    // the busy dialog. A failure is shown under `title`; nullopt then.
    std::optional<PriceQuote> quote(QWidget *parent, const Card &card, const PriceQuoteRequest &request,
                                    const QString &label, const QString &title);
    // One stoppable lookup of `card`'s line, waited for behind `progress`.
    LookupOutcome look_up(const Card &card, const std::optional<QString> &line, ProgressHandle &progress);
    // One lookup on a pool thread while `progress` keeps its Cancel working;
    // a failure is logged as `failure_prefix` and the message and counted as
    // no price, so a refresh goes on with the next line. nullopt: cancelled.
    std::optional<std::optional<double>> lookup(const Card &card, const std::optional<QString> &line,
                                                const QString &failure_prefix, ProgressHandle &progress);
    // The details window's lookups, line by line behind a cancellable
    // progress dialog left in `progress`; false when cancelled.
    bool look_up_all(QWidget *dialog, const Card &card, std::optional<double> &base_price,
                     std::array<std::optional<double>, 4> &graded_prices, QList<std::optional<double>> &variant_prices,
                     std::unique_ptr<ProgressHandle> &progress);
    // The one write of a graded or variant refresh, then its closing box.
    void save(QWidget *parent, const Card &card, const PriceChanges &changes, ProgressHandle *progress,
              const QString &done_text);

    FlowContext m_ctx;
};

} // namespace torva
