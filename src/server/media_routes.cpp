// Pictures the counters upload for cards. They are served back under
// /images/ by the server itself (see InventoryServer), without a sign-in,
// like any picture on the web; their addresses are relative unless
// TORVA_SERVER_PUBLIC_URL is set (see public_base).

#include "core/safe_paths.h"
#include "data/net/api_records.h"
#include "server/routes.h"
#include "server/shared_sessions.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUuid>

namespace torva::server {

void add_media_routes(RouteTable &table)
{
    table.add("POST", QStringLiteral("/v1/cards/{}/image"), Access::Member, [](Request &r) {
        const std::optional<QByteArray> part = multipart_file(r.http, "file");
        if (!part)
            throw HttpError(422, QStringLiteral("Send the picture as multipart form data, in a part named file."));
        const Card card = card_or_404(r.worker, r.ids[0]);
        const ServerConfig &config = r.worker.config;
        const QByteArray &bytes = *part;
        if (bytes.size() > config.max_image_bytes)
            throw HttpError(413, QStringLiteral("The picture has %1 bytes; at most %2 are taken.")
                                     .arg(bytes.size())
                                     .arg(config.max_image_bytes));
        // The bytes decide; the name and type the client gave are not looked at.
        const QString type = sniff_picture_type(bytes);
        if (type.isEmpty())
            throw HttpError(415, QStringLiteral("The file is not a PNG, JPEG, GIF or WebP picture."));

        const QString dir = make_card_images_dir(config);
        const QString name = QUuid::createUuid().toString(QUuid::Id128) + picture_extension_for(type);
        const QString path = path_in_folder(dir, name);
        QSaveFile file(path);
        // Owner-only like the database: the server serves them, nobody else reads them.
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || file.write(bytes) != bytes.size() || !file.commit())
            throw std::runtime_error(("could not store the picture: " + file.errorString()).toStdString());

        std::optional<QString> previous;
        try {
            previous = set_card_picture(r.worker.backend.database(), card.id, name);
        } catch (...) {
            QFile::remove(path);
            throw;
        }
        if (previous && *previous != name) {
            try {
                QFile::remove(path_in_folder(dir, *previous));
            } catch (const std::runtime_error &) {
                // A recorded name that is no plain file name was never ours to remove.
            }
        }
        return Reply{to_json(card, public_base(r) + QStringLiteral("/images/") + name)};
    });
}

} // namespace torva::server
