/*
 * Exercises the card picture cache and its loaders: how cache paths come from set ids, card ids,
 * cache keys and addresses, that unusual ids cannot write outside the images folder, the download
 * size limit, the asynchronous list thumbnail loader, the synchronous two-picture download and the
 * large-picture window. Most tests start a local FakeHttpServer, point card addresses at it, and
 * check files under paths().images_dir, request counts, label pixmaps and captured stdout.
 * initTestCase roots every path in one temporary folder. cleanup waits until no thumbnail loader
 * is active and resets the config, so a loader started by one test cannot deliver into the next.
 */
#include "ui/widgets/image_utils.h"

#include "core/config.h"
#include "core/paths.h"
#include "support/fake_http_server.h"
#include "support/scripted_prompter.h"
#include "ui/prompter.h"
#include "ui/widgets/card_image_window.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThreadPool>

#include <unistd.h>

#include <memory>

using namespace torva;
using torva::test::FakeHttpServer;
using torva::test::Gate;
using torva::test::gzip_of_zeros;

namespace {

// Encodes a solid-colour image of the given size in the given format, so tests can serve it and
// later compare cached files with it byte for byte.
QByteArray picture_bytes(QSize size, const QColor &color, const char *format = "PNG")
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Registers a GET handler that answers every request for path with bytes and the given content
// type; the lambda copies bytes, so the handler does not depend on the caller's array.
void serve(httplib::Server &server, const std::string &path, const QByteArray &bytes, const char *type = "image/png")
{
    server.Get(path, [bytes, type](const httplib::Request &, httplib::Response &res) {
        res.set_content(bytes.toStdString(), type);
    });
}

// Creates or truncates the file; a failing QVERIFY here records the failure but returns only from
// this helper.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// An unreadable or missing file yields an empty array, which compares unequal to any served
// picture.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Samples the centre pixel of the label's pixmap; tests use the fill colour to tell which picture
// the label currently shows.
QColor centre_colour(const QLabel &label)
{
    const QImage image = label.pixmap().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// An empty set_id leaves card.set_id unset, which the path tests expect to map to the unknown_set
// folder.
Card make_card(const QString &id, const QString &set_id = QStringLiteral("sv1"))
{
    Card card;
    card.id = id;
    card.name = QStringLiteral("Card ") + id;
    if (!set_id.isEmpty())
        card.set_id = set_id;
    return card;
}

// Everything the program printed while it lived.
class StdoutCapture {
public:
    // Flushes stdio before the swap so earlier buffered output still reaches the real stdout,
    // keeps a duplicate of descriptor 1, then points descriptor 1 at the temporary file.
    StdoutCapture()
    {
        m_file.open();
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    // Restores stdout even when text() was never called, so the rest of the test run's output is
    // not lost in the file.
    ~StdoutCapture() { text(); }
    // The first call flushes, restores and closes the saved descriptor, and reads everything
    // written so far; setting m_saved to -1 makes later calls, and the destructor, return only the
    // stored text, so output printed afterwards is not captured.
    QString text()
    {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
            m_file.seek(0);
            m_text = QString::fromUtf8(m_file.readAll());
        }
        return m_text;
    }

private:
    // Opened, and so created, in the constructor; it receives stdout until text() is first called.
    QTemporaryFile m_file;
    // Duplicate of the original stdout descriptor while capturing, -1 once it has been restored.
    int m_saved = -1;
    QString m_text;
};

// Records the boxes shown; answers nothing else.
// Boxes as "kind|title|text", from the shared scripted prompter.
QStringList boxes_of(const torva::test::ScriptedPrompter &prompter)
{
    QStringList out;
    // Joining each record with '|' lets a test compare every prompt shown with a single
    // QStringList.
    for (const auto &r : prompter.records)
        out.append(r.kind + QLatin1Char('|') + r.title + QLatin1Char('|') + r.text);
    return out;
}

} // namespace

class TestImageUtils : public QObject {
    Q_OBJECT

private:
    // Root passed to init_paths; every file the program writes during the run should lie below it.
    QTemporaryDir m_base;
    // Cache root as set up by init_paths; every expected cache path in the tests is built from it.
    QString images() const { return paths().images_dir; }

private slots:
    void initTestCase();
    void cleanup();

    void cache_paths_data();
    void cache_paths();
    void hostile_ids_stay_in_the_cache_data();
    void hostile_ids_stay_in_the_cache();
    void look_alike_ids_keep_their_own_files();
    void oversized_picture_is_not_cached_data();
    void oversized_picture_is_not_cached();
    void placeholder_is_scaled_logo();

    void thumbnail_arrives_and_is_cached();
    void error_status_keeps_placeholder_and_fetches_again();
    void stale_result_is_dropped();
    void deleted_label_is_harmless();
    void cached_file_needs_no_request();
    void card_without_pictures_uses_placeholder_address();

    void ensure_downloads_both_pictures();
    void ensure_logs_failure_and_goes_on();

