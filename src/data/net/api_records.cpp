/*
 * Converts records and request bodies to and from JSON for the API. Writers turn absent optionals
 * into JSON null and write date-times as UTC text ending in Z. Record readers use the local
 * helpers, which throw ApiFormatError at the first member of the wrong shape. Body readers take a
 * FieldReader, which gathers problems from nested readers through merge_errors; read_whole then
 * throws them all together. Some body readers also report value problems through an out string,
 * which the object overload throws only after the shape check passes.
 */
#include "data/net/api_records.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTime>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace torva {

namespace {

// --- writing ---

QJsonValue or_null(const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(); }
QJsonValue or_null(const std::optional<int> &v) { return v ? QJsonValue(*v) : QJsonValue(); }
QJsonValue or_null(const std::optional<qint64> &v) { return v ? QJsonValue(*v) : QJsonValue(); }
QJsonValue or_null(const std::optional<double> &v) { return v ? QJsonValue(*v) : QJsonValue(); }

// An invalid date is written as null too, so a default QDate never goes out as an empty string.
QJsonValue or_null(const std::optional<QDate> &v)
{
    if (!v || !v->isValid())
        return QJsonValue();
    return v->toString(QStringLiteral("yyyy-MM-dd"));
}

// Milliseconds are added only when non-zero: 10:20:30 stays as is, while 120 ms gives
// 10:20:30.120.
QString clock_text(const QTime &t)
{
    QString s = t.toString(QStringLiteral("HH:mm:ss"));
    if (t.msec() != 0)
        s += t.toString(QStringLiteral(".zzz"));
    return s;
}

// The value is converted to UTC before formatting. For example, 12:00 local time at UTC+2 is
// written as T10:00:00Z.
QJsonValue or_null(const std::optional<QDateTime> &v)
{
    if (!v || !v->isValid())
        return QJsonValue();
    const QDateTime utc = v->toUTC();
    return utc.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') + clock_text(utc.time())
           + QLatin1Char('Z');
}

// Both Pokemon values share one name. The return after the switch covers a value outside the
// listed enumerators.
QString game_name(Game game)
{
    switch (game) {
    case Game::Pokemon:
    case Game::PokemonOther:
        return QStringLiteral("pokemon");
    case Game::OnePiece:
        return QStringLiteral("one_piece");
    case Game::Mtg:
        return QStringLiteral("mtg");
    case Game::Riftbound:
        return QStringLiteral("riftbound");
    }
    return QStringLiteral("pokemon");
}

// --- reading ---

[[noreturn]] void fail(const QString &key, const char *what)
{
    // Each reading failure throws with the member's name, for example: member "grade" is not a
    // number.
    throw ApiFormatError(QStringLiteral("member \"%1\" %2").arg(key, QLatin1String(what)).toStdString());
}

bool absent(const QJsonValue &v)
{
    // A missing key (undefined) and an explicit JSON null are both treated as absent.
    return v.isUndefined() || v.isNull();
}

bool missing(const QJsonObject &obj, const QString &key)
{
    return absent(obj.value(key));
}

void require(const QJsonObject &obj, const QString &key)
{
    if (missing(obj, key))
        fail(key, "is missing");
}

// Each member is looked up once: a page of cards reads thousands of them.
std::optional<QString> opt_text(const QJsonObject &obj, const QString &key)
{
    const QJsonValue v = obj.value(key);
    if (absent(v))
        return std::nullopt;
    // A wrong type fails instead of being converted, so a number where text is expected is
    // refused.
    if (!v.isString())
        fail(key, "is not text");
    return v.toString();
}

// An absent or null member gives an empty string. A member of the wrong type still fails.
QString text_or_empty(const QJsonObject &obj, const QString &key) { return opt_text(obj, key).value_or(QString()); }

QString required_text(const QJsonObject &obj, const QString &key)
{
    // require fails on an absent or null member first, so the dereference below always has a
    // value.
    require(obj, key);
    return *opt_text(obj, key);
}

// This overload takes the value itself, so opt_int64 can keep the same QJsonValue for toInteger.
std::optional<double> opt_double(const QJsonValue &v, const QString &key)
{
    if (absent(v))
        return std::nullopt;
    if (!v.isDouble())
        fail(key, "is not a number");
    return v.toDouble();
}

std::optional<double> opt_double(const QJsonObject &obj, const QString &key)
{
    return opt_double(obj.value(key), key);
}

std::optional<qint64> opt_int64(const QJsonObject &obj, const QString &key)
{
    const QJsonValue v = obj.value(key);
    const std::optional<double> d = opt_double(v, key);
    if (!d)
        return std::nullopt;
    // NaN, infinities and fractions are refused: 3.0 passes and 3.5 fails.
    if (!std::isfinite(*d) || *d != std::floor(*d))
        fail(key, "is not a whole number");
    // toInteger keeps 64-bit ids exact where the double would round them.
    return v.toInteger(static_cast<qint64>(*d));
}

std::optional<int> opt_int(const QJsonObject &obj, const QString &key)
{
    const std::optional<qint64> n = opt_int64(obj, key);
    if (!n)
        return std::nullopt;
    // A whole number outside int range fails instead of wrapping. For example, 3000000000 is
    // refused.
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        fail(key, "is out of range");
    return static_cast<int>(*n);
}

std::optional<QDate> opt_date(const QJsonObject &obj, const QString &key)
{
    const std::optional<QString> s = opt_text(obj, key);
    // An empty string means no date, not an error.
    if (!s || s->isEmpty())
        return std::nullopt;
    // Some rows carry a date-time where a date belongs; its day is what counts.
    const QDate d = QDate::fromString(s->left(10), QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid())
        fail(key, "is not a date");
    return d;
}

// The form the server writes, "2024-01-12T10:20:30Z" or with ".123"
// before the Z, read digit by digit: the pattern below costs more than the
// rest of a card. Anything else is left to the pattern.
std::optional<QDateTime> parse_server_utc(const QString &t)
{
    // Only length 20 (whole seconds) or 24 (milliseconds) can be the server's form. Any other
    // length goes straight to the pattern in parse_clock_time.
    const qsizetype n = t.size();
    if (n != 20 && n != 24)
        return std::nullopt;
    // Separators are checked at fixed positions: dashes at 4 and 7, T at 10, colons at 13 and 16,
    // the dot at 19 in the long form, and Z last.
    if (t[4] != QLatin1Char('-') || t[7] != QLatin1Char('-') || t[10] != QLatin1Char('T') ||
        t[13] != QLatin1Char(':') || t[16] != QLatin1Char(':') || t[n - 1] != QLatin1Char('Z') ||
        (n == 24 && t[19] != QLatin1Char('.')))
        return std::nullopt;
    // digits stays true only while every character read is 0 to 9. number still adds up any other
    // character, but that result is thrown away when digits is false.
    bool digits = true;
    const auto number = [&t, &digits](int from, int length) {
        int value = 0;
        for (int i = from; i < from + length; ++i) {
            const char16_t c = t[i].unicode();
            digits = digits && c >= u'0' && c <= u'9';
            value = value * 10 + (c - u'0');
        }
        return value;
    };
    // For "2024-01-12T10:20:30.123Z" the fields are: year from positions 0–3, month 5–6, day 8–9,
    // hour 11–12, minute 14–15, second 17–18 and milliseconds 20–22, giving 123.
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2), n == 24 ? number(20, 3) : 0);
    // The QDate and QTime validity checks catch impossible values such as month 13 or hour 25, and
    // the text then counts as unreadable.
    if (!digits || !date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

// ISO 8601 date, optional time with fractional seconds, optional UTC offset.
std::optional<QDateTime> parse_clock_time(QString text)
{
    // Text the fast parser accepts skips the regular expression; only other forms pay for it.
    if (std::optional<QDateTime> quick = parse_server_utc(text))
        return quick;
    // The pattern is static, so it is compiled once. Groups 1–3 hold the date, 4–6 the hour,
    // minute and second, and 7 the fraction. The offset is matched without a capture, and the
    // whole time part is optional.
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2}))"
        R"((?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)"
        R"((?:[+-]\d{2}(?::?\d{2}(?::?\d{2}(?:\.\d{1,6})?)?)?)?)?$)"));
    // Every Z becomes +00:00 so that it matches the numeric offset branch of the pattern. A
    // lowercase z is not replaced, and the match fails.
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // QDateTime keeps milliseconds; finer digits are cut, never rounded into the next second.
    const QString frac = m.captured(7).left(3).leftJustified(3, QLatin1Char('0'));
    // Missing hour, minute or second groups are empty and toInt gives 0, so a date alone reads as
    // midnight. A fraction "5" is padded to 500 ms.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), frac.toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // The offset is dropped, not applied: the server's clock time is what the shop saw.
    return QDateTime(date, time, Qt::UTC);
}

std::optional<QDateTime> opt_datetime(const QJsonObject &obj, const QString &key)
{
    const std::optional<QString> s = opt_text(obj, key);
    // Empty text means no date-time. Any other text that neither parser accepts fails the member.
    if (!s || s->isEmpty())
        return std::nullopt;
    std::optional<QDateTime> dt = parse_clock_time(*s);
    if (!dt)
        fail(key, "is not a date-time");
    return dt;
}

QJsonArray opt_array(const QJsonObject &obj, const QString &key)
{
    // An absent or null list reads as empty, so read_list then loops zero times.
    if (missing(obj, key))
        return {};
    const QJsonValue v = obj.value(key);
    if (!v.isArray())
        fail(key, "is not a list");
    return v.toArray();
}

// Fails under the list's key when any element is not an object. The reader may also fail on a
// member inside an element.
template <typename T, typename Reader>
QList<T> read_list(const QJsonObject &obj, const QString &key, Reader reader)
{
    QList<T> out;
    for (const QJsonValue &element : opt_array(obj, key)) {
        if (!element.isObject())
            fail(key, "holds something other than objects");
        out.append(reader(element.toObject()));
    }
    return out;
}

// Formats an offset in seconds as text: 19800 gives +05:30, -3600 gives -01:00, and 3661 adds the
// seconds as +01:01:01.
QString offset_text(int seconds)
{
    const QChar sign = seconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    seconds = std::abs(seconds);
    QString s = QStringLiteral("%1%2:%3")
                    .arg(sign)
                    .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                    .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
    if (seconds % 60)
        s += QStringLiteral(":%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return s;
}

} // namespace

// --- writing ---

QJsonObject to_json(const Set &set)
{
    // Absent optional members are written as null. set_id and set_name are always written as text.
    QJsonObject o;
    o[QStringLiteral("id")] = or_null(set.id);
    o[QStringLiteral("set_id")] = set.set_id;
    o[QStringLiteral("set_name")] = set.set_name;
    o[QStringLiteral("series")] = or_null(set.series);
    o[QStringLiteral("release_date")] = or_null(set.release_date);
    o[QStringLiteral("total")] = or_null(set.total);
    o[QStringLiteral("total_printed")] = or_null(set.total_printed);
    o[QStringLiteral("logo_url")] = or_null(set.logo_url);
    o[QStringLiteral("symbol_url")] = or_null(set.symbol_url);
    return o;
}

QJsonObject to_json(const CardPSA &psa)
{
    QJsonObject o;
    o[QStringLiteral("id")] = or_null(psa.id);
    o[QStringLiteral("card_id")] = psa.card_id;
    // grade is a plain int, so it is always present, unlike the optional quantity and prices.
    o[QStringLiteral("grade")] = psa.grade;
    o[QStringLiteral("quantity")] = or_null(psa.quantity);
    o[QStringLiteral("current_price")] = or_null(psa.current_price);
    o[QStringLiteral("sticker_price")] = or_null(psa.sticker_price);
    return o;
}

