#pragma once

// Reading request bodies and queries with every wrong shape collected, so a
// client learns all of its mistakes from one 422 answer.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>

namespace torva::server {

// An answer other than success: status and the JSON "detail" to send.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const QString &detail);
    HttpError(int status, const QJsonValue &detail);
    int status;
    QJsonValue detail;
};

class BodyReader {
public:
    // Throws HttpError 400 when the body is not a JSON object.
    static BodyReader parse(const QByteArray &body);
    explicit BodyReader(QJsonObject object, QString where = QStringLiteral("body"));

    const QJsonObject &object() const { return m_object; }
    bool has(const QString &key) const;

    QString text(const QString &key);                          // required
    std::optional<QString> opt_text(const QString &key);       // null or missing: none
    int integer(const QString &key);                           // required whole number
    std::optional<int> opt_integer(const QString &key);
    double number(const QString &key);
    std::optional<double> opt_number(const QString &key);
    bool boolean(const QString &key, std::optional<bool> fallback = std::nullopt);
    QJsonArray list(const QString &key, bool required = true);
    // A nested object, reporting into this reader's errors.
    BodyReader nested(const QJsonValue &value, const QString &where);
    void merge_errors(const BodyReader &other);

    // A value of the right shape that still cannot be taken (a duplicate,
    // an unknown key), listed with the shape errors.
    void reject(const QString &key, const QString &message) { fail(key, message); }
    // True while no error has been recorded.
    bool ok() const { return m_errors.isEmpty(); }

    // Throws HttpError 422 with the field errors, when there are any.
    void finish() const;

private:
    void fail(const QString &key, const QString &message);
    std::optional<QJsonValue> value(const QString &key, bool required);

    QJsonObject m_object;
    QString m_where;
    QJsonArray m_errors;
};

} // namespace torva::server
