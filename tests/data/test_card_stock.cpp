/*
 * Checks the narrow card writes, the manual card ids and the attached-picture map. Each database
 * test gets a fresh database from open_fresh: a new numbered file on SQLite, or the program's
 * PostgreSQL database with its tables dropped, each holding only the base1 set. A write is checked
 * by reading the card back: the columns that must not change keep full_card's values, and
 * updated_at must move past kLongAgo. The picture tests share the paths that initTestCase points
 * at the temporary directory and start by removing the attached-images file where order matters.
 */
#include "data/db/card_stock.h"

#include "core/paths.h"
#include "data/db/attached_images.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"

#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace torva;
using torva::test::add_backends;

namespace {

// A fixed past time in UTC that full_card stores as created_at and updated_at, so any real write's
// updated_at compares later.
const QDateTime kLongAgo(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);

// A card with every column the narrow writes must leave alone filled in.
Card full_card(const QString &id, std::optional<int> quantity = 3)
{
    // The default quantity is 3; take_one_base_copy_guards passes 2, 1, 0 or empty to probe the
    // guard.
    Card c;
    c.id = id;
    c.name = QStringLiteral("Name ") + id;
    c.set_id = QStringLiteral("base1");
    c.card_number = QStringLiteral("4");
    c.condition = QStringLiteral("NM");
    c.notes = QStringLiteral("top shelf");
    c.rarity = QStringLiteral("Rare");
    c.quantity = quantity;
    c.current_value = 12.5;
    c.sticker_price = 15.0;
    c.created_at = kLongAgo;
    c.updated_at = kLongAgo;
    return c;
}

} // namespace

// The row's back end as `var`: a fresh, empty database.
#define BACKEND_DB(var)                                                                  \
    QFETCH(QString, backend);                                                            \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                        \
    std::unique_ptr<Database> var##_owner = open_fresh(backend);                         \
    QVERIFY(var##_owner);                                                                \
    Database &var = *var##_owner

// Each database test opens its own database, so a test's writes never reach the next one.
class TestCardStock : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void manual_ids_are_prefixed_and_unique();

    void quantity_write_touches_one_column_data() { add_backends(); }
    void quantity_write_touches_one_column();
    void price_write_touches_one_column_data() { add_backends(); }
    void price_write_touches_one_column();
    void base_fields_leave_the_rest_data() { add_backends(); }
    void base_fields_leave_the_rest();
    void take_one_base_copy_guards_data();
    void take_one_base_copy_guards();
    void graded_and_variant_rows_data() { add_backends(); }
    void graded_and_variant_rows();

    void attached_images_map();
    void damaged_map_is_not_overwritten();
    void picture_copy_target_data();
    void picture_copy_target();
    void forgetting_a_picture_outside_images_keeps_the_file();

private:
    // Returns a new database holding only the committed base1 set; the caller owns it.
    std::unique_ptr<Database> open_fresh(const QString &backend);

    QTemporaryDir m_dir;
    // Numbers the SQLite files so each call gets a new one: stock-1.db, stock-2.db and so on.
    int m_files = 0;
    // This file's own database on the test server, so other test programs never see its tables.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_card_stock")};
};

// init_paths gets the temporary directory before any test reads paths(); the result of create() is
// checked later through ready().
void TestCardStock::initTestCase()
{
    QVERIFY(m_dir.isValid());
    init_paths(m_dir.path());
    m_pg.create();
}

void TestCardStock::cleanupTestCase()
{
    m_pg.drop();
}

std::unique_ptr<Database> TestCardStock::open_fresh(const QString &backend)
{
    std::unique_ptr<Database> db;
    // PostgreSQL reuses one database, so its tables are dropped and then re-created by init_db.
    if (backend == QLatin1String("postgres")) {
        db = std::make_unique<Database>(m_pg.url());
        torva::test::drop_program_tables(*db);
    } else {
        db = std::make_unique<Database>(QStringLiteral("sqlite:///")
                                        + m_dir.filePath(QStringLiteral("stock-%1.db").arg(++m_files)));
    }
    init_db(*db);
    // The cards refer to this set; PostgreSQL enforces it.
    Set s;
    s.set_id = QStringLiteral("base1");
    s.set_name = QStringLiteral("Base");
    insert_set(*db, s);
    // Committed so a test's closing rollback cannot remove the set.
    db->commit();
    return db;
}