QJsonObject to_json(const CardVariant &variant)
{
    QJsonObject o;
    o[QStringLiteral("id")] = or_null(variant.id);
    o[QStringLiteral("card_id")] = variant.card_id;
    o[QStringLiteral("name")] = variant.name;
    o[QStringLiteral("quantity")] = or_null(variant.quantity);
    o[QStringLiteral("current_price")] = or_null(variant.current_price);
    o[QStringLiteral("sticker_price")] = or_null(variant.sticker_price);
    return o;
}

QJsonObject to_json(const Card &card, const QString &custom_image_url)
{
    // Besides the stored columns, the card carries its embedded set, both line arrays, quantity
    // totals derived from those lines, its game and the custom image URL.
    QJsonObject o;
    o[QStringLiteral("id")] = card.id;
    o[QStringLiteral("uuid")] = card.uuid;
    o[QStringLiteral("name")] = card.name;
    o[QStringLiteral("set_id")] = or_null(card.set_id);
    o[QStringLiteral("card_number")] = or_null(card.card_number);
    o[QStringLiteral("condition")] = or_null(card.condition);
    o[QStringLiteral("edition")] = or_null(card.edition);
    o[QStringLiteral("quantity")] = or_null(card.quantity);
    o[QStringLiteral("purchase_price")] = or_null(card.purchase_price);
    o[QStringLiteral("current_value")] = or_null(card.current_value);
    o[QStringLiteral("sticker_price")] = or_null(card.sticker_price);
    o[QStringLiteral("location")] = or_null(card.location);
    o[QStringLiteral("rarity")] = or_null(card.rarity);
    o[QStringLiteral("image_small_url")] = or_null(card.image_small_url);
    o[QStringLiteral("image_large_url")] = or_null(card.image_large_url);
    o[QStringLiteral("notes")] = or_null(card.notes);
    o[QStringLiteral("created_at")] = or_null(card.created_at);
    o[QStringLiteral("updated_at")] = or_null(card.updated_at);
    // A card with no embedded set writes null for set.
    o[QStringLiteral("set")] = card.set ? QJsonValue(to_json(*card.set)) : QJsonValue();

    QJsonArray psa;
    int psa_qty = 0;
    for (const CardPSA &p : card.psa_entries) {
        psa.append(to_json(p));
        // A graded line with no quantity counts as 0.
        psa_qty += p.quantity.value_or(0);
    }
    QJsonArray variants;
    int var_qty = 0;
    int hold_qty = 0;
    // A variant whose name equals ON_HOLD_VARIANT counts into hold_qty; every other variant counts
    // into var_qty.
    for (const CardVariant &v : card.variants) {
        variants.append(to_json(v));
        (v.name == ON_HOLD_VARIANT ? hold_qty : var_qty) += v.quantity.value_or(0);
    }
    o[QStringLiteral("psa_entries")] = psa;
    o[QStringLiteral("variants")] = variants;
    o[QStringLiteral("psa_qty")] = psa_qty;
    o[QStringLiteral("var_qty")] = var_qty;
    o[QStringLiteral("hold_qty")] = hold_qty;
    // For example, quantity 2, one graded line of 1, variants of 3 and an on-hold line of 1 give
    // psa_qty 1, var_qty 3, hold_qty 1 and total_qty 7.
    o[QStringLiteral("total_qty")] = card.quantity.value_or(0) + psa_qty + var_qty + hold_qty;

    // The card's own set_id is used first. The embedded set's set_id is used only when the card's
    // is absent or empty.
    QString set_id = card.set_id.value_or(QString());
    if (set_id.isEmpty() && card.set)
        set_id = card.set->set_id;
    o[QStringLiteral("game")] = game_name(game_of_set_id(set_id));
    // An empty custom URL is written as null, not as an empty string.
    o[QStringLiteral("custom_image_url")] =
        custom_image_url.isEmpty() ? QJsonValue() : QJsonValue(custom_image_url);
    return o;
}

QJsonObject to_json(const HeldSessionItem &item)
{
    QJsonObject o;
    // Optionals are written as null when absent; quantity, the condition members and base_price
    // always have a value.
    o[QStringLiteral("id")] = or_null(item.id);
    o[QStringLiteral("held_session_id")] = or_null(item.held_session_id);
    o[QStringLiteral("card_id")] = or_null(item.card_id);
    o[QStringLiteral("card_name")] = or_null(item.card_name);
    o[QStringLiteral("set_id")] = or_null(item.set_id);
    o[QStringLiteral("card_number")] = or_null(item.card_number);
    o[QStringLiteral("line_kind")] = to_string(item.line_kind);
    o[QStringLiteral("psa_grade")] = or_null(item.psa_grade);
    o[QStringLiteral("variant_name")] = or_null(item.variant_name);
    o[QStringLiteral("quantity")] = item.quantity;
    o[QStringLiteral("condition_label")] = item.condition_label;
    o[QStringLiteral("condition_multiplier")] = item.condition_multiplier;
    o[QStringLiteral("base_price")] = item.base_price;
    o[QStringLiteral("price_source_label")] = or_null(item.price_source_label);
    o[QStringLiteral("label_suffix")] = or_null(item.label_suffix);
    return o;
}

QJsonObject to_json(const HeldSession &session, bool with_items)
{
    QJsonObject o;
    o[QStringLiteral("id")] = or_null(session.id);
    o[QStringLiteral("name")] = session.name;
    o[QStringLiteral("mode")] = to_string(session.mode);
    o[QStringLiteral("note")] = or_null(session.note);
    o[QStringLiteral("created_at")] = or_null(session.created_at);
    o[QStringLiteral("updated_at")] = or_null(session.updated_at);
    // When with_items is false, items is left out entirely rather than written as an empty list.
    if (with_items) {
        QJsonArray items;
        for (const HeldSessionItem &item : session.items)
            items.append(to_json(item));
        o[QStringLiteral("items")] = items;
    }
    return o;
}

QJsonObject to_json(const CardPriceHistory &row)
{
    // The row is written without its card_id; only its own columns are sent.
    QJsonObject o;
    o[QStringLiteral("id")] = or_null(row.id);
    o[QStringLiteral("ts_utc")] = or_null(row.ts_utc);
    o[QStringLiteral("event_type")] = row.event_type;
    o[QStringLiteral("unit_sticker_price")] = or_null(row.unit_sticker_price);
    o[QStringLiteral("unit_current_price")] = or_null(row.unit_current_price);
    o[QStringLiteral("qty_delta")] = row.qty_delta;
    o[QStringLiteral("line_kind")] = to_string(row.line_kind);
    o[QStringLiteral("psa_grade")] = or_null(row.psa_grade);
    o[QStringLiteral("variant_name")] = or_null(row.variant_name);
    o[QStringLiteral("source")] = or_null(row.source);
    o[QStringLiteral("note")] = or_null(row.note);
    return o;
}

QJsonObject to_json(const SessionLine &l)
{
    // set and number may be null; every other member is always present.
    return {{QStringLiteral("name"), l.name},
            {QStringLiteral("set"), or_null(l.set)},
            {QStringLiteral("number"), or_null(l.number)},
            {QStringLiteral("variant_or_psa"), l.variant_or_psa},
            {QStringLiteral("condition"), l.condition},
            {QStringLiteral("price_source"), l.price_source},
            {QStringLiteral("base_price"), l.base_price},
            {QStringLiteral("quantity"), l.quantity},
            {QStringLiteral("line_price"), l.line_price},
            {QStringLiteral("line_kind"), to_string(l.line_kind)}};
}

// Converts a QVariant to JSON, recursing into maps, hashes and lists, so dates and times nested at
// any depth get the same text forms as at the top level.
QJsonValue jsonable(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::QDate: {
        const QDate d = value.toDate();
        // An invalid date becomes null.
        return d.isValid() ? QJsonValue(d.toString(QStringLiteral("yyyy-MM-dd"))) : QJsonValue();
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return QJsonValue();
        QString s = dt.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') + clock_text(dt.time());
        // Local times carry no offset; every other kind of value says its own.
        if (dt.timeSpec() != Qt::LocalTime)
            s += offset_text(dt.offsetFromUtc());
        return s;
    }
    // Maps and hashes both become objects. QJsonObject keeps its keys sorted, so either one gives
    // the same member order.
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            o[it.key()] = jsonable(it.value());
        return o;
    }
    case QMetaType::QVariantHash: {
        QJsonObject o;
        const QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            o[it.key()] = jsonable(it.value());
        return o;
    }
    case QMetaType::QVariantList: {
        QJsonArray a;
        for (const QVariant &v : value.toList())
            a.append(jsonable(v));
        return a;
    }
    default:
        // Every other type is left to Qt's own QVariant conversion.
        return QJsonValue::fromVariant(value);
    }
}

// --- reading ---

std::optional<Set> set_from_json(const QJsonValue &value)
{
    // An absent or null set means no set. A non-object fails under the key "set".
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isObject())
        fail(QStringLiteral("set"), "is not an object");
    const QJsonObject obj = value.toObject();
    // An empty object {} also means no set, so set_id is never demanded of it.
    if (obj.isEmpty())
        return std::nullopt;
    Set s;
    s.id = opt_int64(obj, QStringLiteral("id"));
    // set_id is the only required member. set_name defaults to empty text, and the rest stay
    // absent when not sent.
    s.set_id = required_text(obj, QStringLiteral("set_id"));
    s.set_name = text_or_empty(obj, QStringLiteral("set_name"));
    s.series = opt_text(obj, QStringLiteral("series"));
    s.release_date = opt_date(obj, QStringLiteral("release_date"));
    s.total = opt_int(obj, QStringLiteral("total"));
    s.total_printed = opt_int(obj, QStringLiteral("total_printed"));
    s.logo_url = opt_text(obj, QStringLiteral("logo_url"));
    s.symbol_url = opt_text(obj, QStringLiteral("symbol_url"));
    return s;
}

CardPSA card_psa_from_json(const QJsonObject &obj)
{
    // card_id is not read here. When grade is absent, it keeps CardPSA's default.
    CardPSA p;
    if (const auto grade = opt_int(obj, QStringLiteral("grade")))
        p.grade = *grade;
    p.quantity = opt_int(obj, QStringLiteral("quantity"));
    p.current_price = opt_double(obj, QStringLiteral("current_price"));
    p.sticker_price = opt_double(obj, QStringLiteral("sticker_price"));
    return p;
}

CardVariant card_variant_from_json(const QJsonObject &obj)
{
    CardVariant v;
    // An absent name reads as empty text. Quantity and prices stay absent.
    v.name = text_or_empty(obj, QStringLiteral("name"));
    v.quantity = opt_int(obj, QStringLiteral("quantity"));
    v.current_price = opt_double(obj, QStringLiteral("current_price"));
    v.sticker_price = opt_double(obj, QStringLiteral("sticker_price"));
    return v;
}

