/*
 * Looks up card prices on PriceCharting and turns them into shop prices. A card snapshot becomes
 * an ordered list of search queries, either One Piece forms built from a resolved set code or a
 * single Pokemon query. The queries are sent in turn through the shared HttpClient until one
 * answer has status "success", while a PriceChartingMiss records whether the service reported no
 * product or could not be asked. A price field is then read from that answer, walking a PSA
 * grade's fallback list or else taking loose-price, and the cents are converted to a rounded AUD
 * shop price. Every log line passes through a filter that removes the API token.
 */
#include "services/price_charting.h"

#include "core/money.h"
#include "data/net/http_client.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace torva {

namespace {

const QString kTag = QStringLiteral("[PRICECHARTING] ");

// ASCII-only tests, so letters outside a-z and A-Z never count as case changes or code characters.
bool is_ascii_lower(QChar c) { return c >= QLatin1Char('a') && c <= QLatin1Char('z'); }
bool is_ascii_upper(QChar c) { return c >= QLatin1Char('A') && c <= QLatin1Char('Z'); }
bool is_ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

bool is_psa_text(const QString &variant)
{
    // Case-insensitive and prefix-only, so "psa 10" and "PSA10" both count as PSA text.
    return variant.startsWith(QLatin1String("PSA"), Qt::CaseInsensitive);
}

// prefix (any letter case) followed by exactly two digits.
bool is_prefixed_code(const QString &text, QLatin1String prefix)
{
    // For prefix "PRB": "prb01" passes, while "PRB1" and "PRB012" fail on length.
    const qsizetype n = prefix.size();
    return text.size() == n + 2 && text.left(n).compare(prefix, Qt::CaseInsensitive) == 0
        && is_ascii_digit(text.at(n)) && is_ascii_digit(text.at(n + 1));
}

bool is_one_piece_code(const QString &text)
{
    // Accepts OP, ST, EB or PRB followed by two digits, or "P" on its own.
    return is_prefixed_code(text, QLatin1String("OP")) || is_prefixed_code(text, QLatin1String("ST"))
        || is_prefixed_code(text, QLatin1String("EB")) || is_prefixed_code(text, QLatin1String("PRB"))
        || text.compare(QLatin1String("P"), Qt::CaseInsensitive) == 0;
}

// Keys must be written exactly as _normalize_one_piece_set_name produces them (lowercase, dots
// kept, single spaces), or a lookup can never hit them.
const QHash<QString, QString> &one_piece_set_name_to_code()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("romance dawn"), QStringLiteral("OP01")},
        {QStringLiteral("paramount war"), QStringLiteral("OP02")},
        {QStringLiteral("pillars of strength"), QStringLiteral("OP03")},
        {QStringLiteral("kingdoms of intrigue"), QStringLiteral("OP04")},
        {QStringLiteral("awakening of the new era"), QStringLiteral("OP05")},
        {QStringLiteral("wings of the captain"), QStringLiteral("OP06")},
        {QStringLiteral("500 years in the future"), QStringLiteral("OP07")},
        {QStringLiteral("two legends"), QStringLiteral("OP08")},
        {QStringLiteral("emperors in the new world"), QStringLiteral("OP09")},
        {QStringLiteral("royal blood"), QStringLiteral("OP10")},
        {QStringLiteral("a fist of divine speed"), QStringLiteral("OP11")},
        {QStringLiteral("legacy of the master"), QStringLiteral("OP12")},
        {QStringLiteral("carrying on his will"), QStringLiteral("OP13")},
        {QStringLiteral("the three brothers ultra deck"), QStringLiteral("ST13")},
        {QStringLiteral("red edward.newgate"), QStringLiteral("ST15")},
        {QStringLiteral("green uta"), QStringLiteral("ST16")},
        {QStringLiteral("blue donquixote doflamingo"), QStringLiteral("ST17")},
        {QStringLiteral("purple monkey.d.luffy"), QStringLiteral("ST18")},
        {QStringLiteral("black smoker"), QStringLiteral("ST19")},
        {QStringLiteral("yellow charlotte katakuri"), QStringLiteral("ST20")},
        {QStringLiteral("starter deck ex gear 5"), QStringLiteral("ST21")},
        {QStringLiteral("tutorial deck"), QStringLiteral("ST01")},
        {QStringLiteral("premium booster"), QStringLiteral("PRB01")},
        {QStringLiteral("anime 25th collection"), QStringLiteral("EB02")},
        {QStringLiteral("extra booster memorial collection"), QStringLiteral("EB01")},
        {QStringLiteral("promo"), QStringLiteral("P")},
        {QStringLiteral("promotion"), QStringLiteral("P")},
        {QStringLiteral("promotional cards"), QStringLiteral("P")},
        {QStringLiteral("3d2y"), QStringLiteral("ST14")},
    };
    return table;
}

