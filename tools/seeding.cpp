/*
 * Generates demo catalogue data. seed_inventory walks the planned sets: it inserts each Set, then
 * that set's Cards, and adds graded and variant rows for some in-stock cards. All of this is
 * driven by one mt19937 seeded from the options, so the same options give the same data.
 * seed_large_set builds a single set from n alone, with no randomness. Names, suffixes and
 * rarities come from the fixed tables by modular indexing, and both entry points end with
 * db.commit().
 */
#include "seeding.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <random>

namespace torva {

namespace {

// Indexed as (n*7 + si) mod 25; because 7 and 25 share no factor, 25 consecutive card numbers in a
// set use every name once before repeating.
const char *const kNames[] = {"Ember Fox",     "Tidal Serpent", "Volt Sparrow",  "Moss Golem",   "Frost Lynx",
                              "Shadow Moth",   "Iron Beetle",   "Sky Whale",     "Dune Raptor",  "Crystal Stag",
                              "Thunder Ox",    "Lantern Owl",   "Coral Drake",   "Ash Wolf",     "Bloom Sprite",
                              "Storm Heron",   "Granite Bear",  "Velvet Bat",    "Comet Hound",  "Reef Turtle",
                              "Cinder Kitten", "Mist Stallion", "Quartz Mantis", "Gale Falcon",  "Ivy Serpent"};
// Four of the nine entries are empty, so most cards have no suffix.
const char *const kSuffixes[] = {"", " ex", " V", " GX", " Alt Art", " Full Art", "", "", ""};
const char *const kRarities[] = {"Common", "Uncommon", "Rare", "Holo Rare", "Ultra Rare", "Secret Rare"};

struct SetPlan {
    QString id;
    QString name;
    QString series;
};

// i % 10 picks the kind of set. For example, i=7 gives "op_op07" (zero-padded to two digits), i=8
// gives "sv8_ja", i=9 gives "mtg_m9" because 9 % 20 == 9, i=19 gives "rb_r19", and anything else
// gives "sv<i>".
SetPlan plan_set(int i)
{
    // Mostly English Pokemon, then the other games and languages.
    switch (i % 10) {
    case 7:
        return {QStringLiteral("op_op%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Grand Voyage %1").arg(i),
                QStringLiteral("Voyage")};
    case 8:
        return {QStringLiteral("sv%1_ja").arg(i), QStringLiteral("Eastern Tides %1").arg(i), QStringLiteral("Tides")};
    case 9:
        return i % 20 == 9 ? SetPlan{QStringLiteral("mtg_m%1").arg(i), QStringLiteral("Arcane Spires %1").arg(i),
                                     QStringLiteral("Spires")}
                           : SetPlan{QStringLiteral("rb_r%1").arg(i), QStringLiteral("Rift Dawn %1").arg(i),
                                     QStringLiteral("Rift")};
    default:
        return {QStringLiteral("sv%1").arg(i), QStringLiteral("Scarlet Horizon %1").arg(i), QStringLiteral("Horizon")};
    }
}

// A simple card face: set colour, a framed art box, the name and number.
void draw_card_picture(const QString &path, const QString &name, const QString &number, int set_index)
{
    QImage image(240, 336, QImage::Format_RGB32);
    // The hue advances 47 degrees per set and wraps at 360, so neighbouring sets get clearly
    // different colours.
    const QColor base = QColor::fromHsv((set_index * 47) % 360, 150, 210);
    image.fill(base.darker(140));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(base);
    p.setPen(QPen(base.lighter(150), 4));
    p.drawRoundedRect(QRectF(8, 8, 224, 320), 14, 14);
    p.setBrush(base.lighter(130));
    p.setPen(QPen(QColor(40, 40, 40), 2));
    p.drawRect(QRectF(22, 48, 196, 150));
    QPainterPath gem;
    // Diamond centred at (120,123), inside the art box that spans x 22..218 and y 48..198.
    gem.moveTo(120, 70);
    gem.lineTo(170, 123);
    gem.lineTo(120, 176);
    gem.lineTo(70, 123);
    gem.closeSubpath();
    p.fillPath(gem, base.darker(160));
    QFont font;
    font.setPixelSize(17);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(18, 14, 204, 30), Qt::AlignLeft | Qt::AlignVCenter, name);
    font.setPixelSize(13);
    font.setBold(false);
    p.setFont(font);
    p.drawText(QRectF(18, 286, 204, 30), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("#") + number);
    p.end();
    // The image format follows the .png suffix of path.
    image.save(path);
}

// Addresses under a reserved domain: the drawn files in the cache answer
// them, so nothing is ever fetched.
void give_pictures(Card &c, const QString &images_dir, int n, int set_index)
{
    const QString set_id = c.set_id.value_or(QString());
    // The small and large addresses share this base and differ only in their suffix; n is the
    // card's position within its set.
    const QString base = QStringLiteral("https://images.torva-shop.example/%1/%2").arg(set_id).arg(n);
    c.image_small_url = base + QStringLiteral(".png");
    c.image_large_url = base + QStringLiteral("_hires.png");
    const QString folder = QDir(images_dir).filePath(set_id);
    // mkpath also creates missing parents, so images_dir itself need not exist yet.
    QDir().mkpath(folder);
    const QString small = QDir(folder).filePath(c.id + QStringLiteral("_small.png"));
    draw_card_picture(small, c.name, c.card_number.value_or(QString()), set_index);
    // The large picture is a copy of the small one. QFile::copy does not overwrite, so on a rerun
    // an existing large file is kept.
    QFile::copy(small, QDir(folder).filePath(c.id + QStringLiteral("_large.png")));
}

} // namespace