// "manual-" is 7 characters, followed by the 36-character text form of a random (version 4) UUID.
void TestCardStock::manual_ids_are_prefixed_and_unique()
{
    const QString a = new_manual_card_id();
    const QString b = new_manual_card_id();
    QVERIFY(a != b);
    for (const QString &id : {a, b}) {
        QVERIFY(id.startsWith(QStringLiteral("manual-")));
        QCOMPARE(id.size(), 7 + 36);
        const QUuid uuid = QUuid::fromString(id.mid(7));
        QVERIFY(!uuid.isNull());
        QCOMPARE(uuid.version(), QUuid::Random);
    }
}

// Setting the quantity to 0 must succeed; a missing id returns false and inserts nothing, as the
// count of 1 shows.
void TestCardStock::quantity_write_touches_one_column()
{
    BACKEND_DB(db);
    Card c = full_card(QStringLiteral("c1"));
    insert_card(db, c);
    db.commit();

    QVERIFY(update_card_quantity(db, c.id, 0));
    QVERIFY(!update_card_quantity(db, QStringLiteral("missing"), 5));
    db.commit();

    const Card stored = *get_card(db, c.id);
    QCOMPARE(stored.quantity, std::optional<int>(0));
    QCOMPARE(stored.current_value, std::optional<double>(12.5));
    QCOMPARE(stored.sticker_price, std::optional<double>(15.0));
    QCOMPARE(stored.notes, std::optional<QString>(QStringLiteral("top shelf")));
    QCOMPARE(stored.created_at, std::optional<QDateTime>(kLongAgo));
    // The write advances updated_at while created_at keeps its old value.
    QVERIFY(stored.updated_at && *stored.updated_at > kLongAgo);
    QCOMPARE(count_cards(db), 1);
    db.rollback();
}

void TestCardStock::price_write_touches_one_column()
{
    BACKEND_DB(db);
    Card c = full_card(QStringLiteral("c1"));
    insert_card(db, c);
    db.commit();

    // Only current_value changes; the quantity and sticker price keep full_card's values.
    QVERIFY(update_card_current_value(db, c.id, 99.95));
    db.commit();
    Card stored = *get_card(db, c.id);
    QCOMPARE(stored.current_value, std::optional<double>(99.95));
    QCOMPARE(stored.quantity, std::optional<int>(3));
    QCOMPARE(stored.sticker_price, std::optional<double>(15.0));
    QVERIFY(stored.updated_at && *stored.updated_at > kLongAgo);

    // nullopt clears the value to NULL and still counts as a successful write.
    QVERIFY(update_card_current_value(db, c.id, std::nullopt));
    db.commit();
    stored = *get_card(db, c.id);
    QCOMPARE(stored.current_value, std::nullopt);
    QVERIFY(!update_card_current_value(db, QStringLiteral("missing"), 1.0));
    db.rollback();
}

