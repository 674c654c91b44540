#include "server/request_body.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace torva::server {

HttpError::HttpError(int status_, const QString &detail_)
    : std::runtime_error(detail_.toStdString()), status(status_), detail(detail_)
{
}

HttpError::HttpError(int status_, const QJsonValue &detail_)
    : std::runtime_error("request refused"), status(status_), detail(detail_)
{
}

BodyReader BodyReader::parse(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw HttpError(400, QStringLiteral("The body is not valid JSON: %1 at offset %2.")
                                 .arg(error.errorString())
                                 .arg(error.offset));
    if (!doc.isObject())
        throw HttpError(400, QStringLiteral("The body must be a JSON object."));
    return BodyReader(doc.object());
}

BodyReader::BodyReader(QJsonObject object, QString where) : m_object(std::move(object)), m_where(std::move(where)) {}

bool BodyReader::has(const QString &key) const
{
    return m_object.contains(key);
}

void BodyReader::fail(const QString &key, const QString &message)
{
    m_errors.append(QJsonObject{{QStringLiteral("loc"), QJsonArray{m_where, key}}, {QStringLiteral("msg"), message}});
}

std::optional<QJsonValue> BodyReader::value(const QString &key, bool required)
{
    const QJsonValue v = m_object.value(key);
    if (v.isUndefined() || v.isNull()) {
        if (required)
            fail(key, QStringLiteral("field required"));
        return std::nullopt;
    }
    return v;
}

QString BodyReader::text(const QString &key)
{
    if (!value(key, true))
        return QString();
    return opt_text(key).value_or(QString());
}

std::optional<QString> BodyReader::opt_text(const QString &key)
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

std::optional<int> BodyReader::opt_integer(const QString &key)
{
    const std::optional<QJsonValue> v = value(key, false);
    if (!v)
        return std::nullopt;
    const double d = v->toDouble(std::numeric_limits<double>::quiet_NaN());
    if (!v->isDouble() || !std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max()) {
        fail(key, QStringLiteral("must be a whole number"));
        return std::nullopt;
    }
    return static_cast<int>(d);
}

int BodyReader::integer(const QString &key)
{
    if (!value(key, true))
        return 0;
    return opt_integer(key).value_or(0);
}

std::optional<double> BodyReader::opt_number(const QString &key)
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

double BodyReader::number(const QString &key)
{
    if (!value(key, true))
        return 0.0;
    return opt_number(key).value_or(0.0);
}

bool BodyReader::boolean(const QString &key, std::optional<bool> fallback)
{
    const std::optional<QJsonValue> v = value(key, !fallback.has_value());
    if (!v)
        return fallback.value_or(false);
    if (!v->isBool()) {
        fail(key, QStringLiteral("must be true or false"));
        return fallback.value_or(false);
    }
    return v->toBool();
}

QJsonArray BodyReader::list(const QString &key, bool required)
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

BodyReader BodyReader::nested(const QJsonValue &value_, const QString &where)
{
    if (!value_.isObject()) {
        m_errors.append(QJsonObject{{QStringLiteral("loc"), QJsonArray{m_where, where}},
                                    {QStringLiteral("msg"), QStringLiteral("must be an object")}});
        return BodyReader(QJsonObject(), m_where + QLatin1Char('.') + where);
    }
    return BodyReader(value_.toObject(), m_where + QLatin1Char('.') + where);
}

void BodyReader::merge_errors(const BodyReader &other)
{
    for (const QJsonValue &e : other.m_errors)
        m_errors.append(e);
}

void BodyReader::finish() const
{
    if (!m_errors.isEmpty())
        throw HttpError(422, QJsonValue(m_errors));
}

} // namespace torva::server
