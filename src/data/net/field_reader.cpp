/*
 * Wraps one JSON object and a location name, and records every problem found instead of stopping
 * at the first. Each typed getter reads through value(), which treats a missing member and null
 * alike. A wrong type records an error and returns none or a zero default, so a reader can go on
 * and gather all errors. nested() builds a child reader whose location extends this one's path.
 * The child's errors reach the parent only through merge_errors(), and error_text() flattens the
 * list into one line.
 */
#include "data/net/field_reader.h"

#include <QStringList>

#include <cmath>
#include <limits>

namespace torva {

FieldReader::FieldReader(QJsonObject object, QString where) : m_object(std::move(object)), m_where(std::move(where)) {}

bool FieldReader::has(const QString &key) const
{
    return m_object.contains(key);
}

void FieldReader::fail(const QString &key, const QString &message)
{
    m_errors.append(QJsonObject{{QStringLiteral("loc"), QJsonArray{m_where, key}}, {QStringLiteral("msg"), message}});
}

// Missing and null both give none. Only a required read records "field required", so optional
// getters never fail on absence.
std::optional<QJsonValue> FieldReader::value(const QString &key, bool required)
{
    const QJsonValue v = m_object.value(key);
    if (v.isUndefined() || v.isNull()) {
        if (required)
            fail(key, QStringLiteral("field required"));
        return std::nullopt;
    }
    return v;
}

QString FieldReader::text(const QString &key)
{
    // The required check comes first, so a missing member records one "field required" error and a
    // wrong type records only "must be text".
    if (!value(key, true))
        return QString();
    return opt_text(key).value_or(QString());
}

std::optional<QString> FieldReader::opt_text(const QString &key)
{
    const std::optional<QJsonValue> v = value(key, false);
    if (!v)
        return std::nullopt;
    if (!v->isString()) {
        fail(key, QStringLiteral("must be text"));
        return std::nullopt;
    }
    // PostgreSQL refuses a NUL in any text, so no back end may store one.
    if (v->toString().contains(QChar(0))) {
        fail(key, QStringLiteral("must not contain the NUL character"));
        return std::nullopt;
    }
    return v->toString();
}

std::optional<int> FieldReader::opt_integer(const QString &key)
{
    const std::optional<QJsonValue> v = value(key, false);
    if (!v)
        return std::nullopt;
    // The NaN fallback makes a non-number fail the finiteness test. The range check runs before
    // the cast, because casting an out-of-range double to int is undefined. Worked cases: 3.0
    // gives 3, while 3.5 and 3e10 fail.
    const double d = v->toDouble(std::numeric_limits<double>::quiet_NaN());
    if (!v->isDouble() || !std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max()) {
        fail(key, QStringLiteral("must be a whole number"));
        return std::nullopt;
    }
    return static_cast<int>(d);
}

int FieldReader::integer(const QString &key)
{
    if (!value(key, true))
        return 0;
    return opt_integer(key).value_or(0);
}

std::optional<double> FieldReader::opt_number(const QString &key)
{
    const std::optional<QJsonValue> v = value(key, false);
    if (!v)
        return std::nullopt;
    if (!v->isDouble() || !std::isfinite(v->toDouble())) {
        fail(key, QStringLiteral("must be a number"));
        return std::nullopt;
    }
    return v->toDouble();
}

double FieldReader::number(const QString &key)
{
    if (!value(key, true))
        return 0.0;
    return opt_number(key).value_or(0.0);
}

bool FieldReader::boolean(const QString &key, std::optional<bool> fallback)
{
    // With no fallback the member is required. With a fallback, a missing, null or wrong-typed
    // member returns it, and a wrong type still records an error.
    const std::optional<QJsonValue> v = value(key, !fallback.has_value());
    if (!v)
        return fallback.value_or(false);
    if (!v->isBool()) {
        fail(key, QStringLiteral("must be true or false"));
        return fallback.value_or(false);
    }
    return v->toBool();
}

QJsonArray FieldReader::list(const QString &key, bool required)
{
    const std::optional<QJsonValue> v = value(key, required);
    if (!v)
        return {};
    if (!v->isArray()) {
        fail(key, QStringLiteral("must be a list"));
        return {};
    }
    return v->toArray();
}

FieldReader FieldReader::nested(const QJsonValue &value_, const QString &where)
{
    // The error goes into this reader, and an empty child is returned, so the child's required
    // reads add "field required" errors of their own. For example, where "items" under "body"
    // gives the child location "body.items".
    if (!value_.isObject()) {
        m_errors.append(QJsonObject{{QStringLiteral("loc"), QJsonArray{m_where, where}},
                                    {QStringLiteral("msg"), QStringLiteral("must be an object")}});
        return FieldReader(QJsonObject(), m_where + QLatin1Char('.') + where);
    }
    return FieldReader(value_.toObject(), m_where + QLatin1Char('.') + where);
}

void FieldReader::merge_errors(const FieldReader &other)
{
    // Errors are copied in order. Without this call the child's errors never reach ok() or
    // errors().
    for (const QJsonValue &e : other.m_errors)
        m_errors.append(e);
}

QString FieldReader::error_text() const
{
    QStringList parts;
    for (const QJsonValue &e : m_errors) {
        const QJsonObject o = e.toObject();
        QStringList loc;
        for (const QJsonValue &p : o.value(QStringLiteral("loc")).toArray())
            loc << p.toString();
        // Worked case: loc ["body.items", "qty"] with msg "field required" becomes
        // "body.items.qty: field required".
        parts << loc.join(QLatin1Char('.')) + QStringLiteral(": ") + o.value(QStringLiteral("msg")).toString();
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace torva