// The editor's fields are written, including a cleared set and a zero sticker price, while notes,
// rarity and uuid keep their stored values.
void TestCardStock::base_fields_leave_the_rest()
{
    BACKEND_DB(db);
    Card c = full_card(QStringLiteral("c1"));
    insert_card(db, c);
    db.commit();

    Card edited = c;
    edited.name = QStringLiteral("Renamed");
    edited.set_id = std::nullopt;
    edited.card_number = QStringLiteral("");
    edited.quantity = 7;
    edited.current_value = 1.25;
    edited.sticker_price = 0.0;
    // Columns the editor does not show: these must not be written.
    edited.notes = QStringLiteral("overwritten");
    edited.rarity = std::nullopt;
    QVERIFY(update_card_base_fields(db, edited));
    db.commit();

    const Card stored = *get_card(db, c.id);
    QCOMPARE(stored.name, QStringLiteral("Renamed"));
    QCOMPARE(stored.set_id, std::nullopt);
    // An empty number stays an empty text, not NULL.
    QVERIFY(stored.card_number && stored.card_number->isEmpty());
    QCOMPARE(stored.quantity, std::optional<int>(7));
    QCOMPARE(stored.current_value, std::optional<double>(1.25));
    QCOMPARE(stored.sticker_price, std::optional<double>(0.0));
    QCOMPARE(stored.notes, std::optional<QString>(QStringLiteral("top shelf")));
    QCOMPARE(stored.rarity, std::optional<QString>(QStringLiteral("Rare")));
    QCOMPARE(stored.uuid, c.uuid);
    QVERIFY(*stored.updated_at > kLongAgo);

    // An unknown id returns false.
    edited.id = QStringLiteral("missing");
    QVERIFY(!update_card_base_fields(db, edited));
    db.rollback();
}

// 2 becomes 1 and 1 becomes 0; at 0 or NULL nothing is taken and the quantity stays as it was.
void TestCardStock::take_one_base_copy_guards_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<std::optional<int>>("before");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<std::optional<int>>("after");
    for (const char *backend : {"sqlite", "postgres"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s/two", backend) << b << std::optional<int>(2) << true << std::optional<int>(1);
        QTest::addRow("%s/one", backend) << b << std::optional<int>(1) << true << std::optional<int>(0);
        QTest::addRow("%s/zero", backend) << b << std::optional<int>(0) << false << std::optional<int>(0);
        QTest::addRow("%s/null", backend) << b << std::optional<int>() << false << std::optional<int>();
    }
}

void TestCardStock::take_one_base_copy_guards()
{
    BACKEND_DB(db);
    QFETCH(std::optional<int>, before);
    QFETCH(bool, taken);
    QFETCH(std::optional<int>, after);
    Card c = full_card(QStringLiteral("c1"), before);
    insert_card(db, c);
    db.commit();

    QCOMPARE(take_one_base_copy(db, c.id), taken);
    // An unknown id is refused too.
    QVERIFY(!take_one_base_copy(db, QStringLiteral("missing")));
    db.commit();
    const Card stored = *get_card(db, c.id);
    QCOMPARE(stored.quantity, after);
    // Nothing taken, nothing touched.
    QCOMPARE(*stored.updated_at > kLongAgo, taken);
    db.rollback();
}

// The fifth and sixth fields are the current and sticker prices, as the checks below show; the
// inserts fill in the id members that update, delete and add_variant_copies use afterwards.
void TestCardStock::graded_and_variant_rows()
{
    BACKEND_DB(db);
    Card c = full_card(QStringLiteral("c1"));
    insert_card(db, c);
    CardPSA p9{std::nullopt, c.id, 9, 1, 50.0, 0.0};
    CardPSA p10{std::nullopt, c.id, 10, 2, 80.0, 90.0};
    insert_psa(db, p9);
    insert_psa(db, p10);
    CardVariant holo{std::nullopt, c.id, QStringLiteral("Holo"), 1, 5.0, 6.0};
    CardVariant hold{std::nullopt, c.id, QStringLiteral("On Hold"), std::nullopt, 1.0, 1.0};
    insert_variant(db, holo);
    insert_variant(db, hold);
    db.commit();

    // Updating p9 writes its whole row: quantity 0 and sticker 55, with current 50 kept from the
    // copy in p9.
    p9.quantity = 0;
    p9.sticker_price = 55.0;
    update_psa(db, p9);
    delete_psa(db, *p10.id);
    holo.name = QStringLiteral("Reverse Holo");
    holo.quantity = 4;
    update_variant(db, holo);
    // Adds one copy to the NULL quantity and replaces both prices with 2.5 and nullopt, as the
    // checks below expect.
    add_variant_copies(db, *hold.id, 1, 2.5, std::nullopt);
    db.commit();

    const QList<CardPSA> psa = get_psa_entries(db, c.id);
    QCOMPARE(psa.size(), 1);
    QCOMPARE(psa[0].grade, 9);
    QCOMPARE(psa[0].quantity, std::optional<int>(0));
    QCOMPARE(psa[0].current_price, std::optional<double>(50.0));
    QCOMPARE(psa[0].sticker_price, std::optional<double>(55.0));

    QList<CardVariant> variants = get_variants(db, c.id);
    QCOMPARE(variants.size(), 2);
    QCOMPARE(variants[0].name, QStringLiteral("Reverse Holo"));
    QCOMPARE(variants[0].quantity, std::optional<int>(4));
    QCOMPARE(variants[1].name, QStringLiteral("On Hold"));
    QCOMPARE(variants[1].quantity, std::optional<int>(1)); // NULL counted as 0
    QCOMPARE(variants[1].current_price, std::optional<double>(2.5));
    QCOMPARE(variants[1].sticker_price, std::nullopt);

    delete_variant(db, *hold.id);
    db.commit();
    variants = get_variants(db, c.id);
    QCOMPARE(variants.size(), 1);
    db.rollback();
}