const QHash<QString, QString> &one_piece_variant_map()
{
    // Keys are lowercase and are looked up both as spaced text and with spaces removed. A value
    // that is empty makes the query builders treat the card as having no variant word.
    static const QHash<QString, QString> map = {
        {QStringLiteral("mangaaltart"), QStringLiteral("Manga")},
        {QStringLiteral("redmangaaltart"), QStringLiteral("Manga")},
        {QStringLiteral("bluemangaaltart"), QStringLiteral("Manga")},
        {QStringLiteral("greenmangaaltart"), QStringLiteral("Manga")},
        {QStringLiteral("purplemangaaltart"), QStringLiteral("Manga")},
        {QStringLiteral("blackmangaaltart"), QStringLiteral("Manga")},
        {QStringLiteral("yellowmangaaltart"), QStringLiteral("Manga")},
        {QStringLiteral("manga"), QStringLiteral("Manga")},
        {QStringLiteral("altart"), QStringLiteral("Alternate Art")},
        {QStringLiteral("alt art"), QStringLiteral("Alternate Art")},
        {QStringLiteral("fullart"), QStringLiteral("Full Art")},
        {QStringLiteral("full art"), QStringLiteral("Full Art")},
        {QStringLiteral("foil"), QStringLiteral("Foil")},
        {QStringLiteral("holo"), QStringLiteral("Holo")},
        {QStringLiteral("silverfoil"), QStringLiteral("Foil")},
        {QStringLiteral("silver foil"), QStringLiteral("Foil")},
        {QStringLiteral("reprint"), QStringLiteral("reprint")},
        // The catalogue's plain print ("Leader - Base") is the unnamed product.
        {QStringLiteral("base"), QString()},
        {QStringLiteral("specialaltart"), QStringLiteral("Special Alt Art")},
        {QStringLiteral("parallel"), QStringLiteral("Parallel")},
    };
    return map;
}

const QHash<QString, QString> &pokemon_variant_map()
{
    static const QHash<QString, QString> map = {
        {QStringLiteral("ebgames"), QStringLiteral("EB Games")},
        {QStringLiteral("gamestop"), QStringLiteral("GameStop")},
        {QStringLiteral("stamped"), QStringLiteral("Stamped")},
        {QStringLiteral("pokemoncenter"), QStringLiteral("Pokemon Center")},
        {QStringLiteral("bestbuy"), QStringLiteral("Best Buy")},
        {QStringLiteral("pcstamp"), QStringLiteral("Pokemon Center")},
        {QStringLiteral("cosmosholo"), QStringLiteral("Cosmos Holo")},
        {QStringLiteral("reverseholo"), QStringLiteral("Reverse Holo")},
        {QStringLiteral("holo"), QStringLiteral("Holo")},
    };
    return map;
}

// Trace: "[mangaAltArt]" loses its brackets, becomes "manga Alt Art", misses the map as "manga alt
// art", then hits as "mangaaltart" and returns "Manga". Text with no entry comes back cleaned but
// otherwise as written.
QString normalize_variant_text(const std::optional<QString> &text, const QHash<QString, QString> &map)
{
    // Absent or empty text gives an empty string, which callers read as "no variant".
    if (!text || text->isEmpty())
        return QString();
    QString t = *text;
    t.remove(QLatin1Char('['));
    t.remove(QLatin1Char(']'));
    t = t.trimmed();
    // Catalogue rarities read "Super Rare - Foil": the print is after the dash.
    const qsizetype dash = t.indexOf(QLatin1String(" - "));
    // Only the first " - " splits; the 3 skips the dash and its two spaces.
    if (dash >= 0)
        t = t.mid(dash + 3).trimmed();

    // Variant names arrive camel-cased ("mangaAltArt").
    QString spaced;
    spaced.reserve(t.size() + 4);
    for (qsizetype i = 0; i < t.size(); ++i) {
        spaced += t.at(i);
        // A space goes in at each lower-to-upper boundary, so "AltArt" becomes "Alt Art" while
        // "PSA" stays whole.
        if (i + 1 < t.size() && is_ascii_lower(t.at(i)) && is_ascii_upper(t.at(i + 1)))
            spaced += QLatin1Char(' ');
    }
    t = spaced.simplified();

    const QString lower = t.toLower();
    const auto hit = map.constFind(lower);
    if (hit != map.constEnd())
        return hit.value();
    QString compact = lower;
    compact.remove(QLatin1Char(' '));
    const auto compact_hit = map.constFind(compact);
    if (compact_hit != map.constEnd())
        return compact_hit.value();
    return t;
}

