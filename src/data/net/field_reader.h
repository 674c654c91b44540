#pragma once

// Reading the members of a JSON body with every wrong shape collected, so
// a sender learns all of its mistakes at once. The inventory server answers
// the collected errors with 422; the program's readers of the same bodies
// turn them into ApiFormatError.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace torva {

class FieldReader {
public:
    explicit FieldReader(QJsonObject object, QString where = QStringLiteral("body"));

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
    FieldReader nested(const QJsonValue &value, const QString &where);
    void merge_errors(const FieldReader &other);

    // A value of the right shape that still cannot be taken (a duplicate,
    // an unknown key), listed with the shape errors.
    void reject(const QString &key, const QString &message) { fail(key, message); }
    // True while no error has been recorded.
    bool ok() const { return m_errors.isEmpty(); }
    // Each error as {"loc": [where, member], "msg": why}.
    const QJsonArray &errors() const { return m_errors; }
    // The errors on one line: "body.member: why; ...".
    QString error_text() const;

private:
    void fail(const QString &key, const QString &message);
    std::optional<QJsonValue> value(const QString &key, bool required);

    QJsonObject m_object;
    QString m_where;
    QJsonArray m_errors;
};

} // namespace torva