    void window_without_large_address_says_no_image();
    void window_with_undecodable_cached_file_says_error();
    void window_downloads_and_shows_picture();
};

void TestImageUtils::initTestCase()
{
    // Nothing below can work if the temporary folder could not be created.
    QVERIFY(m_base.isValid());
    // Two levels down, so a path that escaped the cache still lands in m_base, where the tests look.
    init_paths(m_base.filePath(QStringLiteral("shop/app")));
    // Starts from a default Config; tests that change it rely on cleanup to restore the default.
    set_config(Config{});
    // Some tests hold one loader in the server while another must finish.
    QThreadPool::globalInstance()->setMaxThreadCount(qMax(4, QThreadPool::globalInstance()->maxThreadCount()));
}

void TestImageUtils::cleanup()
{
    // No loader of one test may deliver into the next.
    QTRY_COMPARE(active_thumbnail_loaders(), 0);
    // Undoes any config change a test made, such as placeholder_url.
    set_config(Config{});
}

void TestImageUtils::cache_paths_data()
{
    // rule selects the function under test: thumb, thumb_large, address and window_small; any
    // other value reads the large path from get_card_image_paths.
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("set_id");
    QTest::addColumn<QString>("cache_key");
    QTest::addColumn<QString>("small_url");
    QTest::addColumn<QString>("large_url");
    QTest::addColumn<QString>("expected");

    // The suffix comes from the address's path only: here "4.png" gives .png, while "?x=1#f" is
    // ignored.
    const QString png = QStringLiteral("https://img.example/cards/4.png?x=1#f");
    const QString bare = QStringLiteral("https://img.example/cards/4");
    // clang-format off
    QTest::newRow("query and fragment ignored") << "thumb" << "sv1" << "" << png << "" << "sv1/sv1-4_small.png";
    QTest::newRow("no set") << "thumb" << "" << "" << png << "" << "unknown_set/sv1-4_small.png";
    // An address whose path has no point falls back to .jpg.
    QTest::newRow("no extension") << "thumb" << "sv1" << "" << bare << "" << "sv1/sv1-4_small.jpg";
    // A point inside the query does not count as the suffix, so the .jpg fallback applies.
    QTest::newRow("point only in query") << "thumb" << "sv1" << "" << bare + "?f=a.png" << "" << "sv1/sv1-4_small.jpg";
    // The suffix keeps its case as written in the address.
    QTest::newRow("extension as written") << "thumb" << "sv1" << "" << "https://h/x/4.JPG" << "" << "sv1/sv1-4_small.JPG";
    // A non-empty cache key replaces the card id in the file name.
    QTest::newRow("cache key") << "thumb" << "sv1" << "shop-77" << png << "" << "sv1/shop-77_small.png";
    QTest::newRow("empty cache key") << "thumb" << "sv1" << "" << png << "" << "sv1/sv1-4_small.png";
    // The large variant uses the large address; it has no suffix here, so it falls back to .jpg
    // even though the small address ends in .png.
    QTest::newRow("large on its own") << "thumb_large" << "sv1" << "" << png << bare << "sv1/sv1-4_large.jpg";
    // The expected name is fixed in this row, so any change to how a bare address is named breaks
    // existing caches and fails here.
    QTest::newRow("bare logo address") << "address" << "" << "" << "https://img.example/logos/sv1.png?v=2" << ""
                                       << "unknown_set/5c0b88d83702c1858d76a1218a50c569_small.png";
    QTest::newRow("window small") << "window_small" << "sv1" << "" << png << "" << "sv1/sv1-4_small.png";
    // With no small address at all, a small path is still produced, with the .jpg fallback.
    QTest::newRow("window small default") << "window_small" << "sv1" << "" << "" << "" << "sv1/sv1-4_small.jpg";
    // Unlike thumb_large, the window's large path borrows the small address's .png when the large
    // address has no suffix.
    QTest::newRow("window large takes small ext") << "window_large" << "sv1" << "" << png << bare << "sv1/sv1-4_large.png";
    // A picture suffix on the large address wins over the small one's.
    QTest::newRow("window large own ext") << "window_large" << "sv1" << "" << png << bare + ".webp" << "sv1/sv1-4_large.webp";
    // Only picture types name a cache file; anything else falls back.
    QTest::newRow("not a picture type") << "thumb" << "sv1" << "" << "https://h/x/4.desktop" << "" << "sv1/sv1-4_small.jpg";
    // An svg suffix is not kept in the file name; the .jpg fallback is used.
    QTest::newRow("svg is not stored") << "thumb" << "sv1" << "" << "https://h/x/4.svg" << "" << "sv1/sv1-4_small.jpg";
    // Encoded separators after ".png" keep the suffix from being read as png; the row expects the
    // plain .jpg fallback and nothing of the rest in the name.
    QTest::newRow("encoded slash after type") << "thumb" << "sv1" << "" << "https://h/x/4.png%2F..%2Fevil" << ""
                                              << "sv1/sv1-4_small.jpg";
    QTest::newRow("jpeg kept") << "thumb" << "sv1" << "" << "https://h/x/4.jpeg" << "" << "sv1/sv1-4_small.jpeg";
    QTest::newRow("mixed case type kept") << "thumb" << "sv1" << "" << "https://h/x/4.WebP" << "" << "sv1/sv1-4_small.WebP";
    QTest::newRow("gif") << "thumb" << "sv1" << "" << "https://h/x/4.gif" << "" << "sv1/sv1-4_small.gif";
    QTest::newRow("bmp") << "thumb" << "sv1" << "" << "https://h/x/4.bmp" << "" << "sv1/sv1-4_small.bmp";
    // The window's large path falls back to the small address's .png, not to .jpg, when the large
    // suffix is not a picture type.
    QTest::newRow("window large not a picture") << "window_large" << "sv1" << "" << png << bare + ".exe" << "sv1/sv1-4_large.png";
    // The same rule holds for bare addresses: a non-picture suffix becomes .jpg.
    QTest::newRow("logo not a picture") << "address" << "" << "" << "https://img.example/logos/sv1.sh" << ""
                                        << "unknown_set/8e06b1fcf65a994f07754c4c5b0b42e9_small.jpg";
    // Ordinary names of existing caches stay as they were.
    QTest::newRow("key with spaces and brackets") << "thumb" << "sv1" << "shop 77 (holo) #2" << png << ""
                                                  << "sv1/shop 77 (holo) #2_small.png";
    // Dots, dashes and non-ASCII letters in a set id pass through unchanged as the folder name.
    QTest::newRow("set id with dots and unicode") << "thumb" << "sv1.5-é" << "" << png << "" << "sv1.5-é/sv1-4_small.png";
    // clang-format on
}

void TestImageUtils::cache_paths()
{
    QFETCH(QString, rule);
    QFETCH(QString, set_id);
    QFETCH(QString, cache_key);
    QFETCH(QString, small_url);
    QFETCH(QString, large_url);
    QFETCH(QString, expected);

    Card card = make_card(QStringLiteral("sv1-4"), set_id);
    // The key is tested with isNull rather than isEmpty, so an empty but non-null key still
    // reaches the card; the "empty cache key" row then expects the card id to name the file.
    if (!cache_key.isNull())
        card.image_cache_key = cache_key;
    // Empty address columns leave the optional fields unset, which is what the "window small
    // default" row relies on.
    if (!small_url.isEmpty())
        card.image_small_url = small_url;
    if (!large_url.isEmpty())
        card.image_large_url = large_url;

    QString path;
    if (rule == QLatin1String("thumb"))
        path = card_thumbnail_source(card).path;
    else if (rule == QLatin1String("thumb_large"))
        path = card_thumbnail_source(card, ImageVariant::Large).path;
    else if (rule == QLatin1String("address"))
        path = address_thumbnail_source(small_url).path;
    else if (rule == QLatin1String("window_small"))
        path = get_card_image_paths(card).first;
    else
        path = get_card_image_paths(card).second;

    // Compared as plain strings, so the expected path must be built exactly as images() + '/' +
    // folder/file.
    QCOMPARE(path, images() + QLatin1Char('/') + expected);
    // The folder must exist right after the path is computed, before anything is written there.
    QVERIFY(QFileInfo(path).absoluteDir().exists());
}

void TestImageUtils::hostile_ids_stay_in_the_cache_data()
{
    QTest::addColumn<QString>("set_id");
    QTest::addColumn<QString>("card_id");
    QTest::addColumn<QString>("cache_key");
    QTest::addColumn<QString>("file"); // the picture's file name at the server

    // QChar(u'\0') keeps the NUL inside the QString, followed by parent-folder steps, instead of
    // ending the string.
    const QString nul = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("/../../../b");
    // clang-format off
    QTest::newRow("parent folders in card id") << "sv1" << "../../../x/evil" << "" << "evil.desktop";
    QTest::newRow("parent folders in set id") << "../../x" << "sv1-4" << "" << "4.png";
    QTest::newRow("set id is ..") << ".." << "sv1-4" << "" << "4.png";
    QTest::newRow("set id is .") << "." << "sv1-4" << "" << "4.png";
    QTest::newRow("card id is ..") << "sv1" << ".." << "" << "4.png";
    QTest::newRow("absolute card id") << "sv1" << "/tmp/x/evil" << "" << "4.png";
    QTest::newRow("absolute set id") << "/tmp/x" << "sv1-4" << "" << "4.png";
    QTest::newRow("lone slash") << "/" << "/" << "" << "4.png";
    QTest::newRow("backslashes") << "..\\..\\x" << "..\\..\\..\\x\\evil" << "" << "4.png";
    QTest::newRow("drive letter") << "C:" << "C:\\x\\evil" << "" << "4.png";
    // The NUL and parent-folder steps come after "a".
    QTest::newRow("NUL") << "sv1" << nul << "" << "4.png";
    QTest::newRow("control characters") << "s\nv\t1" << "a\r\nb\x1b[31m\x7f" << "" << "4.png";
    QTest::newRow("hostile cache key") << "sv1" << "sv1-4" << "../../../x/key" << "4.png";
    // 10000 characters force the name to be shortened to the 200-byte limit checked below.
    QTest::newRow("very long id") << "sv1" << QString(10000, QLatin1Char('x')) << "" << "4.png";
    // 400 copies of é are 800 UTF-8 bytes, so the limit must be counted in bytes, not characters.
    QTest::newRow("very long multibyte set id") << QString(400, QChar(0x00e9)) << "sv1-4" << "" << "4.png";
    // 500 copies of "../" are 1500 characters made only of points and slashes.
    QTest::newRow("long id of ../") << "sv1" << QStringLiteral("../").repeated(500) << "" << "4.png";
    // clang-format on
}

void TestImageUtils::hostile_ids_stay_in_the_cache()
{
    QFETCH(QString, set_id);
    QFETCH(QString, card_id);
    QFETCH(QString, cache_key);
    QFETCH(QString, file);

    FakeHttpServer fake;
    const QByteArray picture = picture_bytes(QSize(20, 30), Qt::red);
    serve(fake.server(), "/p/" + file.toStdString(), picture);
    QVERIFY(fake.start());

    Card card = make_card(card_id, set_id);
    if (!cache_key.isEmpty())
        card.image_cache_key = cache_key;
    card.image_small_url = fake.url("/p/" + file);
    card.image_large_url = fake.url("/p/" + file);

    // Capture covers only the download; text() ends it before the checks, so QTest's own messages
    // reach the real stdout.
    StdoutCapture out;
    const auto result = ensure_card_images_downloaded(card);
    const QString printed = out.text();
    // The list loader's path must equal the one the download wrote, so both loaders share one
    // cache file.
    const QString thumb = card_thumbnail_source(card).path;
    QCOMPARE(thumb, result.first);

    const QString root = QDir::cleanPath(images());
    for (const QString &path : {result.first, result.second}) {
        // IMAGES_DIR/{one folder}/{one file}, nothing more.
        const QString clean = QDir::cleanPath(path);
        QVERIFY2(clean.startsWith(root + QLatin1Char('/')), qPrintable(clean));
        // The part after the root, split on '/', must be exactly folder and file.
        const QStringList parts = clean.mid(root.size() + 1).split(QLatin1Char('/'));
        QCOMPARE(parts.size(), 2);
        for (const QString &part : parts) {
            QVERIFY(part != QLatin1String(".") && part != QLatin1String(".."));
            // Each component is at most 200 bytes once encoded as UTF-8.
            QVERIFY(part.toUtf8().size() <= 200);
            // Rejects control characters below 0x20, DEL, backslashes and colons in every
            // component.
            for (const QChar c : part)
                QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f && c != QLatin1Char('\\') && c != QLatin1Char(':'),
                         qPrintable(part));
        }
        // Even when the server's file has another suffix, the cached name ends in .png or .jpg.
        QVERIFY2(parts[1].endsWith(QLatin1String(".png")) || parts[1].endsWith(QLatin1String(".jpg")),
                 qPrintable(parts[1]));
        // Both files hold exactly the served bytes.
        QCOMPARE(read_file(path), picture);
    }
    QVERIFY2(printed.contains(QStringLiteral("[IMG] Downloaded small image")), qPrintable(printed));