void seed_inventory(Database &db, const SeedOptions &o)
{
    // Each card consumes a varying number of draws, with extra ones when it is in stock, so
    // changing any fraction shifts the values of every later card.
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int sets = std::max(1, o.sets);
    // With cards=300 and sets=12, per_set is 25. With cards=5 and sets=12, per_set is clamped to
    // 1, and the loop stops after 5 sets once made reaches cards.
    const int per_set = std::max(1, o.cards / sets);
    int made = 0;
    const QDate first_release(2016, 2, 5);
    for (int si = 0; si < sets && made < o.cards; ++si) {
        const SetPlan plan = plan_set(si + 1);
        Set s;
        s.set_id = plan.id;
        s.set_name = plan.name;
        s.series = plan.series;
        // Each set is released 23 days after the previous one.
        s.release_date = first_release.addDays(static_cast<qint64>(si) * 23);
        s.total = per_set;
        s.total_printed = std::max(1, per_set - 10);
        insert_set(db, s);
        // The last set takes the remainder. With cards=310 and sets=12, sets 1 to 11 get 25 cards
        // each (275), and set 12 gets 35 while its total still says 25.
        const int count = si + 1 == sets ? o.cards - made : per_set;
        for (int n = 1; n <= count; ++n, ++made) {
            Card c;
            c.id = QStringLiteral("%1-%2").arg(plan.id).arg(n);
            c.name = QString::fromLatin1(kNames[static_cast<size_t>(n * 7 + si) % std::size(kNames)])
                + QString::fromLatin1(kSuffixes[static_cast<size_t>(n + si) % std::size(kSuffixes)]);
            c.set_id = plan.id;
            // A few promo-style numbers with letters.
            c.card_number = n % 37 == 0 ? QStringLiteral("SWSH%1").arg(n) : QString::number(n);
            c.rarity = QString::fromLatin1(kRarities[static_cast<size_t>(n) % std::size(kRarities)]);
            if (!o.images_dir.isEmpty())
                give_pictures(c, o.images_dir, n, si);
            const bool in_stock = unit(rng) < o.in_stock_fraction;
            // unit(rng)*4 truncates to 0..3, so in-stock quantities are 1 to 4.
            c.quantity = in_stock ? 1 + static_cast<int>(unit(rng) * 4) : 0;
            // Cubing skews prices low. A draw of 0.5 gives 0.125*25000 = 3125, rounded and divided
            // by 100 to 31.25; the range is 0 to just under 250.00, in whole cents.
            const double market = std::round(std::pow(unit(rng), 3) * 25000.0) / 100.0;
            // About one card in ten gets no current value.
            if (unit(rng) < 0.9)
                c.current_value = market;
            if (in_stock)
                c.sticker_price = std::ceil(market * 1.1);
            insert_card(db, c);
            // The && short-circuits, so out-of-stock cards draw no grading or variant numbers.
            if (in_stock && unit(rng) < o.graded_fraction) {
                CardPSA p;
                p.card_id = c.id;
                // Grade 8, 9 or 10.
                p.grade = 8 + static_cast<int>(unit(rng) * 3);
                p.quantity = 1;
                p.current_price = market * 3;
                p.sticker_price = std::ceil(market * 3.3);
                insert_psa(db, p);
            }
            if (in_stock && unit(rng) < o.variant_fraction) {
                CardVariant v;
                v.card_id = c.id;
                // Half of the variants get the ON_HOLD_VARIANT name and the rest "Stamped".
                v.name = unit(rng) < 0.5 ? ON_HOLD_VARIANT : QStringLiteral("Stamped");
                v.quantity = 1;
                v.current_price = market;
                v.sticker_price = std::ceil(market * 1.2);
                insert_variant(db, v);
            }
        }
    }
    // A single commit after all inserts, so the whole catalogue is written together.
    db.commit();
}

void seed_large_set(Database &db, const QString &set_id, int cards, const QString &images_dir)
{
    Set s;
    s.set_id = set_id;
    s.set_name = QStringLiteral("Large Collection");
    s.series = QStringLiteral("Benchmark");
    s.release_date = QDate(2024, 1, 12);
    s.total = cards;
    s.total_printed = cards;
    insert_set(db, s);
    for (int n = 1; n <= cards; ++n) {
        Card c;
        c.id = QStringLiteral("%1-%2").arg(set_id).arg(n);
        c.name = QString::fromLatin1(kNames[static_cast<size_t>(n * 7) % std::size(kNames)])
            + QString::fromLatin1(kSuffixes[static_cast<size_t>(n) % std::size(kSuffixes)]);
        c.set_id = set_id;
        c.card_number = QString::number(n);
        c.rarity = QString::fromLatin1(kRarities[static_cast<size_t>(n) % std::size(kRarities)]);
        // Every tenth card is in stock with quantity 1.
        c.quantity = n % 10 == 0 ? 1 : 0;
        // The value cycles from 0 up to 124.75 in steps of 0.25; for example, n=502 gives 2/4 =
        // 0.5.
        c.current_value = (n % 500) / 4.0;
        if (!images_dir.isEmpty())
            give_pictures(c, images_dir, n, 0);
        insert_card(db, c);
    }
    db.commit();
}

} // namespace torva
