/*
 * Tests the JSON readers and writers of the API records in both directions. Each test builds a
 * record or raw JSON text, passes it through a writer, a reader or both, and compares
 * field-by-field text views, so a failing compare names the field. Round trips go through
 * serialized text (over_the_wire, parse), so only what survives JSON text counts. Readers that
 * take a FieldReader collect server-style errors as a list of loc/msg objects and keep reading.
 * The plain readers throw ApiFormatError naming the member instead, and several tests check that
 * both forms refuse the same input.
 */
#include "data/net/api_records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace torva;

// QTest data columns and QFETCH need a registered metatype for each column type; these four are
// the column types registered at the top of the file, and the rest are registered further down
// once their helpers are defined.
Q_DECLARE_METATYPE(torva::HeldSession)
Q_DECLARE_METATYPE(torva::CardPriceHistory)
Q_DECLARE_METATYPE(std::optional<QDate>)
Q_DECLARE_METATYPE(std::optional<QDateTime>)

namespace {

// --- readable field-by-field views, so a failing compare names the field ---

QString val(const QString &s) { return QLatin1Char('"') + s + QLatin1Char('"'); }
QString val(int n) { return QString::number(n); }
QString val(qint64 n) { return QString::number(n); }
// Seventeen significant digits print any two different doubles differently, so a price that comes
// back off by its last bit fails the compare instead of printing alike.
QString val(double d) { return QString::number(d, 'g', 17); }
QString val(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
// Enumerations print through the library's to_string, so a mismatched line kind or deal mode shows
// up by name rather than as a bare number.
QString val(LineKind k) { return to_string(k); }
QString val(DealMode m) { return to_string(m); }
QString val(const QDate &d) { return d.toString(Qt::ISODate); }
// The spec is part of the view: the reader must hand back UTC values.
QString val(const QDateTime &dt) { return dt.toString(Qt::ISODateWithMs) + QStringLiteral(" spec=%1").arg(dt.timeSpec()); }
template <typename T>
QString val(const std::optional<T> &v)
{
    return v ? val(*v) : QStringLiteral("<none>");
}

// Collects one line per field in the form prefix + name=value. The prefix lets nested parts such
// as psa[1]. or set. carry their position in the record, and add returns the builder so several
// calls chain on one line.
struct Lines {
    QString prefix;
    QStringList out;
    template <typename T>
    Lines &add(const char *name, const T &v)
    {
        // The value is printed by the val overload chosen for the field's static type, so a new
        // field type needs its own val overload before it can be added to a view.
        out << prefix + QLatin1String(name) + QLatin1Char('=') + val(v);
        return *this;
    }
};

// The prefix defaults to empty. The card view passes set., so the nested set's lines cannot be
// confused with the card's own members of the same name, such as id or set_id.
QStringList describe(const Set &s, const QString &prefix = {})
{
    Lines l{prefix, {}};
    l.add("id", s.id).add("set_id", s.set_id).add("set_name", s.set_name).add("series", s.series);
    l.add("release_date", s.release_date).add("total", s.total).add("total_printed", s.total_printed);
    l.add("logo_url", s.logo_url).add("symbol_url", s.symbol_url);
    return l.out;
}

QStringList describe(const Card &c)
{
    Lines l;
    l.add("id", c.id).add("uuid", c.uuid).add("name", c.name).add("set_id", c.set_id);
    l.add("card_number", c.card_number).add("condition", c.condition).add("edition", c.edition);
    l.add("quantity", c.quantity).add("purchase_price", c.purchase_price).add("current_value", c.current_value);
    l.add("sticker_price", c.sticker_price).add("location", c.location).add("rarity", c.rarity);
    l.add("image_small_url", c.image_small_url).add("image_large_url", c.image_large_url).add("notes", c.notes);
    l.add("created_at", c.created_at).add("updated_at", c.updated_at).add("image_cache_key", c.image_cache_key);
    // has_set is printed before the nested lines, so a missing set is reported as has_set=false
    // near the top of the view, not only as a run of absent set. lines further down.
    l.add("has_set", c.set.has_value());
    if (c.set)
        l.out << describe(*c.set, QStringLiteral("set."));
    // Each graded line and each variant line is listed with its index. A dropped, added or
    // reordered line then shows as a named mismatch, such as psa[1].grade, instead of a shift in
    // the whole list.
    for (qsizetype i = 0; i < c.psa_entries.size(); ++i) {
        const CardPSA &p = c.psa_entries[i];
        Lines pl{QStringLiteral("psa[%1].").arg(i), {}};
        pl.add("id", p.id).add("card_id", p.card_id).add("grade", p.grade).add("quantity", p.quantity);
        pl.add("current_price", p.current_price).add("sticker_price", p.sticker_price);
        l.out << pl.out;
    }
    for (qsizetype i = 0; i < c.variants.size(); ++i) {
        const CardVariant &v = c.variants[i];
        Lines vl{QStringLiteral("variant[%1].").arg(i), {}};
        vl.add("id", v.id).add("card_id", v.card_id).add("name", v.name).add("quantity", v.quantity);
        vl.add("current_price", v.current_price).add("sticker_price", v.sticker_price);
        l.out << vl.out;
    }
    return l.out;
}

QStringList describe(const HeldSession &s)
{
    Lines l;
    // The session's own members come first, then one block per item, with the same index prefixes
    // as the card lines.
    l.add("id", s.id).add("name", s.name).add("mode", s.mode).add("note", s.note);
    l.add("created_at", s.created_at).add("updated_at", s.updated_at);
    for (qsizetype i = 0; i < s.items.size(); ++i) {
        const HeldSessionItem &it = s.items[i];
        Lines il{QStringLiteral("item[%1].").arg(i), {}};
        il.add("id", it.id).add("held_session_id", it.held_session_id).add("card_id", it.card_id);
        il.add("card_name", it.card_name).add("set_id", it.set_id).add("card_number", it.card_number);
        il.add("line_kind", it.line_kind).add("psa_grade", it.psa_grade).add("variant_name", it.variant_name);
        il.add("quantity", it.quantity).add("condition_label", it.condition_label);
        il.add("condition_multiplier", it.condition_multiplier).add("base_price", it.base_price);
        il.add("price_source_label", it.price_source_label).add("label_suffix", it.label_suffix);
        l.out << il.out;
    }
    return l.out;
}

QStringList describe(const CardPriceHistory &h)
{
    Lines l;
    // ts_utc prints with its time spec, so a history row read back in local time differs from the
    // UTC expectation even when the clock text matches.
    l.add("id", h.id).add("card_id", h.card_id).add("ts_utc", h.ts_utc).add("event_type", h.event_type);
    l.add("line_kind", h.line_kind).add("psa_grade", h.psa_grade).add("variant_name", h.variant_name);
    l.add("unit_sticker_price", h.unit_sticker_price).add("unit_current_price", h.unit_current_price);
    l.add("qty_delta", h.qty_delta).add("source", h.source).add("note", h.note);
    return l.out;
}

// --- fixtures ---

QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0)
{
    // Seconds and milliseconds default to 0. The spec is fixed to UTC, and the val view prints the
    // spec next to the clock time, so a reader returning local or offset times fails against these
    // values.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// Through text, as it travels.
QJsonObject over_the_wire(const QJsonObject &obj)
{
    // Writes the object to compact JSON text and parses it back. The test then sees only what JSON
    // text can carry, not values that would survive only inside an in-memory QJsonObject.
    return QJsonDocument::fromJson(QJsonDocument(obj).toJson(QJsonDocument::Compact)).object();
}

// Turns a test's literal JSON text into an object and stops the whole run on invalid text.
QJsonObject parse(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    // A fixture that is not valid JSON aborts through qFatal. Without this, the readers would get
    // an empty object that several tests would accept as a sparse record and pass by accident.
    if (err.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json.constData());
    return doc.object();
}

// Fills every Set field with a distinct value, so a member that is dropped, renamed or swapped on
// the way shows up in the compare.
Set full_set()
{
    Set s;
    s.id = 12;
    s.set_id = QStringLiteral("sv1");
    s.set_name = QStringLiteral("Scarlet & Violet");
    s.series = QStringLiteral("Scarlet & Violet");
    s.release_date = QDate(2023, 3, 31);
    // total (258) and total_printed (198) differ, so a writer or reader that swaps or merges the
    // two counts fails the compare.
    s.total = 258;
    s.total_printed = 198;
    s.logo_url = QStringLiteral("https://img.example/sv1/logo.png");
    s.symbol_url = QStringLiteral("https://img.example/sv1/symbol.png");
    return s;
}

Card full_card()
{
    Card c;
    c.id = QStringLiteral("sv1-25");
    c.uuid = QStringLiteral("6f1c2a8e-4b7d-4c55-9a0e-1d2f3b4c5d6e");
    // The name holds characters outside ASCII and the notes (168) hold a line break. Both must
    // come back unchanged after the text encoding in over_the_wire.
    c.name = QStringLiteral("Pikachu – Glurak ✓");
    c.set_id = QStringLiteral("sv1");
    c.card_number = QStringLiteral("25");
    c.condition = QStringLiteral("NM");
    c.edition = QStringLiteral("1st Edition");
    c.quantity = 3;
    c.purchase_price = 1.5;
    c.current_value = 4.1;
    c.sticker_price = 4.99;
    c.location = QStringLiteral("Binder A");
    c.rarity = QStringLiteral("Common");
    c.image_small_url = QStringLiteral("https://img.example/sv1/25.png");
    c.image_large_url = QStringLiteral("https://img.example/sv1/25_hires.png");
    c.notes = QStringLiteral("corner ding\nback only");
    // created_at carries 123 ms and updated_at none, which covers both written forms of a
    // timestamp: with a fraction and without one.
    c.created_at = utc(2024, 5, 1, 10, 0, 0, 123);
    c.updated_at = utc(2024, 6, 2, 8, 30);
    c.set = full_set();
    // The second graded line has an absent sticker price, and the second variant uses
    // ON_HOLD_VARIANT. Absent line prices and the hold variant therefore both take part in the
    // round trip.
    c.psa_entries = {CardPSA{7, c.id, 10, 1, 250.0, 299.99}, CardPSA{8, c.id, 9, 2, 80.0, std::nullopt}};
    c.variants = {CardVariant{3, c.id, QStringLiteral("Reverse Holo"), 2, 3.0, 3.5},
                  CardVariant{4, c.id, ON_HOLD_VARIANT, 1, 4.1, 4.99}};
    return c;
}

// Only the id is set. Every other member keeps its default, which checks that absent members are
// written and then read back as absent.
Card sparse_card()
{
    Card c;
    c.id = QStringLiteral("base1-4");
    return c;
}

// Zero prices and zero stock next to missing ones: neither may turn into the other.
Card zeros_card()
{
    // The zero and absent values sit in the same record, so a writer that turns 0 into null, or a
    // reader that turns null into 0, changes the view.
    Card c;
    c.id = QStringLiteral("z-0");
    c.name = QStringLiteral("Zero");
    c.quantity = 0;
    c.purchase_price = 0.0;
    c.sticker_price = 0.0;
    Set s;
    s.set_id = QStringLiteral("op_op01");
    s.total = 0;
    c.set = s;
    // The graded line is grade 8 with quantity 0, current price 0.0 and no sticker. The variant
    // below has no quantity and no current price, but a 0.0 sticker. Each line thus mixes zeros
    // with absent values in different members.
    c.psa_entries = {CardPSA{std::nullopt, {}, 8, 0, 0.0, std::nullopt}};
    c.variants = {CardVariant{std::nullopt, {}, QStringLiteral("Stamped"), std::nullopt, std::nullopt, 0.0}};
    return c;
}

// The client keeps no ids of the stock lines.
Card as_client_sees(Card c)
{
    // Takes the card by value and clears only the copy. card_round_trip compares the reader's
    // output against this view rather than against the original card.
    for (CardPSA &p : c.psa_entries) {
        p.id.reset();
        p.card_id.clear();
    }
    for (CardVariant &v : c.variants) {
        v.id.reset();
        v.card_id.clear();
    }
    return c;
}

// The three items cover the three kinds the view distinguishes: a graded line with every member
// set, a variant line with base price 0.0, and a custom line with only a name. The defaults of an
// item are compared as well.
HeldSession full_session()
{
    HeldSession s;
    s.id = 42;
    s.name = QStringLiteral("Table 3 – Max");
    s.mode = DealMode::Buy;
    s.note = QStringLiteral("pays cash");
    s.created_at = utc(2024, 5, 1, 9, 15);
    // updated_at has 900 ms, so a writer that drops or rounds the fraction changes the view.
    s.updated_at = utc(2024, 5, 1, 9, 47, 5, 900);
    HeldSessionItem graded;
    graded.id = 5;
    graded.card_id = QStringLiteral("sv1-25");
    graded.card_name = QStringLiteral("Pikachu");
    graded.set_id = QStringLiteral("sv1");
    graded.card_number = QStringLiteral("25");
    graded.line_kind = LineKind::Psa;
    graded.psa_grade = 10;
    graded.quantity = 2;
    graded.condition_label = QStringLiteral("LP");
    graded.condition_multiplier = 0.85;
    graded.base_price = 12.5;
    graded.price_source_label = QStringLiteral("Sticker");
    graded.label_suffix = QStringLiteral(" (PSA 10)");
    HeldSessionItem variant;
    variant.id = 6;
    variant.card_id = QStringLiteral("sv1-25");
    variant.line_kind = LineKind::Variant;
    variant.variant_name = QStringLiteral("Reverse Holo");
    variant.base_price = 0.0;
    HeldSessionItem custom;
    custom.line_kind = LineKind::Custom;
    custom.card_name = QStringLiteral("Sleeves");
    s.items = {graded, variant, custom};
    return s;
}

HeldSession sparse_session()
{
    HeldSession s;
    s.id = 1;
    s.name = QStringLiteral("Walk-in");
    return s;
}

// Sets the timestamp and event type, which the history reader requires (see format_errors), plus
// the line kind. Each test row fills in the rest.
CardPriceHistory history_row(const QString &event, LineKind kind)
{
    CardPriceHistory h;
    h.ts_utc = utc(2024, 5, 1, 10, 0);
    h.event_type = event;
    h.line_kind = kind;
    return h;
}

// Chooses which reader format_errors calls. HeldSession passes false and leaves the item list
// unread. HeldSessionWithItems passes true, so errors inside items are reached.
enum class Reader { Card, Set, HeldSession, HeldSessionWithItems, History };

} // namespace

// Q_DECLARE_METATYPE has to stand at global scope, so the anonymous namespace is closed around it
// and reopened below.
Q_DECLARE_METATYPE(Reader)

namespace {

QStringList describe(const SyncSetRow &r)
{
    Lines l;
    // The view uses printedTotal as the struct names it, while the writer sends printed_total (see
    // sync_set_row_round_trip).
    l.add("set_id", r.set_id).add("name", r.name).add("series", r.series).add("release_date", r.release_date);
    l.add("total", r.total).add("printedTotal", r.printedTotal).add("logo_url", r.logo_url);
    l.add("symbol_url", r.symbol_url);
    return l.out;
}

QStringList describe(const SyncCardRow &r)
{
    Lines l;
    l.add("id", r.id).add("name", r.name).add("set_id", r.set_id).add("number", r.number).add("rarity", r.rarity);
    l.add("image_small_url", r.image_small_url).add("image_large_url", r.image_large_url);
    l.add("initial_price", r.initial_price);
    return l.out;
}

QStringList describe(const PriceChanges &c)
{
    Lines l;
    l.add("closing_note", c.closing_note);
    for (qsizetype i = 0; i < c.lines.size(); ++i) {
        const LinePrice &p = c.lines[i];
        Lines pl{QStringLiteral("line[%1].").arg(i), {}};
        pl.add("kind", p.kind).add("psa_grade", p.psa_grade).add("variant_name", p.variant_name);
        pl.add("current_price", p.current_price).add("sticker_price", p.sticker_price);
        pl.add("sticker_when_unset", p.sticker_when_unset).add("log_history", p.log_history).add("note", p.note);
        l.out << pl.out;
    }
    return l.out;
}

// Builds a price line with only its kind and two prices. psa_grade, variant_name, the flags and
// the note keep their defaults, and each row sets them where it needs them.
LinePrice line_price(LineKind kind, std::optional<double> current, std::optional<double> sticker)
{
    LinePrice p;
    p.kind = kind;
    p.current_price = current;
    p.sticker_price = sticker;
    return p;
}

QStringList describe(const QuantityChangeBody &q)
{
    Lines l;
    l.add("quantity", q.quantity).add("expected", q.expected);
    return l.out;
}

QStringList describe(const PriceChangeBody &p)
{
    Lines l;
    l.add("current_value", p.current_value).add("checked", p.checked).add("expected", p.expected);
    return l.out;
}

// Every import row is listed under its index with all of its members. bulk_cards round trips
// therefore compare the whole list, absent members included.
QStringList describe(const QList<ImportCardRow> &rows)
{
    Lines l;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const ImportCardRow &r = rows[i];
        Lines rl{QStringLiteral("row[%1].").arg(i), {}};
        rl.add("id", r.id).add("name", r.name).add("set_id", r.set_id).add("uuid", r.uuid);
        rl.add("card_number", r.card_number).add("condition", r.condition).add("edition", r.edition);
        rl.add("location", r.location).add("rarity", r.rarity).add("image_small_url", r.image_small_url);
        rl.add("image_large_url", r.image_large_url).add("notes", r.notes).add("quantity", r.quantity);
        rl.add("purchase_price", r.purchase_price).add("current_value", r.current_value);
        rl.add("sticker_price", r.sticker_price).add("created_at", r.created_at).add("updated_at", r.updated_at);
        l.out << rl.out;
    }
    return l.out;
}

QStringList describe(const BulkCreateResult &r)
{
    Lines l;
    l.add("inserted", r.inserted);
    // The skipped ids are joined with commas on one line, so both the order and the count of the
    // list are part of the compare.
    l.out << QStringLiteral("skipped_existing=") + r.skipped_existing.join(QLatin1Char(','));
    return l.out;
}

QStringList describe(const CatalogueCheckBody &c)
{
    Lines l;
    l.add("game", c.game).add("set_id", c.set_id);
    return l.out;
}

QStringList describe(const QList<SyncSetRow> &rows)
{
    QStringList out;
    // Reuses the single-row view and prefixes each of its lines with set[i]., so a list view lines
    // up with what sync_sets_from_json returns.
    for (qsizetype i = 0; i < rows.size(); ++i)
        for (const QString &line : describe(rows[i]))
            out << QStringLiteral("set[%1].").arg(i) + line;
    return out;
}

QStringList describe(const SyncCardsBody &b)
{
    Lines l;
    l.add("generate_reverse_holo", b.generate_reverse_holo);
    for (qsizetype i = 0; i < b.rows.size(); ++i)
        for (const QString &line : describe(b.rows[i]))
            l.out << QStringLiteral("card[%1].").arg(i) + line;
    return l.out;
}

QStringList describe(const SyncApplied &a)
{
    Lines l;
    l.add("inserted", a.inserted).add("reverse_inserted", a.reverse_inserted);
    return l.out;
}

QStringList describe(const CrashReportBody &r)
{
    Lines l;
    l.add("subject", r.subject).add("body", r.body).add("report", r.report);
    return l.out;
}

// The bodies that both sides read, by the reader that takes them.
enum class Body {
    // Each value names one body shape. read_body maps it to its FieldReader reader, and
    // body_refusals maps it to the throwing reader where the program reads that body itself.
    SyncSet,
    SyncCard,
    Prices,
    Quantity,
    Price,
    BulkCards,
    BulkResult,
    CheckSets,
    CheckCards,
    SyncSets,
    SyncCards,
    SyncApplied,
    CrashReport,
};

// A bulk import's rows name stored sets only when they are these.
bool set_stored(const QString &set_id) { return set_id == QLatin1String("sv1"); }

// What the reader made of the body, field by field.
QStringList read_body(Body body, FieldReader &fields)
{
    // Every reader is handed the same FieldReader, which records errors instead of throwing. A
    // view is therefore returned even for a refused body, and the caller inspects fields.ok() or
    // fields.errors() afterwards.
    switch (body) {
    case Body::SyncSet:
        return describe(sync_set_row_from_json(fields));
    case Body::SyncCard:
        return describe(sync_card_row_from_json(fields));
    case Body::Prices:
        return describe(price_changes_from_json(fields));
    case Body::Quantity:
        return describe(quantity_change_from_json(fields));
    case Body::Price:
        return describe(price_change_from_json(fields));
    case Body::BulkCards:
        // set_stored is the lookup of stored sets, and only sv1 passes it. A row naming any other
        // set, after trimming, gets a "no set ... is stored" error.
        return describe(bulk_cards_from_json(fields, set_stored));
    case Body::BulkResult:
        return describe(bulk_create_result_from_json(fields));
    case Body::CheckSets:
        // The flag says whether a set_id is required: false for a check of a game's sets, true for
        // a check of one set's cards. The CheckSets and CheckCards refusals show both.
        return describe(catalogue_check_from_json(fields, false));
    case Body::CheckCards:
        return describe(catalogue_check_from_json(fields, true));
    case Body::SyncSets:
        return describe(sync_sets_from_json(fields));
    case Body::SyncCards:
        return describe(sync_cards_from_json(fields));
    case Body::SyncApplied:
        return describe(sync_applied_from_json(fields));
    case Body::CrashReport:
        return describe(crash_report_from_json(fields));
    }
    // This return is reached only for a Body value outside the enumerators. The empty list then
    // fails any compare with a non-empty expectation.
    return {};
}

// Sets the two members the tests give every bulk row. The rest stays at its default, so each case
// adds only what it checks.
ImportCardRow import_row(const QString &id, const QString &name)
{
    ImportCardRow r;
    r.id = id;
    r.name = name;
    return r;
}

} // namespace

