#pragma once
// The base of every main-window test: a base directory of its own, a real
// database (a SQLite file, or a PostgreSQL URL), a scripted prompter and the
// window over the SQL backend. Test fixtures derive from it and only seed.
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "services/sql_inventory_backend.h"
#include "support/scripted_prompter.h"
#include "support/test_databases.h"
#include "ui/main_window.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace torva::test {

struct WindowFixture {
    QTemporaryDir dir;
    QString url;
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
    std::unique_ptr<MainWindow> window;
    SqlInventoryBackend *backend = nullptr; // owned by the window

    // `db_url` empty: a SQLite file in the fixture's folder. On PostgreSQL the
    // program's tables start empty. The tables are created either way.
    explicit WindowFixture(const QString &db_url = QString())
    {
        init_paths(dir.path());
        url = db_url.isEmpty() ? QStringLiteral("sqlite:///") + dir.filePath(QStringLiteral("inventory.db")) : db_url;
        Database db(url);
        if (db.is_postgres())
            drop_program_tables(db);
        init_db(db);
        db.commit();
    }
    virtual ~WindowFixture() = default;

    // Runs `fn(Database &)` on a connection of its own and commits.
    template <typename Seed>
    void seed(Seed &&fn)
    {
        Database db(url);
        fn(db);
        db.commit();
    }

    MainWindow &open()
    {
        auto owned = std::make_unique<SqlInventoryBackend>(url);
        backend = owned.get();
        window = std::make_unique<MainWindow>(std::move(owned), prompter);
        return *window;
    }

    MainWindow &w() { return *window; }
    // The window's own session.
    Database &session() { return backend->database(); }

    // The card as the window's backend reads it now; a missing card ends the test program.
    Card card(const QString &id)
    {
        std::optional<Card> c = backend->get_card(id);
        if (!c)
            qFatal("fixture card %s missing", qPrintable(id));
        return *c;
    }

    // The card with its graded and variant lines as another connection sees it.
    std::optional<Card> stored(const QString &id) const
    {
        Database db(url);
        std::optional<Card> card = get_card(db, id);
        if (card) {
            card->psa_entries = get_psa_entries(db, id);
            card->variants = get_variants(db, id);
        }
        db.rollback();
        return card;
    }
};

} // namespace torva::test
