#pragma once

// The JSON form of the inventory records: the inventory server writes it,
// the program's server client reads it back. Absent values travel as null;
// dates as "yyyy-MM-dd", date-times in UTC as "2024-05-01T10:00:00Z".

#include "core/records.h"
#include "core/session_records.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <optional>
#include <stdexcept>

namespace torva {

// An answer that lacks a required member or carries one of the wrong type.
class ApiFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- Writing (server) ---

QJsonObject to_json(const Set &set);
// Adds the set, the stock lines and the roll-ups psa_qty, var_qty (variants
// except "On Hold"), hold_qty, total_qty, and the game of the card's set.
QJsonObject to_json(const Card &card, const QString &custom_image_url = {});
QJsonObject to_json(const CardPSA &psa);
QJsonObject to_json(const CardVariant &variant);
QJsonObject to_json(const HeldSession &session, bool with_items);
QJsonObject to_json(const HeldSessionItem &item);
QJsonObject to_json(const CardPriceHistory &row);
// A deal line as the shared session keeps and sends it: name, set, number,
// variant_or_psa, condition, price_source, base_price, quantity, line_price,
// line_kind.
QJsonObject to_json(const SessionLine &line);

// Values for JSON from query results and settings: dates and date-times as
// ISO text, also inside maps and lists.
QJsonValue jsonable(const QVariant &value);

// --- Reading (client) ---
// Every reader throws ApiFormatError for a required member that is missing or
// null, and for a member of the wrong type.

// A card as the server sends it, with what only the server knows.
struct ApiCard {
    Card card;
    std::optional<QString> custom_image_url; // absent when empty
    std::optional<QString> game;
    int psa_qty = 0;
    int var_qty = 0;
    int hold_qty = 0;
    int total_qty = 0;
};

// An absent, null or empty object is no set.
std::optional<Set> set_from_json(const QJsonValue &value);
CardPSA card_psa_from_json(const QJsonObject &obj);
CardVariant card_variant_from_json(const QJsonObject &obj);
// A custom picture replaces both pictures and names the cached file.
ApiCard api_card_from_json(const QJsonObject &obj);
Card card_from_json(const QJsonObject &obj);
HeldSessionItem held_session_item_from_json(const QJsonObject &obj);
// The session list sends no items worth reading: read_items false skips them.
HeldSession held_session_from_json(const QJsonObject &obj, bool read_items);
CardPriceHistory price_history_from_json(const QJsonObject &obj);
SessionLine session_line_from_json(const QJsonObject &obj);

} // namespace torva