ApiCard api_card_from_json(const QJsonObject &obj)
{
    // Reads a card from the server. id is required, text fields default to empty and quantities to
    // 0. When a custom image URL is given, it replaces both image URLs.
    ApiCard api;
    Card &c = api.card;
    c.id = required_text(obj, QStringLiteral("id"));
    c.name = text_or_empty(obj, QStringLiteral("name"));
    c.uuid = text_or_empty(obj, QStringLiteral("uuid"));
    c.set_id = opt_text(obj, QStringLiteral("set_id"));
    c.card_number = opt_text(obj, QStringLiteral("card_number"));
    c.condition = opt_text(obj, QStringLiteral("condition"));
    c.edition = opt_text(obj, QStringLiteral("edition"));
    // quantity is stored as 0 when absent, not left absent as the prices are.
    c.quantity = opt_int(obj, QStringLiteral("quantity")).value_or(0);
    c.purchase_price = opt_double(obj, QStringLiteral("purchase_price"));
    c.current_value = opt_double(obj, QStringLiteral("current_value"));
    c.sticker_price = opt_double(obj, QStringLiteral("sticker_price"));
    c.location = opt_text(obj, QStringLiteral("location"));
    c.rarity = opt_text(obj, QStringLiteral("rarity"));
    c.notes = opt_text(obj, QStringLiteral("notes"));
    c.created_at = opt_datetime(obj, QStringLiteral("created_at"));
    c.updated_at = opt_datetime(obj, QStringLiteral("updated_at"));
    // The embedded set goes through set_from_json, which fails on a non-object and gives no set
    // for an empty one.
    c.set = set_from_json(obj.value(QStringLiteral("set")));
    c.psa_entries = read_list<CardPSA>(obj, QStringLiteral("psa_entries"), card_psa_from_json);
    c.variants = read_list<CardVariant>(obj, QStringLiteral("variants"), card_variant_from_json);

    // A blank custom URL is treated like an absent one, and the image URLs are then read from the
    // card's own members.
    const QString custom = text_or_empty(obj, QStringLiteral("custom_image_url"));
    if (!custom.isEmpty()) {
        api.custom_image_url = custom;
        c.image_small_url = custom;
        c.image_large_url = custom;
        // A new picture at a new address must not reuse the cached old one.
        const QByteArray digest = QCryptographicHash::hash(custom.toUtf8(), QCryptographicHash::Sha1).toHex();
        // For example, card id "sv1-1" gives "sv1-1_custom_" followed by the first 10 hex digits
        // of the URL's SHA-1. A different URL gives a different key, while the same URL always
        // gives the same key.
        c.image_cache_key = c.id + QStringLiteral("_custom_") + QString::fromLatin1(digest.left(10));
    } else {
        c.image_small_url = opt_text(obj, QStringLiteral("image_small_url"));
        c.image_large_url = opt_text(obj, QStringLiteral("image_large_url"));
    }

    // game and the four totals are kept as the server sent them, not recomputed from the lines.
    // Absent totals read as 0.
    api.game = opt_text(obj, QStringLiteral("game"));
    api.psa_qty = opt_int(obj, QStringLiteral("psa_qty")).value_or(0);
    api.var_qty = opt_int(obj, QStringLiteral("var_qty")).value_or(0);
    api.hold_qty = opt_int(obj, QStringLiteral("hold_qty")).value_or(0);
    api.total_qty = opt_int(obj, QStringLiteral("total_qty")).value_or(0);
    return api;
}

Card card_from_json(const QJsonObject &obj)
{
    // Drops the custom URL, game and totals and keeps only the card, whose image URLs already hold
    // the custom one when it was given.
    return api_card_from_json(obj).card;
}

HeldSessionItem held_session_item_from_json(const QJsonObject &obj)
{
    HeldSessionItem it;
    it.id = opt_int64(obj, QStringLiteral("id"));
    it.card_id = opt_text(obj, QStringLiteral("card_id"));
    it.card_name = opt_text(obj, QStringLiteral("card_name"));
    it.set_id = opt_text(obj, QStringLiteral("set_id"));
    it.card_number = opt_text(obj, QStringLiteral("card_number"));
    // When line_kind, quantity, condition_label, condition_multiplier or base_price is absent, it
    // keeps the default of a fresh HeldSessionItem.
    if (const auto kind = opt_text(obj, QStringLiteral("line_kind")))
        it.line_kind = line_kind_from_string(*kind);
    it.psa_grade = opt_int(obj, QStringLiteral("psa_grade"));
    it.variant_name = opt_text(obj, QStringLiteral("variant_name"));
    if (const auto qty = opt_int(obj, QStringLiteral("quantity")))
        it.quantity = *qty;
    if (const auto label = opt_text(obj, QStringLiteral("condition_label")))
        it.condition_label = *label;
    if (const auto mult = opt_double(obj, QStringLiteral("condition_multiplier")))
        it.condition_multiplier = *mult;
    if (const auto price = opt_double(obj, QStringLiteral("base_price")))
        it.base_price = *price;
    it.price_source_label = opt_text(obj, QStringLiteral("price_source_label"));
    it.label_suffix = opt_text(obj, QStringLiteral("label_suffix"));
    return it;
}

HeldSession held_session_from_json(const QJsonObject &obj, bool read_items)
{
    HeldSession s;
    // id must be present and not null, even though it is then stored as an optional.
    require(obj, QStringLiteral("id"));
    s.id = opt_int64(obj, QStringLiteral("id"));
    s.name = required_text(obj, QStringLiteral("name"));
    if (const auto mode = opt_text(obj, QStringLiteral("mode")))
        s.mode = deal_mode_from_string(*mode);
    s.note = opt_text(obj, QStringLiteral("note"));
    s.created_at = opt_datetime(obj, QStringLiteral("created_at"));
    s.updated_at = opt_datetime(obj, QStringLiteral("updated_at"));
    // Items are read only on request; otherwise the list stays empty whatever the body holds.
    if (read_items)
        s.items = read_list<HeldSessionItem>(obj, QStringLiteral("items"), held_session_item_from_json);
    return s;
}

CardPriceHistory price_history_from_json(const QJsonObject &obj)
{
    CardPriceHistory h;
    h.id = opt_int64(obj, QStringLiteral("id"));
    // ts_utc is required. opt_datetime then fails on text that is not a date-time, so a stored row
    // always has its time.
    require(obj, QStringLiteral("ts_utc"));
    h.ts_utc = opt_datetime(obj, QStringLiteral("ts_utc"));
    h.event_type = required_text(obj, QStringLiteral("event_type"));
    h.unit_sticker_price = opt_double(obj, QStringLiteral("unit_sticker_price"));
    h.unit_current_price = opt_double(obj, QStringLiteral("unit_current_price"));
    // An absent qty_delta reads as 0.
    h.qty_delta = opt_int(obj, QStringLiteral("qty_delta")).value_or(0);
    if (const auto kind = opt_text(obj, QStringLiteral("line_kind")))
        h.line_kind = line_kind_from_string(*kind);
    h.psa_grade = opt_int(obj, QStringLiteral("psa_grade"));
    h.variant_name = opt_text(obj, QStringLiteral("variant_name"));
    h.source = opt_text(obj, QStringLiteral("source"));
    h.note = opt_text(obj, QStringLiteral("note"));
    return h;
}

SessionLine session_line_from_json(const QJsonObject &o)
{
    // Unlike the other readers, this one never fails. Wrong types fall back to empty text or 0,
    // and line_kind to whatever line_kind_from_string makes of empty text.
    SessionLine l;
    l.name = o.value(QStringLiteral("name")).toString();
    if (const QJsonValue v = o.value(QStringLiteral("set")); v.isString())
        l.set = v.toString();
    // A number given as a JSON number is accepted as text: 25 becomes "25".
    if (const QJsonValue v = o.value(QStringLiteral("number")); v.isString())
        l.number = v.toString();
    else if (v.isDouble())
        l.number = QString::number(v.toDouble());
    l.variant_or_psa = o.value(QStringLiteral("variant_or_psa")).toString();
    l.condition = o.value(QStringLiteral("condition")).toString();
    l.price_source = o.value(QStringLiteral("price_source")).toString();
    l.base_price = o.value(QStringLiteral("base_price")).toDouble();
    l.quantity = o.value(QStringLiteral("quantity")).toInt();
    l.line_price = o.value(QStringLiteral("line_price")).toDouble();
    l.line_kind = line_kind_from_string(o.value(QStringLiteral("line_kind")).toString());
    return l;
}

// --- bodies both sides write and read ---

namespace {

// Reads one body with a reader of its own, refusing it as a whole when a
// member has the wrong shape.
template <typename Read>
auto read_whole(const QJsonObject &obj, Read read)
{
    // The FieldReader gathers every problem while read runs, and they are thrown together in one
    // ApiFormatError afterwards.
    FieldReader fields(obj);
    auto out = read(fields);
    if (!fields.ok())
        throw ApiFormatError(fields.error_text().toStdString());
    return out;
}

QJsonValue date_or_null(const std::optional<QDate> &d)
{
    // Written in ISO form (yyyy-MM-dd); an absent date is written as null.
    return d ? QJsonValue(d->toString(Qt::ISODate)) : QJsonValue();
}

} // namespace

std::optional<QDate> body_date(const std::optional<QString> &text)
{
    // Absent or empty text means no date. Only the first 10 characters are read, so a date-time
    // text gives its day.
    if (!text || text->isEmpty())
        return std::nullopt;
    const QDate d = QDate::fromString(text->left(10), Qt::ISODate);
    // This throws instead of recording. Callers that gather problems catch it, as
    // new_set_from_json and date_member do.
    if (!d.isValid())
        throw ApiFormatError(QStringLiteral("%1 is not a date (yyyy-MM-dd).").arg(*text).toStdString());
    return d;
}

QJsonObject sync_set_row_to_json(const SyncSetRow &r)
{
    // printedTotal travels as printed_total, and release_date as ISO text or null.
    return {{QStringLiteral("set_id"), r.set_id},
            {QStringLiteral("name"), r.name},
            {QStringLiteral("series"), r.series},
            {QStringLiteral("release_date"), date_or_null(r.release_date)},
            {QStringLiteral("total"), r.total},
            {QStringLiteral("printed_total"), r.printedTotal},
            {QStringLiteral("logo_url"), r.logo_url},
            {QStringLiteral("symbol_url"), r.symbol_url}};
}

SyncSetRow sync_set_row_from_json(FieldReader &s)
{
    SyncSetRow row;
    row.set_id = s.text(QStringLiteral("set_id"));
    row.name = s.opt_text(QStringLiteral("name")).value_or(QString());
    row.series = s.opt_text(QStringLiteral("series")).value_or(QString());
    row.release_date = body_date(s.opt_text(QStringLiteral("release_date")));
    // Absent counts read as 0 and absent text as empty, so only set_id is required.
    row.total = s.opt_integer(QStringLiteral("total")).value_or(0);
    row.printedTotal = s.opt_integer(QStringLiteral("printed_total")).value_or(0);
    row.logo_url = s.opt_text(QStringLiteral("logo_url")).value_or(QString());
    row.symbol_url = s.opt_text(QStringLiteral("symbol_url")).value_or(QString());
    return row;
}

SyncSetRow sync_set_row_from_json(const QJsonObject &obj)
{
    // The object form wraps the reader in read_whole, so any recorded problem throws.
    return read_whole(obj, [](FieldReader &f) { return sync_set_row_from_json(f); });
}

QJsonObject sync_card_row_to_json(const SyncCardRow &r)
{
    // Starts from the row the server sent, so members this program does not know are sent back
    // unchanged. The known members below overwrite the server's copies.
    QJsonObject o = r.server_row;
    o.insert(QStringLiteral("id"), r.id);
    o.insert(QStringLiteral("name"), r.name);
    o.insert(QStringLiteral("set_id"), r.set_id);
    o.insert(QStringLiteral("number"), r.number);
    o.insert(QStringLiteral("rarity"), r.rarity);
    o.insert(QStringLiteral("image_small_url"), or_null(r.image_small_url));
    o.insert(QStringLiteral("image_large_url"), or_null(r.image_large_url));
    o.insert(QStringLiteral("initial_price"), r.initial_price);
    return o;
}

