/*
 * Builds cache paths for card pictures, downloads pictures into them, and fills list labels
 * without blocking the GUI. A path joins a set folder and either the card's image key or an MD5 of
 * a bare address with a size tag and an extension that image_extension has checked.
 * start_thumbnail shows a placeholder, tags the label with the address it is waiting for, and
 * queues a ThumbnailLoader on the global pool. The loader reads the cached file or downloads it,
 * then emits finished through a shared carrier; a queued handler on the GUI thread fills the label
 * if it still wants that address, then forgets the carrier.
 */
#include "ui/widgets/image_utils.h"

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/safe_paths.h"
#include "data/net/http_client.h"
#include "ui/resources_init.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>
#include <QVariant>

#include <stdexcept>

namespace torva {

namespace {

constexpr int kDownloadTimeoutMs = 20000;
// Card scans are a few hundred KiB; anything past this is not a picture we want.
constexpr qint64 kMaxPictureBytes = 8 * 1024 * 1024;
const QString kUnknownSet = QStringLiteral("unknown_set");

QString variant_tag(ImageVariant variant)
{
    return variant == ImageVariant::Small ? QStringLiteral("_small") : QStringLiteral("_large");
}

// Ids come from outside (catalogue, imports): each becomes one safe segment.
QString cache_dir(const QString &folder)
{
    const QString dir = path_in_folder(paths().images_dir, safe_file_name(folder));
    // mkpath runs on every path lookup, so the folder already exists when a download or a
    // QSaveFile later opens a file in it.
    QDir().mkpath(dir);
    return dir;
}

QString cache_file(const QString &folder, const QString &key, ImageVariant variant, const QString &ext)
{
    return path_in_folder(cache_dir(folder), safe_file_name(key) + variant_tag(variant) + ext);
}

// Streams the answer into a temporary file beside `path` and renames it
// into place only when the whole picture came; nothing is left otherwise.
void download_to_file(const QString &address, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // Any throw leaves the file uncommitted, so QSaveFile discards the temporary copy when it is
    // destroyed.
    const auto fail = [&] {
        throw std::runtime_error(
            QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
    };
    if (!file.open(QIODevice::WriteOnly))
        fail();
    HttpRequest request;
    request.url = address;
    request.timeout_ms = kDownloadTimeoutMs;
    request.max_body_bytes = kMaxPictureBytes;
    request.body_sink = [&](const char *data, qsizetype size) {
        if (file.write(data, size) != size)
            fail();
    };
    // commit is reached only when send and raise_for_status both return normally; a throw from
    // either leaves any existing file at path untouched.
    raise_for_status(HttpClient::shared().send(request));
    if (!file.commit())
        fail();
}

QString text_of(const std::optional<QString> &value) { return value.value_or(QString()); }

quint64 size_key(QSize size)
{
    // Width goes in the high 32 bits and height in the low 32, so 60x84 becomes (60<<32)|84.
    // Casting through quint32 first keeps a negative side from sign-extending over the other half.
    return (static_cast<quint64>(static_cast<quint32>(size.width())) << 32) |
           static_cast<quint32>(size.height());
}

QImage fetch_and_cache(const ThumbnailSource &source)
{
    download_to_file(source.address, source.path);
    // If the written bytes do not decode as a picture, this gives a null QImage, which deliver
    // ignores.
    return QImage(source.path);
}

using ActiveLoaders = QHash<ThumbnailSignals *, std::shared_ptr<ThumbnailSignals>>;

ActiveLoaders &active_loaders()
{
    // Holds one strong reference to each carrier until its finished signal is handled, so the
    // carrier outlives the loader's copy.
    static ActiveLoaders loaders;
    return loaders;
}

void deliver(const QPointer<QLabel> &label, QSize size, const QImage &image, const QString &address)
{
    if (image.isNull() || !label)
        return;
    // The label was given another picture to wait for meanwhile.
    if (label->property("image_url").toString() != address)
        return;
    label->setPixmap(QPixmap::fromImage(image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void start_thumbnail(QLabel *label, const ThumbnailSource &source, QSize size)
{
    if (!label)
        return;
    label->setPixmap(placeholder(size));
    // deliver compares against this property, so if the same label is asked for a new picture, the
    // result of the earlier request is dropped.
    label->setProperty("image_url", source.address);

    // Deleted on the GUI thread whichever side lets go last.
    std::shared_ptr<ThumbnailSignals> carrier(new ThumbnailSignals, [](ThumbnailSignals *c) { c->deleteLater(); });
    ThumbnailSignals *key = carrier.get();
    active_loaders().insert(key, carrier);
    // The carrier is the context object, and the queued connection runs the lambda on the GUI
    // thread that created it, even though finished is emitted from a pool thread.
    QObject::connect(
        key, &ThumbnailSignals::finished, key,
        [key, target = QPointer<QLabel>(label), size](const QImage &image, const QString &address) {
            deliver(target, size, image, address);
            // This may drop the last reference, but the deleter only schedules deleteLater, so the
            // carrier outlives the slot that is running.
            active_loaders().remove(key);
        },
        Qt::QueuedConnection);
    QThreadPool::globalInstance()->start(new ThumbnailLoader(source, std::move(carrier)));
}

void download_picture(const Card &card, const QString &address, const QString &path, const QString &which)
{
    try {
        // Errors are logged and not rethrown, so ensure_card_images_downloaded still returns both
        // paths.
        download_to_file(address, path);
        log_line(QStringLiteral("[IMG] Downloaded %1 image for %2 -> %3").arg(which, card.id, path));
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[IMG] Failed to download %1 image for %2: %3")
                     .arg(which, card.id, QString::fromUtf8(e.what())));
    }
}

} // namespace

QString image_extension(const QString &address, const QString &fallback)
{
    // Split like a URL: fragment, then query, then the scheme and authority.
    QString path = address.section(QLatin1Char('#'), 0, 0).section(QLatin1Char('?'), 0, 0);
    const qsizetype scheme_end = path.indexOf(QLatin1String("://"));
    if (scheme_end >= 0) {
        const qsizetype path_start = path.indexOf(QLatin1Char('/'), scheme_end + 3);
        path = path_start < 0 ? QString() : path.mid(path_start);
    }
    // Only a known picture type may name a cache file: ".desktop" or
    // ".png%2F.." from a hostile address falls back.
    const QString ext = picture_extension(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
    return ext.isEmpty() ? fallback : ext;
}

QString card_image_key(const Card &card)
{
    // An empty cache key counts as absent, so the card id is used.
    if (card.image_cache_key && !card.image_cache_key->isEmpty())
        return *card.image_cache_key;
    return card.id;
}

QString card_image_folder(const Card &card)
{
    // Cards with no set share the unknown_set folder with address-based pictures.
    if (card.set_id && !card.set_id->isEmpty())
        return *card.set_id;
    return kUnknownSet;
}

QString card_image_path(const Card &card, ImageVariant variant, const QString &ext)
{
    return cache_file(card_image_folder(card), card_image_key(card), variant, ext);
}

QString address_image_path(const QString &address, ImageVariant variant)
{
    // The digest only serves as a stable file name; two addresses for the same picture are cached
    // as two files.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Md5).toHex());
    return cache_file(kUnknownSet, digest, variant, image_extension(address));
}

ThumbnailSource card_thumbnail_source(const Card &card, ImageVariant variant)
{
    const QString small = text_of(card.image_small_url);
    const QString large = text_of(card.image_large_url);
    const QString own = variant == ImageVariant::Small ? small : large;
    // Three cases: the variant's own address; no address at all, so placeholder_url is fetched
    // into a ".png" path; or only the other variant's address, where the source has no address and
    // run can only read an existing cached file.
    if (!own.isEmpty())
        return {own, card_image_path(card, variant, image_extension(own))};
    if (small.isEmpty() && large.isEmpty())
        return {config().placeholder_url, card_image_path(card, variant, QStringLiteral(".png"))};
    return {QString(), card_image_path(card, variant, image_extension(QString()))};
}

ThumbnailSource address_thumbnail_source(const QString &address)
{
    // The empty source makes run load nothing, so the label keeps its placeholder.
    if (address.isEmpty())
        return {};
    return {address, address_image_path(address, ImageVariant::Small)};
}

QPair<QString, QString> get_card_image_paths(const Card &card)
{
    const QString small_ext = image_extension(text_of(card.image_small_url));
    // When the large address yields no known type, the small extension is used for the large file
    // too.
    const QString large_ext = image_extension(text_of(card.image_large_url), small_ext);
    return {card_image_path(card, ImageVariant::Small, small_ext),
            card_image_path(card, ImageVariant::Large, large_ext)};
}

QPair<QString, QString> ensure_card_images_downloaded(const Card &card)
{
    const auto paths = get_card_image_paths(card);
    const QString small = text_of(card.image_small_url);
    const QString large = text_of(card.image_large_url);
    // Files that already exist are never fetched again, and the paths come back whether or not the
    // downloads succeeded.
    if (!small.isEmpty() && !QFileInfo::exists(paths.first))
        download_picture(card, small, paths.first, QStringLiteral("small"));
    if (!large.isEmpty() && !QFileInfo::exists(paths.second))
        download_picture(card, large, paths.second, QStringLiteral("large"));
    return paths;
}

void write_file_atomically(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    // Short-circuiting skips commit after a failed open or a short write; the destroyed QSaveFile
    // then discards its temporary file.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
}

QPixmap placeholder(QSize size)
{
    // Null pixmaps are cached too, so a missing logo is looked up once per size, not on every
    // call.
    static QHash<quint64, QPixmap> scaled;
    const quint64 key = size_key(size);
    const auto it = scaled.constFind(key);
    if (it != scaled.constEnd())
        return *it;

    QPixmap logo(logo_path());
    // Falls back to the embedded resource, registering the UI resources first so the resource path
    // can resolve.
    if (logo.isNull()) {
        init_ui_resources();
        logo = QPixmap(QStringLiteral(":/torva/Moxel.png"));
    }
    QPixmap result;
    if (!logo.isNull())
        result = logo.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.insert(key, result);
    return result;
}

void load_small_image_for_list_async(QLabel *label, const Card &card, QSize size)
{
    start_thumbnail(label, card_thumbnail_source(card, ImageVariant::Small), size);
}

void load_small_image_for_list_async(QLabel *label, const QString &address, QSize size)
{
    start_thumbnail(label, address_thumbnail_source(address), size);
}

// Counts carriers whose finished signal has not been handled yet.
int active_thumbnail_loaders() { return static_cast<int>(active_loaders().size()); }

ThumbnailLoader::ThumbnailLoader(ThumbnailSource source, std::shared_ptr<ThumbnailSignals> carrier)
    : m_source(std::move(source)), m_carrier(std::move(carrier))
{
    // Auto-delete makes the pool destroy the loader after run, which releases the loader's
    // reference to the carrier.
    setAutoDelete(true);
}

void ThumbnailLoader::run()
{
    QImage image;
    try {
        // A cached file takes priority over the network, and the check and the load both run on
        // the pool thread.
        if (!m_source.path.isEmpty() && QFileInfo::exists(m_source.path))
            image.load(m_source.path);
        else if (!m_source.address.isEmpty())
            image = fetch_and_cache(m_source);
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[ThumbnailLoader] ") + QString::fromUtf8(e.what()));
        // A failed load still emits finished with a null image, so the GUI-side handler removes
        // the carrier from active_loaders.
        image = QImage();
    }
    emit m_carrier->finished(image, m_source.address);
}

} // namespace torva