namespace {

QStringList describe(const DealBody &d)
{
    Lines l;
    l.add("mode", d.mode).add("rate_label", d.rate_label).add("deal_id", d.deal_id);
    for (qsizetype i = 0; i < d.lines.size(); ++i) {
        const DealStockLine &s = d.lines[i];
        Lines sl{QStringLiteral("line[%1].").arg(i), {}};
        sl.add("card_id", s.card_id).add("line_kind", s.line_kind).add("psa_grade", s.psa_grade);
        sl.add("variant_name", s.variant_name).add("quantity", s.quantity).add("base_price", s.base_price);
        sl.add("condition_label", s.condition_label);
        l.out << sl.out;
    }
    // has_record makes an absent record and a present record with default members give different
    // views.
    l.add("has_record", d.record.has_value());
    if (d.record) {
        // The record's members and items are printed with a record. prefix, separate from the
        // stock lines above them.
        l.add("record.device_name", d.record->device_name).add("record.total_price", d.record->total_price);
        l.add("record.final_amount", d.record->final_amount);
        for (qsizetype i = 0; i < d.record->items.size(); ++i) {
            const SessionLine &item = d.record->items[i];
            Lines il{QStringLiteral("record.items[%1].").arg(i), {}};
            il.add("name", item.name).add("set", item.set).add("number", item.number);
            il.add("variant_or_psa", item.variant_or_psa).add("condition", item.condition);
            il.add("price_source", item.price_source).add("base_price", item.base_price);
            il.add("quantity", item.quantity).add("line_price", item.line_price).add("line_kind", item.line_kind);
            l.out << il.out;
        }
    }
    return l.out;
}

// Every stock line starts with condition NM. The tests blank or change condition_label where they
// check that this member travels.
DealStockLine stock_line(const QString &card_id, LineKind kind, int quantity, double base_price)
{
    DealStockLine l;
    l.card_id = card_id;
    l.line_kind = kind;
    l.quantity = quantity;
    l.base_price = base_price;
    l.condition_label = QStringLiteral("NM");
    return l;
}

} // namespace

namespace {

QStringList describe(const CardDraft &d)
{
    Lines l;
    // The draft's own prices are printed as optionals, so an absent current value and a 0 show
    // differently from the graded lines' plain numbers.
    l.add("name", d.name).add("set_id", d.set_id).add("card_number", d.card_number).add("quantity", d.quantity);
    l.add("current_value", d.current_value).add("sticker_price", d.sticker_price);
    for (qsizetype i = 0; i < d.psa.size(); ++i) {
        Lines gl{QStringLiteral("psa[%1].").arg(i), {}};
        gl.add("grade", d.psa[i].grade).add("quantity", d.psa[i].quantity);
        gl.add("current_price", d.psa[i].current_price).add("sticker_price", d.psa[i].sticker_price);
        l.out << gl.out;
    }
    for (qsizetype i = 0; i < d.variants.size(); ++i) {
        Lines vl{QStringLiteral("variant[%1].").arg(i), {}};
        vl.add("name", d.variants[i].name).add("quantity", d.variants[i].quantity);
        vl.add("current_price", d.variants[i].current_price).add("sticker_price", d.variants[i].sticker_price);
        l.out << vl.out;
    }
    return l.out;
}

} // namespace

// Registers the remaining test column types. Body is an enumeration of this file and, like Reader,
// must be registered before it can be a QTest column.
Q_DECLARE_METATYPE(CardDraft)
Q_DECLARE_METATYPE(DealBody)
Q_DECLARE_METATYPE(SyncSetRow)
Q_DECLARE_METATYPE(SyncCardRow)
Q_DECLARE_METATYPE(PriceChanges)
Q_DECLARE_METATYPE(Body)

class TestApiRecords : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs each private slot as a test. A slot named x_data runs first, and each row it
    // adds with newRow is fed to x in turn through QFETCH.
    void set_round_trip_data();
    void set_round_trip();
    void card_round_trip_data();
    void card_round_trip();
    void held_session_round_trip_data();
    void held_session_round_trip();
    void price_history_round_trip_data();
    void price_history_round_trip();

    void date_time_reading_data();
    void date_time_reading();
    void date_time_refused_data();
    void date_time_refused();
    void date_reading_data();
    void date_reading();
    void null_quantity_on_card_and_lines();
    void absent_set_data();
    void absent_set();
    void custom_image_url_data();
    void custom_image_url();
    void held_session_items_data();
    void held_session_items();
    void format_errors_data();
    void format_errors();

    void written_forms_data();
    void written_forms();
    void rollups();
    void game_data();
    void game();

    void jsonable_values_data();
    void jsonable_values();

    void sync_set_row_round_trip_data();
    void sync_set_row_round_trip();
    void sync_card_row_round_trip_data();
    void sync_card_row_round_trip();
    void sync_card_row_from_the_server();
    void price_changes_round_trip_data();
    void price_changes_round_trip();
    void price_changes_summary_form();
    void body_refusals_data();
    void body_refusals();
    void body_round_trip_data();
    void body_round_trip();
    void body_written_forms();
    void unreadable_body_date();
    void deal_body_round_trip_data();
    void deal_body_round_trip();
    void deal_body_refusals_data();
    void deal_body_refusals();
    void card_draft_round_trip_data();
    void card_draft_round_trip();
    void card_draft_reading();
    void card_draft_refusals_data();
    void card_draft_refusals();
    void session_end_request();
    void stock_figures_round_trip();
    void stock_figures_refusals_data();
    void stock_figures_refusals();
    void new_set_body_data();
    void new_set_body();
    void held_session_body_round_trip();
    void held_session_body_reading();
    void held_session_body_refusals_data();
    void held_session_body_refusals();
    void price_quote_request_data();
    void price_quote_request();
    void price_quote_round_trip();
    void price_quote_refusals_data();
    void price_quote_refusals();
};

// The rows are every field set, only the required set_id, and a zero total beside an absent
// printed total. The last row checks that 0 is not written as null or read back as none.
void TestApiRecords::set_round_trip_data()
{
    QTest::addColumn<Set>("set");
    QTest::newRow("full") << full_set();
    Set sparse;
    sparse.set_id = QStringLiteral("base1");
    QTest::newRow("only the set id") << sparse;
    Set zero;
    zero.set_id = QStringLiteral("rb_origins");
    zero.set_name = QStringLiteral("Origins");
    zero.total = 0;
    zero.total_printed = std::nullopt;
    QTest::newRow("zero total beside no printed total") << zero;
}

void TestApiRecords::set_round_trip()
{
    QFETCH(Set, set);
    // set_from_json returns an optional, so the round trip first checks that a written set is not
    // read back as absent.
    const std::optional<Set> back = set_from_json(over_the_wire(to_json(set)));
    QVERIFY(back.has_value());
    QCOMPARE(describe(*back), describe(set));
}

void TestApiRecords::card_round_trip_data()
{
    QTest::addColumn<Card>("card");
    QTest::newRow("full") << full_card();
    QTest::newRow("sparse") << sparse_card();
    QTest::newRow("zeros beside nulls") << zeros_card();
}

void TestApiRecords::card_round_trip()
{
    QFETCH(Card, card);
    // The card goes through to_json and text encoding, then card_from_json. The result is compared
    // with the card after its line ids and card links are cleared.
    const Card back = card_from_json(over_the_wire(to_json(card)));
    QCOMPARE(describe(back), describe(as_client_sees(card)));
}

void TestApiRecords::held_session_round_trip_data()
{
    QTest::addColumn<HeldSession>("session");
    // with_items controls only the writer. The reader below is always told to read items, so items
    // left off the wire must read as an empty list.
    QTest::addColumn<bool>("with_items");
    QTest::newRow("full with items") << full_session() << true;
    QTest::newRow("full, items left out") << full_session() << false;
    QTest::newRow("sparse") << sparse_session() << true;
}

