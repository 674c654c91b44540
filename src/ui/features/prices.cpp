// Market price refreshes: the single-card and set refreshes hand over to
// the refresh flows; the page refresh runs here, its lookups on pool threads.
#include "ui/features/prices.h"

#include "core/log.h"
#include "services/price_charting.h"
#include "ui/dialogs/price_update_dialog.h"
#include "ui/flow_helpers.h"
#include "ui/flows/price_refresh_flows.h"
#include "ui/models/card_list_model.h"
#include "ui/price_page_run.h"
#include "ui/prompter.h"

#include <QPointer>

namespace torva {

// Each PricesFeature keeps a copy of the context, plus page_active and fetch_workers for the page
// refresh.
PricesFeature::PricesFeature(FlowContext context, QObject *parent) : QObject(parent), m_context(context) {}

// Each single-card, graded, variant or set refresh builds a short-lived PriceRefreshFlows on the
// stored context and hands the work to it, so nothing is kept here between these calls.
void PricesFeature::do_update_price(const Card &card)
{
    PriceRefreshFlows(m_context).do_update_price(card);
}

void PricesFeature::do_update_price_psa(const Card &card)
{
    PriceRefreshFlows(m_context).do_update_price_psa(card);
}

void PricesFeature::do_update_price_variants(const Card &card)
{
    PriceRefreshFlows(m_context).do_update_price_variants(card);
}

void PricesFeature::update_prices_for_set(const Set &set)
{
    PriceRefreshFlows(m_context).update_prices_for_set(set);
}

void PricesFeature::refresh_page(const CardListModel *model)
{
    // page_active is set only once a run has started and is cleared only in finish, so a second
    // start while a run is open is refused with a box.
    if (page_active) {
        m_context.prompter.information(m_context.window, QStringLiteral("Already running"),
                                QStringLiteral("A price update is already in progress."));
        return;
    }
    if (!model) {
        m_context.prompter.information(m_context.window, QStringLiteral("Unavailable"),
                                QStringLiteral("Price Page works only on the My Cards or Cards tab."));
        return;
    }

    // Rows top to bottom, each card once; a closed stack stands for its top card.
    QList<Card> cards;
    // The cards are read synchronously on the UI thread before anything is asked; a card whose
    // read returns nullopt is skipped, and any BackendError abandons the whole refresh before a
    // dialog appears.
    try {
        for (const QString &id : model->card_ids()) {
            if (std::optional<Card> card = call_backend(m_context.runner, [&] { return m_context.backend.get_card(id); }))
                cards.append(*card);
        }
    } catch (const BackendError &e) {
        report_backend_error(m_context.prompter, m_context.window, e, QStringLiteral("Failed to load the cards of this page:"));
        return;
    }

    if (cards.isEmpty()) {
        m_context.prompter.information(m_context.window, QStringLiteral("No cards"),
                                QStringLiteral("There are no cards on this page to price."));
        return;
    }
    const int count = static_cast<int>(cards.size());
    // Declining returns before page_active is set, so no signal is sent and no dialog is made.
    if (!m_context.prompter.question(m_context.window, QStringLiteral("Fetch Prices"),
                              QStringLiteral("Fetch prices for %1 cards on this page?").arg(count)))
        return;

    // The run state is shared by fetch_next, the background callbacks and handle_result, so it
    // lives as long as the last step still holds it.
    auto state = std::make_shared<PricePageRun>();
    state->cards = cards;
    auto *dlg = new PriceUpdateDialog(m_context.window, count);
    state->dlg = dlg;
    // The flag and the signals come before the first fetch, so the button and footer already show
    // the run when the first card starts.
    page_active = true;
    emit page_run_changed(true);
    emit progress_started(QStringLiteral("Fetching prices (0/%1)...").arg(count), count);
    dlg->show();
    fetch_next(state);
}

// One card at a time: fetch_next starts a lookup, its callback calls handle_result, and that calls
// fetch_next again, until the index reaches the count or a cancel is seen, so only one lookup is
// ever in flight.
void PricesFeature::fetch_next(const std::shared_ptr<PricePageRun> &state)
{
    PriceUpdateDialog *dlg = state->dlg;
    const int count = static_cast<int>(state->cards.size());
    // Cancel is checked only between cards; a lookup already running completes and its result is
    // recorded before the run stops.
    const bool cancelled = dlg && dlg->cancel_requested();
    if (cancelled || state->index >= count) {
        finish(state, cancelled);
        return;
    }

    const Card card = state->cards.at(state->index);
    if (dlg) {
        dlg->set_status(QStringLiteral("Fetching price for: %1 (%2/%3)")
                            .arg(card.name, QString::number(state->index + 1), QString::number(count)));
        dlg->set_progress(state->index);
    }
    emit progress_moved(state->index,
                            QStringLiteral("Fetching price (%1/%2): %3")
                                .arg(QString::number(state->index + 1), QString::number(count), card.name));
    // A card with no stored value is compared and logged as 0.0.
    const double old_price = card.current_value.value_or(0.0);

    // The lookup is built on the UI thread; if building it throws, the card is counted as an error
    // and the chain goes on.
    InventoryBackend::PriceLookup lookup;
    try {
        lookup = m_context.backend.price_lookup(card);
    } catch (const std::exception &e) {
        handle_result(state, card, std::nullopt, error_text(e), old_price);
        return;
    }

    // QPointer lets a callback that arrives after the feature is gone do nothing, which also ends
    // the chain there.
    QPointer<PricesFeature> self(this);
    run_in_background(
        std::function<QVariant()>([lookup] {
            const std::optional<double> price = lookup();
            return price ? QVariant(*price) : QVariant();
        }),
        [self, state, card, old_price](const QVariant &result) {
            if (!self)
                return;
            std::optional<double> price;
            // An invalid or null result becomes nullopt, which the classification sorts as no
            // price rather than a number.
            if (result.isValid() && !result.isNull())
                price = result.toDouble();
            self->handle_result(state, card, price, std::nullopt, old_price);
        },
        [self, state, card, old_price](const QString &message, const QString &) {
            if (self)
                self->handle_result(state, card, std::nullopt, message, old_price);
        },
        &fetch_workers);
}

// classify_price_fetch_result turns the old price, fetched price and error into one of four
// outcomes, each adding to one counter; every path, even a throw, ends by advancing the index and
// calling fetch_next, so one bad card never stops the run.
void PricesFeature::handle_result(const std::shared_ptr<PricePageRun> &state, const Card &card,
                                  std::optional<double> price, std::optional<QString> error, double old_price)
{
    PriceUpdateDialog *dlg = state->dlg;
    auto log = [dlg](const QString &line) {
        if (dlg)
            dlg->append_log(line);
    };
    const QString number = card.card_number.value_or(QString());
    try {
        const auto [status, new_price] = classify_price_fetch_result(old_price, price, error);
        if (status == PriceFetchStatus::Error) {
            log(QStringLiteral("[ERROR] %1 : %2").arg(card.name, error.value_or(QString())));
            ++state->errors;
        } else if (status == PriceFetchStatus::NoPrice) {
            log(QStringLiteral("[NO PRICE] %1 (%2) -> no price returned").arg(card.name, number));
            ++state->errors;
        } else if (status == PriceFetchStatus::Unchanged) {
            log(QStringLiteral("[UNCHANGED] %1 (%2) : $%3").arg(card.name, number, two_decimals(old_price)));
            ++state->unchanged;
        } else {
            // A save count of zero means the card is gone; it is thrown into the catch below and
            // counted as an error.
            const int saved = call_backend(m_context.runner, [&] {
                return m_context.backend.save_market_prices({MarketPrice{card.id, *new_price}});
            });
            if (saved == 0)
                throw BackendError::not_found(QStringLiteral("The card is no longer in the database."));
            Card shown = card;
            shown.current_value = *new_price;
            emit m_context.events.card_prices_changed(shown);
            log(QStringLiteral("[UPDATED] %1 (%2) : $%3 -> $%4")
                    .arg(card.name, number, two_decimals(old_price), two_decimals(*new_price)));
            ++state->updated;
        }
    } catch (const std::exception &e) {
        // The backend has rolled its own write back.
        try {
            // Logging is guarded on its own so nothing thrown here can escape and break the chain
            // to the next card.
            log(QStringLiteral("[ERROR] %1 : %2").arg(card.name, error_text(e)));
        } catch (...) {
        }
        ++state->errors;
    }

    ++state->index;
    if (dlg)
        dlg->set_progress(state->index);
    fetch_next(state);
}

// The summary reads like "Done. Updated: 3, Unchanged: 1, Errors: 0", or starts with "Cancelled."
// when stopped early.
void PricesFeature::finish(const std::shared_ptr<PricePageRun> &state, bool cancelled)
{
    PriceUpdateDialog *dlg = state->dlg;
    const QString counters = QStringLiteral("Updated: %1, Unchanged: %2, Errors: %3")
                                 .arg(state->updated)
                                 .arg(state->unchanged)
                                 .arg(state->errors);
    QString summary;
    if (cancelled) {
        if (dlg)
            dlg->append_log(QStringLiteral("[INFO] Update cancelled by user."));
        summary = QStringLiteral("Cancelled. ") + counters;
    } else {
        summary = QStringLiteral("Done. ") + counters;
    }
    if (dlg) {
        dlg->append_log(QString());
        dlg->append_log(summary);
        dlg->mark_done(summary);
        // It stays open for reading; once closed it is not needed again.
        dlg->setAttribute(Qt::WA_DeleteOnClose);
        // If the user already closed the dialog, no further close will delete it, so it is deleted
        // now.
        if (dlg->isHidden())
            dlg->deleteLater();
    }
    emit progress_finished(summary);
    // The flag is cleared last, after the summary has gone out, so a new run cannot start before
    // this one has reported.
    page_active = false;
    emit page_run_changed(false);
}

} // namespace torva