    // Every file the program ever wrote lies two levels inside the cache or in its data folder.
    QDirIterator it(m_base.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    // Hidden and system files are included, so a stray file anywhere under m_base is found.
    while (it.hasNext()) {
        const QString found = QDir::cleanPath(it.next());
        // Files in the data folder are allowed at any depth; cache files only at exactly
        // folder/file depth, which is one '/' after the root.
        const bool in_data = found.startsWith(QDir::cleanPath(paths().data_dir) + QLatin1Char('/'));
        const bool in_cache = found.startsWith(root + QLatin1Char('/'))
                              && found.mid(root.size() + 1).count(QLatin1Char('/')) == 1;
        QVERIFY2(in_data || in_cache, qPrintable(found));
    }
}

void TestImageUtils::look_alike_ids_keep_their_own_files()
{
    // Made safe, these would all read "a_b"; each keeps a file of its own,
    // and the plain one keeps the name it always had.
    const QStringList ids = {QStringLiteral("a_b"), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                             QStringLiteral("a:b"), QStringLiteral("a\nb")};
    // A path seen before would mean two different ids share one cached picture.
    QStringList seen;
    for (const QString &id : ids) {
        Card card = make_card(id);
        card.image_small_url = QStringLiteral("https://img.example/cards/1.png");
        const QString path = card_thumbnail_source(card).path;
        QVERIFY2(!seen.contains(path), qPrintable(path));
        seen << path;
    }
    // The plain id a_b keeps sv1/a_b_small.png.
    QCOMPARE(seen.first(), images() + QStringLiteral("/sv1/a_b_small.png"));
}

void TestImageUtils::oversized_picture_is_not_cached_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("size"); // decoded bytes
    QTest::addColumn<bool>("cached");
    // 1 MiB = 1048576 bytes, so the limit below is 8388608 bytes.
    const qint64 mib = 1024 * 1024;
    // One byte past the limit is refused, while exactly 8388608 bytes is kept, so the limit is
    // inclusive.
    QTest::newRow("plain, past 8 MiB") << "plain" << 8 * mib + 1 << false;
    QTest::newRow("plain, 8 MiB exactly") << "plain" << 8 * mib << true;
    // The body is sent with Content-Encoding gzip, so the 8 MiB limit must hold for the decoded
    // bytes.
    QTest::newRow("gzip bomb") << "gzip" << 256 * mib << false;
}