void TestApiRecords::held_session_round_trip()
{
    QFETCH(HeldSession, session);
    QFETCH(bool, with_items);
    const HeldSession back = held_session_from_json(over_the_wire(to_json(session, with_items)), true);

    HeldSession expected = session;
    // When the writer left the items out, the reader must return none even though it was asked to
    // read them.
    if (!with_items)
        expected.items.clear();
    // The lines arrive inside their session; the client does not keep the link.
    for (HeldSessionItem &item : expected.items)
        item.held_session_id.reset();
    QCOMPARE(describe(back), describe(expected));
}

void TestApiRecords::price_history_round_trip_data()
{
    QTest::addColumn<CardPriceHistory>("row");

    CardPriceHistory sale = history_row(QStringLiteral("sale"), LineKind::Variant);
    sale.variant_name = QStringLiteral("Reverse Holo");
    sale.unit_sticker_price = 3.5;
    sale.unit_current_price = 3.1;
    // qty_delta is negative (-2), which checks that a signed count travels unchanged.
    sale.qty_delta = -2;
    sale.source = QStringLiteral("counter");
    sale.note = QStringLiteral("regular – pays cash");
    // The timestamp is the last millisecond of a day. Any rounding of the fraction would roll it
    // over into the next day and change the view.
    sale.ts_utc = utc(2024, 5, 1, 23, 59, 59, 999);
    QTest::newRow("full variant sale") << sale;

    CardPriceHistory graded = history_row(QStringLiteral("price_change"), LineKind::Psa);
    graded.psa_grade = 9;
    // A zero sticker beside no current price checks that zero and absent stay apart on history
    // rows too.
    graded.unit_sticker_price = 0.0;
    QTest::newRow("graded, zero sticker, no current") << graded;

    QTest::newRow("sparse") << history_row(QStringLiteral("import"), LineKind::Raw);
}

void TestApiRecords::price_history_round_trip()
{
    QFETCH(CardPriceHistory, row);
    // id and card_id are set after the fetch, so every row gets them. The id must come back, and
    // the card id must not.
    row.id = 99;
    row.card_id = QStringLiteral("sv1-25");
    const CardPriceHistory back = price_history_from_json(over_the_wire(to_json(row)));

    // Rows are sent per card: their ids (the order of events) travel, their card does not.
    CardPriceHistory expected = row;
    expected.card_id.clear();
    QCOMPARE(describe(back), describe(expected));
}

void TestApiRecords::date_time_reading_data()
{
    QTest::addColumn<QByteArray>("member"); // JSON text; empty: left out
    QTest::addColumn<std::optional<QDateTime>>("expected");

    // Every offset form must read as 10:00 UTC. The reader keeps the written clock time and drops
    // the offset instead of converting, so +10:00 and -05:30 give the same value as Z.
    const auto ten = std::optional<QDateTime>(utc(2024, 5, 1, 10, 0));
    QTest::newRow("Z") << QByteArray(R"("2024-05-01T10:00:00Z")") << ten;
    QTest::newRow("+10:00 keeps the clock time") << QByteArray(R"("2024-05-01T10:00:00+10:00")") << ten;
    QTest::newRow("-05:30 keeps the clock time") << QByteArray(R"("2024-05-01T10:00:00-05:30")") << ten;
    QTest::newRow("+00 as PostgreSQL writes it") << QByteArray(R"("2024-05-01 10:00:00+00")") << ten;
    QTest::newRow("no offset") << QByteArray(R"("2024-05-01T10:00:00")") << ten;
    QTest::newRow("milliseconds") << QByteArray(R"("2024-05-01T10:00:00.250Z")")
                                  << std::optional<QDateTime>(utc(2024, 5, 1, 10, 0, 0, 250));
    // Six fraction digits keep only the first three: .999999 becomes 999 ms and does not roll over
    // into the next second or year.
    QTest::newRow("microseconds are cut, not rounded")
        << QByteArray(R"("2024-12-31T23:59:59.999999+00:00")")
        << std::optional<QDateTime>(utc(2024, 12, 31, 23, 59, 59, 999));
    QTest::newRow("leap day, last millisecond") << QByteArray(R"("2024-02-29T23:59:59.999Z")")
                                                << std::optional<QDateTime>(utc(2024, 2, 29, 23, 59, 59, 999));
    // A date without a time reads as midnight UTC on that date.
    QTest::newRow("date only") << QByteArray(R"("2024-05-01")") << std::optional<QDateTime>(utc(2024, 5, 1, 0, 0));
    QTest::newRow("empty") << QByteArray(R"("")") << std::optional<QDateTime>();
    QTest::newRow("null") << QByteArray("null") << std::optional<QDateTime>();
    QTest::newRow("missing") << QByteArray() << std::optional<QDateTime>();
}

void TestApiRecords::date_time_reading()
{
    QFETCH(QByteArray, member);
    QFETCH(std::optional<QDateTime>, expected);
    // An empty member column means the created_at member is left out of the object. This differs
    // from the empty-text and null rows, which send the member.
    const QByteArray json = member.isEmpty() ? QByteArray(R"({"id": "c1"})")
                                             : R"({"id": "c1", "created_at": )" + member + "}";
    QCOMPARE(val(card_from_json(parse(json)).created_at), val(expected));

    const QByteArray row = member.isEmpty() ? QByteArray(R"({"event_type": "sale"})")
                                            : R"({"event_type": "sale", "ts_utc": )" + member + "}";
    // The history reader requires its timestamp, so a missing or null ts_utc throws. Every other
    // row, including empty text, must give the same view as the expected value.
    if (member.isEmpty() || member == "null")
        QVERIFY_THROWS_EXCEPTION(ApiFormatError, price_history_from_json(parse(row)));
    else
        QCOMPARE(val(price_history_from_json(parse(row)).ts_utc), val(expected));
}

void TestApiRecords::date_time_refused_data()
{
    QTest::addColumn<QByteArray>("member");
    // Each row has the right shape but names no real time: a day the month lacks, hour 24, or a
    // letter inside a number. Each must be refused, not normalized.
    QTest::newRow("no such day") << QByteArray(R"("2024-02-30T10:00:00Z")");
    QTest::newRow("hour 24") << QByteArray(R"("2024-05-01T24:00:00.000Z")");
    QTest::newRow("letter in the hour") << QByteArray(R"("2024-05-01T1x:00:00Z")");
    QTest::newRow("letter in the milliseconds") << QByteArray(R"("2024-05-01T10:00:00.2x0Z")");
}

// Malformed times in the server's own shape are refused like any other.
void TestApiRecords::date_time_refused()
{
    QFETCH(QByteArray, member);
    // Only the card reader is checked here. The refusal must be an ApiFormatError, not a silently
    // absent created_at.
    QVERIFY_THROWS_EXCEPTION(ApiFormatError, card_from_json(parse(R"({"id": "c1", "created_at": )" + member + "}")));
}

void TestApiRecords::date_reading_data()
{
    QTest::addColumn<QByteArray>("member"); // JSON text; empty: left out
    QTest::addColumn<std::optional<QDate>>("expected");
    const auto may_first = std::optional<QDate>(QDate(2024, 5, 1));
    QTest::newRow("date") << QByteArray(R"("2024-05-01")") << may_first;
    QTest::newRow("date-time") << QByteArray(R"("2024-05-01T00:00:00")") << may_first;
    // A date-time reads as its written date part. 23:30 at -08:00 stays on the same day rather
    // than moving to the next day in UTC.
    QTest::newRow("date-time late in the day with offset") << QByteArray(R"("2024-05-01T23:30:00-08:00")")
                                                           << may_first;
    QTest::newRow("empty") << QByteArray(R"("")") << std::optional<QDate>();
    QTest::newRow("null") << QByteArray("null") << std::optional<QDate>();
    QTest::newRow("missing") << QByteArray() << std::optional<QDate>();
}

void TestApiRecords::date_reading()
{
    QFETCH(QByteArray, member);
    QFETCH(std::optional<QDate>, expected);
    // set_id is always present, so set_from_json must return a set, and only release_date varies
    // between rows.
    const QByteArray json = member.isEmpty() ? QByteArray(R"({"set_id": "sv1"})")
                                             : R"({"set_id": "sv1", "release_date": )" + member + "}";
    const std::optional<Set> set = set_from_json(parse(json));
    QVERIFY(set.has_value());
    QCOMPARE(val(set->release_date), val(expected));
}

void TestApiRecords::null_quantity_on_card_and_lines()
{
    // One object carries nulls at several levels: the card's quantity, the psa_qty roll-up, and a
    // graded line where a null current price sits beside a 0 sticker that must stay 0.
    const ApiCard api = api_card_from_json(parse(R"({ "id": "sv1-25", "quantity": null, "psa_qty": null, "psa_entries": [{"grade": 10, "quantity": null, "current_price": null, "sticker_price": 0}], "variants": [{"name": "Stamped", "quantity": null}] })"));
    // Plain stock without a number is no stock; a graded or variant line keeps the gap.
    QCOMPARE(val(api.card.quantity), val(std::optional<int>(0)));
    QCOMPARE(api.psa_qty, 0);
    QCOMPARE(api.card.psa_entries.size(), 1);
    QCOMPARE(api.card.psa_entries[0].grade, 10);
    QCOMPARE(val(api.card.psa_entries[0].quantity), val(std::optional<int>()));
    QCOMPARE(val(api.card.psa_entries[0].current_price), val(std::optional<double>()));
    QCOMPARE(val(api.card.psa_entries[0].sticker_price), val(std::optional<double>(0.0)));
    QCOMPARE(api.card.variants.size(), 1);
    QCOMPARE(val(api.card.variants[0].quantity), val(std::optional<int>()));

    // A card with no quantity member at all also reads as 0, the same as an explicit null.
    QCOMPARE(val(card_from_json(parse(R"({"id": "sv1-25"})")).quantity), val(std::optional<int>(0)));
}

void TestApiRecords::absent_set_data()
{
    // The rows give three ways for a set to be absent: member missing, null, or an empty object.
    // Each must give no set, not a set with empty fields.
    QTest::addColumn<QByteArray>("card");
    QTest::newRow("missing") << QByteArray(R"({"id": "c1"})");
    QTest::newRow("null") << QByteArray(R"({"id": "c1", "set": null})");
    QTest::newRow("empty object") << QByteArray(R"({"id": "c1", "set": {}})");
}

void TestApiRecords::absent_set()
{
    QFETCH(QByteArray, card);
    const QJsonObject obj = parse(card);
    // set_from_json gets the raw member value, which is undefined when the member is missing. The
    // test checks that it and card_from_json agree in all three cases.
    QVERIFY(!set_from_json(obj.value(QStringLiteral("set"))).has_value());
    QVERIFY(!card_from_json(obj).set.has_value());
}

void TestApiRecords::custom_image_url_data()
{
    QTest::addColumn<QJsonValue>("custom");
    QTest::addColumn<QString>("cache_key"); // empty: none, the card's own pictures stay
    // The expected key is the card id, then _custom_, then a suffix that differs per address. The
    // third row checks that non-ASCII address text gives its own fixed key.
    QTest::newRow("custom picture") << QJsonValue(QStringLiteral("https://img.example/a.png"))
                                    << QStringLiteral("sv1-25_custom_614709526c");
    QTest::newRow("another custom picture") << QJsonValue(QStringLiteral("https://img.example/b.png"))
                                            << QStringLiteral("sv1-25_custom_b59dbdc237");
    QTest::newRow("non-ASCII address hashed as UTF-8")
        << QJsonValue(QStringLiteral("https://bilder.example/Glurak-ä.png"))
        << QStringLiteral("sv1-25_custom_0be770f589");
    QTest::newRow("empty") << QJsonValue(QString()) << QString();
    QTest::newRow("null") << QJsonValue() << QString();
}

void TestApiRecords::custom_image_url()
{
    QFETCH(QJsonValue, custom);
    QFETCH(QString, cache_key);
    QJsonObject obj = to_json(full_card());
    // The custom address is put into the written object of a full card. The card already has its
    // own image addresses, so the test can tell kept addresses from replaced ones.
    obj[QStringLiteral("custom_image_url")] = custom;
    const ApiCard api = api_card_from_json(over_the_wire(obj));

    // Without a usable custom address, the card's own pictures stay and no cache key is made. With
    // one, both image addresses become the custom address, and the key is set.
    if (cache_key.isEmpty()) {
        QCOMPARE(val(api.card.image_small_url), val(full_card().image_small_url));
        QCOMPARE(val(api.card.image_large_url), val(full_card().image_large_url));
        QCOMPARE(val(api.card.image_cache_key), val(std::optional<QString>()));
        QCOMPARE(val(api.custom_image_url), val(std::optional<QString>()));
    } else {
        const auto url = std::optional<QString>(custom.toString());
        QCOMPARE(val(api.card.image_small_url), val(url));
        QCOMPARE(val(api.card.image_large_url), val(url));
        QCOMPARE(val(api.card.image_cache_key), val(std::optional<QString>(cache_key)));
        QCOMPARE(val(api.custom_image_url), val(url));
    }
}

void TestApiRecords::held_session_items_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("read_items");
    QTest::addColumn<QStringList>("item_names");

    // head has no closing brace, so each row can either append an items member or close the object
    // as it is.
    const QByteArray head = R"({"id": 3, "name": "Max", "mode": "buy")";
    const QByteArray with_items = head + R"(, "items": [{"card_name": "Pikachu"}, {"card_name": "Mew"}]})";
    QTest::newRow("list without items") << QByteArray(head + "}") << true << QStringList();
    QTest::newRow("items null") << QByteArray(head + R"(, "items": null})") << true << QStringList();
    // With read_items false, the items sent are ignored, so a list answer that carries items reads
    // the same as one without.
    QTest::newRow("list ignores items sent") << with_items << false << QStringList();
    QTest::newRow("detail reads items") << with_items << true
                                        << QStringList{QStringLiteral("Pikachu"), QStringLiteral("Mew")};
}

void TestApiRecords::held_session_items()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, read_items);
    QFETCH(QStringList, item_names);
    const HeldSession s = held_session_from_json(parse(json), read_items);
    // mode buy must read as DealMode::Buy in every row, whatever happens to the items.
    QCOMPARE(s.mode, DealMode::Buy);
    QStringList names;
    for (const HeldSessionItem &item : s.items) {
        names << item.card_name.value_or(QString());
        // Lines that say nothing about themselves keep the record's defaults.
        QCOMPARE(item.quantity, 1);
        QCOMPARE(item.condition_label, QStringLiteral("NM"));
        QCOMPARE(item.condition_multiplier, 1.0);
        QCOMPARE(item.line_kind, LineKind::Raw);
    }
    QCOMPARE(names, item_names);
}

