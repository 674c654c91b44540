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

// What reading the settings file gave.
struct SettingsRead {
    Settings settings; // the defaults laid over by the file
    // Why the file could not be used: it cannot be opened, is not valid
    // JSON, or holds no JSON object. Empty when it was read or is absent.
    QString error;
};

// Reads the file and prints nothing.
SettingsRead read_settings(const QString &path);

// Defaults laid over by the file; a failure prints "Failed to load
// settings: {path}: {reason}" and, given `error`, leaves the reason there.
Settings load_settings(const QString &path, QString *error = nullptr);

// "{path}.bak": where a save keeps the file it replaces.
QString settings_backup_path(const QString &path);

// Writes the whole map to a temporary file that then replaces `path`; the
// file it replaces is first copied to settings_backup_path(). A failure
// (the copy included) prints "Failed to save settings:" and leaves the
// settings file as it was.
bool save_settings(const QString &path, const Settings &settings);

} // namespace torva
