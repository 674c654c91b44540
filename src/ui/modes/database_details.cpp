// Card details in database mode: one stock line's price history and the
// "Update Price from PriceCharting" flow.
#include "core/log.h"
#include "data/db/card_repository.h"
#include "data/db/details_updates.h"
#include "data/db/price_history.h"
#include "data/db/sql_values.h"
#include "services/price_charting.h"
#include "ui/flow_helpers.h"
#include "ui/main_window.h"
#include "ui/modes/database_mode.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>

namespace torva {

namespace {

// Reads one stock line's price history and refreshes a card's market prices from PriceCharting.
// price_history builds its filter from the line kind and returns rows oldest first, mapped by
// read_history_row in SELECT column order. update_all_prices_from_details reloads the card and
// fetches the base price, PSA 7 to 10 and every variant one after another behind a cancellable
// progress dialog. Only then does it write every price it found, along with the history rows, in
// one commit. Each history row is built by entry, which sets the source to PriceCharting and the
// quantity change to 0.
const QString kSource = QStringLiteral("PriceCharting");
const QString kPriceUpdate = QStringLiteral("price_update");
// The PSA grades fetched and written; their count also sizes the progress range and graded_prices.
constexpr std::array<int, 4> kGrades{7, 8, 9, 10};

PriceHistoryEntry entry(const QString &line_kind, std::optional<double> sticker, std::optional<double> current,
                        std::optional<QString> note = std::nullopt)
{
    PriceHistoryEntry e;
    e.line_kind = line_kind;
    e.sticker_price = sticker;
    e.current_price = current;
    // A price update moves no stock, hence a zero quantity change.
    e.qty_delta = 0;
    e.source = kSource;
    e.note = std::move(note);
    return e;
}

// Columns are read by position and must match the order of the SELECT in price_history.
CardPriceHistory read_history_row(const QSqlQuery &q)
{
    CardPriceHistory r;
    r.id = q.value(0).toLongLong();
    r.card_id = q.value(1).toString();
    r.ts_utc = Database::read_timestamp(q.value(2));
    r.event_type = q.value(3).toString();
    r.line_kind = q.value(4).toString();
    r.psa_grade = opt_int(q.value(5));
    r.variant_name = opt_string(q.value(6));
    r.unit_sticker_price = opt_double(q.value(7));
    r.unit_current_price = opt_double(q.value(8));
    r.qty_delta = q.value(9).toInt();
    r.source = opt_string(q.value(10));
    r.note = opt_string(q.value(11));
    return r;
}

} // namespace

QList<CardPriceHistory> DatabaseMode::price_history(const QString &card_id, const QString &line_kind,
                                                    std::optional<int> psa_grade,
                                                    const std::optional<QString> &variant_name)
{
    QString sql = QStringLiteral("SELECT id, card_id, ts_utc, event_type, line_kind, psa_grade, variant_name, "
                                 "unit_sticker_price, unit_current_price, qty_delta, source, note "
                                 "FROM card_price_history WHERE card_id = ? AND line_kind = ?");
    QVariantList binds{card_id, line_kind};
    // PSA lines are narrowed by grade and variant lines by name; any other kind, raw included,
    // matches on card and kind only.
    if (line_kind == QLatin1String("psa")) {
        if (psa_grade) {
            sql += QStringLiteral(" AND psa_grade = ?");
            binds.append(*psa_grade);
        } else {
            // A missing grade needs IS NULL, since comparing with NULL through = never matches in
            // SQL.
            sql += QStringLiteral(" AND psa_grade IS NULL");
        }
    } else if (line_kind == QLatin1String("variant")) {
        if (variant_name) {
            sql += QStringLiteral(" AND variant_name = ?");
            binds.append(*variant_name);
        } else {
            sql += QStringLiteral(" AND variant_name IS NULL");
        }
    }
    // Rows written in one run share a timestamp closely; the id keeps their order.
    sql += QStringLiteral(" ORDER BY ts_utc, id");

    QList<CardPriceHistory> rows;
    try {
        QSqlQuery q = m_session->exec(sql, binds);
        while (q.next())
            rows.append(read_history_row(q));
    } catch (...) {
        // A failed read must not leave PostgreSQL's transaction aborted.
        try {
            // The rollback is skipped while uncommitted writes are pending, so they are not thrown
            // away; a second failure is swallowed so the original error is the one rethrown.
            if (!m_session->has_pending_changes())
                m_session->rollback();
        } catch (...) {
        }
        throw;
    }
    end_read();
    return rows;
}

void DatabaseMode::update_all_prices_from_details(MainWindow &w, QWidget *dialog, const Card &card,
                                                  std::function<void()> on_done)
{
    std::optional<Card> fresh;
    try {
        // The card is read again, so the update works on the database's current state and not on
        // the copy the dialog was opened with.
        fresh = get_card(card.id);
        end_read();
    } catch (const std::exception &e) {
        quiet_rollback(*this);
        w.prompter().critical(dialog, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to load card:\n") + error_text(e));
        return;
    }
    // The card was deleted after the dialog opened; nothing is fetched or written.
    if (!fresh) {
        w.prompter().warning(dialog, QStringLiteral("Card not found"),
                             QStringLiteral("'%1' is no longer in the database.").arg(card.name));
        return;
    }

    // Look every price up first and write nothing until all are known: a
    // cancel then leaves neither the database nor the session changed, and
    // no read transaction stays open across the network waits.
    const PriceFetchSnapshot snapshot = snapshot_card_for_price_fetch(*fresh);
    ProgressOptions options;
    options.title = QStringLiteral("Update Price from PriceCharting");
    options.label = QStringLiteral("Fetching prices from PriceCharting...");
    options.cancel_text = QStringLiteral("Cancel");
    options.minimum = 0;
    // One step for the base price, one per grade and one per variant: a card with 2 variants gives
    // 1 + 4 + 2 = 7.
    options.maximum = 1 + static_cast<int>(kGrades.size()) + static_cast<int>(fresh->variants.size());
    std::unique_ptr<ProgressHandle> progress = w.prompter().progress(dialog, options);
    int step = 0;
    // Sets the label unless it is empty, processes pending events so a Cancel click is seen, and
    // on cancel closes the dialog and logs before returning true.
    auto cancelled = [&](const QString &label) {
        if (!label.isEmpty())
            progress->set_label(label);
        QCoreApplication::processEvents();
        if (!progress->was_canceled())
            return false;
        progress->close();
        log_line(QStringLiteral("[DETAILS UPDATE] Cancelled, nothing saved for %1").arg(fresh->id));
        return true;
    };

    if (cancelled(QStringLiteral("Updating base card price...")))
        return;
    // Looked up without a key, while the grade and variant lookups below pass "PSA n" or the
    // variant name.
    const std::optional<double> base_price =
        lookup_price(snapshot, std::nullopt, QStringLiteral("[DETAILS UPDATE] Error fetching base price: "));
    progress->set_value(++step);

    // An empty slot means no price was found for that grade; the write phase skips it.
    std::array<std::optional<double>, kGrades.size()> graded_prices;
    for (std::size_t i = 0; i < kGrades.size(); ++i) {
        const int grade = kGrades[i];
        if (cancelled(QStringLiteral("Updating PSA %1 price...").arg(grade)))
            return;
        graded_prices[i] = lookup_price(snapshot, QStringLiteral("PSA %1").arg(grade),
                                        QStringLiteral("[DETAILS UPDATE] Error fetching PSA %1 price: ").arg(grade));
        if (graded_prices[i])
            log_line(QStringLiteral("[DETAILS UPDATE] PSA %1 -> %2").arg(grade).arg(*graded_prices[i]));
        progress->set_value(++step);
    }

    // Filled in the order of fresh->variants; updated is a copy of fresh, so index i names the
    // same variant in the write loop.
    QList<std::optional<double>> variant_prices;
    for (const CardVariant &variant : fresh->variants) {
        if (cancelled(QStringLiteral("Updating variant '%1' price...").arg(variant.name)))
            return;
        variant_prices.append(
            lookup_price(snapshot, variant.name,
                         QStringLiteral("[DETAILS UPDATE] Error fetching variant '%1' price: ").arg(variant.name)));
        if (variant_prices.last())
            log_line(QStringLiteral("[DETAILS UPDATE] Variant '%1' -> %2")
                         .arg(variant.name, QString::number(*variant_prices.last())));
        progress->set_value(++step);
    }
    // Cancel pressed during the last lookup still means "save nothing".
    if (cancelled(QString()))
        return;

    // The copy collects the new values and is handed to update_price_in_open_lists after the
    // commit.
    Card updated = *fresh;
    Database &db = *m_session;
    try {
        if (base_price) {
            apply_card_market_price(db, updated.id, *base_price);
            updated.current_value = *base_price;
            // A sticker price that is unset or zero takes the new market price; an existing one is
            // kept.
            if (unset_or_zero(updated.sticker_price))
                updated.sticker_price = *base_price;
            log_card_price_history(db, updated.id, kPriceUpdate,
                                   entry(QStringLiteral("raw"), updated.sticker_price, *base_price,
                                         QStringLiteral("Details Dialog raw card price update")));
        }
        for (std::size_t i = 0; i < kGrades.size(); ++i) {
            if (!graded_prices[i])
                continue;
            const int grade = kGrades[i];
            const double price = *graded_prices[i];
            apply_graded_market_price(db, updated.id, grade, price);
            // Looks for a PSA line of this grade; if there is none, one with quantity 0 is added
            // to the copy.
            auto it = std::find_if(updated.psa_entries.begin(), updated.psa_entries.end(),
                                   [grade](const CardPSA &p) { return p.grade == grade; });
            if (it == updated.psa_entries.end()) {
                log_line(QStringLiteral("[DETAILS UPDATE] Creating new CardPSA for grade %1").arg(grade));
                CardPSA line;
                line.card_id = updated.id;
                line.grade = grade;
                line.quantity = 0;
                updated.psa_entries.append(line);
                // append may reallocate the list, so the iterator is taken from the new end rather
                // than reusing the old one.
                it = updated.psa_entries.end() - 1;
            }
            it->current_price = price;
            if (unset_or_zero(it->sticker_price))
                it->sticker_price = price;
            PriceHistoryEntry row = entry(QStringLiteral("psa"), it->sticker_price, it->current_price,
                                          QStringLiteral("Details dialog PSA %1 update").arg(grade));
            row.psa_grade = grade;
            log_card_price_history(db, updated.id, kPriceUpdate, row);
        }
        for (qsizetype i = 0; i < updated.variants.size(); ++i) {
            if (!variant_prices[i])
                continue;
            CardVariant &variant = updated.variants[i];
            const double price = *variant_prices[i];
            // A variant without an id gets no market-price write, yet its in-memory prices and its
            // history row are still set.
            if (variant.id)
                apply_variant_market_price(db, *variant.id, price);
            variant.current_price = price;
            if (unset_or_zero(variant.sticker_price))
                variant.sticker_price = price;
            PriceHistoryEntry row = entry(QStringLiteral("variant"), variant.sticker_price, variant.current_price);
            row.variant_name = variant.name;
            log_card_price_history(db, updated.id, kPriceUpdate, row);
        }
        // One extra raw row with no prices marks the update as coming from the details dialog,
        // even when no price was found.
        log_card_price_history(db, updated.id, kPriceUpdate,
                               entry(QStringLiteral("raw"), std::nullopt, std::nullopt,
                                     QStringLiteral("Updated via Card Details dialog")));
        log_line(QStringLiteral("[DETAILS UPDATE] Committing updated prices to DB..."));
        // A single commit covers every write above, so a failure leaves none of them saved.
        db.commit();
    } catch (const std::exception &e) {
        // The progress dialog stays open through the writes and is closed on both outcomes.
        quiet_rollback(db);
        progress->close();
        w.prompter().critical(dialog, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to save updated prices:\n") + error_text(e));
        return;
    }
    log_line(QStringLiteral("[DETAILS UPDATE] Commit successful, refreshing details UI..."));

    // on_done runs before the open lists are updated and before the success message.
    if (on_done)
        on_done();
    w.update_price_in_open_lists(updated);
    progress->close();
    w.prompter().information(dialog, QStringLiteral("Prices updated"),
                             QStringLiteral("Base, PSA (7\u201310) and variant prices have been updated."));
}

} // namespace torva
