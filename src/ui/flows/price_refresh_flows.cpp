// Price refreshes of one card and of a set.
#include "ui/flows/price_refresh_flows.h"

#include "core/log.h"
#include "core/money.h"
#include "services/background.h"
#include "ui/dialogs/sticker_price_picker_dialog.h"
#include "ui/prompter.h"

#include <QCoreApplication>
#include <QTimer>
#include <QPointer>
#include <QEventLoop>
#include <QStringList>

#include <array>
#include <cmath>

namespace torva {

namespace {

// Grades 7 to 10, in this order. A grade's position here is its index in graded_prices.
constexpr std::array<int, 4> kGrades{7, 8, 9, 10};

// ['Reverse Holo', 'On Hold']
QString quoted_name_list(const QStringList &names)
{
    QStringList quoted;
    // Each name is quoted with ' unless it holds a ' and no ", in which case " is used, so Kid's
    // becomes "Kid's". Backslashes are doubled first, so the backslash added before a quote of the
    // chosen kind is not doubled again.
    for (QString name : names) {
        const QChar quote = name.contains(QLatin1Char('\'')) && !name.contains(QLatin1Char('"')) ? QLatin1Char('"')
                                                                                                : QLatin1Char('\'');
        name.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        name.replace(quote, QStringLiteral("\\") + quote);
        quoted << quote + name + quote;
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

ProgressOptions lookup_progress(const QString &title, const QString &label, int maximum)
{
    // Progress options shared by the lookups: a Cancel button and a range from 0 to `maximum`.
    ProgressOptions options;
    options.title = title;
    options.label = label;
    options.cancel_text = QStringLiteral("Cancel");
    options.minimum = 0;
    options.maximum = maximum;
    return options;
}

// True, with the dialog closed, once Cancel was pressed; else shows the next step.
bool cancelled_before(ProgressHandle &progress, const QString &label)
{
    // Checked before each step, so a Cancel pressed during the previous lookup stops here before
    // the next request is made.
    if (progress.was_canceled()) {
        progress.close();
        return true;
    }
    progress.set_label(label);
    // Processing events lets the new label paint and a Cancel click arrive before the next check.
    QCoreApplication::processEvents();
    return false;
}

LinePrice line_price(LineKind kind, std::optional<double> current, std::optional<double> sticker)
{
    LinePrice line;
    line.kind = kind;
    line.current_price = current;
    line.sticker_price = sticker;
    return line;
}

} // namespace

std::optional<Card> PriceRefreshFlows::fresh_card(const Card &card, QWidget *parent, const QString &gone_text)
{
    // The card is read again by id, so prices apply to its current lines. A read error shows the
    // error box, a card that no longer exists shows `gone_text`, and both give nullopt.
    std::optional<Card> fresh;
    try {
        fresh = call_backend(m_ctx.runner, [&] { return m_ctx.backend.get_card(card.id); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, parent, e, QStringLiteral("Failed to load card:"));
        return std::nullopt;
    }
    if (!fresh)
        m_ctx.prompter.warning(parent, QStringLiteral("Card not found"), gone_text);
    return fresh;
}

std::optional<PriceQuote> PriceRefreshFlows::quote(QWidget *parent, const Card &card, const PriceQuoteRequest &request,
                                                    const QString &label, const QString &title)
{
    try {
        // `label` goes to the runner as the busy label, marking the quote as a slow call. A
        // failure is reported with `title` plus a colon, so a remote failure's box is titled
        // `title` again.
        return call_backend(m_ctx.runner, [&] { return m_ctx.backend.price_quote(card.id, request); }, label);
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, parent, e, title + QLatin1Char(':'));
        return std::nullopt;
    }
}

LookupOutcome PriceRefreshFlows::look_up(const Card &card, const std::optional<QString> &line,
                                         ProgressHandle &progress)
{
    LookupOutcome outcome;
    try {
        // Each lookup gets a new LookupStop, given both to the backend's lookup and to the wait,
        // so a cancel during the wait stops that lookup. Any std::exception from starting or
        // waiting becomes the outcome's error text.
        const LookupStop stop;
        outcome = wait_for_lookup(m_ctx.backend.stoppable_price_lookup(card, line, stop), progress, stop);
    } catch (const std::exception &e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    return outcome;
}

LookupOutcome wait_for_lookup(const InventoryBackend::PriceLookup &find, ProgressHandle &progress,
                              const LookupStop &stop)
{
    struct Shared {
        bool done = false;
        std::optional<double> price;
        std::optional<QString> error;
    };
    LookupOutcome out;
    // Cancel was pressed before the start, so the lookup is stopped without waiting for it.
    if (progress.was_canceled()) {
        stop.stop();
        out.cancelled = true;
        return out;
    }
    // The result lives on the heap and both callbacks hold it, so an answer arriving after this
    // function returns still writes into a live Shared. The QPointer turns null once the loop is
    // gone, so a late callback does not touch the loop.
    auto shared = std::make_shared<Shared>();
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    // Answers that come after a cancel land here and are dropped.
    static KeepAliveSet abandoned;
    // The find function is copied into the background task. No price travels as an invalid
    // QVariant, and a price travels as a double.
    run_in_background(
        std::function<QVariant()>([find] {
            const std::optional<double> price = find();
            return price ? QVariant(*price) : QVariant();
        }),
        [shared, waiting](const QVariant &result) {
            shared->done = true;
            if (result.isValid() && !result.isNull())
                shared->price = result.toDouble();
            if (waiting)
                waiting->quit();
        },
        [shared, waiting](const QString &message, const QString &) {
            shared->done = true;
            shared->error = message;
            if (waiting)
                waiting->quit();
        },
        &abandoned);
    // Cancel has no signal of its own here: look at it while waiting.
    QTimer poll;
    // Every 50 ms the dialog's Cancel is checked; when it is set, the loop quits while done is
    // still false.
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (progress.was_canceled())
            loop.quit();
    });
    poll.start();
    // Skips the wait if a callback already ran. A quit() called before exec() does not end a later
    // exec, so without this check the wait would last until Cancel.
    if (!shared->done)
        loop.exec();
    // Leaving the loop without done means Cancel ended the wait. The lookup is then told to stop,
    // and any answer that still comes is dropped.
    out.cancelled = !shared->done;
    if (out.cancelled)
        stop.stop(); // the lookup goes no further than the query it is in
    out.price = shared->price;
    out.error = shared->error;
    return out;
}

std::optional<std::optional<double>> PriceRefreshFlows::lookup(const Card &card, const std::optional<QString> &line,
                                                               const QString &failure_prefix,
                                                               ProgressHandle &progress)
{
    // Gives three results: nullopt when cancelled; an empty inner optional when the lookup failed
    // (logged with `failure_prefix`) or found no price; and the price otherwise. Callers stop only
    // on the outer nullopt.
    const LookupOutcome outcome = look_up(card, line, progress);
    if (outcome.cancelled)
        return std::nullopt;
    if (outcome.error) {
        log_line(failure_prefix + *outcome.error);
        return std::optional<double>();
    }
    return outcome.price;
}

void PriceRefreshFlows::save(QWidget *parent, const Card &card, const PriceChanges &changes, ProgressHandle *progress,
                             const QString &done_text)
{
    // A quote that priced nothing leaves the server's card alone.
    const bool write = !changes.lines.isEmpty() || !m_ctx.backend.quotes_prices();
    // With a quoting backend, an empty change list writes nothing; a backend that does not quote
    // writes even an empty list. Either way the done box follows.
    if (write) {
        log_line(QStringLiteral("[DETAILS UPDATE] Committing updated prices to DB..."));
        try {
            const Card stored =
                call_backend(m_ctx.runner, [&] { return m_ctx.backend.apply_prices(card.id, changes); });
            emit m_ctx.events.card_prices_changed(stored);
        } catch (const BackendError &e) {
            // The progress dialog, if any, is closed before the error box so it does not stay over
            // it.
            if (progress)
                progress->close();
            report_backend_error(m_ctx.prompter, parent, e, QStringLiteral("Failed to save updated prices:"));
            return;
        }
        log_line(QStringLiteral("[DETAILS UPDATE] Commit successful, refreshing details UI..."));
    }
    if (progress)
        progress->close();
    m_ctx.prompter.information(parent, QStringLiteral("Prices updated"), done_text);
}

// ---------------------------------------------------------------- raw

void PriceRefreshFlows::do_update_price(const Card &card)
{
    QWidget *w = m_ctx.window;
    const std::optional<Card> fresh =
        fresh_card(card, w, QStringLiteral("The card '%1' is no longer in the database.").arg(card.name));
    if (!fresh)
        return;

    std::optional<double> new_price;
    // A quoting backend prices the card in one runner call with a busy label. Otherwise the lookup
    // runs locally under a progress dialog.
    if (m_ctx.backend.quotes_prices()) {
        const std::optional<PriceQuote> quoted =
            quote(w, *fresh, PriceQuoteRequest{true, {}, false}, QStringLiteral("Fetching price from PriceCharting..."),
                  QStringLiteral("Failed to fetch price from PriceCharting"));
        if (!quoted)
            return;
        new_price = quoted->base;
    } else {
        // The lookup runs on a pool thread; its dialog's Cancel ends the wait at once.
        LookupOutcome outcome;
        {
            // The maximum is 0 because there is one lookup with no steps to count. The handle is
            // closed at the end of this block, before any box.
            auto busy = m_ctx.prompter.progress(
                w, lookup_progress(QStringLiteral("Updating prices"),
                                   QStringLiteral("Fetching price for '%1' from PriceCharting...").arg(fresh->name), 0));
            outcome = look_up(*fresh, std::nullopt, *busy);
            busy->close();
        }
        if (outcome.cancelled)
            return;
        if (outcome.error) {
            m_ctx.prompter.warning(w, QStringLiteral("Error"),
                                   QStringLiteral("Failed to fetch price from PriceCharting:\n") + *outcome.error);
            return;
        }
        new_price = outcome.price;
    }
    // Neither path gave a price, so the user is told and nothing is written.
    if (!new_price) {
        m_ctx.prompter.information(w, QStringLiteral("No Price Found"),
                                   QStringLiteral("PriceCharting did not return a price for this card."));
        return;
    }

    // Prices above 1 round up to a whole number for the proposed sticker: 12.30 proposes 13, while
    // 0.75 stays 0.75.
    const double proposal = *new_price > 1.0 ? std::ceil(*new_price) : *new_price;
    const bool set_sticker = m_ctx.prompter.question(
        w, QStringLiteral("Update Sticker Price?"),
        QStringLiteral("New current price for '%1' is $%2.\n\nDo you also want to set the sticker price to $%3?")
            .arg(fresh->name, two_decimals(*new_price), two_decimals(proposal)));

    // The current price is always sent. The sticker is sent only when the user said yes; otherwise
    // no sticker price goes with the line.
    LinePrice raw = line_price(LineKind::Raw, *new_price, set_sticker ? std::optional<double>(proposal) : std::nullopt);
    // This manual raw update is logged to history with a note in both modes.
    raw.log_history = true;
    raw.note = QStringLiteral("Manual raw card price update");
    try {
        const Card stored =
            call_backend(m_ctx.runner, [&] { return m_ctx.backend.apply_prices(fresh->id, PriceChanges{{raw}, {}}); });
        emit m_ctx.events.card_prices_changed(stored);
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("Failed to save new price:"));
    }
}

// ---------------------------------------------------------------- PSA

void PriceRefreshFlows::do_update_price_psa(const Card &card)
{
    QWidget *w = m_ctx.window;
    log_line(QStringLiteral("[Price UPDATE] Starting price update for variant price on rc..."));
    const std::optional<Card> fresh =
        fresh_card(card, w, QStringLiteral("The card '%1' is no longer in the database.").arg(card.name));
    if (!fresh)
        return;

    PriceChanges changes;
    // The inventory server quotes every grade at once; the local lookup
    // asks grade by grade, cancellable between them.
    std::optional<PriceQuote> quoted;
    // Exactly one of `quoted` and `progress` is set below, and the loop reads prices from
    // whichever one exists.
    std::unique_ptr<ProgressHandle> progress;
    if (m_ctx.backend.quotes_prices()) {
        quoted = quote(w, *fresh, PriceQuoteRequest{false, {kGrades.begin(), kGrades.end()}, false},
                       QStringLiteral("Fetching PSA 7\u201310 prices from PriceCharting..."),
                       QStringLiteral("TORVA server"));
        if (!quoted)
            return;
    } else {
        // Four steps, one per grade.
        progress = m_ctx.prompter.progress(
            w, lookup_progress(QStringLiteral("Updating prices"), QStringLiteral("Fetching prices from PriceCharting..."), 4));
    }
    int step = 0;
    for (const int grade : kGrades) {
        std::optional<double> price;
        if (quoted) {
            price = quoted->psa.value(grade);
        } else {
            // Cancel is checked before each grade. A cancel here, or during the lookup, returns
            // before save, so no grade is written.
            if (cancelled_before(*progress, QStringLiteral("Updating PSA %1 price...").arg(grade)))
                return;
            const std::optional<std::optional<double>> found =
                lookup(*fresh, QStringLiteral("PSA %1").arg(grade),
                       QStringLiteral("[DETAILS UPDATE] Error fetching PSA %1 price: ").arg(grade), *progress);
            if (!found) {
                progress->close(); // cancelled while waiting: nothing is written
                return;
            }
            price = *found;
        }
        // Grades without a price are left out of the changes.
        if (price) {
            log_line(QStringLiteral("[DETAILS UPDATE] PSA %1 -> %2").arg(QString::number(grade), console_number(*price)));
            // A grade the card has no line for gets the price as its sticker too. An existing line
            // sends no sticker unless its sticker is unset_or_zero, in which case the price fills
            // it.
            std::optional<double> sticker = *price; // a new line takes the price as its sticker too
            bool exists = false;
            for (const CardPSA &line : fresh->psa_entries) {
                if (line.grade != grade)
                    continue;
                exists = true;
                if (!unset_or_zero(line.sticker_price))
                    sticker.reset();
            }
            if (!exists)
                log_line(QStringLiteral("[DETAILS UPDATE] Creating new CardPSA for grade %1").arg(grade));
            LinePrice line = line_price(LineKind::Psa, *price, sticker);
            line.psa_grade = grade;
            // History and a note are set only for quoted prices.
            if (quoted) { // the server keeps a history of what it quoted
                line.log_history = true;
                line.note = QStringLiteral("PSA price update");
            }
            changes.lines.append(line);
        }
        // Progress counts grades, priced or not.
        if (progress)
            progress->set_value(++step);
    }

    // save closes the progress dialog, writes unless a quoting backend priced nothing, and then
    // confirms.
    save(w, *fresh, changes, progress.get(), QStringLiteral("PSA (7–10) prices have been updated."));
}

// ---------------------------------------------------------------- variants

void PriceRefreshFlows::do_update_price_variants(const Card &card)
{
    QWidget *w = m_ctx.window;
    log_line(QStringLiteral("[Price UPDATE] Starting price update for variant price on rc..."));
    const std::optional<Card> fresh =
        fresh_card(card, w, QStringLiteral("The card '%1' is no longer in the database.").arg(card.name));
    if (!fresh)
        return;

    // One plan per variant, in the card's order. Each holds the variant with its new values, the
    // old sticker for the picker, and flags for which of the two prices to write.
    struct Plan {
        CardVariant variant;
        QString vname;
        std::optional<double> old_sticker;
        std::optional<double> new_price;
        bool current = false;
        bool sticker = false;
    };
    QList<Plan> plans;
    // Also the progress maximum in local mode.
    const int count = static_cast<int>(fresh->variants.size());

    // The inventory server quotes every variant at once.
    std::optional<PriceQuote> quoted;
    std::unique_ptr<ProgressHandle> progress;
    if (m_ctx.backend.quotes_prices()) {
        quoted = quote(w, *fresh, PriceQuoteRequest{false, {}, true},
                       QStringLiteral("Fetching variant prices from PriceCharting..."), QStringLiteral("TORVA server"));
        if (!quoted)
            return;
    } else {
        progress = m_ctx.prompter.progress(
            w, lookup_progress(QStringLiteral("Updating prices"), QStringLiteral("Fetching prices from PriceCharting..."),
                               count));
    }
    for (int i = 0; i < count; ++i) {
        Plan plan;
        plan.variant = fresh->variants.at(i);
        plan.vname = plan.variant.name.trimmed();
        // Cancel is checked only in local mode, before each variant's lookup; returning here
        // writes nothing.
        if (progress && cancelled_before(*progress, QStringLiteral("Updating variant '%1' price...").arg(plan.vname)))
            return;
        plan.old_sticker = plan.variant.sticker_price;

        if (quoted) {
            // A quote is read by the variant's untrimmed name, and the local lookup uses the
            // trimmed one.
            plan.new_price = quoted->variants.value(plan.variant.name);
        } else if (plan.vname != ON_HOLD_VARIANT) { // copies put aside have no market price of their own
            const std::optional<std::optional<double>> found =
                lookup(*fresh, plan.vname,
                       QStringLiteral("[DETAILS UPDATE] Error fetching variant '%1' price: ").arg(plan.vname), *progress);
            if (!found) {
                progress->close();
                return;
            }
            plan.new_price = *found;
        }
        if (plan.new_price) {
            log_line(QStringLiteral("[DETAILS UPDATE] Variant '%1' -> %2").arg(plan.vname, console_number(*plan.new_price)));
            plan.variant.current_price = *plan.new_price;
            plan.current = true;
            // A found price also fills a sticker that is unset_or_zero.
            if (unset_or_zero(plan.variant.sticker_price)) {
                plan.variant.sticker_price = *plan.new_price;
                plan.sticker = true;
            }
        } else {
            log_line(QStringLiteral("[DETAILS UPDATE] Skipped On Hold"));
        }
        // Every variant gets a plan, priced or not, so plans stay aligned by index with the picker
        // rows.
        plans.append(plan);
        if (progress)
            progress->set_value(i + 1);
    }

    QStringList vnames;
    for (const Plan &plan : std::as_const(plans))
        vnames << plan.vname;
    // The question lists every variant name, priced or not, in quoted form.
    const bool choose = m_ctx.prompter.question(
        w, QStringLiteral("Update Sticker Price?"),
        QStringLiteral("New current price for Variants %1\nDo you also want to set the sticker price to change the "
                       "sticker price?")
            .arg(quoted_name_list(vnames)));
    if (choose) {
        QList<StickerPriceRow> rows;
        for (const Plan &plan : std::as_const(plans))
            rows.append({plan.vname, plan.new_price, plan.old_sticker});
        StickerPricePickerDialog picker(w, rows);
        if (m_ctx.prompter.exec_dialog(picker)) {
            const QList<StickerPriceChoice> choices = picker.get_results();
            // Picker choices are matched to plans by position, and extra entries on either side
            // are ignored. An applied choice overrides any sticker filled above.
            for (qsizetype i = 0; i < plans.size() && i < choices.size(); ++i) {
                Plan &plan = plans[i];
                if (choices[i].apply) {
                    plan.variant.sticker_price = choices[i].new_sticker;
                    plan.sticker = true;
                }
            }
        }
    }

    PriceChanges changes;
    for (const Plan &plan : std::as_const(plans)) {
        // Variants with nothing to write are skipped. Each line sends only the prices flagged for
        // it.
        if (!plan.current && !plan.sticker)
            continue;
        LinePrice line = line_price(LineKind::Variant, plan.current ? plan.variant.current_price : std::nullopt,
                                    plan.sticker ? plan.variant.sticker_price : std::nullopt);
        // The line is keyed by the variant's untrimmed name.
        line.variant_name = plan.variant.name;
        if (quoted) {
            line.log_history = true;
            line.note = QStringLiteral("Variant price update");
        }
        changes.lines.append(line);
    }
    // As with the grades, save closes the progress and writes nothing when a quoting backend
    // priced no variant.
    save(w, *fresh, changes, progress.get(), QStringLiteral("Variant prices have been updated."));
}

// ---------------------------------------------------------------- set

void PriceRefreshFlows::update_prices_for_set(const Set &set)
{
    QWidget *w = m_ctx.window;
    QList<Card> cards;
    try {
        // Cards are read in one call. A failure or an empty set ends with a box, before any
        // progress dialog is shown.
        cards = call_backend(m_ctx.runner, [&] { return m_ctx.backend.cards_of_set(set.set_id); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("Failed to load cards for set '%1':").arg(set.set_name));
        return;
    }
    if (cards.isEmpty()) {
        m_ctx.prompter.information(w, QStringLiteral("No cards"),
                                   QStringLiteral("No cards found for set '%1'.").arg(set.set_name));
        return;
    }

    const int count = static_cast<int>(cards.size());
    auto progress = m_ctx.prompter.progress(
        w, lookup_progress(QStringLiteral("Updating prices"), QStringLiteral("Updating prices for set '%1'...").arg(set.set_name),
                           count));
    // Found prices wait here until the one write at the end.
    QList<MarketPrice> found;
    int updated = 0;
    int errors = 0;
    // i runs from 1 so that it is the progress value once this card is done.
    for (int i = 1; i <= count; ++i) {
        Card c = cards.at(i - 1);
        // Lets a Cancel click arrive before it is checked.
        QCoreApplication::processEvents();
        if (progress->was_canceled())
            break;
        progress->set_value(i);
        progress->set_label(QStringLiteral("Updating: %1 #%2").arg(c.name, c.card_number.value_or(QString())));
        // The card copy carries the set being updated into the lookup.
        c.set = set;
        const LookupOutcome outcome = look_up(c, std::nullopt, *progress);
        // Cancel while waiting ends the loop like a Cancel between cards. Prices found so far are
        // still written below.
        if (outcome.cancelled)
            break; // what was found so far is kept
        if (outcome.error) {
            log_line(QStringLiteral("Error updating %1: %2").arg(c.name, *outcome.error));
            // errors counts failed lookups and cards with no price. Only cards with a price go
            // into `found`.
            ++errors;
        } else if (outcome.price) {
            found.append({c.id, *outcome.price});
            ++updated;
        } else {
            ++errors;
        }
    }

    // What was found is kept, also after a cancel.
    try {
        // All found prices are written in one call at the end, even when the list is empty after
        // an early cancel.
        call_backend(m_ctx.runner, [&] { return m_ctx.backend.save_market_prices(found); });
    } catch (const BackendError &e) {
        progress->close();
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("Failed to commit price updates:"));
        return;
    }
    progress->close();
    m_ctx.prompter.information(w, QStringLiteral("Set price update complete"),
                               QStringLiteral("Updated %1 cards in '%2'.\nSkipped/failed: %3")
                                   .arg(QString::number(updated), set.set_name, QString::number(errors)));
    // Lists showing the set are told only after a successful write and the summary box.
    emit m_ctx.events.set_prices_changed(set.set_id);
}

// ---------------------------------------------------------------- card details

bool PriceRefreshFlows::look_up_all(QWidget *dialog, const Card &card, std::optional<double> &base_price,
                                    std::array<std::optional<double>, 4> &graded_prices,
                                    QList<std::optional<double>> &variant_prices,
                                    std::unique_ptr<ProgressHandle> &progress)
{
    // Look every price up first and write nothing until all are known: a
    // cancel then leaves nothing changed, and no transaction stays open
    // across the network waits.
    progress = m_ctx.prompter.progress(
        dialog, lookup_progress(QStringLiteral("Update Price from PriceCharting"),
                                QStringLiteral("Fetching prices from PriceCharting..."),
                                1 + static_cast<int>(kGrades.size()) + static_cast<int>(card.variants.size())));
    // The dialog has one step for the base price, four for the grades and one per variant, so a
    // card with two variants counts 7 steps.
    int step = 0;
    // Sets the label unless it is empty, lets events run, and on Cancel closes the dialog, logs
    // and returns true. It is called before each lookup and after any lookup that came back
    // cancelled.
    auto cancelled = [&](const QString &label) {
        if (!label.isEmpty())
            progress->set_label(label);
        QCoreApplication::processEvents();
        if (!progress->was_canceled())
            return false;
        progress->close();
        log_line(QStringLiteral("[DETAILS UPDATE] Cancelled, nothing saved for %1").arg(card.id));
        return true;
    };

    if (cancelled(QStringLiteral("Updating base card price...")))
        return false;
    const std::optional<std::optional<double>> base_found =
        lookup(card, std::nullopt, QStringLiteral("[DETAILS UPDATE] Error fetching base price: "), *progress);
    // lookup gives nullopt only when cancelled, and the check then closes the dialog and returns
    // false. A failed or empty lookup counts as no price.
    if (!base_found && cancelled(QString()))
        return false;
    // value_or(nullopt) turns the three-way result into a plain price or none.
    base_price = base_found.value_or(std::nullopt);
    progress->set_value(++step);

    for (std::size_t i = 0; i < kGrades.size(); ++i) {
        const int grade = kGrades[i];
        if (cancelled(QStringLiteral("Updating PSA %1 price...").arg(grade)))
            return false;
        const std::optional<std::optional<double>> found =
            lookup(card, QStringLiteral("PSA %1").arg(grade),
                   QStringLiteral("[DETAILS UPDATE] Error fetching PSA %1 price: ").arg(grade), *progress);
        if (!found && cancelled(QString()))
            return false;
        graded_prices[i] = found.value_or(std::nullopt);
        if (graded_prices[i])
            log_line(QStringLiteral("[DETAILS UPDATE] PSA %1 -> %2").arg(grade).arg(*graded_prices[i]));
        progress->set_value(++step);
    }

    for (const CardVariant &variant : card.variants) {
        if (cancelled(QStringLiteral("Updating variant '%1' price...").arg(variant.name)))
            return false;
        const std::optional<std::optional<double>> found =
            lookup(card, variant.name,
                   QStringLiteral("[DETAILS UPDATE] Error fetching variant '%1' price: ").arg(variant.name), *progress);
        if (!found && cancelled(QString()))
            return false;
        // One entry per variant is appended in the card's order, so variant_prices lines up with
        // card.variants.
        variant_prices.append(found.value_or(std::nullopt));
        if (variant_prices.last())
            log_line(QStringLiteral("[DETAILS UPDATE] Variant '%1' -> %2")
                         .arg(variant.name, QString::number(*variant_prices.last())));
        progress->set_value(++step);
    }
    // Cancel pressed during the last lookup still means "save nothing".
    return !cancelled(QString());
}

void PriceRefreshFlows::update_all_prices_from_details(QWidget *dialog, const Card &card,
                                                       const std::function<void()> &on_done)
{
    const std::optional<Card> fresh =
        fresh_card(card, dialog, QStringLiteral("'%1' is no longer in the database.").arg(card.name));
    if (!fresh)
        return;

    std::optional<double> base_price;
    // Indexed like kGrades, so graded_prices[0] is PSA 7.
    std::array<std::optional<double>, kGrades.size()> graded_prices;
    QList<std::optional<double>> variant_prices;
    std::unique_ptr<ProgressHandle> progress;
    // A quoting backend fills all three from one quote, with one variant entry per fresh variant.
    // Otherwise look_up_all fills them, and a cancel returns with nothing written.
    if (m_ctx.backend.quotes_prices()) {
        // The inventory server quotes every line at once.
        const std::optional<PriceQuote> quoted =
            quote(dialog, *fresh, PriceQuoteRequest{true, {kGrades.begin(), kGrades.end()}, true},
                  QStringLiteral("Fetching prices from PriceCharting..."), QStringLiteral("TORVA server"));
        if (!quoted)
            return;
        base_price = quoted->base;
        for (std::size_t i = 0; i < kGrades.size(); ++i)
            graded_prices[i] = quoted->psa.value(kGrades[i]);
        for (const CardVariant &variant : fresh->variants)
            variant_prices.append(quoted->variants.value(variant.name));
    } else if (!look_up_all(dialog, *fresh, base_price, graded_prices, variant_prices, progress)) {
        return;
    }

    // Each write fills an empty sticker price from the market price and is
    // recorded in the history.
    PriceChanges changes;
    // An empty note is none.
    auto market = [](LineKind kind, double price, const QString &note) {
        LinePrice line = line_price(kind, price, std::nullopt);
        line.sticker_when_unset = true;
        line.log_history = true;
        if (!note.isEmpty())
            line.note = note;
        return line;
    };
    if (base_price)
        changes.lines.append(market(LineKind::Raw, *base_price, QStringLiteral("Details Dialog raw card price update")));
    for (std::size_t i = 0; i < kGrades.size(); ++i) {
        if (!graded_prices[i])
            continue;
        const int grade = kGrades[i];
        // Used only for the log: a grade the card has no line for is noted as new, and the line is
        // sent the same way in both cases.
        const bool exists = std::any_of(fresh->psa_entries.begin(), fresh->psa_entries.end(),
                                        [grade](const CardPSA &p) { return p.grade == grade; });
        if (!exists)
            log_line(QStringLiteral("[DETAILS UPDATE] Creating new CardPSA for grade %1").arg(grade));
        LinePrice line = market(LineKind::Psa, *graded_prices[i], QStringLiteral("Details dialog PSA %1 update").arg(grade));
        line.psa_grade = grade;
        changes.lines.append(line);
    }
    // variant_prices has one entry per fresh variant on both paths, so index i matches
    // fresh->variants[i].
    for (qsizetype i = 0; i < fresh->variants.size(); ++i) {
        if (!variant_prices[i])
            continue;
        LinePrice line = market(LineKind::Variant, *variant_prices[i], QString());
        line.variant_name = fresh->variants[i].name;
        changes.lines.append(line);
    }
    // A note for the whole change, in addition to the per-line notes.
    changes.closing_note = QStringLiteral("Updated via Card Details dialog");

    log_line(QStringLiteral("[DETAILS UPDATE] Committing updated prices to DB..."));
    try {
        const Card stored = call_backend(m_ctx.runner, [&] { return m_ctx.backend.apply_prices(fresh->id, changes); });
        log_line(QStringLiteral("[DETAILS UPDATE] Commit successful, refreshing details UI..."));
        // The caller's callback runs after a successful write and before the price event goes out.
        if (on_done)
            on_done();
        emit m_ctx.events.card_prices_changed(stored);
    } catch (const BackendError &e) {
        // The progress dialog is closed before the error box here, or after success before the
        // done box.
        if (progress)
            progress->close();
        report_backend_error(m_ctx.prompter, dialog, e, QStringLiteral("Failed to save updated prices:"));
        return;
    }
    if (progress)
        progress->close();
    m_ctx.prompter.information(dialog, QStringLiteral("Prices updated"),
                               QStringLiteral("Base, PSA (7\u201310) and variant prices have been updated."));
}

} // namespace torva
