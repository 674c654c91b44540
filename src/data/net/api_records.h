#pragma once

// The JSON form of the inventory records: the inventory server writes it,
// the program's server client reads it back. Absent values travel as null;
// dates as "yyyy-MM-dd", date-times in UTC as "2024-05-01T10:00:00Z".
// The bodies both sides send each other (catalogue sync rows, new prices)
// have one writer and one reader here, which both sides use.

#include "core/card_draft.h"
#include "core/customer_records.h"
#include "core/deal_records.h"
#include "core/import_rows.h"
#include "core/price_changes.h"
#include "core/records.h"
#include "core/session_records.h"
#include "core/sync_rows.h"
#include "data/net/field_reader.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <functional>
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

// --- Bodies both sides write and read ---
// Each reader takes a FieldReader and records a missing or wrong-typed member
// there (the server answers them with 422); the QJsonObject form throws
// ApiFormatError naming them. A value of the right type that still cannot be
// read throws ApiFormatError with the server's refusal text.

// "yyyy-MM-dd" (a longer ISO text is cut to its date); empty or none gives none.
std::optional<QDate> body_date(const std::optional<QString> &text);

// A missing set: "set_id", "name", "series", "release_date" (ISO date or
// null), "total", "printed_total", "logo_url", "symbol_url".
QJsonObject sync_set_row_to_json(const SyncSetRow &row);
SyncSetRow sync_set_row_from_json(FieldReader &fields);
SyncSetRow sync_set_row_from_json(const QJsonObject &obj);

// A missing card: "id", "name", "set_id", "number", "rarity",
// "image_small_url", "image_large_url" (text or null), "initial_price".
// A row that came from the server goes back with every member it had.
QJsonObject sync_card_row_to_json(const SyncCardRow &row);
// Without "set_id" the row belongs to `chosen_set_id`; with none given the
// member is required.
SyncCardRow sync_card_row_from_json(FieldReader &fields, const QString &chosen_set_id = {});
SyncCardRow sync_card_row_from_json(const QJsonObject &obj, const QString &chosen_set_id = {});

// New prices of a card. The summary any server reads ("current_value",
// "sticker_price", "psa", "variants", "note") and the lines exactly as
// meant ("lines", "closing_note"), which replace the summary when present.
QJsonObject price_changes_to_json(const PriceChanges &changes);
PriceChanges price_changes_from_json(FieldReader &body);
PriceChanges price_changes_from_json(const QJsonObject &obj);

// A catalogue check: "game" and, for one set's cards, "set_id".
struct CatalogueCheckBody {
    QString game;                  // the game's key, as the catalogue sync names it
    std::optional<QString> set_id; // none: the sets
};
QJsonObject catalogue_check_to_json(const CatalogueCheckBody &check);
// `with_set`: a set's cards are checked, and "set_id" is required.
CatalogueCheckBody catalogue_check_from_json(FieldReader &body, bool with_set);

// Catalogue sets to add: "sets", each a missing set as above.
QJsonObject sync_sets_to_json(const QList<SyncSetRow> &rows);
QList<SyncSetRow> sync_sets_from_json(FieldReader &body);

// Catalogue cards to add: "cards", each a missing card as above, and
// "generate_reverse_holo" (false when missing).
struct SyncCardsBody {
    QList<SyncCardRow> rows;
    bool generate_reverse_holo = false;
};
QJsonObject sync_cards_to_json(const SyncCardsBody &cards);
SyncCardsBody sync_cards_from_json(FieldReader &body);

// What adding catalogue rows stored: "inserted" and, for cards,
// "reverse_inserted" (the reverse-holo twins made). Missing counts are 0.
struct SyncApplied {
    int inserted = 0;
    std::optional<int> reverse_inserted; // none: not sent
};
QJsonObject sync_applied_to_json(const SyncApplied &applied);
SyncApplied sync_applied_from_json(FieldReader &body);
SyncApplied sync_applied_from_json(const QJsonObject &obj);

// A crash report to mail: "subject", "body" and "report" (the collected
// files as one text; empty when missing).
struct CrashReportBody {
    QString subject;
    QString body;
    QString report;
};
QJsonObject crash_report_to_json(const CrashReportBody &report);
CrashReportBody crash_report_from_json(FieldReader &body);

// A set to add: "set_id", "set_name", "series", "logo_url", "symbol_url"
// (text or null), "release_date" (ISO date or null), "total",
// "total_printed" (whole number or null).
QJsonObject new_set_to_json(const Set &set);
// The id and name are read trimmed. A release date that names no day sets
// `date_problem` to the refusal text; the date is then none.
Set new_set_from_json(FieldReader &body, QString &date_problem);
Set new_set_from_json(const QJsonObject &obj);

