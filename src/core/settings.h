#pragma once

#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

namespace torva {

// The per-installation settings: one map from key to value that keeps the
// order keys were read in, so unknown keys survive a save untouched.
class Settings {
public:
    Settings(); // the three defaults: email "", device_name "", theme "system"

    bool contains(const QString &key) const;
    QJsonValue value(const QString &key) const;
    QString string(const QString &key, const QString &fallback = QString()) const;
    void set(const QString &key, const QJsonValue &value);
    QStringList keys() const;

    // "email", "device_name", "theme", then the rest in read order.
    QByteArray to_json() const;

    // Lays the entries of a JSON object text over this map. Returns false and
    // sets *error when the text is not valid JSON; a non-object is ignored.
    bool merge_json(const QByteArray &json, QString *error);

private:
    QList<QPair<QString, QJsonValue>> m_entries;
};

// Defaults laid over by the file; failures print "Failed to load settings:".
Settings load_settings(const QString &path);

// Writes the whole map; a failure prints "Failed to save settings:".
bool save_settings(const QString &path, const Settings &settings);

} // namespace torva