void TestApiRecords::format_errors_data()
{
    // Each row names the reader, the input and the member that the ApiFormatError text must name
    // between double quotes.
    QTest::addColumn<Reader>("reader");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("member"); // named in the error text

    QTest::newRow("card without id") << Reader::Card << QByteArray(R"({"name": "Pikachu"})") << "id";
    QTest::newRow("card id null") << Reader::Card << QByteArray(R"({"id": null})") << "id";
    QTest::newRow("set without set_id") << Reader::Set << QByteArray(R"({"set_name": "Base"})") << "set_id";
    // A set nested in a card is refused with the set's own member name, so the error points at the
    // inner object.
    QTest::newRow("card's set without set_id")
        << Reader::Card << QByteArray(R"({"id": "c1", "set": {"set_name": "Base"}})") << "set_id";
    QTest::newRow("held session without id") << Reader::HeldSession << QByteArray(R"({"name": "Max"})") << "id";
    QTest::newRow("held session without name") << Reader::HeldSession << QByteArray(R"({"id": 3})") << "name";
    QTest::newRow("history without ts_utc")
        << Reader::History << QByteArray(R"({"event_type": "sale"})") << "ts_utc";
    QTest::newRow("history without event_type")
        << Reader::History << QByteArray(R"({"ts_utc": "2024-05-01T10:00:00Z"})") << "event_type";
    // A whole-number member refuses a number written as text (this row) and a fractional number
    // (next row). Neither is converted or rounded.
    QTest::newRow("quantity as text") << Reader::Card << QByteArray(R"({"id": "c1", "quantity": "3"})")
                                      << "quantity";
    QTest::newRow("fractional quantity") << Reader::Card << QByteArray(R"({"id": "c1", "quantity": 2.5})")
                                         << "quantity";
    QTest::newRow("unreadable date-time") << Reader::Card
                                          << QByteArray(R"({"id": "c1", "updated_at": "yesterday"})")
                                          << "updated_at";
    QTest::newRow("unreadable date") << Reader::Set << QByteArray(R"({"set_id": "s", "release_date": "2024-13-01"})")
                                     << "release_date";
    QTest::newRow("item name not text")
        << Reader::HeldSessionWithItems
        << QByteArray(R"({"id": 3, "name": "Max", "items": [{"card_name": 7}]})") << "card_name";
    // A psa_entries member that is an object instead of a list is refused, not read as a one-line
    // list.
    QTest::newRow("graded lines not a list") << Reader::Card
                                             << QByteArray(R"({"id": "c1", "psa_entries": {"grade": 9}})")
                                             << "psa_entries";
}

void TestApiRecords::format_errors()
{
    QFETCH(Reader, reader);
    QFETCH(QByteArray, json);
    QFETCH(QString, member);
    const QJsonObject obj = parse(json);
    try {
        switch (reader) {
        case Reader::Card:
            card_from_json(obj);
            break;
        case Reader::Set:
            set_from_json(obj);
            break;
        case Reader::HeldSession:
            held_session_from_json(obj, false);
            break;
        case Reader::HeldSessionWithItems:
            held_session_from_json(obj, true);
            break;
        case Reader::History:
            price_history_from_json(obj);
            break;
        }
        // Reached only if the reader returned. Every row expects a throw.
        QFAIL("no ApiFormatError");
    } catch (const ApiFormatError &e) {
        const QString text = QString::fromStdString(e.what());
        // The member must appear between double quotes. A name found inside another name, such as
        // id within set_id, therefore does not satisfy the check.
        QVERIFY2(text.contains(QLatin1Char('"') + member + QLatin1Char('"')), qPrintable(text));
    }
}

void TestApiRecords::written_forms_data()
{
    QTest::addColumn<std::optional<QDateTime>>("created_at");
    QTest::addColumn<QJsonValue>("expected");
    // The card writer ends UTC times with Z and writes milliseconds only when they are not zero,
    // as the first two rows show.
    QTest::newRow("UTC") << std::optional<QDateTime>(utc(2024, 5, 1, 10, 0))
                         << QJsonValue(QStringLiteral("2024-05-01T10:00:00Z"));
    QTest::newRow("milliseconds") << std::optional<QDateTime>(utc(2024, 5, 1, 10, 0, 0, 250))
                                  << QJsonValue(QStringLiteral("2024-05-01T10:00:00.250Z"));
    // 06:30 at +10:00 is 20:30 UTC on the previous day. The writer converts to UTC, unlike the
    // card reader, which keeps the clock time and drops the offset.
    QTest::newRow("offset turned into UTC")
        << std::optional<QDateTime>(QDateTime(QDate(2024, 5, 1), QTime(6, 30), Qt::OffsetFromUTC, 10 * 3600))
        << QJsonValue(QStringLiteral("2024-04-30T20:30:00Z"));
    // An absent time must be written as a null member, not left out. contains below tells the two
    // apart.
    QTest::newRow("absent") << std::optional<QDateTime>() << QJsonValue();
}

void TestApiRecords::written_forms()
{
    QFETCH(std::optional<QDateTime>, created_at);
    QFETCH(QJsonValue, expected);
    Card card = sparse_card();
    card.created_at = created_at;
    card.set = full_set();
    // A release date and a cleared series check both date text and null members inside the nested
    // set object.
    card.set->release_date = QDate(2023, 3, 1);
    card.set->series.reset();
    const QJsonObject obj = over_the_wire(to_json(card));

    QVERIFY(obj.contains(QStringLiteral("created_at")));
    QCOMPARE(obj.value(QStringLiteral("created_at")), expected);
    // Absent values are sent as null, zero as zero.
    const QJsonObject set = obj.value(QStringLiteral("set")).toObject();
    QCOMPARE(set.value(QStringLiteral("release_date")), QJsonValue(QStringLiteral("2023-03-01")));
    QVERIFY(set.contains(QStringLiteral("series")));
    QVERIFY(set.value(QStringLiteral("series")).isNull());
    QVERIFY(obj.contains(QStringLiteral("sticker_price")));
    QVERIFY(obj.value(QStringLiteral("sticker_price")).isNull());
    QCOMPARE(obj.value(QStringLiteral("quantity")), QJsonValue(0));
    // to_json called without a custom address writes custom_image_url as null.
    QVERIFY(obj.value(QStringLiteral("custom_image_url")).isNull());
}

void TestApiRecords::rollups()
{
    // Graded and variant lines with some absent quantities, so the roll-up totals written by
    // to_json can be checked against hand sums.
    Card card = sparse_card();
    card.quantity = 2;
    card.psa_entries = {CardPSA{1, card.id, 10, 3, 0.0, 0.0}, CardPSA{2, card.id, 9, 1, 0.0, 0.0},
                        CardPSA{3, card.id, 8, std::nullopt, 0.0, 0.0}};
    card.variants = {CardVariant{1, card.id, QStringLiteral("Stamped"), 2, 0.0, 0.0},
                     CardVariant{2, card.id, ON_HOLD_VARIANT, 4, 0.0, 0.0},
                     CardVariant{3, card.id, QStringLiteral("Reverse Holo"), std::nullopt, 0.0, 0.0},
                     CardVariant{4, card.id, QStringLiteral("on hold"), 1, 0.0, 0.0}};
    const QJsonObject obj = over_the_wire(to_json(card, QStringLiteral("https://img.example/a.png")));
    // psa_qty is 3 + 1, with the third line's absent quantity counted as 0, giving 4.
    QCOMPARE(obj.value(QStringLiteral("psa_qty")), QJsonValue(4));
    // var_qty 3 is Stamped's 2 plus the lower-case on hold row's 1. The absent Reverse Holo
    // quantity counts as 0, and only the ON_HOLD_VARIANT row goes to hold_qty.
    QCOMPARE(obj.value(QStringLiteral("var_qty")), QJsonValue(3));
    QCOMPARE(obj.value(QStringLiteral("hold_qty")), QJsonValue(4));
    // total_qty adds plain stock 2, graded 4, variants 3 and held 4, giving 13.
    QCOMPARE(obj.value(QStringLiteral("total_qty")), QJsonValue(13));
    QCOMPARE(obj.value(QStringLiteral("custom_image_url")), QJsonValue(QStringLiteral("https://img.example/a.png")));

    // The client hands the server's figures on as they came.
    const ApiCard api = api_card_from_json(obj);
    QCOMPARE(api.psa_qty, 4);
    QCOMPARE(api.var_qty, 3);
    QCOMPARE(api.hold_qty, 4);
    QCOMPARE(api.total_qty, 13);
    // total_stock() on the read card must equal the server's total, so it counts the same lines,
    // including the held one.
    QCOMPARE(api.card.total_stock(), api.total_qty);
}

void TestApiRecords::game_data()
{
    QTest::addColumn<QString>("card_set_id"); // empty: none
    QTest::addColumn<QString>("set_object_id"); // empty: no set object
    QTest::addColumn<QString>("game");
    // The rows map a card's set id to the game value read back. The _ja and _ch suffixes keep the
    // base game, and the op_, mtg_ and rb_ prefixes give their own games.
    QTest::newRow("pokemon") << "sv1" << "" << "pokemon";
    QTest::newRow("japanese pokemon counts as pokemon") << "sv1_ja" << "" << "pokemon";
    QTest::newRow("chinese pokemon counts as pokemon") << "sv1_ch" << "" << "pokemon";
    QTest::newRow("one piece") << "op_op01" << "" << "one_piece";
    QTest::newRow("magic") << "mtg_mkm" << "" << "mtg";
    QTest::newRow("riftbound") << "rb_origins" << "" << "riftbound";
    // When the card's own set_id and the set object disagree, the card's set_id decides. The set
    // object is used only when the card has no set_id.
    QTest::newRow("card's own set id wins") << "mtg_mkm" << "op_op01" << "mtg";
    QTest::newRow("set object when the card has none") << "" << "op_op01" << "one_piece";
}

void TestApiRecords::game()
{
    QFETCH(QString, card_set_id);
    QFETCH(QString, set_object_id);
    QFETCH(QString, game);
    Card card = sparse_card();
    // An empty column leaves the sparse card's set id at its default.
    if (!card_set_id.isEmpty())
        card.set_id = card_set_id;
    if (!set_object_id.isEmpty()) {
        Set s;
        s.set_id = set_object_id;
        card.set = s;
    }
    // game exists only on ApiCard, so the card is written with to_json and read back through
    // api_card_from_json.
    const ApiCard api = api_card_from_json(over_the_wire(to_json(card)));
    QCOMPARE(val(api.game), val(std::optional<QString>(game)));
}

void TestApiRecords::jsonable_values_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QJsonValue>("expected");

    // jsonable turns QVariant values into JSON values. Dates become yyyy-MM-dd text, date-times
    // become ISO text that keeps their own offset, and maps and lists are converted element by
    // element.
    QTest::newRow("date") << QVariant(QDate(2024, 5, 1)) << QJsonValue(QStringLiteral("2024-05-01"));
    // A local date-time is written without any offset. A UTC one gets +00:00 (next row), not the Z
    // that the record writers use.
    QTest::newRow("local date-time has no offset")
        << QVariant(QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::LocalTime))
        << QJsonValue(QStringLiteral("2024-05-01T10:00:00"));
    QTest::newRow("UTC date-time") << QVariant(utc(2024, 5, 1, 10, 0))
                                   << QJsonValue(QStringLiteral("2024-05-01T10:00:00+00:00"));
    // -(5 * 3600 + 1800) seconds is -05:30. Both that offset and the 250 ms must appear in the
    // text.
    QTest::newRow("offset and milliseconds")
        << QVariant(QDateTime(QDate(2024, 5, 1), QTime(20, 0, 0, 250), Qt::OffsetFromUTC, -(5 * 3600 + 1800)))
        << QJsonValue(QStringLiteral("2024-05-01T20:00:00.250-05:30"));

    QVariantMap inner;
    inner[QStringLiteral("day")] = QDate(2023, 12, 24);
    inner[QStringLiteral("n")] = 3;
    QVariantMap outer;
    // The list mixes a date, a nested map, text and an empty QVariant. The empty value must become
    // a JSON null in its place, so the list keeps its positions.
    outer[QStringLiteral("rows")] = QVariantList{QDate(2024, 1, 2), inner, QStringLiteral("x"), QVariant()};
    outer[QStringLiteral("price")] = 4.5;
    const QJsonObject expected_inner{{QStringLiteral("day"), QStringLiteral("2023-12-24")}, {QStringLiteral("n"), 3}};
    const QJsonObject expected_outer{
        {QStringLiteral("rows"), QJsonArray{QStringLiteral("2024-01-02"), expected_inner, QStringLiteral("x"), QJsonValue()}},
        {QStringLiteral("price"), 4.5}};
    QTest::newRow("nested map and list") << QVariant(outer) << QJsonValue(expected_outer);

    QTest::newRow("plain text") << QVariant(QStringLiteral("Pikachu")) << QJsonValue(QStringLiteral("Pikachu"));
    QTest::newRow("null") << QVariant() << QJsonValue();
}

void TestApiRecords::jsonable_values()
{
    QFETCH(QVariant, value);
    QFETCH(QJsonValue, expected);
    // QJsonValue compares type and content, so a date left as a non-string value would fail here.
    QCOMPARE(jsonable(value), expected);
}

void TestApiRecords::sync_set_row_round_trip_data()
{
    QTest::addColumn<SyncSetRow>("row");
    // The aggregate follows the struct's order: id, name, series, date, total, printedTotal, logo
    // and symbol addresses.
    SyncSetRow full{QStringLiteral("sv9"), QStringLiteral("Journey Together"), QStringLiteral("Scarlet & Violet"),
                    QDate(2025, 3, 28), 190, 159, QStringLiteral("https://img/logo.png"),
                    QStringLiteral("https://img/symbol.png")};
    QTest::newRow("every field") << full;
    SyncSetRow bare;
    bare.set_id = QStringLiteral("op_op01");
    QTest::newRow("only the id, no date") << bare;
}

void TestApiRecords::sync_set_row_round_trip()
{
    QFETCH(SyncSetRow, row);
    const QJsonObject json = sync_set_row_to_json(row);
    // The keys come in QJsonObject's sorted order. All eight members are written even for the bare
    // row, and printedTotal goes out as printed_total.
    QCOMPARE(json.keys(), QStringList({"logo_url", "name", "printed_total", "release_date", "series", "set_id",
                                       "symbol_url", "total"}));
    QCOMPARE(describe(sync_set_row_from_json(json)), describe(row));
    // The same reader reports through a field reader without a single error.
    FieldReader fields(json);
    QCOMPARE(describe(sync_set_row_from_json(fields)), describe(row));
    QVERIFY(fields.ok());
}

void TestApiRecords::sync_card_row_round_trip_data()
{
    QTest::addColumn<SyncCardRow>("row");
    SyncCardRow full;
    full.id = QStringLiteral("sv9-1");
    full.name = QStringLiteral("Pikachu ex");
    full.set_id = QStringLiteral("sv9");
    full.number = QStringLiteral("1/159");
    full.rarity = QStringLiteral("Double Rare");
    full.image_small_url = QStringLiteral("https://img/s.png");
    full.image_large_url = QStringLiteral("https://img/l.png");
    full.initial_price = 2.5;
    QTest::newRow("every field") << full;
    SyncCardRow bare;
    bare.id = QStringLiteral("op_OP01-001");
    bare.set_id = QStringLiteral("op_op01");
    QTest::newRow("no pictures, no price") << bare;
}