// A card as edited, to add or to store: "name", "set_id" (null for none),
// "card_number", "quantity", "current_value", "sticker_price" (number or
// null), "psa_entries" (each "grade", "quantity", "current_price",
// "sticker_price") and "variants" (each "name", trimmed, and the same;
// a variant without a name is left out).
QJsonObject card_draft_to_json(const CardDraft &draft);
// The name is read trimmed; a blank set is none. Missing numbers are 0,
// missing lists empty. A grade or variant name given twice is refused.
CardDraft card_draft_from_json(FieldReader &body);
CardDraft card_draft_from_json(const QJsonObject &obj);

// A held list to store: "name" (trimmed), "mode", "note" (trimmed; null
// when empty) and "items", each "card_id", "card_name", "set_id",
// "card_number", "psa_grade", "variant_name" (null for none), "line_kind",
// "quantity", "condition_label", "condition_multiplier", "base_price",
// "price_source_label" and "label_suffix" (empty text for none).
QJsonObject held_session_body_to_json(const HeldSession &hold);
// The name is read trimmed; an empty card id is none. A line whose card
// `card_stored` does not know is refused. Missing members: quantity 1,
// condition "NM" at 1.0, price 0.
HeldSession held_session_body_from_json(FieldReader &body,
                                        const std::function<bool(const QString &)> &card_stored = {});
HeldSession held_session_body_from_json(const QJsonObject &obj);

// A new count of a card's plain copies: "quantity" and
// "expected_quantity", the count the program showed (none: not checked).
struct QuantityChangeBody {
    int quantity = 0;
    std::optional<int> expected;
};
QJsonObject quantity_change_to_json(const QuantityChangeBody &change);
QuantityChangeBody quantity_change_from_json(FieldReader &body);

// A new market price of a card: "current_value" and, when the program
// checks what it showed, "expected_current_value" (null: no price).
struct PriceChangeBody {
    double current_value = 0.0;
    bool checked = false; // false: "expected_current_value" is left out
    std::optional<double> expected;
};
QJsonObject price_change_to_json(const PriceChangeBody &change);
PriceChangeBody price_change_from_json(FieldReader &body);

// Cards to import: "cards", each "id", "name", "set_id" (null for none),
// "uuid", "card_number", "condition", "edition", "location", "rarity",
// "image_small_url", "image_large_url", "notes" (text or null),
// "quantity", "purchase_price", "current_value", "sticker_price" (number
// or null), "created_at" and "updated_at" (ISO date-time or null).
QJsonObject bulk_cards_to_json(const QList<ImportCardRow> &rows);
// Ids, names and sets are read trimmed; a missing quantity is 0. A blank id
// or name, a date-time that cannot be read and a set `set_stored` does not
// know are refused, each in the row's place.
QList<ImportCardRow> bulk_cards_from_json(FieldReader &body,
                                          const std::function<bool(const QString &)> &set_stored = {});

// What an import stored: "inserted" and "skipped_existing" (the ids that
// were stored already).
QJsonObject bulk_create_result_to_json(const BulkCreateResult &result);
// A missing count is 0, a missing list empty.
BulkCreateResult bulk_create_result_from_json(FieldReader &body);
BulkCreateResult bulk_create_result_from_json(const QJsonObject &obj);

// One set's stock figures: "set_id", "owned_count", "worth" (null read as
// 0). Read back, the summary's set holds only its set_id.
QJsonObject set_stats_to_json(const SetSummary &summary);
SetSummary set_stats_from_json(const QJsonObject &obj);

// The shop's stock figures: "raw_value", "raw_qty", "psa_value", "psa_qty",
// "variant_value", "variant_qty", "rare_value", "rare_qty". A missing
// figure is 0; one that is no number is refused (ApiFormatError).
QJsonObject inventory_snapshot_to_json(const InventorySnapshot &snapshot);
InventorySnapshot inventory_snapshot_from_json(const QJsonObject &obj);

// A quote asked for: "base" (true when missing), "psa_grades" (the grades,
// none when missing), "variants" (false when missing).
QJsonObject price_quote_request_to_json(const PriceQuoteRequest &request);
// A grade that is no whole number from 1 to 10 sets `problem` to the
// refusal text.
PriceQuoteRequest price_quote_request_from_json(FieldReader &body, QString &problem);

// A quote: "base" (number or null), "psa" (grade as text to number or null)
// and "variants" (stored name to number or null).
QJsonObject price_quote_to_json(const PriceQuote &quote);
// Throws ApiFormatError for a price that is no number, or a grade key that
// is no whole number.
PriceQuote price_quote_from_json(const QJsonObject &obj);

