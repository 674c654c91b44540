/*
 * Keeps a JSON object mapping card ids to picture paths in one file under the data folder. Each
 * change reads the whole map from disk, edits it and writes it back through a temporary file.
 * Failures surface as std::runtime_error through fail(), except in attached_image_path, which
 * treats them as no picture.
 */
#include "data/db/attached_images.h"

#include "core/paths.h"
#include "core/safe_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <stdexcept>

namespace torva {

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

// The whole map; an absent file is an empty map. A damaged file is an error
// rather than an empty map, so the next write cannot wipe the other entries.
QJsonObject read_map()
{
    QFile file(attached_images_file());
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("could not read %1: %2").arg(file.fileName(), file.errorString()));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // A file that parses but holds an array or a scalar is reported as damaged, like a syntax
    // error.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(QStringLiteral("%1 is damaged: %2").arg(file.fileName(), error.errorString()));
    return doc.object();
}

void write_map(const QJsonObject &map)
{
    QSaveFile file(attached_images_file());
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("could not write %1: %2").arg(file.fileName(), file.errorString()));
    file.write(QJsonDocument(map).toJson(QJsonDocument::Indented));
    if (!file.commit())
        fail(QStringLiteral("could not write %1: %2").arg(file.fileName(), file.errorString()));
}

} // namespace

QString attached_images_file()
{
    return paths().data_dir + QStringLiteral("/attached_images.json");
}

std::optional<QString> attached_image_path(const QString &card_id)
{
    try {
        const QJsonValue v = read_map().value(card_id);
        // An empty string or a non-string value stored under the id counts as no picture.
        if (v.isString() && !v.toString().isEmpty())
            return v.toString();
    } catch (const std::runtime_error &) {
        // Unreadable map: the card simply shows no attached picture.
    }
    return std::nullopt;
}

void set_attached_image_path(const QString &card_id, const QString &path)
{
    QJsonObject map = read_map();
    map.insert(card_id, path);
    write_map(map);
}

void remove_attached_image(const QString &card_id)
{
    QJsonObject map = read_map();
    const QJsonValue v = map.value(card_id);
    // An id that is not in the map returns without rewriting the file.
    if (v.isUndefined())
        return;
    map.remove(card_id);
    write_map(map);
    // The map is written before the file is deleted, so a failed write throws with the picture
    // still on disk; a path outside images_dir is only forgotten.
    if (v.isString() && is_inside_folder(paths().images_dir, v.toString()))
        QFile::remove(v.toString());
}

QString attached_image_target(const QString &card_uuid, const QString &source_file)
{
    if (card_uuid.isEmpty())
        fail(QStringLiteral("the card has no uuid"));
    // The extension comes from the source's file name alone; an empty result means it is none of
    // the accepted picture types.
    const QString ext = picture_extension(QFileInfo(source_file).fileName());
    if (ext.isEmpty())
        fail(QStringLiteral("%1 is not a picture (%2)")
                 .arg(QFileInfo(source_file).fileName(), picture_types().join(QStringLiteral(", "))));
    const QString images = QDir(paths().images_dir).absolutePath();
    return path_in_folder(images, safe_file_name(card_uuid) + ext);
}

} // namespace torva