void TestApiRecords::sync_card_row_round_trip()
{
    QFETCH(SyncCardRow, row);
    const QJsonObject json = sync_card_row_to_json(row);
    // All eight members are written even for the row with no pictures and no price.
    QCOMPARE(json.keys(), QStringList({"id", "image_large_url", "image_small_url", "initial_price", "name", "number",
                                       "rarity", "set_id"}));
    QCOMPARE(describe(sync_card_row_from_json(json)), describe(row));
}

void TestApiRecords::sync_card_row_from_the_server()
{
    // A server row without a set belongs to the chosen set; a null price is
    // 0; what the program does not know goes back as it came, with the
    // price the user kept.
    const QJsonObject answer =
        parse(R"({"id": "sv9-1", "name": "Pika", "number": "1", "initial_price": null, "extra": "kept"})");
    // The second argument is the set the caller chose. It fills set_id only because the answer
    // carries none.
    SyncCardRow row = sync_card_row_from_json(answer, QStringLiteral("sv9"));
    QCOMPARE(row.set_id, QStringLiteral("sv9"));
    QCOMPARE(row.initial_price, 0.0);
    // The price is changed after reading, so the write-back must show the edited value, not the
    // null that came in.
    row.initial_price = 0.75;
    const QJsonObject back = sync_card_row_to_json(row);
    // extra is no member of SyncCardRow, yet it comes back, so the row keeps unrecognized members
    // and writes them out again.
    QCOMPARE(back.value(QStringLiteral("extra")).toString(), QStringLiteral("kept"));
    QCOMPARE(back.value(QStringLiteral("initial_price")).toDouble(), 0.75);
    QCOMPARE(back.value(QStringLiteral("set_id")).toString(), QStringLiteral("sv9"));
    // Without a chosen set the member is required.
    QVERIFY_THROWS_EXCEPTION(ApiFormatError, sync_card_row_from_json(answer));
}

void TestApiRecords::price_changes_round_trip_data()
{
    QTest::addColumn<PriceChanges>("changes");

    // Each row exercises the exact lines form: kind, grade or variant name, prices, flags and
    // notes must all come back.
    PriceChanges raw;
    LinePrice r = line_price(LineKind::Raw, 4.0, 5.0);
    r.log_history = true;
    r.note = QStringLiteral("Manual raw card price update");
    raw.lines << r;
    QTest::newRow("raw current and sticker") << raw;

    PriceChanges graded;
    LinePrice g9 = line_price(LineKind::Psa, 30.0, std::nullopt);
    g9.psa_grade = 9;
    g9.log_history = true;
    g9.note = QStringLiteral("PSA price update");
    LinePrice g10 = line_price(LineKind::Psa, 80.0, 80.0);
    g10.psa_grade = 10;
    graded.lines << g9 << g10;
    QTest::newRow("grades, one without a sticker") << graded;

    PriceChanges variants;
    LinePrice holo = line_price(LineKind::Variant, 12.0, std::nullopt);
    holo.variant_name = QStringLiteral("Holo");
    // sticker_when_unset is set on the holo line only. The hold line beside it has a sticker but
    // no current price.
    holo.sticker_when_unset = true;
    LinePrice hold = line_price(LineKind::Variant, std::nullopt, 9.0);
    hold.variant_name = QStringLiteral("On Hold");
    variants.lines << holo << hold;
    variants.closing_note = QStringLiteral("Variant price update");
    QTest::newRow("variants, sticker where unset, closing note") << variants;

    PriceChanges mixed;
    // A raw line with neither price checks that an empty line survives between full ones.
    mixed.lines << line_price(LineKind::Raw, std::nullopt, std::nullopt) << g10 << holo;
    QTest::newRow("mixed, a raw line without prices") << mixed;

    // No lines and no closing note: the empty body must read back empty.
    QTest::newRow("nothing") << PriceChanges();
}

void TestApiRecords::price_changes_round_trip()
{
    QFETCH(PriceChanges, changes);
    // Reading the written object back equals the input, including lines whose log_history is
    // false. The reader therefore uses the exact lines when they are present, not the summary,
    // whose lines are all flagged (see price_changes_summary_form).
    const QJsonObject json = price_changes_to_json(changes);
    QCOMPARE(describe(price_changes_from_json(json)), describe(changes));
}

void TestApiRecords::price_changes_summary_form()
{
    // The summary a server reads without the exact lines: the raw prices,
    // then the grades, then the variants, each recorded with the one note.
    PriceChanges changes;
    // The raw line has a current price but no sticker, which decides what the summary's raw
    // members are.
    LinePrice raw = line_price(LineKind::Raw, 4.0, std::nullopt);
    raw.note = QStringLiteral("Updated via Card Details dialog");
    LinePrice g9 = line_price(LineKind::Psa, 30.0, 30.0);
    g9.psa_grade = 9;
    LinePrice holo = line_price(LineKind::Variant, 12.0, std::nullopt);
    holo.variant_name = QStringLiteral("Holo");
    changes.lines << raw << g9 << holo;
    QJsonObject json = price_changes_to_json(changes);
    // The summary's current_value comes from the raw line (4.0). Its sticker_price member is left
    // out entirely because the raw line has none.
    QCOMPARE(json.value(QStringLiteral("current_value")).toDouble(), 4.0);
    QVERIFY(!json.contains(QStringLiteral("sticker_price")));
    // The single note given, on the raw line, is written as the summary note.
    QCOMPARE(json.value(QStringLiteral("note")).toString(), QStringLiteral("Updated via Card Details dialog"));
    // The grade entry writes both of its prices. The variant entry leaves out its absent sticker
    // instead of writing null.
    QCOMPARE(json.value(QStringLiteral("psa")).toArray(),
             QJsonArray({QJsonObject{{"grade", 9}, {"current_price", 30.0}, {"sticker_price", 30.0}}}));
    QCOMPARE(json.value(QStringLiteral("variants")).toArray(),
             QJsonArray({QJsonObject{{"name", "Holo"}, {"current_price", 12.0}}}));

    // Removing lines makes the reader rebuild from the summary. It gives one line per entry, in
    // raw, grade, variant order, each flagged for history and carrying the summary note.
    json.remove(QStringLiteral("lines"));
    const PriceChanges read = price_changes_from_json(json);
    QCOMPARE(read.lines.size(), 3);
    for (const LinePrice &l : read.lines) {
        QVERIFY(l.log_history);
        QCOMPARE(l.note, std::optional<QString>(QStringLiteral("Updated via Card Details dialog")));
    }
    QCOMPARE(read.lines[0].kind, LineKind::Raw);
    QCOMPARE(read.lines[0].current_price, std::optional<double>(4.0));
    QCOMPARE(read.lines[1].psa_grade, std::optional<int>(9));
    QCOMPARE(read.lines[2].variant_name, QStringLiteral("Holo"));
}

void TestApiRecords::body_refusals_data()
{
    QTest::addColumn<Body>("body");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("errors"); // exactly as the server answers them

    // Errors follow the server's list form: loc holds where and which member, and msg holds the
    // complaint.
    QTest::newRow("set row without set_id")
        << Body::SyncSet << QByteArray(R"({"name": "Base"})")
        << QByteArray(R"([{"loc": ["body", "set_id"], "msg": "field required"}])");
    QTest::newRow("set row: total as text, name as number")
        << Body::SyncSet << QByteArray(R"({"set_id": "s", "name": 3, "total": "12"})")
        << QByteArray(R"([{"loc": ["body", "name"], "msg": "must be text"},)"
                      R"( {"loc": ["body", "total"], "msg": "must be a whole number"}])");
    QTest::newRow("set row: fractional printed total")
        << Body::SyncSet << QByteArray(R"({"set_id": "s", "printed_total": 1.5})")
        << QByteArray(R"([{"loc": ["body", "printed_total"], "msg": "must be a whole number"}])");
    QTest::newRow("card row without id or set")
        << Body::SyncCard << QByteArray(R"({"name": "Pika"})")
        << QByteArray(R"([{"loc": ["body", "id"], "msg": "field required"},)"
                      R"( {"loc": ["body", "set_id"], "msg": "field required"}])");
    // The errors come in a fixed order of the reader, not in the order of members in the text:
    // image_small_url is reported before initial_price, though the text has the price first.
    QTest::newRow("card row: price as text, picture as number")
        << Body::SyncCard << QByteArray(R"({"id": "c", "set_id": "s", "initial_price": "2", "image_small_url": 1})")
        << QByteArray(R"([{"loc": ["body", "image_small_url"], "msg": "must be text"},)"
                      R"( {"loc": ["body", "initial_price"], "msg": "must be a number"}])");
    // An escaped NUL is valid JSON, but it is refused inside a name.
    QTest::newRow("card row: NUL in a name")
        << Body::SyncCard << QByteArray(R"({"id": "c", "set_id": "s", "name": "a\u0000b"})")
        << QByteArray(R"([{"loc": ["body", "name"], "msg": "must not contain the NUL character"}])");
    // Errors inside a list element use body.<list> as the first loc entry and the member as the
    // second, with no index for the element.
    QTest::newRow("prices: grade missing, variant name a number")
        << Body::Prices << QByteArray(R"({"psa": [{"current_price": 3}], "variants": [{"name": 5}]})")
        << QByteArray(R"([{"loc": ["body.psa", "grade"], "msg": "field required"},)"
                      R"( {"loc": ["body.variants", "name"], "msg": "must be text"}])");
    QTest::newRow("prices: summary price as text")
        << Body::Prices << QByteArray(R"({"current_value": "4"})")
        << QByteArray(R"([{"loc": ["body", "current_value"], "msg": "must be a number"}])");
    QTest::newRow("prices: a graded list that is no list")
        << Body::Prices << QByteArray(R"({"psa": {"grade": 9}})")
        << QByteArray(R"([{"loc": ["body", "psa"], "msg": "must be a list"}])");
    // The unknown kind and the missing psa_grade come from two different lines, and each is
    // reported once.
    QTest::newRow("prices: unknown line kind, psa line without grade")
        << Body::Prices << QByteArray(R"({"lines": [{"line_kind": "foil"}, {"line_kind": "psa"}]})")
        << QByteArray(R"([{"loc": ["body.lines", "line_kind"], "msg": "must be raw, psa or variant"},)"
                      R"( {"loc": ["body.lines", "psa_grade"], "msg": "is needed for a psa line"}])");
    // The element 7 gives three errors: it is not an object, and read as empty its line_kind is
    // then both required and no known kind. The second element adds only its flag error.
    QTest::newRow("prices: a line that is no object, a flag as text")
        << Body::Prices << QByteArray(R"({"lines": [7, {"line_kind": "raw", "log_history": "yes"}]})")
        << QByteArray(R"([{"loc": ["body", "lines"], "msg": "must be an object"},)"
                      R"( {"loc": ["body.lines", "line_kind"], "msg": "field required"},)"
                      R"( {"loc": ["body.lines", "line_kind"], "msg": "must be raw, psa or variant"},)"
                      R"( {"loc": ["body.lines", "log_history"], "msg": "must be true or false"}])");
    // On the wire the checked counts are expected_quantity and expected_current_value, while both
    // records call the member expected.
    QTest::newRow("quantity: missing, expected count fractional")
        << Body::Quantity << QByteArray(R"({"expected_quantity": 1.5})")
        << QByteArray(R"([{"loc": ["body", "quantity"], "msg": "field required"},)"
                      R"( {"loc": ["body", "expected_quantity"], "msg": "must be a whole number"}])");
    QTest::newRow("price: in words, expected price in words")
        << Body::Price << QByteArray(R"({"current_value": "free", "expected_current_value": "1"})")
        << QByteArray(R"([{"loc": ["body", "current_value"], "msg": "must be a number"},)"
                      R"( {"loc": ["body", "expected_current_value"], "msg": "must be a number"}])");
    QTest::newRow("bulk: cards no list")
        << Body::BulkCards << QByteArray(R"({"cards": {"id": "x"}})")
        << QByteArray(R"([{"loc": ["body", "cards"], "msg": "must be a list"}])");
    QTest::newRow("bulk: rows without id, quantity in words, no date-time")
        << Body::BulkCards
        << QByteArray(R"({"cards": [{"name": "A", "quantity": "two"},)"
                      R"( {"id": "b", "name": "B", "created_at": "soon"}]})")
        << QByteArray(R"([{"loc": ["body.cards", "id"], "msg": "field required"},)"
                      R"( {"loc": ["body.cards", "quantity"], "msg": "must be a whole number"},)"
                      R"( {"loc": ["body.cards", "created_at"], "msg": "is not a date-time"}])");
    // Name and set id are trimmed before they are checked. A blank name is refused, and ' sv9 ' is
    // looked up as sv9, which set_stored rejects.
    QTest::newRow("bulk: blank name, a set not stored")
        << Body::BulkCards << QByteArray(R"({"cards": [{"id": "a", "name": "  ", "set_id": " sv9 "}]})")
        << QByteArray(R"([{"loc": ["body.cards", "name"], "msg": "must not be blank"},)"
                      R"( {"loc": ["body.cards", "set_id"], "msg": "no set 'sv9' is stored"}])");
    // One non-text element refuses the whole list with a single error.
    QTest::newRow("bulk answer: a skipped id that is no text")
        << Body::BulkResult << QByteArray(R"({"inserted": 1, "skipped_existing": ["a", 2]})")
        << QByteArray(R"([{"loc": ["body", "skipped_existing"], "msg": "must be a list of text"}])");
    // A check of one set's cards requires set_id, and the missing member is reported before the
    // wrongly typed game.
    QTest::newRow("catalogue check of a set: no set, game a number")
        << Body::CheckCards << QByteArray(R"({"game": 1})")
        << QByteArray(R"([{"loc": ["body", "set_id"], "msg": "field required"},)"
                      R"( {"loc": ["body", "game"], "msg": "must be text"}])");
    QTest::newRow("catalogue check of the sets without a game")
        << Body::CheckSets << QByteArray(R"({"set_id": "sv1"})")
        << QByteArray(R"([{"loc": ["body", "game"], "msg": "field required"}])");
    // The text element sv2 yields the object error and is then read as an empty row, which gives a
    // second set_id error.
    QTest::newRow("synced sets: a row without set_id, one no object")
        << Body::SyncSets << QByteArray(R"({"sets": [{"name": "x"}, "sv2"]})")
        << QByteArray(R"([{"loc": ["body.sets", "set_id"], "msg": "field required"},)"
                      R"( {"loc": ["body", "sets"], "msg": "must be an object"},)"
                      R"( {"loc": ["body.sets", "set_id"], "msg": "field required"}])");
    QTest::newRow("synced cards: flag in words, price in words")
        << Body::SyncCards
        << QByteArray(R"({"generate_reverse_holo": "yes",)"
                      R"( "cards": [{"id": "c", "set_id": "s", "initial_price": "2"}]})")
        << QByteArray(R"([{"loc": ["body", "generate_reverse_holo"], "msg": "must be true or false"},)"
                      R"( {"loc": ["body.cards", "initial_price"], "msg": "must be a number"}])");
    // generate_reverse_holo may be given, but the cards list is required.
    QTest::newRow("synced cards without cards")
        << Body::SyncCards << QByteArray(R"({"generate_reverse_holo": true})")
        << QByteArray(R"([{"loc": ["body", "cards"], "msg": "field required"}])");
    QTest::newRow("catalogue answer: counts in words")
        << Body::SyncApplied << QByteArray(R"({"inserted": "3", "reverse_inserted": 1.5})")
        << QByteArray(R"([{"loc": ["body", "inserted"], "msg": "must be a whole number"},)"
                      R"( {"loc": ["body", "reverse_inserted"], "msg": "must be a whole number"}])");
    QTest::newRow("crash report without subject, report a number")
        << Body::CrashReport << QByteArray(R"({"body": "b", "report": 7})")
        << QByteArray(R"([{"loc": ["body", "subject"], "msg": "field required"},)"
                      R"( {"loc": ["body", "report"], "msg": "must be text"}])");
}

