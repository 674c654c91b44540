#include "data/db/price_history.h"

#include "core/log.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "core/records.h"

namespace torva {

namespace {
const QString kSavepoint = QStringLiteral("torva_price_history");
} // namespace

void log_card_price_history(Database &db, const QString &card_id, const QString &event_type,
                            const PriceHistoryEntry &entry)
{
    bool savepoint = false;
    try {
        CardPriceHistory row;
        row.card_id = card_id;
        row.event_type = event_type;
        row.line_kind = entry.line_kind;
        row.psa_grade = entry.psa_grade;
        row.variant_name = entry.variant_name;
        row.unit_sticker_price = entry.sticker_price;
        row.unit_current_price = entry.current_price;
        row.qty_delta = entry.qty_delta;
        row.source = entry.source;
        row.note = entry.note;
        // A failed statement must not spoil the caller's transaction (on
        // PostgreSQL it would abort it), so the row gets its own savepoint.
        db.exec(QStringLiteral("SAVEPOINT ") + kSavepoint);
        savepoint = true;
        insert_price_history(db, row);
        db.exec(QStringLiteral("RELEASE SAVEPOINT ") + kSavepoint);
    } catch (const std::exception &e) {
        if (savepoint) {
            try {
                db.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + kSavepoint);
                db.exec(QStringLiteral("RELEASE SAVEPOINT ") + kSavepoint);
            } catch (const std::exception &) {
                // The caller's commit or rollback reports a broken session.
            }
        }
        log_line(QStringLiteral("[HISTORY] Failed to log history row: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace torva
