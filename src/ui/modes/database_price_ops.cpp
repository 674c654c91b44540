// Price refreshes on the local database: one card's raw, graded and variant
// prices, a whole set, and the two steps of the page refresh.
#include "ui/modes/database_mode.h"

#include "core/log.h"
#include "data/db/price_history.h"
#include "data/db/price_updates.h"
#include "services/price_charting.h"
#include "ui/dialogs/sticker_price_picker_dialog.h"
#include "ui/flow_helpers.h"
#include "ui/main_window.h"
#include "ui/pages/card_list_pages.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTabWidget>

#include <cmath>

namespace torva {

namespace {

// ['Reverse Holo', 'On Hold']
QString quoted_name_list(const QStringList &names)
{
    QStringList quoted;
    for (QString name : names) {
        // Each name gets double quotes only when it has a single quote and no double quote, and
        // single quotes otherwise. Backslashes are doubled first, then the chosen quote is
        // escaped. So Bob's becomes "Bob's", and a"b's becomes 'a"b\'s'.
        const QChar quote = name.contains(QLatin1Char('\'')) && !name.contains(QLatin1Char('"')) ? QLatin1Char('"')
                                                                                                : QLatin1Char('\'');
        name.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        name.replace(quote, QStringLiteral("\\") + quote);
        quoted << quote + name + quote;
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Progress dialog settings shared by the refresh flows; the value counts from 0 up to maximum
// steps.
ProgressOptions lookup_progress(const QString &label, int maximum)
{
    ProgressOptions options;
    options.title = QStringLiteral("Updating prices");
    options.label = label;
    options.cancel_text = QStringLiteral("Cancel");
    options.minimum = 0;
    options.maximum = maximum;
    return options;
}

// True, with the dialog closed, once Cancel was pressed; else shows the next step.
bool cancelled_before(ProgressHandle &progress, const QString &label)
{
    // This is checked before each lookup, so a lookup already running finishes and only the next
    // one is skipped.
    if (progress.was_canceled()) {
        progress.close();
        return true;
    }
    progress.set_label(label);
    // Processing events here lets the new label paint and a Cancel click register before the
    // blocking lookup starts.
    QCoreApplication::processEvents();
    return false;
}

// The card as stored now, with its set, graded and variant rows; the read is
// ended so nothing stays open while lookups run. nullopt after a box.
std::optional<Card> fresh_card(DatabaseMode &mode, MainWindow &w, const Card &card)
{
    std::optional<Card> fresh;
    try {
        fresh = mode.get_card(card.id);
        mode.end_read();
    } catch (const std::exception &e) {
        // The session is rolled back before the message box, so nothing from the failed read stays
        // open.
        quiet_rollback(mode);
        w.prompter().critical(&w, QStringLiteral("DB Error"), QStringLiteral("Failed to load card:\n") + error_text(e));
        return std::nullopt;
    }
    // A missing card gets a warning and then nullopt comes back, so the caller just stops.
    if (!fresh)
        w.prompter().warning(&w, QStringLiteral("Card not found"),
                             QStringLiteral("The card '%1' is no longer in the database.").arg(card.name));
    return fresh;
}

// Writes what a graded or variant refresh planned, in one transaction, and
// says how it went.
void save_refreshed_prices(Database &db, MainWindow &w, ProgressHandle &progress, const Card &card,
                           const std::function<void()> &write, const QString &done_text)
{
    log_line(QStringLiteral("[DETAILS UPDATE] Committing updated prices to DB..."));
    try {
        // write runs inside the try, so a throw from it or from commit rolls back every planned
        // change; the dialog is closed before either message box.
        write();
        db.commit();
    } catch (const std::exception &e) {
        quiet_rollback(db);
        progress.close();
        w.prompter().critical(&w, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to save updated prices:\n") + error_text(e));
        return;
    }
    log_line(QStringLiteral("[DETAILS UPDATE] Commit successful, refreshing details UI..."));
    // Open card lists are refreshed from the card passed in, before the success box.
    w.update_price_in_open_lists(card);
    progress.close();
    w.prompter().information(&w, QStringLiteral("Prices updated"), done_text);
}

} // namespace

// ---------------------------------------------------------------- raw

void DatabaseMode::do_update_price(MainWindow &w, const Card &card)
{
    // The price is looked up for the card as it is stored now, not for the possibly stale copy
    // from the list.
    const std::optional<Card> fresh = fresh_card(*this, w, card);
    if (!fresh)
        return;

    std::optional<double> new_price;
    try {
        // A throw from the lookup gives a warning and a nullopt result gives an information box;
        // neither touches the database.
        new_price = fetch_card_price(snapshot_card_for_price_fetch(*fresh));
    } catch (const std::exception &e) {
        w.prompter().warning(&w, QStringLiteral("Error"),
                             QStringLiteral("Failed to fetch price from PriceCharting:\n") + error_text(e));
        return;
    }
    if (!new_price) {
        w.prompter().information(&w, QStringLiteral("No Price Found"),
                                 QStringLiteral("PriceCharting did not return a price for this card."));
        return;
    }

    // The proposed sticker is rounded up to a whole dollar only above 1.0: 12.10 becomes 13, while
    // 0.85 stays 0.85.
    const double proposal = *new_price > 1.0 ? std::ceil(*new_price) : *new_price;
    const bool set_sticker = w.prompter().question(
        &w, QStringLiteral("Update Sticker Price?"),
        QStringLiteral("New current price for '%1' is $%2.\n\nDo you also want to set the sticker price to $%3?")
            .arg(fresh->name, two_decimals(*new_price), two_decimals(proposal)));

    Card updated = *fresh;
    updated.current_value = *new_price;
    // Without a yes, sticker_price keeps the stored value, and that stored value is what goes into
    // the history entry.
    if (set_sticker)
        updated.sticker_price = proposal;

    try {
        // A false return means no row was updated; it is turned into a DatabaseError so the same
        // rollback path runs.
        if (!update_card_prices(*m_session, updated.id, *new_price,
                                set_sticker ? std::optional<double>(proposal) : std::nullopt))
            throw DatabaseError(QStringLiteral("The card is no longer in the database."));
        PriceHistoryEntry entry;
        entry.line_kind = QStringLiteral("raw");
        entry.sticker_price = updated.sticker_price;
        entry.current_price = updated.current_value;
        entry.qty_delta = 0;
        entry.source = QStringLiteral("PriceCharting");
        entry.note = QStringLiteral("Manual raw card price update");
        log_card_price_history(*m_session, updated.id, QStringLiteral("price_update"), entry);
        // The price and its history entry are committed together, so either both are saved or
        // neither is.
        m_session->commit();
    } catch (const std::exception &e) {
        quiet_rollback(*m_session);
        w.prompter().critical(&w, QStringLiteral("DB Error"), QStringLiteral("Failed to save new price:\n") + error_text(e));
        return;
    }
    // The open lists are updated only after a successful commit.
    w.update_price_in_open_lists(updated);
}

// ---------------------------------------------------------------- PSA

void DatabaseMode::do_update_price_psa(MainWindow &w, const Card &card)
{
    log_line(QStringLiteral("[Price UPDATE] Starting price update for variant price on rc..."));
    const std::optional<Card> fresh = fresh_card(*this, w, card);
    if (!fresh)
        return;
    const PriceFetchSnapshot snapshot = snapshot_card_for_price_fetch(*fresh);

    // Changes are kept here and written at the end, so a cancel leaves
    // nothing behind in the session.
    struct Plan {
        CardPSA line;
        bool is_new = false;
        bool current = false;
        bool sticker = false;
    };
    QList<Plan> plans;
    // Every stored graded line starts as a plan with nothing to write.
    for (const CardPSA &line : fresh->psa_entries)
        plans.append({line});

    auto progress = w.prompter().progress(&w, lookup_progress(QStringLiteral("Fetching prices from PriceCharting..."), 4));
    int step = 0;
    // Grades 7 to 10 are looked up in order, one progress step each, which is why the dialog
    // maximum is 4.
    for (const int grade : {7, 8, 9, 10}) {
        // A cancel returns before anything is written; the plans are local and this flow has put
        // no changes in the session.
        if (cancelled_before(*progress, QStringLiteral("Updating PSA %1 price...").arg(grade)))
            return;
        const std::optional<double> price =
            lookup_price(snapshot, QStringLiteral("PSA %1").arg(grade),
                         QStringLiteral("[DETAILS UPDATE] Error fetching PSA %1 price: ").arg(grade));
        if (price) {
            log_line(QStringLiteral("[DETAILS UPDATE] PSA %1 -> %2").arg(QString::number(grade), console_number(*price)));
            // Only the first plan with this grade is taken.
            qsizetype at = -1;
            for (qsizetype i = 0; i < plans.size(); ++i) {
                if (plans[i].line.grade == grade) {
                    at = i;
                    break;
                }
            }
            // A grade with a price but no stored line gets a new plan with zero quantity, marked
            // is_new so it is inserted rather than updated.
            if (at < 0) {
                log_line(QStringLiteral("[DETAILS UPDATE] Creating new CardPSA for grade %1").arg(grade));
                Plan created;
                created.line.card_id = fresh->id;
                created.line.grade = grade;
                created.line.quantity = 0;
                created.line.current_price = std::nullopt;
                created.line.sticker_price = std::nullopt;
                created.is_new = true;
                plans.append(created);
                at = plans.size() - 1;
            }
            Plan &plan = plans[at];
            plan.line.current_price = *price;
            plan.current = true;
            // The sticker takes the new price only when unset_or_zero holds for it; otherwise the
            // stored sticker is kept.
            if (unset_or_zero(plan.line.sticker_price)) {
                plan.line.sticker_price = *price;
                plan.sticker = true;
            }
        }
        // The step advances even when no price was found for the grade.
        progress->set_value(++step);
    }

    Database &db = *m_session;
    save_refreshed_prices(
        db, w, *progress, *fresh,
        [&] {
            for (const Plan &plan : std::as_const(plans)) {
                // New lines are inserted with value_or(0.0) for any price still missing. Existing
                // lines are written only when a flag is set, and nullopt is passed for the price
                // whose flag is clear.
                if (plan.is_new) {
                    create_psa_line(db, fresh->id, plan.line.grade, plan.line.current_price.value_or(0.0),
                                    plan.line.sticker_price.value_or(0.0));
                } else if (plan.current || plan.sticker) {
                    update_psa_prices(db, plan.line.id.value_or(0),
                                      plan.current ? plan.line.current_price : std::nullopt,
                                      plan.sticker ? plan.line.sticker_price : std::nullopt);
                }
            }
        },
        QStringLiteral("PSA (7–10) prices have been updated."));
}

// ---------------------------------------------------------------- variants

void DatabaseMode::do_update_price_variants(MainWindow &w, const Card &card)
{
    log_line(QStringLiteral("[Price UPDATE] Starting price update for variant price on rc..."));
    const std::optional<Card> fresh = fresh_card(*this, w, card);
    if (!fresh)
        return;
    const PriceFetchSnapshot snapshot = snapshot_card_for_price_fetch(*fresh);

    struct Plan {
        CardVariant variant;
        QString vname;
        std::optional<double> old_sticker;
        std::optional<double> new_price;
        bool current = false;
        bool sticker = false;
    };
    QList<Plan> plans;
    // One lookup per stored variant, in stored order, so the progress maximum is the variant
    // count.
    const int count = static_cast<int>(fresh->variants.size());

    auto progress =
        w.prompter().progress(&w, lookup_progress(QStringLiteral("Fetching prices from PriceCharting..."), count));
    for (int i = 0; i < count; ++i) {
        Plan plan;
        plan.variant = fresh->variants.at(i);
        // The trimmed name is what is looked up, shown, logged and compared with ON_HOLD_VARIANT.
        plan.vname = plan.variant.name.trimmed();
        if (cancelled_before(*progress, QStringLiteral("Updating variant '%1' price...").arg(plan.vname)))
            return;
        // The sticker as stored before any change, shown beside the new price in the picker.
        plan.old_sticker = plan.variant.sticker_price;

        // Copies put aside for a customer have no market price of their own.
        if (plan.vname != ON_HOLD_VARIANT)
            plan.new_price =
                lookup_price(snapshot, plan.vname,
                             QStringLiteral("[DETAILS UPDATE] Error fetching variant '%1' price: ").arg(plan.vname));
        // Same rule as the graded refresh: the current price is always set, and the sticker only
        // when unset_or_zero holds.
        if (plan.new_price) {
            log_line(QStringLiteral("[DETAILS UPDATE] Variant '%1' -> %2").arg(plan.vname, console_number(*plan.new_price)));
            plan.variant.current_price = *plan.new_price;
            plan.current = true;
            if (unset_or_zero(plan.variant.sticker_price)) {
                plan.variant.sticker_price = *plan.new_price;
                plan.sticker = true;
            }
        } else {
            log_line(QStringLiteral("[DETAILS UPDATE] Skipped On Hold"));
        }
        // Every variant gets a plan, priced or not, so the plans line up index for index with the
        // picker rows built below.
        plans.append(plan);
        progress->set_value(i + 1);
    }

    QStringList vnames;
    for (const Plan &plan : std::as_const(plans))
        vnames << plan.vname;
    // Asked once for all variants; a no keeps the automatic sticker fills made above.
    const bool choose = w.prompter().question(
        &w, QStringLiteral("Update Sticker Price?"),
        QStringLiteral("New current price for Variants %1\nDo you also want to set the sticker price to change the "
                       "sticker price?")
            .arg(quoted_name_list(vnames)));
    if (choose) {
        QList<StickerPriceRow> rows;
        for (const Plan &plan : std::as_const(plans))
            rows.append({plan.vname, plan.new_price, plan.old_sticker});
        StickerPricePickerDialog picker(&w, rows);
        // A cancelled picker leaves the plans as the lookups left them.
        if (w.prompter().exec_dialog(picker)) {
            const QList<StickerPriceChoice> choices = picker.get_results();
            // Choices are matched to plans by index, stopping at the shorter list. A choice with
            // apply overrides the sticker, even one that was filled automatically above.
            for (qsizetype i = 0; i < plans.size() && i < choices.size(); ++i) {
                Plan &plan = plans[i];
                if (plan.new_price) {
                    plan.variant.current_price = *plan.new_price;
                    plan.current = true;
                }
                if (choices[i].apply) {
                    plan.variant.sticker_price = choices[i].new_sticker;
                    plan.sticker = true;
                }
            }
        }
    }

    Database &db = *m_session;
    save_refreshed_prices(
        db, w, *progress, *fresh,
        [&] {
            for (const Plan &plan : std::as_const(plans)) {
                // Variants with neither flag set are not written at all.
                if (!plan.current && !plan.sticker)
                    continue;
                update_variant_prices(db, plan.variant.id.value_or(0),
                                      plan.current ? plan.variant.current_price : std::nullopt,
                                      plan.sticker ? plan.variant.sticker_price : std::nullopt);
            }
        },
        QStringLiteral("Variant prices have been updated."));
}

// ---------------------------------------------------------------- set

void DatabaseMode::update_prices_for_set(MainWindow &w, const Set &set)
{
    QList<Card> cards;
    try {
        // The cards are read once and the read is ended before the long run of lookups.
        cards = cards_of_set(*m_session, set.set_id);
        end_read();
    } catch (const std::exception &e) {
        quiet_rollback(*m_session);
        w.prompter().critical(&w, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to load cards for set '%1':\n%2").arg(set.set_name, error_text(e)));
        return;
    }
    if (cards.isEmpty()) {
        w.prompter().information(&w, QStringLiteral("No cards"),
                                 QStringLiteral("No cards found for set '%1'.").arg(set.set_name));
        return;
    }

    const int count = static_cast<int>(cards.size());
    auto progress =
        w.prompter().progress(&w, lookup_progress(QStringLiteral("Updating prices for set '%1'...").arg(set.set_name), count));
    // Found prices wait here until the one commit at the end.
    QList<QPair<QString, double>> found;
    int updated = 0;
    int errors = 0;
    for (int i = 1; i <= count; ++i) {
        // The card is copied so the set can be attached for the lookup without changing the loaded
        // list.
        Card c = cards.at(i - 1);
        // Events are processed before the cancel check, so a click made during the previous lookup
        // is seen.
        QCoreApplication::processEvents();
        if (progress->was_canceled())
            break;
        progress->set_value(i);
        progress->set_label(QStringLiteral("Updating: %1 #%2").arg(c.name, c.card_number.value_or(QString())));
        // The card gets the set being refreshed, so the lookup snapshot carries its set details.
        c.set = set;
        try {
            const std::optional<double> price = fetch_card_price(snapshot_card_for_price_fetch(c));
            if (price) {
                found.append({c.id, *price});
                ++updated;
            } else {
                ++errors;
            }
        } catch (const std::exception &e) {
            log_line(QStringLiteral("Error updating %1: %2").arg(c.name, error_text(e)));
            ++errors;
        }
    }

    // What was found is kept, also after a cancel.
    try {
        // Only the current price is written and sticker prices are left alone; a set refresh logs
        // no price history entry.
        for (const auto &[card_id, price] : std::as_const(found))
            update_card_prices(*m_session, card_id, price, std::nullopt);
        m_session->commit();
    } catch (const std::exception &e) {
        quiet_rollback(*m_session);
        progress->close();
        w.prompter().critical(&w, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to commit price updates:\n") + error_text(e));
        return;
    }
    progress->close();
    w.prompter().information(&w, QStringLiteral("Set price update complete"),
                             QStringLiteral("Updated %1 cards in '%2'.\nSkipped/failed: %3")
                                 .arg(QString::number(updated), set.set_name, QString::number(errors)));
    // The card list is redrawn only if the cards tab is the one showing.
    if (w.tabs->currentWidget() == w.cards_page)
        w.show_cards_for_set(set.set_id);
}

// ---------------------------------------------------------------- page refresh steps

std::function<std::optional<double>()> DatabaseMode::base_price_lookup(const Card &card)
{
    // Made here on the GUI thread; the pool thread sees only the copy.
    const PriceFetchSnapshot snapshot = snapshot_card_for_price_fetch(card);
    // The lambda captures the snapshot by value and not the card, so nothing it touches belongs to
    // the GUI thread.
    return [snapshot] { return fetch_card_price(snapshot); };
}

void DatabaseMode::save_page_price(const Card &card, double new_price)
{
    // A result can arrive while another flow's dialog waits with unsaved
    // changes in this session; committing now would save them half-done.
    if (m_session->has_pending_changes())
        throw DatabaseError(QStringLiteral("Another change is waiting to be saved; the price was not written."));
    try {
        if (!update_card_prices(*m_session, card.id, new_price, std::nullopt))
            throw DatabaseError(QStringLiteral("The card is no longer in the database."));
        m_session->commit();
    } catch (...) {
        quiet_rollback(*m_session);
        throw;
    }
}

} // namespace torva
