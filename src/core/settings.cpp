/*
 * Keeps settings as an ordered list of key/value pairs, so every lookup is a linear scan and each
 * key keeps its first position. Reading starts from the three defaults and lays the file's object
 * over them through merge_json, in the file's key order. Saving writes to_json through a temporary
 * file and copies the old file to the backup before the new one replaces it.
 */
#include "core/settings.h"

#include "core/json_format.h"
#include "core/log.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace torva {

Settings::Settings()
{
    // The three defaults come first in this order; set() on these keys later replaces the value in
    // place.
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
    // An absent key gives Undefined, which string() turns into its fallback like any non-string
    // value, such as a number stored under theme.
    return QJsonValue(QJsonValue::Undefined);
}

QString Settings::string(const QString &key, const QString &fallback) const
{
    const QJsonValue v = value(key);
    return v.isString() ? v.toString() : fallback;
}

void Settings::set(const QString &key, const QJsonValue &value)
{
    // An existing key keeps its position and only its value changes; a new key goes to the end,
    // which is the order to_json keeps after the first three.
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
    // The three known keys lead wherever they sit in the map; every other key follows in map
    // order.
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
    // Valid JSON that is no object, such as [1], changes nothing and still counts as success;
    // read_settings rejects it separately.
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

SettingsRead read_settings(const QString &path)
{
    SettingsRead out;
    QFile file(path);
    // A missing file is no error: the result keeps the defaults and an empty error.
    if (!file.exists())
        return out;
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = file.errorString();
        return out;
    }
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        out.error = file.errorString();
        return out;
    }
    // Merging into a fresh copy means a failed parse leaves out.settings at the untouched
    // defaults.
    Settings merged;
    if (!merged.merge_json(text, &out.error))
        return out;
    // Anything else would be lost at the next save.
    if (!QJsonDocument::fromJson(text).isObject()) {
        out.error = QStringLiteral("not a JSON object");
        return out;
    }
    out.settings = merged;
    return out;
}

Settings load_settings(const QString &path, QString *error)
{
    SettingsRead read = read_settings(path);
    if (!read.error.isEmpty())
        log_line(QStringLiteral("Failed to load settings: ") + path + QStringLiteral(": ") + read.error);
    if (error)
        *error = read.error;
    return read.settings;
}

QString settings_backup_path(const QString &path)
{
    return path + QStringLiteral(".bak");
}

bool save_settings(const QString &path, const Settings &settings)
{
    auto fail = [](const QString &reason) {
        log_line(QStringLiteral("Failed to save settings: ") + reason);
        return false;
    };
    // Nothing replaces path until commit(), and an uncommitted QSaveFile is discarded, so each
    // early return below leaves the old settings file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if (file.write(settings.to_json()) < 0)
        return fail(file.errorString());
    // The previous file is copied aside only once the new one is written,
    // so a failed save leaves the old backup too.
    if (QFileInfo(path).isFile()) {
        const QString backup = settings_backup_path(path);
        // The copy goes to a staging name first, so an existing backup is only replaced by a
        // complete copy; a failed rename removes the staging file and stops before commit.
        const QString staged = backup + QStringLiteral(".new");
        QFile::remove(staged);
        if (!QFile::copy(path, staged))
            return fail(QStringLiteral("could not copy %1 to %2").arg(path, staged));
        QFile::remove(backup);
        if (!QFile::rename(staged, backup)) {
            QFile::remove(staged);
            return fail(QStringLiteral("could not keep a backup as ") + backup);
        }
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

} // namespace torva