// Ending the shared session: "send_summary", "email_to" and "device_name"
// (text; null when empty).
struct SessionEndRequest {
    bool send_summary = false;
    std::optional<QString> email_to;
    QString device_name; // read trimmed
};
QJsonObject session_end_request_to_json(const SessionEndRequest &request);
// A missing "send_summary" is false.
SessionEndRequest session_end_request_from_json(FieldReader &body);

// One stock line of a deal: "card_id", "line_kind" ("raw", "psa" or
// "variant"), "psa_grade" and "variant_name" (null unless the kind needs
// them), "quantity", "base_price", "condition_label".
struct DealStockLine {
    QString card_id;
    LineKind line_kind = LineKind::Raw;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name;
    int quantity = 0;
    double base_price = 0.0;
    QString condition_label;
};

// The deal as the counter's session shows it: "device_name",
// "total_price", "final_amount", "items" (session lines).
struct DealRecordBody {
    QString device_name;
    double total_price = 0.0;
    double final_amount = 0.0;
    QList<SessionLine> items;
};

// A deal to store: "mode", "rate_label", "lines", "record" and, when it
// has one, the deal's "deal_id"; with a customer, "customer_id" and
// "payment": {"credit": the store-credit part}.
struct DealBody {
    DealMode mode = DealMode::Sell;
    QString rate_label;
    QString deal_id; // empty: none sent
    QList<DealStockLine> lines;
    std::optional<DealRecordBody> record;
    std::optional<QString> customer_id;
    std::optional<double> credit;
};

QJsonObject deal_body_to_json(const DealBody &deal);
// Shape errors go into `body`. A member of the right shape whose value
// cannot be taken (a mode other than buy or sell, an unknown line kind, a
// quantity below 1) sets `problem` to the refusal text; the last one found
// is kept. The device name is read trimmed.
DealBody deal_body_from_json(FieldReader &body, QString &problem);
DealBody deal_body_from_json(const QJsonObject &obj);

// A stored deal or return: "id", "number" ("D-000042"), "ts" (UTC),
// "device_name", "user_email", "mode", "rate_label", "total_price",
// "final_amount", "paid_with", "kind" ("deal" or "return"),
// "returns_deal_id" and "returns_number" (null, or the deal returned),
// "customer_id" and "customer_name" (null without a customer),
// "credit_amount", "cash_amount", "credit_balance_after" (null when no
// credit moved) and, when asked, "lines":
// each "line_id", "card_id", "line_kind", "psa_grade", "variant_name",
// "condition", "condition_factor", "quantity", "returned_quantity",
// "unit_price", "line_price", "price_source", "name", "set_id",
// "card_number", "returns_line_id", "restock".
QJsonObject journal_deal_to_json(const JournalDeal &deal, bool with_lines);
JournalDeal journal_deal_from_json(FieldReader &fields);
JournalDeal journal_deal_from_json(const QJsonObject &obj);

// A return asked for: "return_id", "lines" (each "line_id", "quantity",
// "restock", true when absent), "device_name" and, to let a trade-in's
// credit go below zero, "allow_negative_credit" with "credit_reason"
// (false and empty when absent). The deal is the route's.
QJsonObject return_request_to_json(const ReturnRequest &request);
ReturnRequest return_request_from_json(FieldReader &body);

// A customer: "id", "name", "phone", "email" (text or null), "member",
// "member_since" (ISO date or null), "notes" (text or null), "balance",
// "created_at", "updated_at" (UTC).
QJsonObject customer_to_json(const Customer &customer);
Customer customer_from_json(FieldReader &fields);
Customer customer_from_json(const QJsonObject &obj);

// A customer to add or change: "name", "phone", "email", "member",
// "member_since", "notes". Members that are missing keep `base`'s values
// (a change sends only what changed); null clears a text or the date. A
// member_since that is no date is recorded in `fields`.
QJsonObject customer_draft_to_json(const CustomerDraft &draft);
CustomerDraft customer_draft_from_json(FieldReader &fields, const CustomerDraft &base = {});

// A ledger entry: "id", "customer_id", "ts" (UTC), "amount", "kind",
// "deal_id" (null for none), "reason", "user_email", "device_name",
// "balance_after".
QJsonObject ledger_entry_to_json(const LedgerEntry &entry);
LedgerEntry ledger_entry_from_json(FieldReader &fields);
LedgerEntry ledger_entry_from_json(const QJsonObject &obj);

// A manual change of store credit: "entry_id", "amount", "reason" and
// "device_name" (empty when absent). The customer is the route's.
QJsonObject credit_adjustment_to_json(const CreditAdjustment &adjustment);
CreditAdjustment credit_adjustment_from_json(FieldReader &body);

} // namespace torva
