// torva_seed: fills a database with demo cards.
//   torva_seed [--url URL] [--cards N] [--sets M] [--pictures IMAGES_DIR]
// Without --url it seeds the program's default SQLite file; with --pictures
// every card gets a drawn picture in that image cache.
#include "seeding.h"

#include "core/paths.h"
#include "data/db/database.h"
#include "data/db/database_url.h"
#include "data/db/schema.h"

#include <QGuiApplication>
#include <QStringList>
#include <cstdio>

int main(int argc, char **argv)
{
    // Pictures are drawn off screen; no display needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStringList args = QGuiApplication::arguments();
    args.removeFirst();
    torva::SeedOptions options;
    QString url;
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        const QString &key = args[i];
        const QString &value = args[i + 1];
        if (key == QLatin1String("--url"))
            url = value;
        else if (key == QLatin1String("--cards"))
            options.cards = value.toInt();
        else if (key == QLatin1String("--sets"))
            options.sets = value.toInt();
        else if (key == QLatin1String("--pictures"))
            options.images_dir = value;
        else {
            std::fprintf(stderr, "usage: torva_seed [--url URL] [--cards N] [--sets M] [--pictures DIR]\n");
            return 2;
        }
    }
    if (url.isEmpty()) {
        const torva::Paths &p = torva::init_paths(torva::get_base_dir());
        url = torva::default_sqlite_url(p.base_dir + QStringLiteral("/db/data"));
    }
    try {
        torva::Database db(url);
        torva::init_db(db);
        torva::seed_inventory(db, options);
        std::printf("Seeded %d cards in %d sets into %s\n", options.cards, options.sets,
                    qPrintable(torva::mask_database_url(url)));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "seeding failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