// Whitespace collapsed, empties dropped, first occurrence kept.
QStringList dedupe(const QStringList &queries)
{
    // The query templates join empty words into doubled spaces; simplified() collapses these, so
    // templates that coincide once a word is empty are sent only once.
    QStringList out;
    for (const QString &q : queries) {
        const QString clean = q.simplified();
        if (!clean.isEmpty() && !out.contains(clean))
            out << clean;
    }
    return out;
}

// Renders a JSON value as text for log lines and error messages; an absent field reads "missing".
QString value_text(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Undefined:
        return QStringLiteral("missing");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers inside the bound print without a decimal part, so 1250.0 prints "1250";
        // other values use the shortest form, so 12.5 prints "12.5".
        if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return QString();
}

// A number, or text that reads wholly as one.
std::optional<double> numeric_value(const QJsonValue &value)
{
    // " 12.5 " gives 12.5; "abc", booleans, null, arrays and objects give no value.
    double d = 0.0;
    if (value.isDouble()) {
        d = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        d = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

// The token as the service or curl may quote it back: as sent, and
// percent-encoded (hex digits in either case, space as '+').
QStringList token_forms(const QString &token)
{
    // For token "a b/c": encoded is "a%20b%2Fc" and form_encoded is "a+b%2Fc", because the second
    // call leaves spaces unencoded and then turns them into '+'.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(token));
    QString form_encoded = QString::fromLatin1(QUrl::toPercentEncoding(token, " "));
    form_encoded.replace(QLatin1Char(' '), QLatin1Char('+'));
    QStringList forms{token, encoded, form_encoded};
    // A token made only of unreserved characters yields three equal forms, which collapse to one.
    forms.removeDuplicates();
    // Longest first, so no shorter form leaves part of a longer one behind.
    std::sort(forms.begin(), forms.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    return forms;
}

// Answers, error texts and addresses may quote the token; it must never reach the log.
QString without_token(QString text, const QString &token)
{
    if (token.isEmpty())
        return text;
    for (const QString &form : token_forms(token))
        text.replace(form, QStringLiteral("***"), Qt::CaseInsensitive);
    return text;
}

void emit_line(const LogSink &log, const QString &line)
{
    // A sink that is not set drops the line.
    if (log)
        log(line);
}

// The caller's sink behind a filter that takes the token out of every line.
LogSink scrubbed(const PriceChartingOptions &options)
{
    // With no sink, or no token to hide, the caller's sink is returned as it is. The lambda
    // captures copies of both, so it stays usable after options is gone.
    if (!options.log || options.token.isEmpty())
        return options.log;
    return [log = options.log, token = options.token](const QString &line) { log(without_token(line, token)); };
}

} // namespace

PriceFetchSnapshot snapshot_card_for_price_fetch(const Card &card)
{
    // The snapshot holds its own copies of the card's fields; set details are filled only when the
    // card has a set.
    PriceFetchSnapshot s;
    s.name = card.name;
    s.card_number = card.card_number;
    s.rarity = card.rarity;
    s.set_id = card.set_id;
    if (card.set)
        s.set = PriceFetchSnapshot::SetInfo{card.set->set_name, card.set->total};
    return s;
}

PriceChartingOptions PriceChartingOptions::from_config()
{
    const Config &c = config();
    PriceChartingOptions o;
    // A missing key leaves the token empty, which makes fetch_card_price throw; an empty
    // configured URL keeps the URL the options already hold.
    o.token = c.pricecharting_api_key.value_or(QString());
    if (!c.pricecharting_url.isEmpty())
        o.url = c.pricecharting_url;
    return o;
}

std::optional<double> fetch_card_price(const PriceFetchSnapshot &card, const std::optional<QString> &variant)
{
    // Configuration is read again on every call.
    return fetch_card_price(card, variant, PriceChartingOptions::from_config());
}

std::optional<double> fetch_card_price(const PriceFetchSnapshot &card, const std::optional<QString> &variant,
                                       const PriceChartingOptions &options)
{
    // Thrown before any request is made, so no query is sent without a token.
    if (options.token.isEmpty())
        throw PriceLookupError("Missing PriceCharting token.");

    // A copy, so the scrubbing sink replaces the raw one without touching the caller's options.
    PriceChartingOptions safe = options;
    safe.log = scrubbed(options);
    PriceChartingMiss miss;
    const auto match = _fetch_pricecharting_json_for_queries(_price_queries_for_card(card, variant), safe, &miss);
    // If any query got a product-level error answer, the result is "no price" even when other
    // queries failed. An empty query list records nothing and also ends in "no price".
    if (!match) {
        // "No price" only when the service said so; a service that could not
        // be asked is a failure the user should hear about.
        if (!miss.no_product && !miss.failure.isEmpty())
            throw PriceLookupError(
                QStringLiteral("PriceCharting could not be asked: %1").arg(miss.failure).toStdString());
        return std::nullopt;
    }
    emit_line(safe.log, kTag + QStringLiteral("matched query: ") + match->query);
    // The same variant that shaped the queries picks the PSA field to read.
    return _price_from_answer(match->answer, variant, safe.log);
}

QString to_string(PriceFetchStatus status)
{
    switch (status) {
    case PriceFetchStatus::Error:
        return QStringLiteral("error");
    case PriceFetchStatus::NoPrice:
        return QStringLiteral("no_price");
    case PriceFetchStatus::Unchanged:
        return QStringLiteral("unchanged");
    case PriceFetchStatus::Updated:
        return QStringLiteral("updated");
    }
    // A status outside the four known values maps to "error".
    return QStringLiteral("error");
}

std::pair<PriceFetchStatus, std::optional<double>>
classify_price_fetch_result(const std::optional<double> &old_price, const std::optional<double> &price,
                            const std::optional<QString> &error)
{
    // An error wins over any price; the returned price is set only for Unchanged and Updated.
    if (error)
        return {PriceFetchStatus::Error, std::nullopt};
    if (!price)
        return {PriceFetchStatus::NoPrice, std::nullopt};
    // An absent old price counts as 0. With old 4.5, a new 4.50005 is Unchanged, while 4.51 is
    // Updated; a first price of 0 is Unchanged.
    if (std::fabs(*price - old_price.value_or(0.0)) < 0.0001)
        return {PriceFetchStatus::Unchanged, price};
    return {PriceFetchStatus::Updated, price};
}

double usd_to_aud(double amount_usd)
{
    // Converted at USD_TO_AUD_RATE, then rounded half-even to cents.
    return round_half_even(amount_usd * USD_TO_AUD_RATE, 2);
}

double round_shop_price(double amount_aud)
{
    // Above 5 dollars prices go up to the next whole dollar (5.01 gives 6, 12.3 gives 13); 5.0 and
    // below keep one decimal place (4.24 gives 4.2).
    if (amount_aud > 5.0)
        return std::ceil(amount_aud);
    return round_half_even(amount_aud, 1);
}

double cents_to_shop_price(double cents)
{
    // Cents become US dollars, then AUD, then a shop price: 1250 cents is 12.50 USD before
    // conversion.
    return round_shop_price(usd_to_aud(cents / 100.0));
}

QStringList _price_queries_for_card(const PriceFetchSnapshot &card, const std::optional<QString> &variant)
{
    const QString name = card.name.trimmed();
    const QString number = card.card_number.value_or(QString()).trimmed();
    const QString rarity = card.rarity.value_or(QString()).trimmed();
    const QString set_id = card.set_id.value_or(QString()).trimmed();
    const QString set_name = card.set ? card.set->set_name.trimmed() : QString();
    const std::optional<int> set_total = card.set ? card.set->total : std::nullopt;

    const auto [one_piece, set_code] = _resolve_one_piece_set_code(set_id, set_name);
    // The One Piece path needs both a resolved set code and a card number; a One Piece card with
    // no number falls through to the Pokemon query.
    if (one_piece && !set_code.isEmpty() && !number.isEmpty()) {
        std::optional<QString> psa_variant;
        std::optional<QString> explicit_variant;
        if (variant) {
            if (is_psa_text(*variant))
                psa_variant = *variant;
            else
                explicit_variant = *variant;
        }
        // Numbers are left-padded to three digits: "1" becomes "001", while "1234" is kept whole.
        // PSA text is kept raw for the end of each query; any other variant is normalized, and so
        // is the rarity.
        return _build_one_piece_queries(name, set_code, number.rightJustified(3, QLatin1Char('0')), set_name,
                                        psa_variant, _normalize_one_piece_variant_text(explicit_variant),
                                        _normalize_one_piece_variant_text(rarity),
                                        _one_piece_rarity_uses_standard_base_lookup(rarity));
    }
    // Pokemon cards get exactly one query.
    return {_build_pokemon_query(name, number, set_id, set_name, set_total, variant)};
}

std::pair<bool, QString> _resolve_one_piece_set_code(const QString &set_id, const QString &set_name)
{
    QString id = set_id.trimmed();
    // The id prefix is stripped here regardless of case, so "op_op01" resolves to "OP01" and "p"
    // to "P".
    if (id.startsWith(QLatin1String("op_"), Qt::CaseInsensitive))
        id = id.mid(3);
    if (is_one_piece_code(id))
        return {true, id.toUpper()};

    const auto &table = one_piece_set_name_to_code();
    // With no code in the id, the set name is normalized and looked up; "Romance_Dawn" gives
    // "romance dawn" and then "OP01".
    const auto hit = table.constFind(_normalize_one_piece_set_name(set_name.trimmed()));
    if (hit != table.constEnd())
        return {true, hit.value()};
    return {false, QString()};
}

QString _normalize_one_piece_set_name(const QString &set_name)
{
    QString s = set_name.toLower().trimmed();
    s.replace(QLatin1Char('_'), QLatin1Char(' '));
    s.replace(QLatin1Char('-'), QLatin1Char(' '));
    QString kept;
    kept.reserve(s.size());
    for (const QChar c : std::as_const(s)) {
        // Characters are tested after lowercasing and only ASCII letters pass, so punctuation and
        // non-ASCII letters are dropped: "500 Years in the Future!" gives "500 years in the
        // future".
        if (is_ascii_lower(c) || is_ascii_digit(c) || c == QLatin1Char('.') || c.isSpace())
            kept += c;
    }
    return kept.simplified();
}

QString _normalize_one_piece_variant_text(const std::optional<QString> &text)
{
    return normalize_variant_text(text, one_piece_variant_map());
}

QString _normalize_pokemon_variant_text(const std::optional<QString> &text)
{
    return normalize_variant_text(text, pokemon_variant_map());
}

bool _one_piece_rarity_uses_standard_base_lookup(const QString &rarity)
{
    const QString r = rarity.trimmed().toLower();
    if (r.isEmpty())
        return false;
    // Both parts are needed: "Super Rare - Foil" is true, while "Super Rare" and "Rare - Foil" are
    // false.
    return (r.contains(QLatin1String("super rare")) || r.contains(QLatin1String("secret rare")))
        && r.contains(QLatin1String("foil"));
}

QStringList _build_one_piece_queries(const QString &card_name, const QString &set_code,
                                     const QString &card_number, const QString &set_name,
                                     const std::optional<QString> &psa_variant,
                                     const QString &explicit_variant_text,
                                     const QString &rarity_variant_text, bool standard_base)
{
    const QString n = card_name.trimmed();
    const QString code = set_code + QLatin1Char('-') + card_number;
    const QString &e = explicit_variant_text;
    const QString &r = rarity_variant_text;
    const auto join = [](std::initializer_list<QString> words) { return QStringList(words).join(QLatin1Char(' ')); };
    const QString base = QStringLiteral("base");
    const QString standard = QStringLiteral("standard");

    // The order of q is the order queries are sent, and fetching stops at the first success, so
    // the more specific forms come first.
    QStringList q;
    if (psa_variant) {
        const QString &p = *psa_variant;
        // For PSA cards the grade text ends every query; a rarity that uses the standard lookup,
        // or an empty one, tries "base", bare and "standard" forms.
        if (standard_base || r.isEmpty())
            q = {join({n, base, code, p}), join({n, code, p}), join({n, standard, code, p})};
        else
            q = {join({n, r, code, p}), join({n, code, r, p}), join({n, code, p})};
    } else if (!e.isEmpty()) {
        // An explicit variant is tried before and after the code, and then the plain forms follow
        // as fallbacks.
        q = {join({n, e, code}), join({n, code, e})};
        if (standard_base)
            q << join({n, base, code}) << join({n, code}) << join({n, standard, code});
        else
            q << join({n, code});
    } else if (standard_base) {
        q = {join({n, base, code}), join({n, code}), join({n, standard, code})};
        if (!r.isEmpty())
            q << join({n, r, code});
    } else if (r.isEmpty() && !(!card_number.isEmpty() && is_ascii_upper(card_number.back()))) {
        q = {join({n, base, code, set_name}), join({n, code, set_name}), join({n, standard, code, set_name})};
    } else if (!r.isEmpty()) {
        // Rarity "Manga" gives "Nami Manga OP01-016", then "Nami OP01-016 Manga", then "Nami
        // OP01-016".
        q = {join({n, r, code}), join({n, code, r}), join({n, code})};
    } else {
        q = {join({n, base, code}), join({n, code}), join({n, standard, code})};
    }
    return dedupe(q);
}

QString _build_pokemon_query(const QString &card_name, const QString &card_number, const QString &set_id,
                             const QString &set_name, std::optional<int> set_total,
                             const std::optional<QString> &variant)
{
    const bool psa = variant && is_psa_text(*variant);
    // PSA text is never placed after the name; it goes raw at the end instead.
    const QString v = variant ? _normalize_pokemon_variant_text(variant) : QString();

    QStringList parts{card_name};
    if (!v.isEmpty() && !psa)
        parts << v;
    else if (!card_name.contains(QLatin1Char('[')))
        parts << QStringLiteral("base");

    // Promo sets are listed under one product line per language.
    const bool promo = set_name.contains(QLatin1String("PROMO")) || set_name.contains(QLatin1String("Promo"))
        || set_name.contains(QLatin1String("promo"));
    QString shown_set_name = set_name;
    if (promo) {
        shown_set_name = set_id.endsWith(QLatin1String("_ja")) ? QStringLiteral("Pokemon Japanese Promo")
                                                               : QStringLiteral("Pokemon Promo");
    }

    // Trace: "Pikachu", "25", total 102, set "Base Set", no variant gives "Pikachu base 25/102
    // Base Set". With no total, or a total of 0, the bare number is used.
    if (set_total && *set_total != 0 && !card_number.isEmpty()) {
        if (set_id == QLatin1String("smp") || set_id == QLatin1String("smp_ja"))
            parts << card_number + QStringLiteral("/SM-P");
        else if (promo)
            parts << card_number;
        else
            parts << card_number + QLatin1Char('/') + QString::number(*set_total);
    } else {
        parts << card_number;
    }
    parts << shown_set_name;
    if (psa)
        parts << *variant;

    // Empty parts are removed so a missing number or set name leaves no doubled space.
    parts.removeAll(QString());
    return parts.join(QLatin1Char(' '));
}

std::optional<PriceChartingMatch> _fetch_pricecharting_json_for_queries(const QStringList &queries,
                                                                        const PriceChartingOptions &options,
                                                                        PriceChartingMiss *miss)
{
    const LogSink log = scrubbed(options);
    PriceChartingMiss local;
    // The local record lets the loop write unconditionally when the caller passes no miss.
    PriceChartingMiss &why = miss ? *miss : local;
    for (const QString &q : queries) {
        // Checked before each request, so a stop takes effect between queries and not during one.
        if (options.stop.stopped()) {
            emit_line(log, kTag + QStringLiteral("stopped before: ") + q);
            return std::nullopt;
        }
        emit_line(log, kTag + QStringLiteral("fetching: ") + q);
        QJsonObject answer;
        try {
            const HttpResponse response = HttpClient::shared().get(
                options.url, {{QStringLiteral("t"), options.token}, {QStringLiteral("q"), q}}, options.timeout_ms);
            raise_for_status(response);
            QJsonParseError parse_error;
            const QJsonDocument doc = QJsonDocument::fromJson(response.body, &parse_error);
            // Invalid JSON and a body that is not an object throw into the catch below, as request
            // errors do.
            if (parse_error.error != QJsonParseError::NoError)
                throw std::runtime_error("invalid JSON: " + parse_error.errorString().toStdString());
            if (!doc.isObject())
                throw std::runtime_error("answer is not a JSON object");
            answer = doc.object();
        } catch (const std::exception &e) {
            emit_line(log, kTag + QStringLiteral("request error for ") + q + QStringLiteral(": ")
                               + QString::fromUtf8(e.what()));
            why.failure = without_token(QString::fromUtf8(e.what()), options.token);
            continue;
        }
        // Success requires the status field to equal exactly "success"; any other answer counts as
        // an error answer.
        if (answer.value(QLatin1String("status")).toString() == QLatin1String("success"))
            return PriceChartingMatch{answer, q};
        const QString message = value_text(answer.value(QLatin1String("error-message")));
        emit_line(log, kTag + QStringLiteral("error: ") + message);
        // An error answer about the product is an answer; one about the
        // request itself (a bad key, say) is a failure.
        const QString lower = message.toLower();
        // Classified by keywords: "No product matched" sets no_product, while a message mentioning
        // none of these words is recorded as a failure.
        if (lower.contains(QLatin1String("product")) || lower.contains(QLatin1String("match")) ||
            lower.contains(QLatin1String("not found")))
            why.no_product = true;
        else
            why.failure = without_token(message.isEmpty() ? QStringLiteral("error answer") : message, options.token);
    }
    return std::nullopt;
}

QStringList psa_fallback_fields(int grade)
{
    // Grades 7 to 10 each have an ordered list of fields to try; any other grade gets an empty
    // list, which makes _price_from_answer read loose-price.
    switch (grade) {
    case 7:
        return {QStringLiteral("cib-price"), QStringLiteral("loose-price")};
    case 8:
        return {QStringLiteral("new-price"), QStringLiteral("graded-price"), QStringLiteral("cib-price"),
                QStringLiteral("loose-price")};
    case 9:
        return {QStringLiteral("graded-price"), QStringLiteral("new-price"), QStringLiteral("loose-price")};
    case 10:
        return {QStringLiteral("manual-only-price"), QStringLiteral("graded-price"), QStringLiteral("new-price"),
                QStringLiteral("loose-price")};
    default:
        return {};
    }
}

std::optional<int> _psa_grade(const QString &variant)
{
    // The grade is the second word: "PSA 10" gives 10, while "PSA10" (one word) and "PSA ten" give
    // none.
    if (!is_psa_text(variant))
        return std::nullopt;
    const QStringList words = variant.simplified().split(QLatin1Char(' '));
    if (words.size() < 2)
        return std::nullopt;
    bool ok = false;
    const int grade = words.at(1).toInt(&ok);
    if (!ok)
        return std::nullopt;
    return grade;
}

std::optional<double> _price_from_answer(const QJsonObject &answer, const std::optional<QString> &variant,
                                         const LogSink &log)
{
    // No readable grade reads as grade 0, which has no fallback list.
    const int grade = variant ? _psa_grade(*variant).value_or(0) : 0;
    const QStringList fields = psa_fallback_fields(grade);

    // Starts as undefined, so if no field is found numeric_value rejects it and there is no price.
    QJsonValue picked(QJsonValue::Undefined);
    if (!fields.isEmpty()) {
        const QString prefix = kTag + QStringLiteral("PSA ") + QString::number(grade);
        // Grade 9 tries graded-price, then new-price, then loose-price. A present field that is
        // not numeric stops the walk and yields no price.
        for (const QString &field : fields) {
            const QJsonValue value = answer.value(field);
            emit_line(log, prefix + QStringLiteral(" check field '") + field + QStringLiteral("': ")
                               + value_text(value));
            // 0 is a price: only a missing or null field falls through.
            if (!value.isUndefined() && !value.isNull()) {
                picked = value;
                emit_line(log, prefix + QStringLiteral(" using '") + field + QStringLiteral("' = ")
                                   + value_text(value));
                break;
            }
        }
    } else {
        // Non-PSA variants and grades without a fallback list always read loose-price.
        picked = answer.value(QLatin1String("loose-price"));
        emit_line(log, kTag + QStringLiteral("using 'loose-price' for this query: ") + value_text(picked));
    }

    const std::optional<double> cents = numeric_value(picked);
    if (!cents)
        return std::nullopt;
    // The field holds cents, as a number or numeric text; graded-price 4500 becomes 45.00 USD
    // before conversion and rounding.
    return cents_to_shop_price(*cents);
}

} // namespace torva