SyncCardRow sync_card_row_from_json(FieldReader &c, const QString &chosen_set_id)
{
    SyncCardRow row;
    row.id = c.text(QStringLiteral("id"));
    row.name = c.opt_text(QStringLiteral("name")).value_or(QString());
    // With no chosen set, set_id is required. With a chosen set, an absent set_id falls back to
    // that set.
    row.set_id = chosen_set_id.isEmpty() ? c.text(QStringLiteral("set_id"))
                                         : c.opt_text(QStringLiteral("set_id")).value_or(chosen_set_id);
    row.number = c.opt_text(QStringLiteral("number")).value_or(QString());
    row.rarity = c.opt_text(QStringLiteral("rarity")).value_or(QString());
    row.image_small_url = c.opt_text(QStringLiteral("image_small_url"));
    row.image_large_url = c.opt_text(QStringLiteral("image_large_url"));
    row.initial_price = c.opt_number(QStringLiteral("initial_price")).value_or(0.0);
    // The whole object is kept so that sync_card_row_to_json can echo it back.
    row.server_row = c.object();
    return row;
}

SyncCardRow sync_card_row_from_json(const QJsonObject &obj, const QString &chosen_set_id)
{
    return read_whole(obj, [&](FieldReader &f) { return sync_card_row_from_json(f, chosen_set_id); });
}

QJsonObject catalogue_check_to_json(const CatalogueCheckBody &check)
{
    // set_id is written only when present, and catalogue_check_from_json reads it only when told
    // to.
    QJsonObject o{{QStringLiteral("game"), check.game}};
    if (check.set_id)
        o.insert(QStringLiteral("set_id"), *check.set_id);
    return o;
}

CatalogueCheckBody catalogue_check_from_json(FieldReader &b, bool with_set)
{
    CatalogueCheckBody check;
    // set_id is read, and required, only when with_set is true.
    if (with_set)
        check.set_id = b.text(QStringLiteral("set_id"));
    check.game = b.text(QStringLiteral("game"));
    return check;
}

QJsonObject sync_sets_to_json(const QList<SyncSetRow> &rows)
{
    QJsonArray sets;
    for (const SyncSetRow &r : rows)
        sets.append(sync_set_row_to_json(r));
    return {{QStringLiteral("sets"), sets}};
}

QList<SyncSetRow> sync_sets_from_json(FieldReader &b)
{
    QList<SyncSetRow> rows;
    // Each element gets its own nested reader, and merge_errors brings its problems into b. One
    // bad set therefore does not stop the others from being read and reported.
    for (const QJsonValue &v : b.list(QStringLiteral("sets"))) {
        FieldReader s = b.nested(v, QStringLiteral("sets"));
        rows.append(sync_set_row_from_json(s));
        b.merge_errors(s);
    }
    return rows;
}

QJsonObject sync_cards_to_json(const SyncCardsBody &body)
{
    QJsonArray cards;
    for (const SyncCardRow &r : body.rows)
        cards.append(sync_card_row_to_json(r));
    // generate_reverse_holo is always written; the reader defaults it to false when absent.
    return {{QStringLiteral("cards"), cards}, {QStringLiteral("generate_reverse_holo"), body.generate_reverse_holo}};
}

SyncCardsBody sync_cards_from_json(FieldReader &b)
{
    SyncCardsBody body;
    body.generate_reverse_holo = b.boolean(QStringLiteral("generate_reverse_holo"), false);
    for (const QJsonValue &v : b.list(QStringLiteral("cards"))) {
        FieldReader c = b.nested(v, QStringLiteral("cards"));
        body.rows.append(sync_card_row_from_json(c));
        b.merge_errors(c);
    }
    return body;
}

QJsonObject sync_applied_to_json(const SyncApplied &applied)
{
    QJsonObject o{{QStringLiteral("inserted"), applied.inserted}};
    // reverse_inserted is written only when set, so on reading it stays absent.
    if (applied.reverse_inserted)
        o.insert(QStringLiteral("reverse_inserted"), *applied.reverse_inserted);
    return o;
}

SyncApplied sync_applied_from_json(FieldReader &b)
{
    SyncApplied applied;
    // An absent inserted reads as 0.
    applied.inserted = b.opt_integer(QStringLiteral("inserted")).value_or(0);
    applied.reverse_inserted = b.opt_integer(QStringLiteral("reverse_inserted"));
    return applied;
}

SyncApplied sync_applied_from_json(const QJsonObject &obj)
{
    return read_whole(obj, [](FieldReader &f) { return sync_applied_from_json(f); });
}

QJsonObject crash_report_to_json(const CrashReportBody &report)
{
    return {{QStringLiteral("subject"), report.subject},
            {QStringLiteral("body"), report.body},
            {QStringLiteral("report"), report.report}};
}

CrashReportBody crash_report_from_json(FieldReader &b)
{
    CrashReportBody report;
    report.subject = b.text(QStringLiteral("subject"));
    report.body = b.text(QStringLiteral("body"));
    // subject and body are required; report may be absent and then reads as empty.
    report.report = b.opt_text(QStringLiteral("report")).value_or(QString());
    return report;
}

QJsonObject price_changes_to_json(const PriceChanges &changes)
{
    // Writes each line twice. The summary members hold the raw line's current_value and
    // sticker_price plus the psa and variants arrays. The lines array holds every line with all
    // its flags, and price_changes_from_json prefers that form when it is present.
    QJsonObject body;
    QJsonArray psa;
    QJsonArray variants;
    QJsonArray lines;
    std::optional<QString> note;
    for (const LinePrice &l : changes.lines) {
        // The top-level note is the first line note found, or the closing note when no line has
        // one.
        if (!note && l.note)
            note = l.note;
        QJsonObject entry;
        if (l.current_price)
            entry.insert(QStringLiteral("current_price"), *l.current_price);
        if (l.sticker_price)
            entry.insert(QStringLiteral("sticker_price"), *l.sticker_price);
        // A raw line's current price travels as current_value. With several raw lines the last
        // one's values win, because insert replaces.
        if (l.kind == LineKind::Raw) {
            if (l.current_price)
                body.insert(QStringLiteral("current_value"), *l.current_price);
            if (l.sticker_price)
                body.insert(QStringLiteral("sticker_price"), *l.sticker_price);
        } else if (l.kind == LineKind::Psa && l.psa_grade) {
            // A graded line without a grade goes into lines only, not into the psa summary.
            QJsonObject e = entry;
            e.insert(QStringLiteral("grade"), *l.psa_grade);
            psa.append(e);
        } else if (l.kind == LineKind::Variant) {
            QJsonObject e = entry;
            e.insert(QStringLiteral("name"), l.variant_name);
            variants.append(e);
        }
        // entry was copied into the summary arrays before these members are added, so summary
        // entries carry only the prices and the grade or name.
        entry.insert(QStringLiteral("line_kind"), to_string(l.kind));
        entry.insert(QStringLiteral("psa_grade"), or_null(l.psa_grade));
        entry.insert(QStringLiteral("variant_name"),
                     l.kind == LineKind::Variant ? QJsonValue(l.variant_name) : QJsonValue());
        entry.insert(QStringLiteral("sticker_when_unset"), l.sticker_when_unset);
        entry.insert(QStringLiteral("log_history"), l.log_history);
        entry.insert(QStringLiteral("note"), or_null(l.note));
        lines.append(entry);
    }
    if (!psa.isEmpty())
        body.insert(QStringLiteral("psa"), psa);
    if (!variants.isEmpty())
        body.insert(QStringLiteral("variants"), variants);
    body.insert(QStringLiteral("note"), or_null(note ? note : changes.closing_note));
    body.insert(QStringLiteral("lines"), lines);
    body.insert(QStringLiteral("closing_note"), or_null(changes.closing_note));
    return body;
}

