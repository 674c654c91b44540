// Held (parked) buy/sell lists in the local database.
#include "core/log.h"
#include "data/db/held_sessions.h"
#include "data/db/sql_values.h"
#include "ui/flow_helpers.h"
#include "ui/main_window.h"
#include "ui/modes/database_mode.h"
#include "ui/widgets/buy_sell_list_item_widget.h"
#include "ui/widgets/buy_sell_list_widget.h"

#include <QListWidgetItem>

namespace torva {

namespace {

// Rolls back after a failure without letting a second failure escape; this
// one is logged.
void rollback_logged(Database &db)
{
    // Saves the buy/sell list as a named hold, lists and loads holds, and deletes one, each on the
    // shared database session. Writes commit once at the end and reads end with end_read. Failures
    // go through rollback_logged, which logs a failed rollback instead of throwing it. A saved
    // hold keeps the card's current name, set and number next to each row's own values, with
    // defaults filled in where a role is empty.
    try {
        db.rollback();
    } catch (const std::exception &e) {
        // Only std::exception is caught here; the first error stays the one the caller reports.
        log_line(QStringLiteral("[DB] rollback failed: ") + error_text(e));
    }
}

} // namespace

void DatabaseMode::save_current_buy_sell_as_hold(MainWindow &w)
{
    BuySellListWidget *list = w.buy_sell_cards_list;
    if (!list || list->count() == 0) {
        w.prompter().information(&w, QStringLiteral("No items"),
                                 QStringLiteral("There are no items in the Buy/Sell list to hold."));
        return;
    }
    const std::optional<QString> answer =
        w.prompter().get_text(&w, QStringLiteral("Hold Session"), QStringLiteral("Enter a name for this hold:"));
    const QString name = answer.value_or(QString()).trimmed();
    // A cancelled or blank name ends the save with no message.
    if (name.isEmpty())
        return;
    // A cancelled note counts as no note, and the hold then has no note at all rather than an
    // empty one.
    const QString note = w.prompter()
                             .get_text(&w, QStringLiteral("Hold Note"), QStringLiteral("Optional note:"))
                             .value_or(QString())
                             .trimmed();

    HeldSession hold;
    hold.name = name;
    hold.mode = w.buy_sell_mode;
    if (!note.isEmpty())
        hold.note = note;

    Database &db = *m_session;
    try {
        for (int row = 0; row < list->count(); ++row) {
            const QListWidgetItem *item = list->item(row);
            const BuySellListItemWidget *line = list->line_at(row);
            HeldSessionItem held;
            const std::optional<QString> card_id = opt_string(item->data(bs_role::CardId));
            // Rows with no card id, or an empty one, are held without card details.
            if (card_id && !card_id->isEmpty()) {
                held.card_id = card_id;
                // Name, set and number as they are now, so the hold still reads
                // sensibly if the card changes later.
                if (const std::optional<Card> card = get_card(*card_id)) {
                    held.card_name = card->name;
                    held.set_id = card->set_id;
                    held.card_number = card->card_number;
                }
            }
            held.line_kind = item->data(bs_role::LineKind).toString();
            if (held.line_kind.isEmpty())
                held.line_kind = QStringLiteral("raw");
            held.psa_grade = opt_int(item->data(bs_role::PsaGrade));
            held.variant_name = opt_string(item->data(bs_role::VariantName));
            // An empty variant name is stored as no variant.
            if (held.variant_name && held.variant_name->isEmpty())
                held.variant_name.reset();
            held.condition_label = item->data(bs_role::ConditionLabel).toString();
            if (held.condition_label.isEmpty())
                held.condition_label = QStringLiteral("NM");
            held.condition_multiplier = opt_double(item->data(bs_role::ConditionMultiplier)).value_or(1.0);
            held.price_source_label = item->data(bs_role::PriceSource).toString();
            // Quantity, price and suffix live on the line itself; the roles only mirror them.
            if (line) {
                held.quantity = line->get_quantity();
                held.base_price = line->get_base_price();
                held.label_suffix = line->label_suffix;
            } else {
                // Without a widget and without a Quantity role, the held quantity defaults to 1.
                held.quantity = item->data(bs_role::Quantity).isValid() ? item->data(bs_role::Quantity).toInt() : 1;
                held.base_price = item->data(bs_role::BasePrice).toDouble();
                held.label_suffix = QString();
            }
            hold.items.append(held);
        }
        // Written only after every row is built, so a failure on any row saves nothing.
        insert_held_session(db, hold);
        db.commit();
    } catch (const std::exception &e) {
        rollback_logged(db);
        w.prompter().critical(&w, QStringLiteral("DB Error"), QStringLiteral("Failed to save hold:\n") + error_text(e));
        return;
    }
    w.prompter().information(&w, QStringLiteral("Hold Saved"),
                             QStringLiteral("Held session '%1' was saved.").arg(name));
}

QList<HeldSession> DatabaseMode::list_holds()
{
    try {
        QList<HeldSession> holds = list_held_sessions(*m_session);
        end_read();
        return holds;
    } catch (...) {
        // The exception is rethrown unchanged after the rollback.
        rollback_logged(*m_session);
        throw;
    }
}

std::optional<HeldSession> DatabaseMode::get_hold(qint64 id)
{
    try {
        std::optional<HeldSession> hold = get_held_session(*m_session, id);
        end_read();
        return hold;
    } catch (...) {
        rollback_logged(*m_session);
        throw;
    }
}

void DatabaseMode::delete_held_session(MainWindow &w, qint64 id)
{
    Database &db = *m_session;
    try {
        // The torva:: qualifier reaches the free function, since unqualified the name would find
        // this member first. A false result ends the read with no commit and no message.
        if (!torva::delete_held_session(db, id)) {
            end_read();
            return;
        }
        db.commit();
    } catch (const std::exception &e) {
        rollback_logged(db);
        // A failed delete is shown as a warning, while a failed save is shown as critical.
        w.prompter().warning(&w, QStringLiteral("Error"), QStringLiteral("Failed to delete hold:\n") + error_text(e));
    }
}

} // namespace torva
