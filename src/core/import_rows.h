#pragma once

// A card row of a bulk import, as the CSV import reads it and the inventory
// server receives it, and what inserting such rows did.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace torva {

// One normalised record, ready to become a card.
struct ImportCardRow {
    QString id;
    QString name;
    QString set_id;
    std::optional<QString> uuid, card_number, condition, edition, location, rarity, image_small_url,
        image_large_url, notes;
    int quantity = 0;
    std::optional<double> purchase_price, current_value, sticker_price;
    std::optional<QDateTime> created_at, updated_at; // UTC
    // Its record in the file (1: the first after the header), so a refusal
    // can name it; 0 when it came from elsewhere.
    int record = 0;
    // The line of the file it starts on; 0 when it came from elsewhere.
    qsizetype line = 0;

    // The column's value for display; invalid when absent. The columns are
    // the CSV import's, so this lives with it (services/csv_import.cpp).
    QVariant value(const QString &column) const;
};

// What a bulk card insert did.
struct BulkCreateResult {
    int inserted = 0;
    QStringList skipped_existing; // ids already stored, left as they were
};

// A date-time as the import reads it: "yyyy-MM-dd", with " HH:mm:ss" or an
// ISO time, with or without an offset; no offset means UTC. Nullopt when
// unreadable.
std::optional<QDateTime> parse_import_datetime(const QString &text);

} // namespace torva
