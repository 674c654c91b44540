#include "core/settings.h"

#include "core/json_format.h"
#include "core/log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace torva {

Settings::Settings()
{
    m_entries = {{QStringLiteral("email"), QString()},
                 {QStringLiteral("device_name"), QString()},
                 {QStringLiteral("theme"), QStringLiteral("system")}};
}

bool Settings::contains(const QString &key) const
{
    for (const auto &e : m_entries)
        if (e.first == key)
            return true;
    return false;
}

QJsonValue Settings::value(const QString &key) const
{
    for (const auto &e : m_entries)
        if (e.first == key)
            return e.second;
    return QJsonValue(QJsonValue::Undefined);
}

QString Settings::string(const QString &key, const QString &fallback) const
{
    const QJsonValue v = value(key);
    return v.isString() ? v.toString() : fallback;
}

void Settings::set(const QString &key, const QJsonValue &value)
{
    for (auto &e : m_entries) {
        if (e.first == key) {
            e.second = value;
            return;
        }
    }
    m_entries.append({key, value});
}

QStringList Settings::keys() const
{
    QStringList out;
    for (const auto &e : m_entries)
        out.append(e.first);
    return out;
}

QByteArray Settings::to_json() const
{
    static const QStringList first = {QStringLiteral("email"), QStringLiteral("device_name"),
                                      QStringLiteral("theme")};
    QList<QPair<QString, QJsonValue>> ordered;
    for (const QString &k : first)
        if (contains(k))
            ordered.append({k, value(k)});
    for (const auto &e : m_entries)
        if (!first.contains(e.first))
            ordered.append(e);
    if (ordered.isEmpty())
        return "{}";
    QByteArray out = "{\n";
    for (qsizetype i = 0; i < ordered.size(); ++i) {
        out += "  " + json_quote_ascii(ordered[i].first) + ": " + json_dump_ascii(ordered[i].second, 2, 1);
        out += (i + 1 < ordered.size()) ? ",\n" : "\n";
    }
    return out + "}";
}

bool Settings::merge_json(const QByteArray &json, QString *error)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError) {
        if (error)
            *error = err.errorString();
        return false;
    }
    if (!doc.isObject())
        return true;
    const QJsonObject obj = doc.object();
    QStringList order = json_object_key_order(json);
    // Duplicate keys: JSON keeps the last value, we keep the first position.
    order.removeDuplicates();
    for (const QString &key : order)
        if (obj.contains(key))
            set(key, obj.value(key));
    return true;
}

Settings load_settings(const QString &path)
{
    Settings s;
    QFile file(path);
    if (!file.exists())
        return s;
    if (!file.open(QIODevice::ReadOnly)) {
        log_line(QStringLiteral("Failed to load settings: ") + file.errorString());
        return s;
    }
    QString error;
    Settings merged = s;
    if (!merged.merge_json(file.readAll(), &error)) {
        log_line(QStringLiteral("Failed to load settings: ") + error);
        return s;
    }
    return merged;
}

bool save_settings(const QString &path, const Settings &settings)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        log_line(QStringLiteral("Failed to save settings: ") + file.errorString());
        return false;
    }
    file.write(settings.to_json());
    if (!file.commit()) {
        log_line(QStringLiteral("Failed to save settings: ") + file.errorString());
        return false;
    }
    return true;
}

} // namespace torva