void TestApiRecords::body_round_trip_data()
{
    QTest::addColumn<Body>("body");
    QTest::addColumn<QJsonObject>("json"); // as the writer writes it
    QTest::addColumn<QStringList>("expected");

    // Adds one row: the body kind, the writer's output and the expected view, which is the view of
    // the value the writer was given.
    const auto row = [](const char *name, Body body, const QJsonObject &json, const QStringList &expected) {
        QTest::newRow(name) << body << json << expected;
    };
    const QuantityChangeBody checked_count{.quantity = 3, .expected = 5};
    row("quantity checked against the count shown", Body::Quantity, quantity_change_to_json(checked_count),
        describe(checked_count));
    // Quantity 0 with no expected count checks that a zero is not taken for missing and that the
    // check stays off.
    const QuantityChangeBody to_zero{.quantity = 0, .expected = std::nullopt};
    row("quantity to 0, unchecked", Body::Quantity, quantity_change_to_json(to_zero), describe(to_zero));

    const PriceChangeBody checked_price{.current_value = 2.5, .checked = true, .expected = 1.25};
    row("price checked against the price shown", Body::Price, price_change_to_json(checked_price),
        describe(checked_price));
    // checked with no expected value means checked against no price. On the wire this differs from
    // unchecked, as body_written_forms shows.
    const PriceChangeBody had_none{.current_value = 4.0, .checked = true, .expected = std::nullopt};
    row("price checked against none", Body::Price, price_change_to_json(had_none), describe(had_none));
    const PriceChangeBody market{.current_value = 0.0, .checked = false, .expected = std::nullopt};
    row("market price, unchecked", Body::Price, price_change_to_json(market), describe(market));

    ImportCardRow full = import_row(QStringLiteral("sv1-1"), QStringLiteral("Bulbasaur"));
    full.set_id = QStringLiteral("sv1");
    full.uuid = QStringLiteral("0b7c6d9e-0000-4000-8000-000000000001");
    full.card_number = QStringLiteral("001/198");
    full.condition = QStringLiteral("NM");
    full.edition = QStringLiteral("1st");
    full.location = QStringLiteral("Binder 3");
    full.rarity = QStringLiteral("Common");
    full.image_small_url = QStringLiteral("https://img.example/s.png");
    full.image_large_url = QStringLiteral("https://img.example/l.png");
    // This row sets every member, with a non-ASCII note, a sticker of 0.0 and two UTC times with
    // seconds. The loose row after it sets only id and name.
    full.notes = QStringLiteral("Ünïcode note");
    full.quantity = 4;
    full.purchase_price = 0.1;
    full.current_value = 0.25;
    full.sticker_price = 0.0;
    full.created_at = QDateTime(QDate(2024, 5, 1), QTime(10, 0, 30), Qt::UTC);
    full.updated_at = QDateTime(QDate(2025, 1, 7), QTime(23, 59, 59), Qt::UTC);
    const ImportCardRow loose = import_row(QStringLiteral("loose-1"), QStringLiteral("No set yet"));
    row("bulk: every member, then a row without set or extras", Body::BulkCards,
        bulk_cards_to_json({full, loose}), describe(QList<ImportCardRow>{full, loose}));
    // An empty list of rows must read back as an empty view.
    row("bulk: no rows", Body::BulkCards, bulk_cards_to_json({}), QStringList());

    BulkCreateResult result;
    result.inserted = 2;
    // A skipped id with a slash checks that ids travel as plain text.
    result.skipped_existing = QStringList{QStringLiteral("sv1-2"), QStringLiteral("promo/7")};
    row("bulk answer with skipped ids", Body::BulkResult, bulk_create_result_to_json(result), describe(result));
    row("bulk answer of nothing", Body::BulkResult, bulk_create_result_to_json({}), describe(BulkCreateResult()));

    const CatalogueCheckBody sets_check{.game = QStringLiteral("one_piece"), .set_id = std::nullopt};
    row("catalogue check of a game's sets", Body::CheckSets, catalogue_check_to_json(sets_check),
        describe(sets_check));
    const CatalogueCheckBody cards_check{.game = QStringLiteral("pokemon"), .set_id = QStringLiteral("sv1")};
    row("catalogue check of a set's cards", Body::CheckCards, catalogue_check_to_json(cards_check),
        describe(cards_check));

    SyncSetRow set;
    set.set_id = QStringLiteral("sv9");
    set.name = QStringLiteral("Journey Together");
    set.series = QStringLiteral("Scarlet & Violet");
    set.release_date = QDate(2025, 3, 28);
    set.total = 190;
    set.printedTotal = 159;
    set.logo_url = QStringLiteral("https://img.example/logo.png");
    SyncSetRow bare;
    bare.set_id = QStringLiteral("op01");
    row("synced sets, one bare", Body::SyncSets, sync_sets_to_json({set, bare}),
        describe(QList<SyncSetRow>{set, bare}));

    SyncCardRow card;
    card.id = QStringLiteral("sv9-1");
    card.name = QStringLiteral("Caterpie");
    card.set_id = QStringLiteral("sv9");
    card.number = QStringLiteral("1");
    card.rarity = QStringLiteral("Common");
    card.image_small_url = QStringLiteral("https://img.example/1s.png");
    card.initial_price = 0.12;
    const SyncCardsBody cards{.rows = {card}, .generate_reverse_holo = true};
    row("synced cards with reverse-holo twins", Body::SyncCards, sync_cards_to_json(cards), describe(cards));
    const SyncCardsBody none{.rows = {}, .generate_reverse_holo = false};
    row("no synced cards", Body::SyncCards, sync_cards_to_json(none), describe(none));

    // reverse_inserted is absent when sets were added and 0 when cards were added without twins.
    // Both must come back as given.
    const SyncApplied sets_applied{.inserted = 3, .reverse_inserted = std::nullopt};
    row("sets added", Body::SyncApplied, sync_applied_to_json(sets_applied), describe(sets_applied));
    const SyncApplied cards_applied{.inserted = 12, .reverse_inserted = 0};
    row("cards added, no twins", Body::SyncApplied, sync_applied_to_json(cards_applied), describe(cards_applied));

    // An empty report string must come back as empty text.
    const CrashReportBody crash{.subject = QStringLiteral("TORVA crashed"), .body = QStringLiteral("Stack:\n#0 main"),
                                .report = QString()};
    row("crash report without files", Body::CrashReport, crash_report_to_json(crash), describe(crash));
}

void TestApiRecords::body_round_trip()
{
    QFETCH(Body, body);
    QFETCH(QJsonObject, json);
    QFETCH(QStringList, expected);
    // Through the text, as it travels.
    FieldReader fields(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object());
    QCOMPARE(read_body(body, fields), expected);
    // fields.ok() must stay true for the writer's own output. error_text() is printed if it does
    // not.
    QVERIFY2(fields.ok(), qPrintable(fields.error_text()));
}

void TestApiRecords::body_written_forms()
{
    // Null, absent and blank are told apart on the wire: the server reads
    // no "expected_current_value" as "not checked", a null one as "none".
    PriceChangeBody price{.current_value = 3.0, .checked = false, .expected = std::nullopt};
    // checked false leaves expected_current_value out. checked true with no price writes it as
    // null.
    QCOMPARE(price_change_to_json(price), (QJsonObject{{"current_value", 3.0}}));
    price.checked = true;
    QCOMPARE(price_change_to_json(price),
             (QJsonObject{{"current_value", 3.0}, {"expected_current_value", QJsonValue()}}));
    QCOMPARE(quantity_change_to_json({.quantity = 2, .expected = 1}),
             (QJsonObject{{"quantity", 2}, {"expected_quantity", 1}}));
    ImportCardRow row = import_row(QStringLiteral("a"), QStringLiteral("A"));
    row.created_at = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
    const QJsonObject card = bulk_cards_to_json({row}).value(QStringLiteral("cards")).toArray().first().toObject();
    // A row with no set writes null, not empty text, and the same holds for the uuid.
    QCOMPARE(card.value(QStringLiteral("set_id")), QJsonValue()); // no set: null, not ""
    QCOMPARE(card.value(QStringLiteral("uuid")), QJsonValue());
    // Bulk rows write UTC times with Z.
    QCOMPARE(card.value(QStringLiteral("created_at")).toString(), QStringLiteral("2024-05-01T10:00:00Z"));
    QCOMPARE(card.value(QStringLiteral("quantity")).toInt(), 0);
    // Every member of a bulk row is written, 18 in sorted order, whatever the row holds.
    // updated_at, never set here, is among them.
    QCOMPARE(card.keys(), QStringList({"card_number", "condition", "created_at", "current_value", "edition", "id",
                                       "image_large_url", "image_small_url", "location", "name", "notes",
                                       "purchase_price", "quantity", "rarity", "set_id", "sticker_price",
                                       "updated_at", "uuid"}));
}

void TestApiRecords::body_refusals()
{
    QFETCH(Body, body);
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, errors);
    // The FieldReader form collects every error. Both sides are re-encoded compactly, so the
    // compare ignores the spacing of the expected text.
    FieldReader fields(parse(json));
    read_body(body, fields);
    QCOMPARE(QJsonDocument(fields.errors()).toJson(QJsonDocument::Compact),
             QJsonDocument::fromJson(errors).toJson(QJsonDocument::Compact));
    // The program's own reading refuses the same body, naming the members.
    FieldReader again(parse(json));
    try {
        switch (body) {
        case Body::SyncSet:
            sync_set_row_from_json(again.object());
            break;
        case Body::SyncCard:
            sync_card_row_from_json(again.object());
            break;
        case Body::Prices:
            price_changes_from_json(again.object());
            break;
        case Body::BulkResult:
            bulk_create_result_from_json(again.object());
            break;
        case Body::SyncApplied:
            sync_applied_from_json(again.object());
            break;
        case Body::Quantity:
        case Body::Price:
        case Body::BulkCards:
        case Body::CheckSets:
        case Body::CheckCards:
        case Body::SyncSets:
        case Body::SyncCards:
        case Body::CrashReport:
            // The program has no throwing reader for these bodies, so only their field errors are
            // checked.
            return; // only the server reads these
        }
        QFAIL("no ApiFormatError");
    } catch (const ApiFormatError &e) {
        for (const QJsonValue &v : fields.errors()) {
            // The last loc entry is the member name. The exception text must name each member that
            // the field reader flagged.
            const QString member = v.toObject().value(QStringLiteral("loc")).toArray().last().toString();
            QVERIFY2(QString::fromUtf8(e.what()).contains(member), e.what());
        }
    }
}

void TestApiRecords::unreadable_body_date()
{
    // A date of the right type that names no day is refused with the
    // server's own text, before the rest of the row is looked at.
    try {
        sync_set_row_from_json(parse(R"({"set_id": "s", "release_date": "2024-13-01"})"));
        QFAIL("no ApiFormatError");
    } catch (const ApiFormatError &e) {
        // The throwing reader reports a date that names no day with exactly this text, not the
        // member-naming message.
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("2024-13-01 is not a date (yyyy-MM-dd)."));
    }
    // body_date takes optional text. A date-time gives its date part, while empty text and none
    // both give none.
    QCOMPARE(body_date(QStringLiteral("2024-05-01T10:00:00Z")), std::optional<QDate>(QDate(2024, 5, 1)));
    QCOMPARE(body_date(QString()), std::nullopt);
    QCOMPARE(body_date(std::nullopt), std::nullopt);
}

void TestApiRecords::deal_body_round_trip_data()
{
    QTest::addColumn<DealBody>("deal");

    DealBody sale;
    sale.mode = DealMode::Sell;
    sale.rate_label = QStringLiteral("Member 95%");
    sale.deal_id = QStringLiteral("8f14e45f-ceea-467f-a5b2-1d7d3e6f0c11");
    DealStockLine raw = stock_line(QStringLiteral("sv1-17"), LineKind::Raw, 2, 0.5);
    DealStockLine graded = stock_line(QStringLiteral("sv1-63"), LineKind::Psa, 1, 120.0);
    graded.psa_grade = 10;
    // The graded line has an empty condition and the variant has LP, so the condition label
    // travels as given, the empty one included.
    graded.condition_label = QString();
    DealStockLine variant = stock_line(QStringLiteral("sv1-199"), LineKind::Variant, 1, 30.0);
    variant.variant_name = QStringLiteral("Stamped");
    variant.condition_label = QStringLiteral("LP");
    sale.lines << raw << graded << variant;
    DealRecordBody record;
    record.device_name = QStringLiteral("Front counter");
    record.total_price = 179.5;
    record.final_amount = 170.53;
    // SessionLine's fields in order: name, set, number, variant_or_psa, condition, price_source,
    // base_price, quantity, line_price, line_kind.
    SessionLine pidgey{QStringLiteral("Pidgey"), QStringLiteral("sv1"), QStringLiteral("17"), QString(),
                       QStringLiteral("NM"), QStringLiteral("Sticker"), 0.5, 2, 1.0, LineKind::Raw};
    // The custom line exists only in the record. Custom is not a kind the stock lines accept, as
    // the refusals below show.
    SessionLine custom{QStringLiteral("Sleeves"), std::nullopt, std::nullopt, QString(), QString(),
                       QStringLiteral("Custom"), 4.5, 1, 4.5, LineKind::Custom};
    record.items << pidgey << custom;
    sale.record = record;
    QTest::newRow("every field, custom line in the record only") << sale;

    DealBody buy;
    buy.mode = DealMode::Buy;
    buy.rate_label = QStringLiteral("Cash 60%");
    buy.lines << raw;
    QTest::newRow("no record, no identity") << buy;

    // A copy of buy with a default record checks that an empty record is written and read back as
    // present.
    DealBody empty_record = buy;
    empty_record.record = DealRecordBody();
    QTest::newRow("a record without items") << empty_record;
}