void TestCardStock::attached_images_map()
{
    // Starts with no map file, so c1 has no entry yet.
    QFile::remove(attached_images_file());
    QCOMPARE(attached_images_file(), paths().data_dir + QStringLiteral("/attached_images.json"));
    QCOMPARE(attached_image_path(QStringLiteral("c1")), std::nullopt);

    // A real file inside images_dir, which remove_attached_image must delete; c2's path outside it
    // is never created.
    const QString picture = paths().images_dir + QStringLiteral("/u1.png");
    {
        QFile f(picture);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("png");
    }
    set_attached_image_path(QStringLiteral("c1"), picture);
    set_attached_image_path(QStringLiteral("c2"), QStringLiteral("/elsewhere/u2.jpg"));
    QCOMPARE(attached_image_path(QStringLiteral("c1")), std::optional<QString>(picture));
    QCOMPARE(attached_image_path(QStringLiteral("c2")), std::optional<QString>(QStringLiteral("/elsewhere/u2.jpg")));

    remove_attached_image(QStringLiteral("c1"));
    QCOMPARE(attached_image_path(QStringLiteral("c1")), std::nullopt);
    QVERIFY(!QFile::exists(picture));
    // The other entries stay.
    QCOMPARE(attached_image_path(QStringLiteral("c2")), std::optional<QString>(QStringLiteral("/elsewhere/u2.jpg")));
    // Forgetting a card without a picture changes nothing.
    remove_attached_image(QStringLiteral("none"));
    QCOMPARE(attached_image_path(QStringLiteral("c2")), std::optional<QString>(QStringLiteral("/elsewhere/u2.jpg")));
}

// An unreadable map reads as empty, but both writes throw instead of replacing it, and the file
// keeps its exact bytes.
void TestCardStock::damaged_map_is_not_overwritten()
{
    const QByteArray damaged = "{\"c1\": \"/x.png\", broken";
    {
        QFile f(attached_images_file());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(damaged);
    }
    QCOMPARE(attached_image_path(QStringLiteral("c1")), std::nullopt);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, set_attached_image_path(QStringLiteral("c2"), QStringLiteral("/y.png")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, remove_attached_image(QStringLiteral("c1")));
    QFile f(attached_images_file());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), damaged);
}

