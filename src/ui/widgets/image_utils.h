#pragma once

#include "core/records.h"

#include <QImage>
#include <QObject>
#include <QPair>
#include <QPixmap>
#include <QRunnable>
#include <QSize>
#include <QString>

#include <memory>

class QLabel;

namespace torva {

inline constexpr QSize kThumbnailSize{160, 240};

// The logo picture scaled to fit `size` (aspect kept, smooth); cached per size.
QPixmap placeholder(QSize size = kThumbnailSize);

// Shows the placeholder in `label` at once and loads the card's small picture
// on the global thread pool; a result for an address the label no longer
// waits for (property "image_url") is dropped.
void load_small_image_for_list_async(QLabel *label, const Card &card, QSize size = kThumbnailSize);
// The same for a bare image address (set logos).
void load_small_image_for_list_async(QLabel *label, const QString &address, QSize size = kThumbnailSize);

// (small file path, large file path) of a card; the files may not exist yet.
QPair<QString, QString> get_card_image_paths(const Card &card);

// Downloads whichever picture has an address and no file yet, on the calling thread.
QPair<QString, QString> ensure_card_images_downloaded(const Card &card);

// --- Cache naming. Every cached file lies in IMAGES_DIR/{folder}/{file};
// folder and key pass through safe_file_name, so an id such as
// "../../x/evil" stays one name inside the cache, and the extension is one of
// the picture types. Plain ids keep their names. Pictures are downloaded into
// a temporary file, at most 8 MiB, and renamed into place when complete. ---

enum class ImageVariant { Small, Large };

// Extension of the last path segment of `address` with its leading point,
// as written; `fallback` when there is none or it is no picture type.
QString image_extension(const QString &address, const QString &fallback = QStringLiteral(".jpg"));
// image_cache_key when set, else the card id.
QString card_image_key(const Card &card);
// The set id, or "unknown_set".
QString card_image_folder(const Card &card);
// IMAGES_DIR/{safe folder}/{safe key}_{small|large}{ext}; creates the folder.
// `ext` must be a picture extension (from image_extension).
QString card_image_path(const Card &card, ImageVariant variant, const QString &ext);
// IMAGES_DIR/unknown_set/{md5 of address}_{small|large}{ext}; creates the folder.
QString address_image_path(const QString &address, ImageVariant variant = ImageVariant::Small);

// Where a thumbnail comes from: the address to fetch ("" for none) and its cache file.
struct ThumbnailSource {
    QString address;
    QString path;
};
// A card's picture on its own; a card without any address falls back to the
// web copy of the placeholder (config().placeholder_url), cached as ".png".
ThumbnailSource card_thumbnail_source(const Card &card, ImageVariant variant = ImageVariant::Small);
ThumbnailSource address_thumbnail_source(const QString &address);

// Writes through a temporary file in the same folder and renames it, so a
// reader never sees half a picture. Throws std::runtime_error on failure.
void write_file_atomically(const QString &path, const QByteArray &data);

// Carries a loader's result back to the GUI thread.
class ThumbnailSignals : public QObject {
    Q_OBJECT
signals:
    void finished(const QImage &image, const QString &address);
};

// Reads the cache file, or fetches and caches the address, on a pool thread.
// Touches no widget; always emits finished, with an empty image on failure.
class ThumbnailLoader : public QRunnable {
public:
    ThumbnailLoader(ThumbnailSource source, std::shared_ptr<ThumbnailSignals> carrier);
    void run() override;

private:
    ThumbnailSource m_source;
    std::shared_ptr<ThumbnailSignals> m_carrier;
};

// Loaders started and not yet delivered (GUI thread only).
int active_thumbnail_loaders();

} // namespace torva