PriceChanges price_changes_from_json(FieldReader &b)
{
    // First builds the lines from the summary members. If a lines member is an array, those lines
    // replace the summary lines.
    PriceChanges changes;
    const std::optional<QString> note = b.opt_text(QStringLiteral("note"));
    const std::optional<double> current = b.opt_number(QStringLiteral("current_value"));
    const std::optional<double> sticker = b.opt_number(QStringLiteral("sticker_price"));
    // A summary raw line exists only when at least one of its prices is given. Every summary line
    // shares the top-level note and logs history.
    if (current || sticker) {
        LinePrice raw;
        raw.current_price = current;
        raw.sticker_price = sticker;
        raw.log_history = true;
        raw.note = note;
        changes.lines.append(raw);
    }
    for (const QJsonValue &v : b.list(QStringLiteral("psa"), false)) {
        FieldReader line = b.nested(v, QStringLiteral("psa"));
        LinePrice p;
        p.kind = LineKind::Psa;
        // Each psa summary entry must have a grade.
        p.psa_grade = line.integer(QStringLiteral("grade"));
        p.current_price = line.opt_number(QStringLiteral("current_price"));
        p.sticker_price = line.opt_number(QStringLiteral("sticker_price"));
        p.log_history = true;
        p.note = note;
        b.merge_errors(line);
        changes.lines.append(p);
    }
    for (const QJsonValue &v : b.list(QStringLiteral("variants"), false)) {
        FieldReader line = b.nested(v, QStringLiteral("variants"));
        LinePrice p;
        p.kind = LineKind::Variant;
        p.variant_name = line.text(QStringLiteral("name"));
        p.current_price = line.opt_number(QStringLiteral("current_price"));
        p.sticker_price = line.opt_number(QStringLiteral("sticker_price"));
        p.log_history = true;
        p.note = note;
        b.merge_errors(line);
        changes.lines.append(p);
    }
    // The lines exactly as meant (each with its own note, history flag and
    // "sticker only where none is set") replace the summary above.
    if (b.object().value(QStringLiteral("lines")).isArray()) {
        changes.lines.clear();
        for (const QJsonValue &v : b.list(QStringLiteral("lines"))) {
            FieldReader line = b.nested(v, QStringLiteral("lines"));
            LinePrice p;
            const QString kind = line.text(QStringLiteral("line_kind"));
            // An unknown line_kind is rejected, but reading goes on so the other members' problems
            // are reported too.
            if (!QStringList{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant")}.contains(kind))
                line.reject(QStringLiteral("line_kind"), QStringLiteral("must be raw, psa or variant"));
            p.kind = line_kind_from_string(kind);
            p.psa_grade = line.opt_integer(QStringLiteral("psa_grade"));
            // A psa line must name its grade. A variant line may leave its name empty, which reads
            // as empty text.
            if (p.kind == LineKind::Psa && !p.psa_grade)
                line.reject(QStringLiteral("psa_grade"), QStringLiteral("is needed for a psa line"));
            p.variant_name = line.opt_text(QStringLiteral("variant_name")).value_or(QString());
            p.current_price = line.opt_number(QStringLiteral("current_price"));
            p.sticker_price = line.opt_number(QStringLiteral("sticker_price"));
            // sticker_when_unset defaults to false and log_history to true.
            p.sticker_when_unset = line.boolean(QStringLiteral("sticker_when_unset"), false);
            p.log_history = line.boolean(QStringLiteral("log_history"), true);
            p.note = line.opt_text(QStringLiteral("note"));
            b.merge_errors(line);
            changes.lines.append(p);
        }
        // closing_note is read only in this form; in the summary form it stays absent.
        changes.closing_note = b.opt_text(QStringLiteral("closing_note"));
    }
    return changes;
}

PriceChanges price_changes_from_json(const QJsonObject &obj)
{
    return read_whole(obj, [](FieldReader &f) { return price_changes_from_json(f); });
}

QJsonObject session_end_request_to_json(const SessionEndRequest &request)
{
    // An empty email and an empty device name both travel as null.
    const QString email = request.email_to.value_or(QString());
    return {{QStringLiteral("send_summary"), request.send_summary},
            {QStringLiteral("email_to"), email.isEmpty() ? QJsonValue() : QJsonValue(email)},
            {QStringLiteral("device_name"),
             request.device_name.isEmpty() ? QJsonValue() : QJsonValue(request.device_name)}};
}

SessionEndRequest session_end_request_from_json(FieldReader &b)
{
    SessionEndRequest request;
    request.send_summary = b.boolean(QStringLiteral("send_summary"), false);
    request.email_to = b.opt_text(QStringLiteral("email_to"));
    // device_name is trimmed, and an absent one becomes empty.
    request.device_name = b.opt_text(QStringLiteral("device_name")).value_or(QString()).trimmed();
    return request;
}

QJsonObject deal_body_to_json(const DealBody &deal)
{
    QJsonArray lines;
    // psa_grade is written only for graded lines and variant_name only for variant lines; every
    // other kind writes null in both.
    for (const DealStockLine &l : deal.lines)
        lines.append(QJsonObject{
            {QStringLiteral("card_id"), l.card_id},
            {QStringLiteral("line_kind"), to_string(l.line_kind)},
            {QStringLiteral("psa_grade"), l.line_kind == LineKind::Psa ? or_null(l.psa_grade) : QJsonValue()},
            {QStringLiteral("variant_name"), l.line_kind == LineKind::Variant ? or_null(l.variant_name) : QJsonValue()},
            {QStringLiteral("quantity"), l.quantity},
            {QStringLiteral("base_price"), l.base_price},
            {QStringLiteral("condition_label"), l.condition_label}});
    QJsonObject body{{QStringLiteral("mode"), to_string(deal.mode)},
                     {QStringLiteral("rate_label"), deal.rate_label},
                     {QStringLiteral("lines"), lines}};
    // The record is optional. deal_id, customer_id and payment.credit are left out when unset.
    if (deal.record) {
        QJsonArray items;
        for (const SessionLine &item : deal.record->items)
            items.append(to_json(item));
        body.insert(QStringLiteral("record"), QJsonObject{{QStringLiteral("device_name"), deal.record->device_name},
                                                          {QStringLiteral("total_price"), deal.record->total_price},
                                                          {QStringLiteral("final_amount"), deal.record->final_amount},
                                                          {QStringLiteral("items"), items}});
    }
    if (!deal.deal_id.isEmpty())
        body.insert(QStringLiteral("deal_id"), deal.deal_id);
    if (deal.customer_id)
        body.insert(QStringLiteral("customer_id"), *deal.customer_id);
    if (deal.credit)
        body.insert(QStringLiteral("payment"), QJsonObject{{QStringLiteral("credit"), *deal.credit}});
    return body;
}

DealBody deal_body_from_json(FieldReader &b, QString &problem)
{
    // Shape problems go to the FieldReader. Value problems (a bad mode, a bad line_kind, a
    // quantity below 1) go to problem, and a later one replaces an earlier one.
    DealBody deal;
    const QString mode = b.text(QStringLiteral("mode"));
    if (mode != QLatin1String("buy") && mode != QLatin1String("sell"))
        problem = QStringLiteral("mode must be buy or sell.");
    // mode is converted even when invalid. The object overload then throws the recorded problem,
    // so that deal is not returned.
    deal.mode = deal_mode_from_string(mode);
    deal.rate_label = b.opt_text(QStringLiteral("rate_label")).value_or(QString());
    deal.deal_id = b.opt_text(QStringLiteral("deal_id")).value_or(QString());
    deal.customer_id = b.opt_text(QStringLiteral("customer_id"));
    // A null payment counts as none. Inside a payment object, credit may still be absent.
    if (const QJsonValue payment = b.object().value(QStringLiteral("payment"));
        !payment.isUndefined() && !payment.isNull()) {
        FieldReader p = b.nested(payment, QStringLiteral("payment"));
        deal.credit = p.opt_number(QStringLiteral("credit"));
        b.merge_errors(p);
    }
    for (const QJsonValue &v : b.list(QStringLiteral("lines"))) {
        FieldReader l = b.nested(v, QStringLiteral("lines"));
        DealStockLine line;
        const QString kind = l.text(QStringLiteral("line_kind"));
        if (!QStringList{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant")}.contains(kind))
            problem = QStringLiteral("line_kind must be raw, psa or variant.");
        line.line_kind = line_kind_from_string(kind);
        line.card_id = l.text(QStringLiteral("card_id"));
        line.psa_grade = l.opt_integer(QStringLiteral("psa_grade"));
        line.variant_name = l.opt_text(QStringLiteral("variant_name"));
        line.quantity = l.integer(QStringLiteral("quantity"));
        line.base_price = l.opt_number(QStringLiteral("base_price")).value_or(0.0);
        line.condition_label = l.opt_text(QStringLiteral("condition_label")).value_or(QString());
        b.merge_errors(l);
        // A quantity of 0 records the problem, but the line is still appended so the rest of the
        // body gets checked.
        if (line.quantity < 1)
            problem = QStringLiteral("Every line needs a quantity of at least 1.");
        deal.lines.append(line);
    }

    const QJsonValue raw = b.object().value(QStringLiteral("record"));
    // No record, or a null one, ends the read here without a record.
    if (raw.isUndefined() || raw.isNull())
        return deal;
    DealRecordBody record;
    FieldReader rec = b.nested(raw, QStringLiteral("record"));
    // A record requires device_name, total_price and final_amount; device_name is trimmed.
    record.device_name = rec.text(QStringLiteral("device_name")).trimmed();
    record.total_price = rec.number(QStringLiteral("total_price"));
    record.final_amount = rec.number(QStringLiteral("final_amount"));
    for (const QJsonValue &v : rec.list(QStringLiteral("items"))) {
        FieldReader i = rec.nested(v, QStringLiteral("items"));
        SessionLine l;
        l.name = i.text(QStringLiteral("name"));
        l.set = i.opt_text(QStringLiteral("set"));
        l.number = i.opt_text(QStringLiteral("number"));
        l.variant_or_psa = i.opt_text(QStringLiteral("variant_or_psa")).value_or(QString());
        l.condition = i.opt_text(QStringLiteral("condition")).value_or(QString());
        l.price_source = i.opt_text(QStringLiteral("price_source")).value_or(QString());
        l.base_price = i.number(QStringLiteral("base_price"));
        l.quantity = i.integer(QStringLiteral("quantity"));
        l.line_price = i.number(QStringLiteral("line_price"));
        const QString kind = i.text(QStringLiteral("line_kind"));
        rec.merge_errors(i);
        // Record items also accept custom, a kind the stock lines refuse.
        static const QStringList kinds{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant"),
                                       QStringLiteral("custom")};
        // The quantity check runs only when the kind is valid, so each item reports at most one
        // value problem.
        if (!kinds.contains(kind))
            problem = QStringLiteral("record.items: line_kind must be raw, psa, variant or custom.");
        else if (l.quantity < 1)
            problem = QStringLiteral("record.items: every line needs a quantity of at least 1.");
        l.line_kind = line_kind_from_string(kind);
        record.items.append(l);
    }
    // The record's problems, its items' included, reach b only after the item loop.
    b.merge_errors(rec);
    deal.record = record;
    return deal;
}

DealBody deal_body_from_json(const QJsonObject &obj)
{
    QString problem;
    // read_whole throws shape problems first. The value problem is thrown only when the shape is
    // sound.
    DealBody deal = read_whole(obj, [&](FieldReader &f) { return deal_body_from_json(f, problem); });
    if (!problem.isEmpty())
        throw ApiFormatError(problem.toStdString());
    return deal;
}

QJsonObject new_set_to_json(const Set &set)
{
    // Only the members a new set needs are sent; the database id is not written.
    return {{QStringLiteral("set_id"), set.set_id},
            {QStringLiteral("set_name"), set.set_name},
            {QStringLiteral("series"), or_null(set.series)},
            {QStringLiteral("logo_url"), or_null(set.logo_url)},
            {QStringLiteral("symbol_url"), or_null(set.symbol_url)},
            {QStringLiteral("release_date"), date_or_null(set.release_date)},
            {QStringLiteral("total"), or_null(set.total)},
            {QStringLiteral("total_printed"), or_null(set.total_printed)}};
}

Set new_set_from_json(FieldReader &b, QString &date_problem)
{
    Set s;
    // set_id and set_name are trimmed, so surrounding spaces never reach the key.
    s.set_id = b.text(QStringLiteral("set_id")).trimmed();
    s.set_name = b.text(QStringLiteral("set_name")).trimmed();
    s.series = b.opt_text(QStringLiteral("series"));
    s.logo_url = b.opt_text(QStringLiteral("logo_url"));
    s.symbol_url = b.opt_text(QStringLiteral("symbol_url"));
    const std::optional<QString> date = b.opt_text(QStringLiteral("release_date"));
    s.total = b.opt_integer(QStringLiteral("total"));
    s.total_printed = b.opt_integer(QStringLiteral("total_printed"));
    // A bad date is kept in date_problem instead of thrown, so read_whole can report the shape
    // problems of the whole body first.
    try {
        s.release_date = body_date(date);
    } catch (const ApiFormatError &e) {
        date_problem = QString::fromUtf8(e.what());
    }
    return s;
}

Set new_set_from_json(const QJsonObject &obj)
{
    QString problem;
    const Set s = read_whole(obj, [&](FieldReader &f) { return new_set_from_json(f, problem); });
    if (!problem.isEmpty())
        throw ApiFormatError(problem.toStdString());
    return s;
}

QJsonObject card_draft_to_json(const CardDraft &d)
{
    QJsonArray psa;
    for (const CardDraft::Graded &g : d.psa)
        psa.append(QJsonObject{{QStringLiteral("grade"), g.grade},
                               {QStringLiteral("quantity"), g.quantity},
                               {QStringLiteral("current_price"), g.current_price},
                               {QStringLiteral("sticker_price"), g.sticker_price}});
    QJsonArray variants;
    for (const CardDraft::Variant &v : d.variants) {
        // Variants with a blank name are dropped, and the rest are sent with trimmed names.
        if (v.name.trimmed().isEmpty())
            continue;
        variants.append(QJsonObject{{QStringLiteral("name"), v.name.trimmed()},
                                    {QStringLiteral("quantity"), v.quantity},
                                    {QStringLiteral("current_price"), v.current_price},
                                    {QStringLiteral("sticker_price"), v.sticker_price}});
    }
    // An absent or empty set_id is sent as null.
    return {{QStringLiteral("name"), d.name},
            {QStringLiteral("set_id"), d.set_id && !d.set_id->isEmpty() ? QJsonValue(*d.set_id) : QJsonValue()},
            {QStringLiteral("card_number"), d.card_number},
            {QStringLiteral("quantity"), d.quantity},
            {QStringLiteral("current_value"), or_null(d.current_value)},
            {QStringLiteral("sticker_price"), or_null(d.sticker_price)},
            {QStringLiteral("psa_entries"), psa},
            {QStringLiteral("variants"), variants}};
}

CardDraft card_draft_from_json(FieldReader &b)
{
    CardDraft d;
    d.name = b.text(QStringLiteral("name")).trimmed();
    d.set_id = b.opt_text(QStringLiteral("set_id"));
    if (d.set_id && d.set_id->trimmed().isEmpty())
        d.set_id.reset(); // "no set": an empty key would name a set that is not there
    d.card_number = b.opt_text(QStringLiteral("card_number")).value_or(QString());
    d.quantity = b.opt_integer(QStringLiteral("quantity")).value_or(0);
    d.current_value = b.opt_number(QStringLiteral("current_value"));
    d.sticker_price = b.opt_number(QStringLiteral("sticker_price"));
    // One line per grade and per variant name: the tables hold no second
    // one, and a duplicate would fail the whole write.
    QSet<int> grades;
    for (const QJsonValue &v : b.list(QStringLiteral("psa_entries"), false)) {
        FieldReader line = b.nested(v, QStringLiteral("psa_entries"));
        // An absent quantity or price reads as 0; grade is required.
        const CardDraft::Graded row{line.integer(QStringLiteral("grade")),
                                    line.opt_integer(QStringLiteral("quantity")).value_or(0),
                                    line.opt_number(QStringLiteral("current_price")).value_or(0.0),
                                    line.opt_number(QStringLiteral("sticker_price")).value_or(0.0)};
        // A repeat is checked only on a line with no other problem, so a bad grade is not also
        // called a repeat. For example, grades 9, 10, 9 reject the third.
        if (line.ok() && grades.contains(row.grade))
            line.reject(QStringLiteral("grade"), QStringLiteral("grade %1 is listed twice").arg(row.grade));
        grades.insert(row.grade);
        d.psa.append(row);
        b.merge_errors(line);
    }
    QSet<QString> names;
    for (const QJsonValue &v : b.list(QStringLiteral("variants"), false)) {
        FieldReader line = b.nested(v, QStringLiteral("variants"));
        const CardDraft::Variant row{line.text(QStringLiteral("name")),
                                     line.opt_integer(QStringLiteral("quantity")).value_or(0),
                                     line.opt_number(QStringLiteral("current_price")).value_or(0.0),
                                     line.opt_number(QStringLiteral("sticker_price")).value_or(0.0)};
        // Names are compared trimmed, so "Holo" and " Holo " count as the same. Blank names are
        // not checked for repeats, and the row keeps the name as sent.
        const QString name = row.name.trimmed();
        if (!name.isEmpty() && names.contains(name))
            line.reject(QStringLiteral("name"), QStringLiteral("'%1' is listed twice").arg(name));
        names.insert(name);
        d.variants.append(row);
        b.merge_errors(line);
    }
    return d;
}

CardDraft card_draft_from_json(const QJsonObject &obj)
{
    return read_whole(obj, [](FieldReader &f) { return card_draft_from_json(f); });
}

QJsonObject held_session_body_to_json(const HeldSession &hold)
{
    QJsonArray items;
    // price_source_label and label_suffix travel as empty text when absent, not as null.
    for (const HeldSessionItem &i : hold.items)
        items.append(QJsonObject{{QStringLiteral("card_id"), or_null(i.card_id)},
                                 {QStringLiteral("card_name"), or_null(i.card_name)},
                                 {QStringLiteral("set_id"), or_null(i.set_id)},
                                 {QStringLiteral("card_number"), or_null(i.card_number)},
                                 {QStringLiteral("line_kind"), to_string(i.line_kind)},
                                 {QStringLiteral("psa_grade"), or_null(i.psa_grade)},
                                 {QStringLiteral("variant_name"), or_null(i.variant_name)},
                                 {QStringLiteral("quantity"), i.quantity},
                                 {QStringLiteral("condition_label"), i.condition_label},
                                 {QStringLiteral("condition_multiplier"), i.condition_multiplier},
                                 {QStringLiteral("base_price"), i.base_price},
                                 {QStringLiteral("price_source_label"), i.price_source_label.value_or(QString())},
                                 {QStringLiteral("label_suffix"), i.label_suffix.value_or(QString())}});
    // The note is trimmed, and an empty note becomes null; the name is trimmed too.
    const QString note = hold.note.value_or(QString()).trimmed();
    return {{QStringLiteral("name"), hold.name.trimmed()},
            {QStringLiteral("mode"), to_string(hold.mode)},
            {QStringLiteral("note"), note.isEmpty() ? QJsonValue() : QJsonValue(note)},
            {QStringLiteral("items"), items}};
}

HeldSession held_session_body_from_json(FieldReader &b, const std::function<bool(const QString &)> &card_stored)
{
    HeldSession hold;
    hold.name = b.text(QStringLiteral("name")).trimmed();
    hold.mode = deal_mode_from_string(b.text(QStringLiteral("mode")));
    hold.note = b.opt_text(QStringLiteral("note"));
    for (const QJsonValue &v : b.list(QStringLiteral("items"), false)) {
        FieldReader i = b.nested(v, QStringLiteral("items"));
        HeldSessionItem item;
        item.card_id = i.opt_text(QStringLiteral("card_id"));
        // An empty card_id means no card, and the existence check below then does not run.
        if (item.card_id && item.card_id->isEmpty())
            item.card_id.reset();
        // The check runs only when a callback is given. The object overload passes none, so it
        // accepts any card_id.
        if (item.card_id && card_stored && !card_stored(*item.card_id))
            i.reject(QStringLiteral("card_id"), QStringLiteral("no card '%1' is stored").arg(*item.card_id));
        item.card_name = i.opt_text(QStringLiteral("card_name"));
        item.set_id = i.opt_text(QStringLiteral("set_id"));
        item.card_number = i.opt_text(QStringLiteral("card_number"));
        // An absent line_kind is converted from empty text.
        item.line_kind = line_kind_from_string(i.opt_text(QStringLiteral("line_kind")).value_or(QString()));
        item.psa_grade = i.opt_integer(QStringLiteral("psa_grade"));
        item.variant_name = i.opt_text(QStringLiteral("variant_name"));
        // Item defaults: quantity 1, condition NM with multiplier 1.0, and base price 0.
        item.quantity = i.opt_integer(QStringLiteral("quantity")).value_or(1);
        item.condition_label = i.opt_text(QStringLiteral("condition_label")).value_or(QStringLiteral("NM"));
        item.condition_multiplier = i.opt_number(QStringLiteral("condition_multiplier")).value_or(1.0);
        item.base_price = i.opt_number(QStringLiteral("base_price")).value_or(0.0);
        item.price_source_label = i.opt_text(QStringLiteral("price_source_label"));
        item.label_suffix = i.opt_text(QStringLiteral("label_suffix"));
        b.merge_errors(i);
        hold.items.append(item);
    }
    return hold;
}

HeldSession held_session_body_from_json(const QJsonObject &obj)
{
    return read_whole(obj, [](FieldReader &f) { return held_session_body_from_json(f); });
}

QJsonObject quantity_change_to_json(const QuantityChangeBody &change)
{
    // expected_quantity is written as null when no expected quantity is given.
    return {{QStringLiteral("quantity"), change.quantity},
            {QStringLiteral("expected_quantity"), or_null(change.expected)}};
}

QuantityChangeBody quantity_change_from_json(FieldReader &b)
{
    QuantityChangeBody change;
    change.quantity = b.integer(QStringLiteral("quantity"));
    change.expected = b.opt_integer(QStringLiteral("expected_quantity"));
    return change;
}

QJsonObject price_change_to_json(const PriceChangeBody &change)
{
    QJsonObject o{{QStringLiteral("current_value"), change.current_value}};
    // expected_current_value is written only when checked. A checked change with no expected value
    // writes null.
    if (change.checked)
        o.insert(QStringLiteral("expected_current_value"), or_null(change.expected));
    return o;
}

PriceChangeBody price_change_from_json(FieldReader &b)
{
    PriceChangeBody change;
    change.current_value = b.number(QStringLiteral("current_value"));
    // checked tells a present null apart from an absent member: {"expected_current_value": null}
    // is checked with no expected value, while a body without that member is not checked.
    change.checked = b.has(QStringLiteral("expected_current_value"));
    change.expected = b.opt_number(QStringLiteral("expected_current_value"));
    return change;
}

namespace {

// An import row's optional members by the names they travel under, in the
// order they are read (and refused).
const std::pair<QString, std::optional<QString> ImportCardRow::*> kImportTexts[] = {
    {QStringLiteral("uuid"), &ImportCardRow::uuid},
    {QStringLiteral("card_number"), &ImportCardRow::card_number},
    {QStringLiteral("condition"), &ImportCardRow::condition},
    {QStringLiteral("edition"), &ImportCardRow::edition},
    {QStringLiteral("location"), &ImportCardRow::location},
    {QStringLiteral("rarity"), &ImportCardRow::rarity},
    {QStringLiteral("image_small_url"), &ImportCardRow::image_small_url},
    {QStringLiteral("image_large_url"), &ImportCardRow::image_large_url},
    {QStringLiteral("notes"), &ImportCardRow::notes},
};
// The reader and the writer both walk these tables, so each member's travelling name is kept in
// one place.
const std::pair<QString, std::optional<double> ImportCardRow::*> kImportPrices[] = {
    {QStringLiteral("purchase_price"), &ImportCardRow::purchase_price},
    {QStringLiteral("current_value"), &ImportCardRow::current_value},
    {QStringLiteral("sticker_price"), &ImportCardRow::sticker_price},
};
const std::pair<QString, std::optional<QDateTime> ImportCardRow::*> kImportTimes[] = {
    {QStringLiteral("created_at"), &ImportCardRow::created_at},
    {QStringLiteral("updated_at"), &ImportCardRow::updated_at},
};

ImportCardRow import_row_from_json(FieldReader &c, const std::function<bool(const QString &)> &set_stored)
{
    ImportCardRow row;
    // id and name are trimmed. set_id is trimmed too, and empty when absent.
    row.id = c.text(QStringLiteral("id")).trimmed();
    row.name = c.text(QStringLiteral("name")).trimmed();
    row.set_id = c.opt_text(QStringLiteral("set_id")).value_or(QString()).trimmed();
    for (const auto &[key, member] : kImportTexts)
        row.*member = c.opt_text(key);
    row.quantity = c.opt_integer(QStringLiteral("quantity")).value_or(0);
    for (const auto &[key, member] : kImportPrices)
        row.*member = c.opt_number(key);
    for (const auto &[key, member] : kImportTimes) {
        const std::optional<QString> text = c.opt_text(key);
        if (!text)
            continue;
        // When parse_import_datetime gives nothing, the member is rejected.
        row.*member = parse_import_datetime(*text);
        if (!(row.*member))
            c.reject(key, QStringLiteral("is not a date-time"));
    }
    // Missing ones are listed already; these are present but blank.
    if (c.ok() && row.id.isEmpty())
        c.reject(QStringLiteral("id"), QStringLiteral("must not be blank"));
    if (c.ok() && row.name.isEmpty())
        c.reject(QStringLiteral("name"), QStringLiteral("must not be blank"));
    // The set check runs whenever a callback is given and set_id is not blank, regardless of
    // earlier problems.
    if (set_stored && !row.set_id.isEmpty() && !set_stored(row.set_id))
        c.reject(QStringLiteral("set_id"), QStringLiteral("no set '%1' is stored").arg(row.set_id));
    return row;
}

} // namespace

QJsonObject bulk_cards_to_json(const QList<ImportCardRow> &rows)
{
    QJsonArray cards;
    for (const ImportCardRow &r : rows) {
        // An empty set_id travels as null, and times as ISO text or null.
        QJsonObject o{{QStringLiteral("id"), r.id},
                      {QStringLiteral("name"), r.name},
                      {QStringLiteral("set_id"), r.set_id.isEmpty() ? QJsonValue() : QJsonValue(r.set_id)},
                      {QStringLiteral("quantity"), r.quantity}};
        for (const auto &[key, member] : kImportTexts)
            o.insert(key, or_null(r.*member));
        for (const auto &[key, member] : kImportPrices)
            o.insert(key, or_null(r.*member));
        for (const auto &[key, member] : kImportTimes)
            o.insert(key, r.*member ? QJsonValue((r.*member)->toString(Qt::ISODate)) : QJsonValue());
        cards.append(o);
    }
    return {{QStringLiteral("cards"), cards}};
}

QList<ImportCardRow> bulk_cards_from_json(FieldReader &b, const std::function<bool(const QString &)> &set_stored)
{
    QList<ImportCardRow> rows;
    for (const QJsonValue &v : b.list(QStringLiteral("cards"))) {
        FieldReader c = b.nested(v, QStringLiteral("cards"));
        rows.append(import_row_from_json(c, set_stored));
        b.merge_errors(c);
    }
    return rows;
}

QJsonObject bulk_create_result_to_json(const BulkCreateResult &result)
{
    return {{QStringLiteral("inserted"), result.inserted},
            {QStringLiteral("skipped_existing"), QJsonArray::fromStringList(result.skipped_existing)}};
}

BulkCreateResult bulk_create_result_from_json(FieldReader &b)
{
    BulkCreateResult result;
    result.inserted = b.opt_integer(QStringLiteral("inserted")).value_or(0);
    // Stops at the first element that is not text, recording one problem for the list.
    for (const QJsonValue &v : b.list(QStringLiteral("skipped_existing"), false)) {
        if (!v.isString()) {
            b.reject(QStringLiteral("skipped_existing"), QStringLiteral("must be a list of text"));
            break;
        }
        result.skipped_existing.append(v.toString());
    }
    return result;
}

BulkCreateResult bulk_create_result_from_json(const QJsonObject &obj)
{
    return read_whole(obj, [](FieldReader &f) { return bulk_create_result_from_json(f); });
}

QJsonObject set_stats_to_json(const SetSummary &summary)
{
    // Only set_id and the two figures travel; on reading, the set's other members stay at their
    // defaults.
    return {{QStringLiteral("set_id"), summary.set.set_id},
            {QStringLiteral("owned_count"), summary.owned},
            {QStringLiteral("worth"), summary.worth}};
}

SetSummary set_stats_from_json(const QJsonObject &obj)
{
    SetSummary s;
    s.set.set_id = required_text(obj, QStringLiteral("set_id"));
    s.owned = opt_int(obj, QStringLiteral("owned_count")).value_or(0);
    s.worth = opt_double(obj, QStringLiteral("worth")).value_or(0.0);
    return s;
}

namespace {

// The snapshot's figures by the names they travel under.
const std::pair<QString, StockTotals InventorySnapshot::*> kSnapshotFigures[] = {
    {QStringLiteral("raw"), &InventorySnapshot::base},
    {QStringLiteral("psa"), &InventorySnapshot::graded},
    {QStringLiteral("variant"), &InventorySnapshot::variants},
    {QStringLiteral("rare"), &InventorySnapshot::rare},
};

} // namespace

QJsonObject inventory_snapshot_to_json(const InventorySnapshot &snapshot)
{
    QJsonObject o;
    // Each figure gives two members, such as raw_value and raw_qty. Quantities are written as
    // doubles.
    for (const auto &[name, figure] : kSnapshotFigures) {
        o.insert(name + QStringLiteral("_value"), (snapshot.*figure).value);
        o.insert(name + QStringLiteral("_qty"), static_cast<double>((snapshot.*figure).quantity));
    }
    return o;
}

InventorySnapshot inventory_snapshot_from_json(const QJsonObject &obj)
{
    InventorySnapshot s;
    // Absent members read as 0.
    for (const auto &[name, figure] : kSnapshotFigures) {
        (s.*figure).value = opt_double(obj, name + QStringLiteral("_value")).value_or(0.0);
        (s.*figure).quantity = opt_int64(obj, name + QStringLiteral("_qty")).value_or(0);
    }
    return s;
}

QJsonObject price_quote_request_to_json(const PriceQuoteRequest &request)
{
    QJsonArray grades;
    for (const int g : request.grades)
        grades.append(g);
    return {{QStringLiteral("base"), request.base},
            {QStringLiteral("psa_grades"), grades},
            {QStringLiteral("variants"), request.variants}};
}

PriceQuoteRequest price_quote_request_from_json(FieldReader &b, QString &problem)
{
    PriceQuoteRequest request;
    // base defaults to true and variants to false.
    request.base = b.boolean(QStringLiteral("base"), true);
    for (const QJsonValue &g : b.list(QStringLiteral("psa_grades"), false)) {
        // A grade that is not an integer becomes -1. Any grade outside 1 to 10 is left out and
        // recorded as the problem.
        const int grade = g.toInt(-1);
        if (grade < 1 || grade > 10)
            problem = QStringLiteral("psa_grades must hold grades from 1 to 10.");
        else
            request.grades.append(grade);
    }
    request.variants = b.boolean(QStringLiteral("variants"), false);
    return request;
}

namespace {

std::optional<double> quoted_price(const QJsonValue &v, const QString &key)
{
    // Null means no price for that key; any other non-number fails.
    if (v.isNull() || v.isUndefined())
        return std::nullopt;
    if (!v.isDouble())
        fail(key, "is not a number");
    return v.toDouble();
}

QJsonObject quoted_prices(const QJsonObject &obj, const QString &key)
{
    const QJsonValue v = obj.value(key);
    // An absent or null map reads as an empty object, giving no entries.
    if (v.isNull() || v.isUndefined())
        return {};
    if (!v.isObject())
        fail(key, "is not an object");
    return v.toObject();
}

} // namespace

QJsonObject price_quote_to_json(const PriceQuote &quote)
{
    QJsonObject psa;
    // Grades become text keys, such as "10" for 10; a missing price is written as null.
    for (auto it = quote.psa.begin(); it != quote.psa.end(); ++it)
        psa.insert(QString::number(it.key()), or_null(it.value()));
    QJsonObject variants;
    for (auto it = quote.variants.begin(); it != quote.variants.end(); ++it)
        variants.insert(it.key(), or_null(it.value()));
    return {{QStringLiteral("base"), or_null(quote.base)},
            {QStringLiteral("psa"), psa},
            {QStringLiteral("variants"), variants}};
}

PriceQuote price_quote_from_json(const QJsonObject &obj)
{
    PriceQuote quote;
    quote.base = quoted_price(obj.value(QStringLiteral("base")), QStringLiteral("base"));
    const QJsonObject psa = quoted_prices(obj, QStringLiteral("psa"));
    for (auto it = psa.begin(); it != psa.end(); ++it) {
        bool ok = false;
        // A key that is not a whole number, such as "ten", fails the whole quote.
        const int grade = it.key().toInt(&ok);
        if (!ok)
            fail(QStringLiteral("psa"), "has a grade that is no whole number");
        // A null price is kept as a grade with no price, not dropped.
        quote.psa.insert(grade, quoted_price(it.value(), QStringLiteral("psa")));
    }
    const QJsonObject variants = quoted_prices(obj, QStringLiteral("variants"));
    for (auto it = variants.begin(); it != variants.end(); ++it)
        quote.variants.insert(it.key(), quoted_price(it.value(), QStringLiteral("variants")));
    return quote;
}

// ---- the deal journal

QJsonObject journal_deal_to_json(const JournalDeal &deal, bool with_lines)
{
    // number travels as deal_number_text, and ts as ISO text in UTC. customer_name is written only
    // when a customer is set.
    QJsonObject obj{{QStringLiteral("id"), deal.id},
                    {QStringLiteral("number"), deal_number_text(deal.number)},
                    {QStringLiteral("ts"), deal.ts.toUTC().toString(Qt::ISODate)},
                    {QStringLiteral("device_name"), deal.device_name},
                    {QStringLiteral("user_email"), deal.user_email},
                    {QStringLiteral("mode"), to_string(deal.mode)},
                    {QStringLiteral("rate_label"), deal.rate_label},
                    {QStringLiteral("total_price"), deal.total_price},
                    {QStringLiteral("final_amount"), deal.final_amount},
                    {QStringLiteral("paid_with"), deal.paid_with},
                    {QStringLiteral("kind"), deal.kind},
                    {QStringLiteral("returns_deal_id"), deal.returns_deal_id ? QJsonValue(*deal.returns_deal_id)
                                                                             : QJsonValue()},
                    {QStringLiteral("returns_number"), deal.returns_number
                                                           ? QJsonValue(deal_number_text(*deal.returns_number))
                                                           : QJsonValue()},
                    {QStringLiteral("customer_id"), or_null(deal.customer_id)},
                    {QStringLiteral("customer_name"),
                     deal.customer_id ? QJsonValue(deal.customer_name) : QJsonValue()},
                    {QStringLiteral("credit_amount"), deal.credit_amount},
                    {QStringLiteral("cash_amount"), deal.cash_amount},
                    {QStringLiteral("credit_balance_after"), or_null(deal.credit_balance_after)}};
    if (!with_lines)
        return obj;
    QJsonArray lines;
    // Line ids are written as doubles, and absent optionals as null.
    for (const JournalLine &l : deal.lines) {
        lines.append(QJsonObject{
            {QStringLiteral("line_id"), static_cast<double>(l.line_id)},
            {QStringLiteral("card_id"), l.card_id ? QJsonValue(*l.card_id) : QJsonValue()},
            {QStringLiteral("line_kind"), to_string(l.line_kind)},
            {QStringLiteral("psa_grade"), l.psa_grade ? QJsonValue(*l.psa_grade) : QJsonValue()},
            {QStringLiteral("variant_name"), l.variant_name ? QJsonValue(*l.variant_name) : QJsonValue()},
            {QStringLiteral("condition"), l.condition},
            {QStringLiteral("condition_factor"), l.condition_factor},
            {QStringLiteral("quantity"), l.quantity},
            {QStringLiteral("returned_quantity"), l.returned_quantity},
            {QStringLiteral("unit_price"), l.unit_price},
            {QStringLiteral("line_price"), l.line_price},
            {QStringLiteral("price_source"), l.price_source},
            {QStringLiteral("name"), l.name},
            {QStringLiteral("set_id"), l.set_id ? QJsonValue(*l.set_id) : QJsonValue()},
            {QStringLiteral("card_number"), l.card_number ? QJsonValue(*l.card_number) : QJsonValue()},
            {QStringLiteral("returns_line_id"),
             l.returns_line_id ? QJsonValue(static_cast<double>(*l.returns_line_id)) : QJsonValue()},
            {QStringLiteral("restock"), l.restock}});
    }
    obj.insert(QStringLiteral("lines"), lines);
    return obj;
}

JournalDeal journal_deal_from_json(FieldReader &f)
{
    JournalDeal d;
    d.id = f.text(QStringLiteral("id"));
    // Empty number text is not rejected here. Non-empty text that parse_deal_number refuses is
    // rejected.
    const QString number = f.text(QStringLiteral("number"));
    if (const std::optional<qint64> n = parse_deal_number(number))
        d.number = *n;
    else if (!number.isEmpty())
        f.reject(QStringLiteral("number"), QStringLiteral("not a deal number"));
    const QString ts = f.text(QStringLiteral("ts"));
    // The time is converted to UTC. Empty ts leaves an invalid time without a rejection here.
    d.ts = QDateTime::fromString(ts, Qt::ISODate).toUTC();
    if (!ts.isEmpty() && !d.ts.isValid())
        f.reject(QStringLiteral("ts"), QStringLiteral("not an ISO date-time"));
    d.device_name = f.opt_text(QStringLiteral("device_name")).value_or(QString());
    d.user_email = f.opt_text(QStringLiteral("user_email")).value_or(QString());
    d.mode = deal_mode_from_string(f.text(QStringLiteral("mode")));
    d.rate_label = f.opt_text(QStringLiteral("rate_label")).value_or(QString());
    d.total_price = f.number(QStringLiteral("total_price"));
    d.final_amount = f.number(QStringLiteral("final_amount"));
    d.paid_with = f.opt_text(QStringLiteral("paid_with")).value_or(QString());
    d.kind = f.text(QStringLiteral("kind"));
    d.returns_deal_id = f.opt_text(QStringLiteral("returns_deal_id"));
    // An unreadable returns_number becomes no number, without a rejection.
    if (const std::optional<QString> returned = f.opt_text(QStringLiteral("returns_number")))
        d.returns_number = parse_deal_number(*returned);
    d.customer_id = f.opt_text(QStringLiteral("customer_id"));
    d.customer_name = f.opt_text(QStringLiteral("customer_name")).value_or(QString());
    d.credit_amount = f.opt_number(QStringLiteral("credit_amount")).value_or(0.0);
    // A server before payments were split was paid in cash alone.
    d.cash_amount = f.opt_number(QStringLiteral("cash_amount")).value_or(d.final_amount);
    d.credit_balance_after = f.opt_number(QStringLiteral("credit_balance_after"));
    for (const QJsonValue &v : f.list(QStringLiteral("lines"), false)) {
        FieldReader lf = f.nested(v, QStringLiteral("lines"));
        JournalLine l;
        // line_id is read as a number and truncated to qint64.
        l.line_id = static_cast<qint64>(lf.number(QStringLiteral("line_id")));
        l.card_id = lf.opt_text(QStringLiteral("card_id"));
        l.line_kind = line_kind_from_string(lf.text(QStringLiteral("line_kind")));
        l.psa_grade = lf.opt_integer(QStringLiteral("psa_grade"));
        l.variant_name = lf.opt_text(QStringLiteral("variant_name"));
        l.condition = lf.opt_text(QStringLiteral("condition")).value_or(QString());
        // condition_factor defaults to 1.0, returned_quantity to 0 and restock to true.
        l.condition_factor = lf.opt_number(QStringLiteral("condition_factor")).value_or(1.0);
        l.quantity = lf.integer(QStringLiteral("quantity"));
        l.returned_quantity = lf.opt_integer(QStringLiteral("returned_quantity")).value_or(0);
        l.unit_price = lf.number(QStringLiteral("unit_price"));
        l.line_price = lf.number(QStringLiteral("line_price"));
        l.price_source = lf.opt_text(QStringLiteral("price_source")).value_or(QString());
        l.name = lf.text(QStringLiteral("name"));
        l.set_id = lf.opt_text(QStringLiteral("set_id"));
        l.card_number = lf.opt_text(QStringLiteral("card_number"));
        if (const std::optional<double> id = lf.opt_number(QStringLiteral("returns_line_id")))
            l.returns_line_id = static_cast<qint64>(*id);
        l.restock = lf.boolean(QStringLiteral("restock"), true);
        f.merge_errors(lf);
        d.lines.append(l);
    }
    return d;
}

JournalDeal journal_deal_from_json(const QJsonObject &obj)
{
    // Works as read_whole does: problems are gathered, then thrown together.
    FieldReader f(obj);
    JournalDeal d = journal_deal_from_json(f);
    if (!f.ok())
        throw ApiFormatError(f.error_text().toStdString());
    return d;
}

QJsonObject return_request_to_json(const ReturnRequest &request)
{
    QJsonArray lines;
    for (const ReturnLineRequest &l : request.lines)
        lines.append(QJsonObject{{QStringLiteral("line_id"), static_cast<double>(l.line_id)},
                                 {QStringLiteral("quantity"), l.quantity},
                                 {QStringLiteral("restock"), l.restock}});
    QJsonObject out{{QStringLiteral("return_id"), request.return_id},
                    {QStringLiteral("lines"), lines},
                    {QStringLiteral("device_name"), request.device_name}};
    // allow_negative_credit and credit_reason are sent only when negative credit is allowed.
    if (request.allow_negative_credit) {
        out.insert(QStringLiteral("allow_negative_credit"), true);
        out.insert(QStringLiteral("credit_reason"), request.credit_reason);
    }
    return out;
}

ReturnRequest return_request_from_json(FieldReader &body)
{
    ReturnRequest r;
    r.return_id = body.text(QStringLiteral("return_id"));
    r.device_name = body.opt_text(QStringLiteral("device_name")).value_or(QString());
    for (const QJsonValue &v : body.list(QStringLiteral("lines"))) {
        FieldReader lf = body.nested(v, QStringLiteral("lines"));
        ReturnLineRequest l;
        l.line_id = static_cast<qint64>(lf.number(QStringLiteral("line_id")));
        l.quantity = lf.integer(QStringLiteral("quantity"));
        // restock defaults to true per line, and allow_negative_credit to false.
        l.restock = lf.boolean(QStringLiteral("restock"), true);
        body.merge_errors(lf);
        r.lines.append(l);
    }
    r.allow_negative_credit = body.boolean(QStringLiteral("allow_negative_credit"), false);
    r.credit_reason = body.opt_text(QStringLiteral("credit_reason")).value_or(QString());
    return r;
}

// ---- customers and store credit

namespace {

// An ISO date-time member in UTC; a text that is none is recorded.
QDateTime utc_member(FieldReader &f, const QString &key)
{
    const QString text = f.text(key);
    // ISODateWithMs keeps milliseconds. Empty text gives an invalid time without a rejection.
    const QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
    if (!text.isEmpty() && !when.isValid())
        f.reject(key, QStringLiteral("not an ISO date-time"));
    return when;
}

std::optional<QDate> date_member(FieldReader &f, const QString &key)
{
    // An exception from body_date becomes a rejection of this member, and the date reads as
    // absent.
    try {
        return body_date(f.opt_text(key));
    } catch (const ApiFormatError &) {
        f.reject(key, QStringLiteral("not a date (yyyy-MM-dd)"));
        return std::nullopt;
    }
}

} // namespace

QJsonObject customer_to_json(const Customer &c)
{
    // created_at and updated_at go through or_null, so an invalid time is written as null.
    return {{QStringLiteral("id"), c.id},
            {QStringLiteral("name"), c.name},
            {QStringLiteral("phone"), or_null(c.phone)},
            {QStringLiteral("email"), or_null(c.email)},
            {QStringLiteral("member"), c.member},
            {QStringLiteral("member_since"), or_null(c.member_since)},
            {QStringLiteral("notes"), or_null(c.notes)},
            {QStringLiteral("balance"), c.balance},
            {QStringLiteral("created_at"), or_null(std::optional<QDateTime>(c.created_at))},
            {QStringLiteral("updated_at"), or_null(std::optional<QDateTime>(c.updated_at))}};
}

Customer customer_from_json(FieldReader &f)
{
    Customer c;
    c.id = f.text(QStringLiteral("id"));
    c.name = f.text(QStringLiteral("name"));
    c.phone = f.opt_text(QStringLiteral("phone"));
    c.email = f.opt_text(QStringLiteral("email"));
    c.member = f.boolean(QStringLiteral("member"), false);
    c.member_since = date_member(f, QStringLiteral("member_since"));
    c.notes = f.opt_text(QStringLiteral("notes"));
    c.balance = f.number(QStringLiteral("balance"));
    c.created_at = utc_member(f, QStringLiteral("created_at"));
    c.updated_at = utc_member(f, QStringLiteral("updated_at"));
    return c;
}

Customer customer_from_json(const QJsonObject &obj)
{
    return read_whole(obj, [](FieldReader &f) { return customer_from_json(f); });
}

QJsonObject customer_draft_to_json(const CustomerDraft &d)
{
    return {{QStringLiteral("name"), d.name},
            {QStringLiteral("phone"), or_null(d.phone)},
            {QStringLiteral("email"), or_null(d.email)},
            {QStringLiteral("member"), d.member},
            {QStringLiteral("member_since"), or_null(d.member_since)},
            {QStringLiteral("notes"), or_null(d.notes)}};
}

CustomerDraft customer_draft_from_json(FieldReader &f, const CustomerDraft &base)
{
    // Applies the body as a patch on base: only members present change. A present null clears
    // phone, email or notes, and makes name empty.
    CustomerDraft d = base;
    if (f.has(QStringLiteral("name")))
        d.name = f.opt_text(QStringLiteral("name")).value_or(QString());
    // For example, with a phone in base, the body {"phone": null} clears it, while a body without
    // phone keeps it.
    for (auto [key, member] : {std::pair{QStringLiteral("phone"), &d.phone}, std::pair{QStringLiteral("email"), &d.email},
                               std::pair{QStringLiteral("notes"), &d.notes}})
        if (f.has(key))
            *member = f.opt_text(key);
    if (f.has(QStringLiteral("member")))
        d.member = f.boolean(QStringLiteral("member"));
    if (f.has(QStringLiteral("member_since")))
        d.member_since = date_member(f, QStringLiteral("member_since"));
    return d;
}

QJsonObject ledger_entry_to_json(const LedgerEntry &e)
{
    return {{QStringLiteral("id"), e.id},
            {QStringLiteral("customer_id"), e.customer_id},
            {QStringLiteral("ts"), or_null(std::optional<QDateTime>(e.ts))},
            {QStringLiteral("amount"), e.amount},
            {QStringLiteral("kind"), e.kind},
            {QStringLiteral("deal_id"), or_null(e.deal_id)},
            {QStringLiteral("reason"), e.reason},
            {QStringLiteral("user_email"), e.user_email},
            {QStringLiteral("device_name"), e.device_name},
            {QStringLiteral("balance_after"), e.balance_after}};
}

LedgerEntry ledger_entry_from_json(FieldReader &f)
{
    LedgerEntry e;
    e.id = f.text(QStringLiteral("id"));
    // An absent customer_id reads as empty text.
    e.customer_id = f.opt_text(QStringLiteral("customer_id")).value_or(QString());
    e.ts = utc_member(f, QStringLiteral("ts"));
    e.amount = f.number(QStringLiteral("amount"));
    e.kind = f.text(QStringLiteral("kind"));
    e.deal_id = f.opt_text(QStringLiteral("deal_id"));
    e.reason = f.opt_text(QStringLiteral("reason")).value_or(QString());
    e.user_email = f.opt_text(QStringLiteral("user_email")).value_or(QString());
    e.device_name = f.opt_text(QStringLiteral("device_name")).value_or(QString());
    e.balance_after = f.number(QStringLiteral("balance_after"));
    return e;
}

LedgerEntry ledger_entry_from_json(const QJsonObject &obj)
{
    return read_whole(obj, [](FieldReader &f) { return ledger_entry_from_json(f); });
}

QJsonObject credit_adjustment_to_json(const CreditAdjustment &a)
{
    return {{QStringLiteral("entry_id"), a.entry_id},
            {QStringLiteral("amount"), a.amount},
            {QStringLiteral("reason"), a.reason},
            {QStringLiteral("device_name"), a.device_name}};
}

CreditAdjustment credit_adjustment_from_json(FieldReader &body)
{
    CreditAdjustment a;
    a.entry_id = body.text(QStringLiteral("entry_id"));
    a.amount = body.number(QStringLiteral("amount"));
    a.reason = body.opt_text(QStringLiteral("reason")).value_or(QString());
    // device_name is trimmed; reason and device_name default to empty.
    a.device_name = body.opt_text(QStringLiteral("device_name")).value_or(QString()).trimmed();
    return a;
}

} // namespace torva