void TestApiRecords::deal_body_round_trip()
{
    QFETCH(DealBody, deal);
    const QJsonObject json = deal_body_to_json(deal);
    // deal_id is written only when it is not empty, and record only when one is present.
    QCOMPARE(json.contains(QStringLiteral("deal_id")), !deal.deal_id.isEmpty());
    QCOMPARE(json.contains(QStringLiteral("record")), deal.record.has_value());
    QCOMPARE(describe(deal_body_from_json(json)), describe(deal));
}

void TestApiRecords::deal_body_refusals_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("errors"); // the field list of the 422, exactly
    QTest::addColumn<QString>("problem");   // the refusal told once the shapes are right

    // line and item are well-formed stock and record lines that the rows reuse. body wraps a
    // member list in braces.
    const QByteArray line = R"({"card_id": "c1", "line_kind": "raw", "quantity": 1})";
    const QByteArray item = R"({"name": "Pidgey", "base_price": 1, "quantity": 1, "line_price": 1, "line_kind": "raw"})";
    auto body = [&](const QByteArray &members) { return QByteArray("{") + members + "}"; };

    QTest::newRow("well formed") << body(R"("mode": "sell", "lines": [)" + line + "]") << QByteArray("[]")
                                 << QString();
    // Field errors and the problem text are kept apart. The list covers types and presence, and
    // the problem is the rule broken once the shapes can be read.
    QTest::newRow("mode missing, lines not a list")
        << body(R"("lines": 3)")
        << QByteArray(R"([{"loc": ["body", "mode"], "msg": "field required"},)"
                      R"( {"loc": ["body", "lines"], "msg": "must be a list"}])")
        << QStringLiteral("mode must be buy or sell.");
    QTest::newRow("unknown mode") << body(R"("mode": "lend", "lines": [)" + line + "]") << QByteArray("[]")
                                  << QStringLiteral("mode must be buy or sell.");
    QTest::newRow("line: unknown kind")
        << body(R"("mode": "buy", "lines": [{"card_id": "c1", "line_kind": "custom", "quantity": 1}])")
        << QByteArray("[]") << QStringLiteral("line_kind must be raw, psa or variant.");
    // With both an unknown kind and quantity 0, only the last problem found is told, here the
    // quantity one.
    QTest::newRow("line: no copies, the last problem told")
        << body(R"("mode": "buy", "lines": [{"card_id": "c1", "line_kind": "foil", "quantity": 0}])")
        << QByteArray("[]") << QStringLiteral("Every line needs a quantity of at least 1.");
    // Wrongly typed members are field errors. The quantity that could not be read then also fails
    // the quantity rule, so a problem is told as well.
    QTest::newRow("line: wrong types")
        << body(R"("mode": "sell", "lines": [{"card_id": 5, "line_kind": "raw", "quantity": "2", "psa_grade": 9.5}])")
        << QByteArray(R"([{"loc": ["body.lines", "card_id"], "msg": "must be text"},)"
                      R"( {"loc": ["body.lines", "psa_grade"], "msg": "must be a whole number"},)"
                      R"( {"loc": ["body.lines", "quantity"], "msg": "must be a whole number"}])")
        << QStringLiteral("Every line needs a quantity of at least 1.");
    // device_name has spaces around it, and the test checks that it is read back trimmed.
    QTest::newRow("record: item kind unknown")
        << body(R"("mode": "sell", "lines": [], "record": {"device_name": " Till ", "total_price": 1,)"
                R"( "final_amount": 1, "items": [{"name": "x", "base_price": 1, "quantity": 1, "line_price": 1,)"
                R"( "line_kind": "gift"}]})")
        << QByteArray("[]") << QStringLiteral("record.items: line_kind must be raw, psa, variant or custom.");
    QTest::newRow("record: item without copies")
        << body(R"("mode": "sell", "lines": [], "record": {"device_name": "Till", "total_price": 1,)"
                R"( "final_amount": 1, "items": [{"name": "x", "base_price": 1, "quantity": 0, "line_price": 1,)"
                R"( "line_kind": "raw"}]})")
        << QByteArray("[]") << QStringLiteral("record.items: every line needs a quantity of at least 1.");
    // Missing record members give field errors but no problem text.
    QTest::newRow("record: members missing")
        << body(R"("mode": "sell", "lines": [], "record": {"items": [)" + item + "]}")
        << QByteArray(R"([{"loc": ["body.record", "device_name"], "msg": "field required"},)"
                      R"( {"loc": ["body.record", "total_price"], "msg": "field required"},)"
                      R"( {"loc": ["body.record", "final_amount"], "msg": "field required"}])")
        << QString();
    // A record that is not an object is read as an empty one, so each required member is also
    // reported missing.
    QTest::newRow("record: not an object")
        << body(R"("mode": "sell", "lines": [], "record": "yes")")
        << QByteArray(R"([{"loc": ["body", "record"], "msg": "must be an object"},)"
                      R"( {"loc": ["body.record", "device_name"], "msg": "field required"},)"
                      R"( {"loc": ["body.record", "total_price"], "msg": "field required"},)"
                      R"( {"loc": ["body.record", "final_amount"], "msg": "field required"},)"
                      R"( {"loc": ["body.record", "items"], "msg": "field required"}])")
        << QString();
}

void TestApiRecords::deal_body_refusals()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, errors);
    QFETCH(QString, problem);
    FieldReader fields(parse(json));
    QString found;
    // The FieldReader overload puts the problem text into found and leaves it empty when there is
    // none.
    const DealBody deal = deal_body_from_json(fields, found);
    QCOMPARE(QJsonDocument(fields.errors()).toJson(QJsonDocument::Compact),
             QJsonDocument::fromJson(errors).toJson(QJsonDocument::Compact));
    QCOMPARE(found, problem);
    // When a record was read, its device name must already be trimmed.
    if (deal.record)
        QCOMPARE(deal.record->device_name, deal.record->device_name.trimmed());
    // The program's own reading takes the same bodies only when both are clean.
    const bool clean = fields.ok() && problem.isEmpty();
    try {
        deal_body_from_json(parse(json));
        QVERIFY(clean);
    } catch (const ApiFormatError &e) {
        QVERIFY2(!clean, e.what());
        // When only the problem made the body unclean, the thrown text must equal it exactly. With
        // field errors present, only the throw itself is required.
        if (fields.ok())
            QCOMPARE(QString::fromUtf8(e.what()), problem);
    }
}

void TestApiRecords::card_draft_round_trip_data()
{
    QTest::addColumn<CardDraft>("draft");
    CardDraft full;
    full.name = QStringLiteral("Charizard ex");
    full.set_id = QStringLiteral("sv3");
    full.card_number = QStringLiteral("125/197");
    full.quantity = 3;
    full.current_value = 45.5;
    full.sticker_price = 60.0;
    // The Graded fields are grade, quantity, current and sticker. Grade 10 has quantity and prices
    // of 0, which must stay 0.
    full.psa << CardDraft::Graded{9, 1, 120.0, 150.0} << CardDraft::Graded{10, 0, 0.0, 0.0};
    full.variants << CardDraft::Variant{QStringLiteral("Stamped"), 2, 50.0, 65.0}
                  << CardDraft::Variant{QStringLiteral("On Hold"), 1, 0.0, 0.0};
    QTest::newRow("every field") << full;
    CardDraft bare;
    bare.name = QStringLiteral("Custom card");
    QTest::newRow("no set, no prices, no lines") << bare;
}

void TestApiRecords::card_draft_round_trip()
{
    QFETCH(CardDraft, draft);
    const QJsonObject json = card_draft_to_json(draft);
    // The keys come in sorted order, and all eight are written for the bare draft too.
    QCOMPARE(json.keys(), QStringList({"card_number", "current_value", "name", "psa_entries", "quantity", "set_id",
                                       "sticker_price", "variants"}));
    QCOMPARE(describe(card_draft_from_json(json)), describe(draft));
}

void TestApiRecords::card_draft_reading()
{
    // What the editor leaves as typed is written as stored: a blank set is
    // none, variant names are trimmed and a nameless variant is left out.
    CardDraft typed;
    typed.name = QStringLiteral("Pikachu");
    typed.set_id = QString();
    typed.variants << CardDraft::Variant{QStringLiteral(" Holo "), 1, 2.0, 3.0}
                   << CardDraft::Variant{QStringLiteral("  "), 5, 0.0, 0.0};
    const QJsonObject json = card_draft_to_json(typed);
    QVERIFY(json.value(QStringLiteral("set_id")).isNull());
    const CardDraft read = card_draft_from_json(json);
    QCOMPARE(read.set_id, std::nullopt);
    QCOMPARE(read.variants.size(), 1);
    QCOMPARE(read.variants[0].name, QStringLiteral("Holo"));

    // A sender that leaves members out: the name trimmed, a blank set none,
    // every number 0 and no lines.
    const CardDraft sparse = card_draft_from_json(parse(R"({"name": "  Eevee ", "set_id": " "})"));
    // CardDraft's fields in order: name, set_id, card_number, quantity, current_value,
    // sticker_price, psa, variants. A missing quantity reads as 0, and the draft's prices stay
    // absent.
    QCOMPARE(describe(sparse), describe(CardDraft{QStringLiteral("Eevee"), std::nullopt, QString(), 0, std::nullopt,
                                                   std::nullopt, {}, {}}));
    const CardDraft lines = card_draft_from_json(parse(R"({"name": "E", "psa_entries": [{"grade": 8}]})"));
    // A graded line given only its grade reads with quantity 0 and prices 0.0, unlike the draft's
    // own prices, which stay absent.
    QCOMPARE(describe(lines), describe(CardDraft{QStringLiteral("E"), std::nullopt, QString(), 0, std::nullopt,
                                                  std::nullopt, {CardDraft::Graded{8, 0, 0.0, 0.0}}, {}}));
}

void TestApiRecords::card_draft_refusals_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("errors"); // exactly as the server answers them

    QTest::newRow("no name") << QByteArray(R"({"quantity": 1})")
                             << QByteArray(R"([{"loc":["body","name"],"msg":"field required"}])");
    QTest::newRow("numbers in words")
        << QByteArray(R"({"name": "A", "quantity": "two", "current_value": "1.50"})")
        << QByteArray(R"([{"loc":["body","quantity"],"msg":"must be a whole number"},)"
                      R"({"loc":["body","current_value"],"msg":"must be a number"}])");
    // Duplicate grades are refused, and variant names count as duplicates after trimming, as the
    // next row shows.
    QTest::newRow("grade listed twice")
        << QByteArray(R"({"name": "A", "psa_entries": [{"grade": 9}, {"grade": 9, "quantity": 2}]})")
        << QByteArray(R"([{"loc":["body.psa_entries","grade"],"msg":"grade 9 is listed twice"}])");
    QTest::newRow("variant listed twice, once with spaces")
        << QByteArray(R"({"name": "A", "variants": [{"name": "Holo"}, {"name": " Holo "}]})")
        << QByteArray(R"([{"loc":["body.variants","name"],"msg":"'Holo' is listed twice"}])");
    // The element 7 is not an object and is then read as a line without a grade.
    QTest::newRow("graded line not an object, variant without name")
        << QByteArray(R"({"name": "A", "psa_entries": [7], "variants": [{"quantity": 1}]})")
        << QByteArray(R"([{"loc":["body","psa_entries"],"msg":"must be an object"},)"
                      R"({"loc":["body.psa_entries","grade"],"msg":"field required"},)"
                      R"({"loc":["body.variants","name"],"msg":"field required"}])");
}

void TestApiRecords::card_draft_refusals()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, errors);
    FieldReader fields(parse(json));
    card_draft_from_json(fields);
    // The expected bytes are compared directly here, so the test data must already be compact,
    // with no spaces.
    QCOMPARE(QJsonDocument(fields.errors()).toJson(QJsonDocument::Compact), errors);
    // The throwing form must refuse every row too.
    QVERIFY_THROWS_EXCEPTION(ApiFormatError, card_draft_from_json(parse(json)));
}

void TestApiRecords::session_end_request()
{
    // Empty texts travel as null; read back they are none.
    const QJsonObject quiet = session_end_request_to_json({false, QString(), QString()});
    // SessionEndRequest's fields in order: send_summary, email_to, device_name. Both empty texts
    // must be written as null.
    QVERIFY(quiet.value(QStringLiteral("email_to")).isNull());
    QVERIFY(quiet.value(QStringLiteral("device_name")).isNull());
    FieldReader quiet_fields(quiet);
    const SessionEndRequest none = session_end_request_from_json(quiet_fields);
    QVERIFY(quiet_fields.ok());
    QVERIFY(!none.send_summary);
    QCOMPARE(none.email_to, std::nullopt);
    // device_name reads as empty text, not none, while email_to reads as none.
    QCOMPARE(none.device_name, QString());

    FieldReader mailed(
        session_end_request_to_json({true, QStringLiteral("shop@example.com"), QStringLiteral(" Till 2 ")}));
    const SessionEndRequest read = session_end_request_from_json(mailed);
    QVERIFY(read.send_summary);
    QCOMPARE(read.email_to, std::optional<QString>(QStringLiteral("shop@example.com")));
    // The device name is trimmed on reading: ' Till 2 ' becomes Till 2.
    QCOMPARE(read.device_name, QStringLiteral("Till 2"));

    FieldReader wrong(parse(R"({"send_summary": "yes", "email_to": 5})"));
    session_end_request_from_json(wrong);
    QCOMPARE(QJsonDocument(wrong.errors()).toJson(QJsonDocument::Compact),
             QByteArray(R"([{"loc":["body","send_summary"],"msg":"must be true or false"},)"
                        R"({"loc":["body","email_to"],"msg":"must be text"}])"));
}

void TestApiRecords::stock_figures_round_trip()
{
    InventorySnapshot snapshot;
    // Each figure is a value and a quantity. base and graded go out as the raw_* and psa_*
    // members, as the key list below shows.
    snapshot.base = {1234.5, 310};
    snapshot.graded = {880.0, 7};
    snapshot.variants = {95.25, 12};
    snapshot.rare = {640.0, 41};
    const InventorySnapshot back = inventory_snapshot_from_json(inventory_snapshot_to_json(snapshot));
    // The read and written figures are paired and checked in one loop, value and quantity each.
    for (const auto &[got, want] : {std::pair{back.base, snapshot.base}, std::pair{back.graded, snapshot.graded},
                                    std::pair{back.variants, snapshot.variants}, std::pair{back.rare, snapshot.rare}}) {
        QCOMPARE(got.value, want.value);
        QCOMPARE(got.quantity, want.quantity);
    }
    QCOMPARE(inventory_snapshot_to_json(snapshot).keys(),
             QStringList({"psa_qty", "psa_value", "rare_qty", "rare_value", "raw_qty", "raw_value", "variant_qty",
                          "variant_value"}));
    // A figure left out is 0.
    QCOMPARE(inventory_snapshot_from_json(QJsonObject()).total_quantity(), 0);

    SetSummary summary;
    summary.set.set_id = QStringLiteral("sv1");
    summary.owned = 12;
    summary.worth = 87.5;
    const SetSummary read = set_stats_from_json(set_stats_to_json(summary));
    QCOMPARE(read.set.set_id, summary.set.set_id);
    QCOMPARE(read.owned, 12);
    // The set's figures come back with its id, its owned count and its worth. A worth sent as null
    // must read as 0.0.
    QCOMPARE(read.worth, 87.5);
    // A set worth nothing may come as null.
    QCOMPARE(set_stats_from_json(parse(R"({"set_id": "sv2", "owned_count": 0, "worth": null})")).worth, 0.0);
}