// Refused sources have an empty ext; unsafe uuids still get their .png, but the name must not
// start with uuid plus the extension.
void TestCardStock::picture_copy_target_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("ext");  // expected extension; empty: refused
    QTest::addColumn<bool>("plain");   // the file is named uuid + ext exactly

    const QString uuid = QStringLiteral("3f2b8c1e-9a7d-4e2f-8b1c-5d6e7f809a1b");
    // Built with QChar so the NUL is kept inside the QString and not taken as the end of a C
    // string.
    const QString nul = QStringLiteral("u") + QChar(u'\0') + QStringLiteral("/../../x");
    // clang-format off
    QTest::newRow("png, case kept") << uuid << "/home/shop/scan.v2.PNG" << ".PNG" << true;
    QTest::newRow("jpeg") << uuid << "/home/shop/front.jpeg" << ".jpeg" << true;
    QTest::newRow("webp") << uuid << "front.webp" << ".webp" << true;
    QTest::newRow("not a picture") << uuid << "/home/shop/launcher.desktop" << "" << false;
    QTest::newRow("no extension") << uuid << "/home/shop/scan" << "" << false;
    QTest::newRow("hidden file only") << uuid << "/home/shop/.png" << "" << false;
    QTest::newRow("type hidden in folder name") << uuid << "/home/shop/x.png/evil" << "" << false;
    QTest::newRow("empty uuid") << "" << "scan.png" << "" << false;
    QTest::newRow("uuid with parent folders") << "../../../x/evil" << "scan.png" << ".png" << false;
    QTest::newRow("absolute uuid") << "/etc/evil" << "scan.png" << ".png" << false;
    QTest::newRow("uuid is ..") << ".." << "scan.png" << ".png" << false;
    QTest::newRow("backslash uuid") << "..\\..\\evil" << "scan.png" << ".png" << false;
    QTest::newRow("NUL in uuid") << nul << "scan.png" << ".png" << false;
    QTest::newRow("control characters in uuid") << "a\nb\x1b" << "scan.png" << ".png" << false;
    QTest::newRow("very long uuid") << QString(5000, QLatin1Char('u')) << "scan.png" << ".png" << false;
    // clang-format on
}

// A refused source must throw; any other target must sit directly in images_dir with a name that
// ends in the extension, fits in 200 UTF-8 bytes and has no control characters or slashes.
void TestCardStock::picture_copy_target()
{
    QFETCH(QString, uuid);
    QFETCH(QString, source);
    QFETCH(QString, ext);
    QFETCH(bool, plain);

    const QString images = QDir(paths().images_dir).absolutePath();
    if (ext.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, attached_image_target(uuid, source));
        return;
    }
    const QString target = attached_image_target(uuid, source);
    QCOMPARE(QFileInfo(QDir::cleanPath(target)).absolutePath(), QDir::cleanPath(images));
    const QString name = QFileInfo(target).fileName();
    QVERIFY2(name.endsWith(ext) && name.size() > ext.size(), qPrintable(name));
    QVERIFY(name.toUtf8().size() <= 200);
    for (const QChar c : name)
        QVERIFY2(c.unicode() >= 0x20 && c != QLatin1Char('\\') && c != QLatin1Char('/'), qPrintable(name));
    // Only a plain uuid gives exactly uuid plus the extension in images_dir.
    if (plain)
        QCOMPARE(target, QDir(images).absoluteFilePath(uuid + ext));
    else
        QVERIFY2(!name.startsWith(uuid + ext), qPrintable(name));
}

void TestCardStock::forgetting_a_picture_outside_images_keeps_the_file()
{
    // Starts with no map, so only these two entries exist.
    QFile::remove(attached_images_file());
    // An edited map may point anywhere; only the program's own copies are removed.
    const QString outside = m_dir.filePath(QStringLiteral("keep.png"));
    // Names images_dir in its text but climbs out of it with "..".
    const QString sneaky = paths().images_dir + QStringLiteral("/../keep2.png");
    for (const QString &path : {outside, sneaky}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    set_attached_image_path(QStringLiteral("c1"), outside);
    set_attached_image_path(QStringLiteral("c2"), sneaky);

    remove_attached_image(QStringLiteral("c1"));
    remove_attached_image(QStringLiteral("c2"));

    // Both entries are gone from the map while both files remain.
    QCOMPARE(attached_image_path(QStringLiteral("c1")), std::nullopt);
    QCOMPARE(attached_image_path(QStringLiteral("c2")), std::nullopt);
    QVERIFY(QFile::exists(outside));
    QVERIFY(QFile::exists(sneaky));
}

// Runs with no GUI application; the Q_OBJECT class is declared in this .cpp, so its moc output is
// included after it.
QTEST_GUILESS_MAIN(TestCardStock)
#include "test_card_stock.moc"