void TestImageUtils::oversized_picture_is_not_cached()
{
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QFETCH(bool, cached);

    FakeHttpServer fake;
    // Plain rows send size bytes of 'p'; the gzip row sends the compressed body from
    // gzip_of_zeros.
    const std::string body =
        kind == QLatin1String("gzip") ? gzip_of_zeros(size) : std::string(static_cast<size_t>(size), 'p');
    fake.server().Get("/img/big.png", [&](const httplib::Request &, httplib::Response &res) {
        if (kind == QLatin1String("gzip"))
            res.set_header("Content-Encoding", "gzip");
        res.set_content(body, "image/png");
    });
    QVERIFY(fake.start());

    // The data tag goes into the set name, so each row writes its own folder and the empty-folder
    // check below sees only this row's files.
    const QString set = QStringLiteral("big ") + QString::fromLatin1(QTest::currentDataTag());
    Card card = make_card(QStringLiteral("big-1"), set);
    card.image_small_url = fake.url("/img/big.png");
    card.image_large_url = fake.url("/img/big.png");

    // The window's path: both pictures on this thread.
    StdoutCapture out;
    const auto result = ensure_card_images_downloaded(card);
    const QString printed = out.text();
    // Small and large use the same address, so both are kept or both are refused.
    QCOMPARE(QFileInfo::exists(result.first), cached);
    QCOMPARE(QFileInfo::exists(result.second), cached);
    if (cached) {
        // A kept file has exactly the served size, here 8388608 bytes.
        QCOMPARE(QFileInfo(result.first).size(), size);
    } else {
        QVERIFY2(printed.contains(QStringLiteral("[IMG] Failed to download small image for big-1: ")) &&
                     printed.contains(QStringLiteral("larger than 8 MiB")),
                 qPrintable(printed));
        // No half-written or temporary file is left in the folder.
        QCOMPARE(QDir(QFileInfo(result.first).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList());

        // The list's loader: the placeholder stays and the reason is logged.
        StdoutCapture loader_out;
        // The list loader must reach the same refusal on its own path.
        QLabel label;
        load_small_image_for_list_async(&label, card, kThumbnailSize);
        QTRY_COMPARE(active_thumbnail_loaders(), 0);
        // Equal cacheKeys mean the label holds the same cached placeholder pixmap, not merely a
        // similar image.
        QCOMPARE(label.pixmap().cacheKey(), placeholder(kThumbnailSize).cacheKey());
        // The list loader leaves no file either.
        QVERIFY(!QFileInfo::exists(result.first));
        QVERIFY(loader_out.text().contains(QStringLiteral("[ThumbnailLoader] The answer from ")));
    }
}

void TestImageUtils::placeholder_is_scaled_logo()
{
    // No logo in the working directory here: the embedded copy is used.
    const QPixmap a = placeholder(QSize(100, 100));
    QVERIFY(!a.isNull());
    // Scaled to fit the 100×100 box while keeping the aspect ratio: it fits, and one side touches
    // the box.
    QVERIFY(a.width() <= 100 && a.height() <= 100);
    QVERIFY(a.width() == 100 || a.height() == 100);
    // Asking again for the same size gives the same cacheKey, so placeholders are reused per size.
    QCOMPARE(placeholder(QSize(100, 100)).cacheKey(), a.cacheKey());
    QVERIFY(placeholder(QSize(50, 50)).width() <= 50);
}

void TestImageUtils::thumbnail_arrives_and_is_cached()
{
    FakeHttpServer fake;
    const QByteArray red = picture_bytes(QSize(40, 30), Qt::red);
    serve(fake.server(), "/cards/4.png", red);
    QVERIFY(fake.start());

    Card card = make_card(QStringLiteral("sv1-4"));
    card.image_small_url = fake.url("/cards/4.png");
    QLabel label;
    load_small_image_for_list_async(&label, card, kThumbnailSize);

    // Right after the call the label already shows the placeholder, so the call does not wait for
    // the download.
    QCOMPARE(label.pixmap().cacheKey(), placeholder(kThumbnailSize).cacheKey());
    // The label is tagged with the address it was asked to show.
    QCOMPARE(label.property("image_url").toString(), *card.image_small_url);
    // Fitted to kThumbnailSize keeping the aspect ratio: 40×30 scaled by 4 gives 160×120.
    QTRY_COMPARE(label.pixmap().size(), QSize(160, 120));
    QCOMPARE(centre_colour(label), QColor(Qt::red));
    // The cached file is byte-for-byte the served one, not a re-encoded image.
    QCOMPARE(read_file(images() + "/sv1/sv1-4_small.png"), red);
    // Exactly one request: the picture is fetched once.
    QCOMPARE(fake.request_count(), 1);
}

void TestImageUtils::error_status_keeps_placeholder_and_fetches_again()
{
    FakeHttpServer fake;
    fake.server().Get("/cards/9.png", [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    QVERIFY(fake.start());

    Card card = make_card(QStringLiteral("sv1-9"));
    card.image_small_url = fake.url("/cards/9.png");
    QLabel label;
    StdoutCapture out;
    // Two rounds: a failed fetch leaves no file, so the second call asks the server again.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        load_small_image_for_list_async(&label, card, kThumbnailSize);
        QTRY_COMPARE(active_thumbnail_loaders(), 0);
        QCOMPARE(fake.request_count("/cards/9.png"), attempt);
        QCOMPARE(label.pixmap().cacheKey(), placeholder(kThumbnailSize).cacheKey());
        QVERIFY(!QFileInfo::exists(images() + "/sv1/sv1-9_small.png"));
    }
    const QString printed = out.text();
    // Each failed attempt is logged once with its HTTP status.
    QCOMPARE(printed.count(QStringLiteral("[ThumbnailLoader] HTTP 404")), 2);
}

void TestImageUtils::stale_result_is_dropped()
{
    // The handler blocks in release.wait() until the gate opens, keeping the slow download in
    // flight.
    Gate release;
    FakeHttpServer fake;
    fake.server().Get("/cards/slow.png", [&](const httplib::Request &, httplib::Response &res) {
        release.wait();
        res.set_content(picture_bytes(QSize(40, 30), Qt::red).toStdString(), "image/png");
    });
    QVERIFY(fake.start());
    // Locals are destroyed in reverse order, so this guard opens the gate before fake is
    // destroyed, even when a check returns early.
    auto open_gate = qScopeGuard([&] { release.open(); });

    Card slow = make_card(QStringLiteral("sv1-10"));
    slow.image_small_url = fake.url("/cards/slow.png");
    Card cached = make_card(QStringLiteral("sv1-11"));
    cached.image_small_url = fake.url("/cards/11.png");
    // sv1-11 is cached beforehand in blue; /cards/11.png is never served, so showing it needs no
    // request.
    write_file(images() + "/sv1/sv1-11_small.png", picture_bytes(QSize(40, 30), Qt::blue));

    QLabel label;
    load_small_image_for_list_async(&label, slow, kThumbnailSize);
    // Waiting until the slow request reaches the server makes the second load overlap it.
    QTRY_COMPARE(fake.request_count("/cards/slow.png"), 1);
    // The label is reused for another card before the first answer comes.
    load_small_image_for_list_async(&label, cached, kThumbnailSize);
    QTRY_COMPARE(centre_colour(label), QColor(Qt::blue));

    // Lets the slow red answer arrive after the label was reassigned.
    release.open();
    QTRY_COMPARE(active_thumbnail_loaders(), 0);
    // Still blue: the late red result is not applied to the reused label.
    QCOMPARE(centre_colour(label), QColor(Qt::blue));
    QCOMPARE(label.property("image_url").toString(), *cached.image_small_url);
    QVERIFY(QFileInfo::exists(images() + "/sv1/sv1-10_small.png")); // cached all the same
}

void TestImageUtils::deleted_label_is_harmless()
{
    Gate release;
    FakeHttpServer fake;
    fake.server().Get("/cards/12.png", [&](const httplib::Request &, httplib::Response &res) {
        release.wait();
        res.set_content(picture_bytes(QSize(40, 30), Qt::red).toStdString(), "image/png");
    });
    QVERIFY(fake.start());
    auto open_gate = qScopeGuard([&] { release.open(); });

    Card card = make_card(QStringLiteral("sv1-12"));
    card.image_small_url = fake.url("/cards/12.png");
    // Allocated on the heap so it can be deleted while its load is in flight.
    auto *label = new QLabel;
    load_small_image_for_list_async(label, card, kThumbnailSize);
    QTRY_COMPARE(fake.request_count("/cards/12.png"), 1);
    // Deleted while the server still holds back the answer.
    delete label;

    release.open();
    QTRY_COMPARE(active_thumbnail_loaders(), 0);
    // The loader finishes without the label and still caches the picture.
    QVERIFY(QFileInfo::exists(images() + "/sv1/sv1-12_small.png"));
}

void TestImageUtils::cached_file_needs_no_request()
{
    FakeHttpServer fake;
    QVERIFY(fake.start());
    Card card = make_card(QStringLiteral("sv2-1"), QStringLiteral("sv2"));
    card.image_small_url = fake.url("/cards/1.png");
    // Writes the green picture at exactly the path the loader looks up.
    write_file(card_thumbnail_source(card).path, picture_bytes(QSize(30, 30), Qt::green));

    QLabel label;
    load_small_image_for_list_async(&label, card, kThumbnailSize);
    // A 30×30 picture fitted to the thumbnail size becomes 160×160.
    QTRY_COMPARE(label.pixmap().size(), QSize(160, 160));
    QCOMPARE(centre_colour(label), QColor(Qt::green));
    // Served from the cache: the server saw no request.
    QCOMPARE(fake.request_count(), 0);
}

void TestImageUtils::card_without_pictures_uses_placeholder_address()
{
    FakeHttpServer fake;
    serve(fake.server(), "/assets/img/Moxel.png", picture_bytes(QSize(40, 30), Qt::red));
    QVERIFY(fake.start());
    Config cfg;
    // The card has no picture addresses, so the loader uses the configured placeholder_url.
    cfg.placeholder_url = fake.url("/assets/img/Moxel.png");
    set_config(cfg);

    Card card = make_card(QStringLiteral("sv3-1"), QStringLiteral("sv3"));
    QLabel label;
    load_small_image_for_list_async(&label, card, kThumbnailSize);
    // The label is tagged with the placeholder address.
    QCOMPARE(label.property("image_url").toString(), cfg.placeholder_url);
    QTRY_COMPARE(centre_colour(label), QColor(Qt::red));
    // The fetched placeholder is cached under the card's own name, sv3/sv3-1_small.png.
    QVERIFY(QFileInfo::exists(images() + "/sv3/sv3-1_small.png"));

    // Without a web copy nothing is fetched and the placeholder stays.
    set_config(Config{});
    Card other = make_card(QStringLiteral("sv3-2"), QStringLiteral("sv3"));
    QLabel second;
    load_small_image_for_list_async(&second, other, kThumbnailSize);
    // With no placeholder_url the tag is an empty string.
    QCOMPARE(second.property("image_url").toString(), QString());
    QTRY_COMPARE(active_thumbnail_loaders(), 0);
    QCOMPARE(second.pixmap().cacheKey(), placeholder(kThumbnailSize).cacheKey());
    // Still one request, the one made for the first card.
    QCOMPARE(fake.request_count(), 1);
}

void TestImageUtils::ensure_downloads_both_pictures()
{
    FakeHttpServer fake;
    const QByteArray small = picture_bytes(QSize(20, 30), Qt::red);
    // The large picture is JPEG-encoded and served under a .jpg name with image/jpeg.
    const QByteArray large = picture_bytes(QSize(200, 300), Qt::blue, "JPG");
    serve(fake.server(), "/img/7.png", small);
    serve(fake.server(), "/img/7_hires.jpg", large, "image/jpeg");
    QVERIFY(fake.start());

    Card card = make_card(QStringLiteral("sv4-7"), QStringLiteral("sv4"));
    // The query token does not reach the cache name; the suffix comes from the path.
    card.image_small_url = fake.url("/img/7.png?token=s3cret");
    card.image_large_url = fake.url("/img/7_hires.jpg?token=s3cret");
    const QString small_path = images() + "/sv4/sv4-7_small.png";
    const QString large_path = images() + "/sv4/sv4-7_large.jpg";

    StdoutCapture out;
    const auto result = ensure_card_images_downloaded(card);
    const QString printed = out.text();

    QCOMPARE(result.first, small_path);
    QCOMPARE(result.second, large_path);
    QCOMPARE(read_file(small_path), small);
    QCOMPARE(read_file(large_path), large);
    // The whole output is compared: exactly two lines, small before large, with no query token.
    QCOMPARE(printed, QStringLiteral("[IMG] Downloaded small image for sv4-7 -> %1\n"
                                     "[IMG] Downloaded large image for sv4-7 -> %2\n")
                          .arg(small_path, large_path));

    // Present files are not fetched again.
    ensure_card_images_downloaded(card);
    // Both files now exist, so the second call made no requests.
    QCOMPARE(fake.request_count(), 2);
}

void TestImageUtils::ensure_logs_failure_and_goes_on()
{
    FakeHttpServer fake;
    fake.server().Get("/img/8.png", [](const httplib::Request &, httplib::Response &res) {
        // Only the small picture fails; the large one is served normally.
        res.status = 500;
        res.set_content("boom", "text/plain");
    });
    serve(fake.server(), "/img/8_hires.png", picture_bytes(QSize(20, 30), Qt::blue));
    QVERIFY(fake.start());

    Card card = make_card(QStringLiteral("sv4-8"), QStringLiteral("sv4"));
    card.image_small_url = fake.url("/img/8.png?token=s3cret");
    card.image_large_url = fake.url("/img/8_hires.png?token=s3cret");

    StdoutCapture out;
    const auto result = ensure_card_images_downloaded(card);
    const QString printed = out.text();

    // A failed small download leaves no file, yet the large one is still fetched.
    QVERIFY(!QFileInfo::exists(result.first));
    QVERIFY(QFileInfo::exists(result.second));
    // The failure line comes first, so the small picture is tried before the large one.
    QVERIFY2(printed.startsWith(QStringLiteral("[IMG] Failed to download small image for sv4-8: HTTP 500")),
             qPrintable(printed));
    QVERIFY(printed.contains(QStringLiteral("[IMG] Downloaded large image for sv4-8 -> ") + result.second));
    // The query token must not appear anywhere in the log.
    QVERIFY2(!printed.contains(QLatin1String("s3cret")), qPrintable(printed));
}

void TestImageUtils::window_without_large_address_says_no_image()
{
    Card card = make_card(QStringLiteral("sv5-1"), QStringLiteral("sv5"));
    card.image_small_url = QStringLiteral("https://img.example/cards/1.png");
    torva::test::ScriptedPrompter prompter;
    QList<QPointer<QWidget>> open;
    QWidget main;

    // Only a small address is set; the window needs the large one, so it returns nullptr and shows
    // an information box.
    QCOMPARE(show_card_image(&main, card, prompter, open), nullptr);
    QCOMPARE(boxes_of(prompter), QStringList{QStringLiteral("information|No image|No image available for this card.")});
    // Nothing is registered as open.
    QVERIFY(open.isEmpty());
}

void TestImageUtils::window_with_undecodable_cached_file_says_error()
{
    FakeHttpServer fake;
    serve(fake.server(), "/img/2_hires.png", picture_bytes(QSize(20, 30), Qt::blue));
    QVERIFY(fake.start());
    Card card = make_card(QStringLiteral("sv5-2"), QStringLiteral("sv5"));
    card.image_large_url = fake.url("/img/2_hires.png");
    const QString large_path = get_card_image_paths(card).second;
    // Undecodable bytes at the large path, so the window finds a file it cannot load.
    write_file(large_path, "not a picture");

    torva::test::ScriptedPrompter prompter;
    QList<QPointer<QWidget>> open;
    QWidget main;
    StdoutCapture out;
    QCOMPARE(show_card_image(&main, card, prompter, open), nullptr);
    const QString printed = out.text();

    QCOMPARE(boxes_of(prompter), QStringList{QStringLiteral("warning|Error|Failed to load image from local file.")});
    QVERIFY(printed.contains(QStringLiteral("[IMG] Failed to load local large image: ") + large_path));
    // The present file is used as it is: no download is tried even though it cannot be decoded.
    QCOMPARE(fake.request_count(), 0);
    QVERIFY(open.isEmpty());
}

void TestImageUtils::window_downloads_and_shows_picture()
{
    FakeHttpServer fake;
    serve(fake.server(), "/img/3_hires.png", picture_bytes(QSize(40, 30), Qt::blue));
    QVERIFY(fake.start());
    Card card = make_card(QStringLiteral("sv5-3"), QStringLiteral("sv5"));
    card.name = QStringLiteral("Pikachu");
    card.image_large_url = fake.url("/img/3_hires.png");

    torva::test::ScriptedPrompter prompter;
    QList<QPointer<QWidget>> open;
    // Held in a unique_ptr so it can be destroyed partway through the test.
    auto main = std::make_unique<QWidget>();
    StdoutCapture out;
    // A QPointer becomes null once the window is deleted.
    QPointer<QWidget> window = show_card_image(main.get(), card, prompter, open);
    const QString printed = out.text();

    QVERIFY(window);
    QVERIFY(boxes_of(prompter).isEmpty());
    QVERIFY(printed.contains(QStringLiteral("[IMG] Loaded large image from downloaded file: ") +
                             get_card_image_paths(card).second));
    QCOMPARE(window->windowTitle(), QStringLiteral("Pikachu"));
    QVERIFY(window->isWindow());
    QVERIFY(window->isVisible());
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.first().data(), window.data());

    auto *label = window->findChild<QLabel *>();
    QVERIFY(label);
    QCOMPARE(label->accessibleName(), QStringLiteral("Pikachu"));
    const QSize shown = label->pixmap().size();
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // Bound is the available screen area less 200 on each axis, capped at 2000; on a 1920×1080
    // area that is 1720×880, and 40×30 scales up to 1173×880.
    const QSize bound(qMin(avail.width() - 200, 2000), qMin(avail.height() - 200, 2000));
    QCOMPARE(shown, QSize(40, 30).scaled(bound, Qt::KeepAspectRatio));
    // The window is the picture plus a fixed 40×80 margin.
    QCOMPARE(window->size(), shown + QSize(40, 80));

    window->close();
    // Closing deletes the window, which also removes it from open.
    QTRY_VERIFY(window.isNull());
    QVERIFY(open.isEmpty());

    // Left open when its owner goes: deleted with it, and the list, which
    // normally dies with the owner, is not touched any more.
    window = show_card_image(main.get(), card, prompter, open);
    QVERIFY(window);
    // Destroying the owner deletes the still-open window with it.
    main.reset();
    QVERIFY(window.isNull());
    // The list keeps its entry, now a null QPointer, since it is no longer touched.
    QCOMPARE(open.size(), 1);
}

QTEST_MAIN(TestImageUtils)
#include "test_image_utils.moc"
