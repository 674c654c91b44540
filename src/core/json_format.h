#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QStringList>

namespace torva {

// Keys of the top-level JSON object in the order they appear in the text
// (QJsonObject sorts its keys, and settings.json must keep the file's order).
// Returns an empty list when the text does not start with an object.
QStringList json_object_key_order(const QByteArray &json);

// Writes a JSON value indented by `indent` spaces, ": " after keys, every
// character outside printable ASCII as a \u escape.
QByteArray json_dump_ascii(const QJsonValue &value, int indent = 2, int level = 0);
QByteArray json_quote_ascii(const QString &text);

} // namespace torva
