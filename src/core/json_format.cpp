/*
 * Writes JSON as indented, ASCII-only text and recovers the key order of a top-level object from
 * the raw bytes. json_object_key_order scans by hand, tracking nesting depth and jumping over
 * strings with skip_string so that braces or commas inside them never count, then hands each
 * depth-1 key back to QJsonDocument to decode its escapes. json_dump_ascii recurses over a
 * QJsonValue, quoting every string and key through json_quote_ascii and printing numbers through
 * dump_number.
 */
#include "core/json_format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace torva {

namespace {

// Only the four JSON whitespace bytes are skipped; anything else, a byte-order mark included,
// stops the scan.
int skip_ws(const QByteArray &s, int i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
        ++i;
    return i;
}

// Index just past the string that starts at s[i] == '"'.
int skip_string(const QByteArray &s, int i)
{
    // Steps over the opening quote. A backslash also skips the byte after it, so an escaped quote
    // never ends the string; an unterminated string returns at least s.size().
    ++i;
    while (i < s.size()) {
        if (s[i] == '\\')
            i += 2;
        else if (s[i] == '"')
            return i + 1;
        else
            ++i;
    }
    return i;
}

} // namespace

QStringList json_object_key_order(const QByteArray &json)
{
    QStringList keys;
    int i = skip_ws(json, 0);
    // The mark is only recognised at byte 0, so whitespace before it leaves i on the mark and the
    // '{' check fails.
    if (json.startsWith("\xEF\xBB\xBF"))
        i = skip_ws(json, 3);
    if (i >= json.size() || json[i] != '{')
        return keys;
    int depth = 0;
    // Turns true after the opening brace and after each depth-1 comma, so only the first string
    // after them (the key) is taken and the value string is skipped.
    bool expect_key = false;
    for (; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            const int end = skip_string(json, i);
            if (depth == 1 && expect_key) {
                // Decode the key with the JSON parser itself.
                const QByteArray doc = "[" + json.mid(i, end - i) + "]";
                keys.append(QJsonDocument::fromJson(doc).array().at(0).toString());
                expect_key = false;
            }
            // end - 1 because the loop's ++i then lands exactly on end.
            i = end - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
            if (depth == 1)
                expect_key = true;
        } else if (c == '}' || c == ']') {
            --depth;
            // Closing the top-level object ends the scan; any text after it is ignored.
            if (depth == 0)
                break;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    return keys;
}

QByteArray json_quote_ascii(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u >= 0x20 && u < 0x7f)
                out += static_cast<char>(u);
            else
                out += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
        }
    }
    out += '"';
    return out;
}

namespace {

QByteArray dump_number(double d)
{
    // Whole numbers under 1e15 print as integers (3.0 gives 3); the rest use 17 significant digits
    // so the double reads back unchanged.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
        return QByteArray::number(static_cast<qint64>(d));
    return QByteArray::number(d, 'g', 17);
}

} // namespace

QByteArray json_dump_ascii(const QJsonValue &value, int indent, int level)
{
    // With indent 2 at level 0, members get two spaces and the closing bracket none.
    const QByteArray pad(indent * (level + 1), ' ');
    const QByteArray close_pad(indent * level, ' ');
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return "null";
    case QJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    case QJsonValue::Double:
        return dump_number(value.toDouble());
    case QJsonValue::String:
        return json_quote_ascii(value.toString());
    case QJsonValue::Array: {
        const QJsonArray arr = value.toArray();
        if (arr.isEmpty())
            return "[]";
        QByteArray out = "[\n";
        for (qsizetype i = 0; i < arr.size(); ++i) {
            out += pad + json_dump_ascii(arr.at(i), indent, level + 1);
            out += (i + 1 < arr.size()) ? ",\n" : "\n";
        }
        return out + close_pad + "]";
    }
    case QJsonValue::Object: {
        const QJsonObject obj = value.toObject();
        if (obj.isEmpty())
            return "{}";
        QByteArray out = "{\n";
        qsizetype n = 0;
        // Members follow QJsonObject's iteration order, not the source text's.
        for (auto it = obj.begin(); it != obj.end(); ++it, ++n) {
            out += pad + json_quote_ascii(it.key()) + ": " + json_dump_ascii(it.value(), indent, level + 1);
            out += (n + 1 < obj.size()) ? ",\n" : "\n";
        }
        return out + close_pad + "}";
    }
    }
    return "null";
}

} // namespace torva