void TestApiRecords::stock_figures_refusals_data()
{
    QTest::addColumn<bool>("snapshot"); // else one set's figures
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("member");
    QTest::newRow("value in words") << true << QByteArray(R"({"raw_value": "12.50"})") << "raw_value";
    QTest::newRow("fractional quantity") << true << QByteArray(R"({"psa_qty": 2.5})") << "psa_qty";
    // A set's figures require set_id, and owned_count refuses text.
    QTest::newRow("set without id") << false << QByteArray(R"({"owned_count": 3})") << "set_id";
    QTest::newRow("owned count in words") << false << QByteArray(R"({"set_id": "a", "owned_count": "3"})")
                                          << "owned_count";
}

void TestApiRecords::stock_figures_refusals()
{
    QFETCH(bool, snapshot);
    QFETCH(QByteArray, json);
    QFETCH(QString, member);
    try {
        if (snapshot)
            inventory_snapshot_from_json(parse(json));
        else
            set_stats_from_json(parse(json));
        QFAIL("no ApiFormatError");
    } catch (const ApiFormatError &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1Char('"') + member + QLatin1Char('"')), e.what());
    }
}

void TestApiRecords::new_set_body_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("errors"); // the field list of the 422, exactly
    QTest::addColumn<QString>("problem");   // told after the field list

    // set_id ' sv9 ' is trimmed on reading, which the test checks below.
    QTest::newRow("every member") << QByteArray(R"({"set_id": " sv9 ", "set_name": "Journey", "series": "SV",)"
                                                R"( "release_date": "2025-03-28", "total": 190, "total_printed": 159,)"
                                                R"( "logo_url": "l", "symbol_url": "s"})")
                                  << QByteArray("[]") << QString();
    QTest::newRow("no name, total in words")
        << QByteArray(R"({"set_id": "x", "total": "ten"})")
        << QByteArray(R"([{"loc":["body","set_name"],"msg":"field required"},)"
                      R"({"loc":["body","total"],"msg":"must be a whole number"}])")
        << QString();
    // A wrongly shaped date is no field error. It is told as the problem text instead.
    QTest::newRow("a date that names no day") << QByteArray(R"({"set_id": "x", "set_name": "X", "release_date": "soon"})")
                                              << QByteArray("[]")
                                              << QStringLiteral("soon is not a date (yyyy-MM-dd).");
}

void TestApiRecords::new_set_body()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, errors);
    QFETCH(QString, problem);
    FieldReader fields(parse(json));
    QString found;
    const Set set = new_set_from_json(fields, found);
    QCOMPARE(QJsonDocument(fields.errors()).toJson(QJsonDocument::Compact), errors);
    QCOMPARE(found, problem);
    // Only clean rows go on to the write-back check.
    if (!fields.ok() || !problem.isEmpty())
        return;
    QCOMPARE(set.set_id, QStringLiteral("sv9"));
    // Written again without the row id a stored set has, it reads the same.
    const QJsonObject back = new_set_to_json(set);
    // The writer leaves out the row id that a stored set has.
    QVERIFY(!back.contains(QStringLiteral("id")));
    QCOMPARE(describe(new_set_from_json(back)), describe(set));
    QCOMPARE(back.value(QStringLiteral("release_date")).toString(), QStringLiteral("2025-03-28"));
}

void TestApiRecords::held_session_body_round_trip()
{
    HeldSession hold;
    hold.name = QStringLiteral("Max's trade");
    hold.mode = DealMode::Buy;
    hold.note = QStringLiteral("back Friday");
    HeldSessionItem graded;
    graded.card_id = QStringLiteral("sv1-63");
    graded.card_name = QStringLiteral("Pikachu ex");
    graded.set_id = QStringLiteral("sv1");
    graded.card_number = QStringLiteral("63");
    graded.line_kind = LineKind::Psa;
    graded.psa_grade = 10;
    graded.quantity = 2;
    graded.condition_label = QStringLiteral("LP");
    graded.condition_multiplier = 0.95;
    graded.base_price = 120.0;
    graded.price_source_label = QStringLiteral("Sticker");
    graded.label_suffix = QStringLiteral(" [PSA 10]");
    HeldSessionItem custom;
    custom.card_name = QStringLiteral("Sleeves");
    custom.line_kind = LineKind::Custom;
    // The custom line also carries its name in variant_name, and both copies must come back.
    custom.variant_name = QStringLiteral("Sleeves");
    custom.quantity = 1;
    custom.condition_label = QStringLiteral("NM");
    custom.base_price = 4.5;
    custom.price_source_label = QStringLiteral("Custom");
    // An empty label_suffix must survive as empty text.
    custom.label_suffix = QString();
    hold.items << graded << custom;

    // The body writer and reader must give back the hold unchanged. The session id, items' ids and
    // timestamps stay unset and are not compared against stored values.
    const HeldSession back = held_session_body_from_json(held_session_body_to_json(hold));
    QCOMPARE(describe(back), describe(hold));
}

void TestApiRecords::held_session_body_reading()
{
    // Written as the server stores it: the name and note trimmed, an empty
    // note null, labels the line lacks as empty text.
    HeldSession typed;
    typed.name = QStringLiteral("  Max ");
    typed.note = QStringLiteral("   ");
    HeldSessionItem line;
    line.card_id = QStringLiteral("c1");
    typed.items << line;
    const QJsonObject json = held_session_body_to_json(typed);
    // The name is written trimmed, and a note made only of spaces is written as null.
    QCOMPARE(json.value(QStringLiteral("name")).toString(), QStringLiteral("Max"));
    QVERIFY(json.value(QStringLiteral("note")).isNull());
    const QJsonObject item = json.value(QStringLiteral("items")).toArray().first().toObject();
    // Labels the line lacks are written as empty text, not null.
    QCOMPARE(item.value(QStringLiteral("price_source_label")).toString(), QString());
    QVERIFY(item.value(QStringLiteral("label_suffix")).isString());

    // A sender that leaves members out: one NM copy at no price, no card
    // for an empty id, no items without a list.
    const HeldSession sparse = held_session_body_from_json(
        parse(R"({"name": " Max ", "mode": "sell", "items": [{"card_id": "", "card_name": "x"}]})"));
    QCOMPARE(sparse.name, QStringLiteral("Max"));
    QCOMPARE(sparse.mode, DealMode::Sell);
    QCOMPARE(sparse.note, std::nullopt);
    QCOMPARE(sparse.items.size(), 1);
    // An empty card id reads as no card, and the item defaults to one NM copy of kind Raw.
    QCOMPARE(sparse.items[0].card_id, std::nullopt);
    QCOMPARE(sparse.items[0].quantity, 1);
    QCOMPARE(sparse.items[0].condition_label, QStringLiteral("NM"));
    QCOMPARE(sparse.items[0].condition_multiplier, 1.0);
    QCOMPARE(sparse.items[0].line_kind, LineKind::Raw);
    // A body with no items member gives an empty list.
    QVERIFY(held_session_body_from_json(parse(R"({"name": "M", "mode": "buy"})")).items.isEmpty());
}

void TestApiRecords::held_session_body_refusals_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("errors"); // exactly as the server answers them

    QTest::newRow("no name, no mode") << QByteArray(R"({"items": []})")
                                      << QByteArray(R"([{"loc":["body","name"],"msg":"field required"},)"
                                                    R"({"loc":["body","mode"],"msg":"field required"}])");
    // Only the unknown card is refused. c1 passes the lookup given in held_session_body_refusals.
    QTest::newRow("a card that is not stored")
        << QByteArray(R"({"name": "M", "mode": "sell", "items": [{"card_id": "gone"}, {"card_id": "c1"}]})")
        << QByteArray(R"([{"loc":["body.items","card_id"],"msg":"no card 'gone' is stored"}])");
    QTest::newRow("wrong types in a line")
        << QByteArray(R"({"name": "M", "mode": "sell", "items": [{"quantity": "2", "base_price": "1"}]})")
        << QByteArray(R"([{"loc":["body.items","quantity"],"msg":"must be a whole number"},)"
                      R"({"loc":["body.items","base_price"],"msg":"must be a number"}])");
    QTest::newRow("items not a list") << QByteArray(R"({"name": "M", "mode": "sell", "items": {}})")
                                      << QByteArray(R"([{"loc":["body","items"],"msg":"must be a list"}])");
}

void TestApiRecords::held_session_body_refusals()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, errors);
    FieldReader fields(parse(json));
    // The lambda is the lookup of stored cards, and only c1 is stored.
    held_session_body_from_json(fields, [](const QString &id) { return id == QLatin1String("c1"); });
    QCOMPARE(QJsonDocument(fields.errors()).toJson(QJsonDocument::Compact), errors);
}

void TestApiRecords::price_quote_request_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("base");
    QTest::addColumn<QList<int>>("grades");
    QTest::addColumn<bool>("variants");
    QTest::addColumn<QString>("problem");

    // An empty object asks for the plain price only: base true, no grades, no variants.
    QTest::newRow("nothing said: the plain price") << QByteArray("{}") << true << QList<int>() << false << QString();
    QTest::newRow("grades and variants, no base")
        << QByteArray(R"({"base": false, "psa_grades": [7, 8, 9, 10], "variants": true})") << false
        << QList<int>{7, 8, 9, 10} << true << QString();
    // An out-of-range grade is dropped and told as a problem, while the valid grade 9 is kept.
    QTest::newRow("grade 0") << QByteArray(R"({"psa_grades": [0, 9]})") << true << QList<int>{9} << false
                             << QStringLiteral("psa_grades must hold grades from 1 to 10.");
    QTest::newRow("grade 11") << QByteArray(R"({"psa_grades": [11]})") << true << QList<int>() << false
                              << QStringLiteral("psa_grades must hold grades from 1 to 10.");
    // A fractional grade and a grade given as text are not field errors. They fail the same range
    // rule and are dropped.
    QTest::newRow("grade 9.5") << QByteArray(R"({"psa_grades": [9.5]})") << true << QList<int>() << false
                               << QStringLiteral("psa_grades must hold grades from 1 to 10.");
    QTest::newRow("grade as text") << QByteArray(R"({"psa_grades": ["9"]})") << true << QList<int>() << false
                                   << QStringLiteral("psa_grades must hold grades from 1 to 10.");
}

void TestApiRecords::price_quote_request()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, problem);
    FieldReader fields(parse(json));
    QString found;
    const PriceQuoteRequest request = price_quote_request_from_json(fields, found);
    // Grade content problems never become field errors, so fields stays ok in every row.
    QVERIFY(fields.ok());
    QCOMPARE(found, problem);
    QTEST(request.base, "base");
    QTEST(request.grades, "grades");
    QTEST(request.variants, "variants");
    if (!problem.isEmpty())
        return;
    // Written again, it reads the same.
    FieldReader again(price_quote_request_to_json(request));
    const PriceQuoteRequest back = price_quote_request_from_json(again, found);
    QCOMPARE(back.base, request.base);
    QCOMPARE(back.grades, request.grades);
    QCOMPARE(back.variants, request.variants);

    // Flags of the wrong type are field errors.
    FieldReader wrong(parse(R"({"base": "yes", "psa_grades": 9, "variants": 1})"));
    // Flags and a list of the wrong JSON type do become field errors, in the order base,
    // psa_grades, variants.
    price_quote_request_from_json(wrong, found);
    QCOMPARE(QJsonDocument(wrong.errors()).toJson(QJsonDocument::Compact),
             QByteArray(R"([{"loc":["body","base"],"msg":"must be true or false"},)"
                        R"({"loc":["body","psa_grades"],"msg":"must be a list"},)"
                        R"({"loc":["body","variants"],"msg":"must be true or false"}])"));
}

void TestApiRecords::price_quote_round_trip()
{
    PriceQuote quote;
    quote.base = 4.0;
    // Grade 9 has a price and grade 10 none. The null must survive as an entry with no price, not
    // as a missing grade.
    quote.psa.insert(9, 30.0);
    quote.psa.insert(10, std::nullopt);
    quote.variants.insert(QStringLiteral("Holo"), 12.5);
    quote.variants.insert(QStringLiteral("Stamped"), std::nullopt);
    const QJsonObject json = price_quote_to_json(quote);
    // Grade keys are text, so they sort as text, with 10 before 9. The grade with no price is
    // written as null.
    QCOMPARE(json.value(QStringLiteral("psa")).toObject().keys(), (QStringList{"10", "9"}));
    QVERIFY(json.value(QStringLiteral("psa")).toObject().value(QStringLiteral("10")).isNull());
    const PriceQuote back = price_quote_from_json(json);
    QCOMPARE(back.base, quote.base);
    QCOMPARE(back.psa, quote.psa);
    QCOMPARE(back.variants, quote.variants);

    // Nothing quoted: a null base and empty maps; absent maps read as empty.
    const PriceQuote none = price_quote_from_json(price_quote_to_json(PriceQuote()));
    // An empty quote writes a null base and empty maps. Reading an object that has no maps at all
    // also gives empty ones.
    QCOMPARE(none.base, std::nullopt);
    QVERIFY(none.psa.isEmpty() && none.variants.isEmpty());
    QVERIFY(price_quote_from_json(QJsonObject()).psa.isEmpty());
}

void TestApiRecords::price_quote_refusals_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("member");
    QTest::newRow("base as text") << QByteArray(R"({"base": "4.00"})") << "base";
    QTest::newRow("grades as a list") << QByteArray(R"({"psa": [30]})") << "psa";
    // A grade key must be digits and each price a number. A wrongly typed entry names the map
    // member it sits in.
    QTest::newRow("grade key not a number") << QByteArray(R"({"psa": {"nine": 30}})") << "psa";
    QTest::newRow("grade price as text") << QByteArray(R"({"psa": {"9": "30"}})") << "psa";
    QTest::newRow("variant price as a flag") << QByteArray(R"({"variants": {"Holo": true}})") << "variants";
}

void TestApiRecords::price_quote_refusals()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, member);
    try {
        price_quote_from_json(parse(json));
        QFAIL("no ApiFormatError");
    } catch (const ApiFormatError &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1Char('"') + member + QLatin1Char('"')), e.what());
    }
}

// QTEST_APPLESS_MAIN builds main without a QApplication. The moc include supplies the meta-object
// code for the Q_OBJECT class declared in this file.
QTEST_APPLESS_MAIN(TestApiRecords)
#include "test_api_records.moc"
