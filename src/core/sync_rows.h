#pragma once

// The rows of the catalogue sync: what the inventory lacks, as the Sync page
// shows them and the apply inserts them, in both data modes.

#include <QDate>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace torva {

// A catalogue set the inventory lacks.
struct SyncSetRow {
    QString set_id;
    QString name;
    QString series;
    std::optional<QDate> release_date;
    int total = 0;
    int printedTotal = 0;
    QString logo_url;
    QString symbol_url;
};

// A catalogue card the inventory lacks.
struct SyncCardRow {
    QString id;
    QString name;
    QString set_id; // the set the user chose
    QString number;
    QString rarity;
    std::optional<QString> image_small_url;
    std::optional<QString> image_large_url;
    double initial_price = 0.0;
    // Server mode: the server's row, sent back as it came.
    QJsonObject server_row;
};

} // namespace torva
