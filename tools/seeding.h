#pragma once

#include <QString>

namespace torva {

class Database;

struct SeedOptions {
    int cards = 300;
    int sets = 12;
    double in_stock_fraction = 0.2;
    double graded_fraction = 0.05;  // of the in-stock cards
    double variant_fraction = 0.05; // of the in-stock cards
    unsigned seed = 42;
    // Draw a picture for every card into this image cache folder (empty: none).
    // The cards then carry picture addresses that the cache already answers.
    QString images_dir;
};

// Fills the database with a believable catalogue across every game, in one
// transaction. Expects empty tables (init_db first).
void seed_inventory(Database &db, const SeedOptions &options);

// One set of `cards` cards, a few in stock, for opening a whole large set on
// the Cards tab; commits. Expects the set not to exist yet. With
// `images_dir`, every card gets a drawn picture there, as in SeedOptions.
void seed_large_set(Database &db, const QString &set_id, int cards, const QString &images_dir = {});

} // namespace torva
