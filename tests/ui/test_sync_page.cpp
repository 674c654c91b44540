// The Sync tab of the main window: sets and cards from the fake catalogue,
// and the Bulk Import tab, driven through their buttons with every box
// scripted.
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "services/catalogue_sync.h"
#include "support/fake_catalogue.h"
#include "support/scripted_prompter.h"
#include "support/test_databases.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/dialogs/import_problems_dialog.h"
#include "ui/dialogs/missing_sets_dialog.h"
#include "ui/main_window.h"
#include "ui/pages/bulk_import_tab.h"
#include "ui/pages/sets_page.h"
#include "ui/pages/sync_page.h"
#include "ui/widgets/sets_widget.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QStringEncoder>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <memory>

using namespace torva;
using torva::test::FakeCatalogue;
using torva::test::ScriptedAnswer;

namespace {

// The tail the import tab appends after cutting a large file's displayed text. browse_large_file
// expects the box to hold exactly kDisplayLimit characters followed by this text.
const QString kLoadedTail = QStringLiteral("\n...\n[TRUNCATED DISPLAY — full file is loaded for preview/import]");

// One expansion record as the fake catalogue serves it. The release date stays a plain string, so
// a data row can use slash or dash separators. check_missing_sets expects both shown in dash form,
// and add_latest_set_only passes an empty one.
QJsonObject expansion(const QString &id, const QString &name, const QString &released, int total, int printed)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("series"), QStringLiteral("Scarlet & Violet")},
                       {QStringLiteral("release_date"), released},
                       {QStringLiteral("total"), total},
                       {QStringLiteral("printed_total"), printed}};
}

// A catalogue card carries only id, name, number and rarity. check_missing_cards still expects a
// price column that follows rarity: Common and Uncommon show $0.10, the other two $0.00.
QJsonObject api_card(const QString &id, const QString &name, const QString &number, const QString &rarity)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("number"), number},
                       {QStringLiteral("rarity"), rarity}};
}

// Only id, name and the two optional fields are set; every other Set member keeps its default.
Set make_set(const QString &id, const QString &name, std::optional<QDate> released = std::nullopt,
             std::optional<int> printed = std::nullopt)
{
    Set s;
    s.set_id = id;
    s.set_name = name;
    s.release_date = released;
    s.total_printed = printed;
    return s;
}

void store_set(Database &db, Set s) { insert_set(db, s); }

// Quantity 0 marks the stored card as known but not held.
void store_card(Database &db, const QString &id, const QString &name, const QString &set_id)
{
    Card c;
    c.id = id;
    c.name = name;
    c.set_id = set_id;
    c.quantity = 0;
    insert_card(db, c);
}

// Two Pokémon sets (sv2 the newer, so first in the selector), two One Piece
// sets, and one card of sv1 already stored. sv1 has 198 printed cards.
void two_games(Database &db)
{
    store_set(db, make_set(QStringLiteral("sv1"), QStringLiteral("Scarlet & Violet"), QDate(2023, 3, 31), 198));
    store_set(db, make_set(QStringLiteral("sv2"), QStringLiteral("Paldea Evolved"), QDate(2023, 6, 9), 193));
    // The op_ sets are stored without a printed total.
    store_set(db, make_set(QStringLiteral("op_OP01"), QStringLiteral("Romance Dawn"), QDate(2022, 12, 2)));
    store_set(db, make_set(QStringLiteral("op_OP02"), QStringLiteral("Paramount War"), QDate(2023, 3, 10)));
    // This single stored card is why five catalogue cards give "Found 4 missing", and why bulk
    // rows with id sv1-1 count as already in the database.
    store_card(db, QStringLiteral("sv1-1"), QStringLiteral("Sprigatito"), QStringLiteral("sv1"));
}

// sv1's catalogue cards: the stored one and four missing ones.
QJsonArray sv1_cards()
{
    // sv1-1 is already stored. sv1-63 is the Double Rare that select_rr_plus picks and apply_cards
    // gives no twin. sv1-199 has a number past the printed total 198.
    return QJsonArray{api_card(QStringLiteral("sv1-1"), QStringLiteral("Sprigatito"), QStringLiteral("1"),
                               QStringLiteral("Common")),
                      api_card(QStringLiteral("sv1-17"), QStringLiteral("Pidgey"), QStringLiteral("17"),
                               QStringLiteral("Common")),
                      api_card(QStringLiteral("sv1-18"), QStringLiteral("Rattata"), QStringLiteral("18"),
                               QStringLiteral("Uncommon")),
                      api_card(QStringLiteral("sv1-63"), QStringLiteral("Pikachu ex"), QStringLiteral("63"),
                               QStringLiteral("Double Rare")),
                      api_card(QStringLiteral("sv1-199"), QStringLiteral("Charizard"), QStringLiteral("199"),
                               QStringLiteral("Rare Holo"))};
}

// Each row "cell|cell|..." over the given columns.
QStringList table_rows(const QTableWidget *table, const QList<int> &columns)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c : columns)
            cells << (table->item(r, c) ? table->item(r, c)->text() : QStringLiteral("<none>"));
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

QStringList header_labels(const QTableWidget *table)
{
    QStringList labels;
    // Labels in column order; bulk_preview compares them with the fixed columns plus any extra
    // columns from the file.
    for (int c = 0; c < table->columnCount(); ++c)
        labels << table->horizontalHeaderItem(c)->text();
    return labels;
}

// Each row "cell|cell|..." over the given columns, as a view shows them.
QStringList model_rows(const QAbstractItemModel *model, const QList<int> &columns)
{
    QStringList rows;
    for (int r = 0; r < model->rowCount(); ++r) {
        QStringList cells;
        for (int c : columns)
            cells << model->index(r, c).data().toString();
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

// One overload per row type lets the ticked_ids template work for both the sets model and the
// cards model.
QString row_id(const SyncSetRow &row) { return row.set_id; }
QString row_id(const SyncCardRow &row) { return row.id; }

// Ids of the pending rows that are ticked, from their records.
template <typename Row>
QStringList ticked_ids(const PendingRowsModel<Row> *model)
{
    QStringList ids;
    // The order is the model's row order, not the order of ticking: select_rr_plus expects sv1-63
    // before sv1-199.
    for (const Row &row : model->ticked_rows())
        ids << row_id(row);
    return ids;
}

// Unticks a row's box as a click in the table does: through the view's model.
void untick(QTableView *table, int row)
{
    QAbstractItemModel *model = table->model();
    // A failing QVERIFY here returns only from this helper. The failure is still recorded, but the
    // calling test carries on.
    QVERIFY(model->flags(model->index(row, 0)) & Qt::ItemIsUserCheckable);
    // Going through setData with CheckStateRole is the path a click in the view takes, so the
    // model's own flag and signal handling runs.
    QVERIFY(model->setData(model->index(row, 0), Qt::Unchecked, Qt::CheckStateRole));
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // True only when the file opens and every byte is written. The QFile closes the file when it
    // goes out of scope, before the caller hands the path on.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The main window over its own database with the catalogue clients pointed
// at a fake catalogue; retries go on at once.
struct SyncFixture : torva::test::WindowFixture {
    FakeCatalogue catalogue;

    // The order matters: the database is seeded before open() so the window loads that data, and
    // the fake catalogue is started before its base URLs are read. Both games' configs share key
    // and team and differ only in base_url, so each game's requests reach its own path on the one
    // fake server.
    explicit SyncFixture(const std::function<void(Database &)> &fill = two_games, const QString &db_url = QString())
        : WindowFixture(db_url)
    {
        // A caller may pass its own filler (select_rr_plus, failed_insert_stores_nothing) or an
        // empty function to start from an unseeded database.
        if (fill)
            seed(fill);
        open();
        if (!catalogue.start())
            qFatal("the fake catalogue did not start");
        ScrydexConfig pokemon;
        pokemon.api_key = QStringLiteral("k");
        pokemon.team_id = QStringLiteral("t");
        pokemon.base_url = catalogue.base_url(QString::fromLatin1(FakeCatalogue::POKEMON));
        ScrydexConfig one_piece = pokemon;
        one_piece.base_url = catalogue.base_url(QString::fromLatin1(FakeCatalogue::ONE_PIECE));
        // The clients are swapped in after open(), so the window is built with its own clients
        // first. Every catalogue request made by a test then goes to the fake.
        backend->use_catalogue_clients(std::make_shared<CatalogueClients>(pokemon, one_piece, [](int) {}));
    }

    SyncPage &page() { return *ui::sync_page(window); }
    BulkImportTab &bulk() { return *page().bulk_import(); }

    // Searches only below the Sync page, so a widget elsewhere in the window is not found, and a
    // wrong name stops the run with qFatal.
    template <typename T>
    T *find(const QString &name)
    {
        T *widget = page().findChild<T *>(name);
        if (!widget)
            qFatal("no widget named %s", qPrintable(name));
        return widget;
    }
    QPushButton *button(const char *name) { return find<QPushButton>(QLatin1String(name)); }
    QTableView *sets_table() { return find<QTableView>(QStringLiteral("missingSetsTable")); }
    QTableView *cards_table() { return find<QTableView>(QStringLiteral("missingCardsTable")); }
    // The pending rows the tables show.
    SyncSetRowsModel *sets() { return page().sets_model(); }
    SyncCardRowsModel *cards() { return page().cards_model(); }
    QComboBox *selector() { return find<QComboBox>(QStringLiteral("syncSetSelector")); }

    // The log is split into whole lines, so logged() matches a complete line exactly. Tests that
    // know only the start of a line use constLast().startsWith or a QVERIFY on contains.
    QStringList log() { return page().log_view()->toPlainText().split(QLatin1Char('\n')); }
    bool logged(const QString &line) { return log().contains(line); }

    // "kind:title" of every box so far.
    QStringList boxes() const
    {
        QStringList out;
        for (const auto &r : prompter->records)
            out << r.kind + QLatin1Char(':') + r.title;
        return out;
    }
    QString box_text(const QString &title) const
    {
        for (const auto &r : prompter->records)
            if (r.title == title)
                return r.text;
        // The placeholder names the missing title, so a failed comparison shows which box never
        // appeared.
        return QStringLiteral("<no box %1>").arg(title);
    }

    QStringList query_column(const QString &sql)
    {
        // Opens a separate connection on the fixture's database URL, reads column 0 of each row as
        // a string, and rolls back before returning, so a read never commits anything.
        Database db(url);
        QSqlQuery q = db.exec(sql);
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        db.rollback();
        return out;
    }
    QStringList stored_set_ids() { return query_column(QStringLiteral("SELECT set_id FROM sets ORDER BY set_id")); }
    QStringList stored_card_ids() { return query_column(QStringLiteral("SELECT id FROM cards ORDER BY id")); }

    QStringList set_tile_names() const
    {
        QStringList names;
        // Each tile's accessible name carries its set name; apply_selected_sets uses this to check
        // that the Sets tab was refreshed.
        for (SetsWidget *tile : ui::sets_page(window)->tiles())
            names << tile->accessibleName();
        return names;
    }
    QStringList listed_card_ids() const
    {
        QStringList ids = window->card_lists().all_model().card_ids();
        // Sorted, so a check does not depend on the order of the window's card model.
        ids.sort();
        return ids;
    }
    QStringList selector_ids()
    {
        QStringList ids;
        // Item data holds the set id, so this list is independent of the displayed names. The
        // selector lists newest first: sv2 before sv1.
        for (int i = 0; i < selector()->count(); ++i)
            ids << selector()->itemData(i).toString();
        return ids;
    }
    // An id not in the selector gives findData -1, and setCurrentIndex(-1) leaves the combo box
    // with no current item.
    void choose_set(const QString &set_id) { selector()->setCurrentIndex(selector()->findData(set_id)); }

    // Check Missing Cards for the chosen set, waiting for its table.
    bool check_cards(const QString &set_id)
    {
        choose_set(set_id);
        button("checkCardsButton")->click();
        // The awaited count is fixed at 4, which matches sv1_cards with sv1-1 stored. qWaitFor
        // returns false after its default five-second timeout, which the caller turns into a
        // failure.
        return QTest::qWaitFor([&] { return logged(QStringLiteral("Found 4 missing card(s) in %1.").arg(set_id)); });
    }

    void paste_and_preview(const QString &csv)
    {
        // Preview runs synchronously on the click: every test reads the preview table, log and
        // problem list straight after this returns.
        bulk().text_box()->setPlainText(csv);
        button("previewCsvButton")->click();
    }

    // The import tab's own choice for rows without a set_id.
    void choose_default_set(const QString &set_id)
    {
        // The choices are refreshed first, so sets stored after the tab was built are offered. An
        // id still absent stops the run rather than leaving the previous choice in place.
        bulk().refresh_set_choices();
        QComboBox *box = bulk().default_set_box();
        const int index = box->findData(set_id);
        if (index < 0)
            qFatal("no set %s to choose", qPrintable(set_id));
        box->setCurrentIndex(index);
    }

    // "line|column|value|problem" of each row of the tab's problem table.
    QStringList problem_rows() { return table_rows(bulk().problems_table(), {0, 1, 2, 3}); }

    // Answers the next problem report: imports without the rows, or not.
    void answer_problem_report(bool import_without, QStringList *listed = nullptr)
    {
        // Queued for the next dialog the prompter shows. The dynamic_cast on a reference throws
        // std::bad_cast if that dialog is a different kind. The table is copied before returning.
        // The returned bool is the user's choice: true imports the other rows, false stops to fix
        // the file.
        prompter->dialog_handlers.enqueue([import_without, listed](QDialog &dialog) {
            auto &report = dynamic_cast<ImportProblemsDialog &>(dialog);
            if (listed)
                *listed = table_rows(report.table(), {0, 1, 2, 3});
            return import_without;
        });
    }

};

} // namespace

class TestSyncPage : public QObject {
    Q_OBJECT
private slots:
    // The PostgreSQL database named by m_pg is created once for the whole class and dropped at the
    // end. Tests that run on SQLite do not touch it.
    void initTestCase() { m_pg.create(); }
    void cleanupTestCase() { m_pg.drop(); }

    void server_only_games_are_disabled_data();
    void server_only_games_are_disabled();
    void switching_to_one_piece();
    void check_missing_sets_data();
    void check_missing_sets();
    void apply_selected_sets_data();
    void apply_selected_sets();
    void failing_catalogue_data();
    void failing_catalogue();
    void add_latest_set_only_data();
    void add_latest_set_only();
    void check_missing_cards();
    void apply_cards_data();
    void apply_cards();
    void stale_card_results_are_discarded();
    void select_rr_plus_data();
    void select_rr_plus();
    void pending_rows_model();
    void fetch_set_data();
    void fetch_set();

    void bulk_preview_data();
    void bulk_preview();
    void bulk_import_data();
    void bulk_import();
    void bulk_import_stops_for_missing_sets();
    void create_missing_sets_data();
    void create_missing_sets();
    void import_reports_problems_data();
    void import_reports_problems();
    void import_creates_missing_sets_first_data();
    void import_creates_missing_sets_first();
    void rows_without_a_set_go_to_the_chosen_set();
    void import_shows_progress_data();
    void import_shows_progress();
    void hostile_input_data();
    void hostile_input();
    void browse_large_file_data();
    void browse_large_file();
    void browse_reads_encodings_data();
    void browse_reads_encodings();
    void failed_insert_stores_nothing();
    void download_template_data();
    void download_template();

private:
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_sync_page")};
};

// ---------------------------------------------------------------- games

void TestSyncPage::server_only_games_are_disabled_data()
{
    QTest::addColumn<QString>("radio");
    QTest::newRow("Magic") << QStringLiteral("syncGame_mtg");
    QTest::newRow("Riftbound") << QStringLiteral("syncGame_riftbound");
}

void TestSyncPage::server_only_games_are_disabled()
{
    QFETCH(QString, radio);
    // The data tag doubles as the expected radio label, so each row checks the text, the disabled
    // state and the sign-in tooltip of one game.
    SyncFixture f;
    auto *button = f.find<QRadioButton>(radio);
    QCOMPARE(button->text(), QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(!button->isEnabled());
    QCOMPARE(button->toolTip(), QStringLiteral("Sign in (API mode) to sync this game"));
    QVERIFY(f.find<QRadioButton>(QStringLiteral("syncGame_pokemon"))->isEnabled());
    QVERIFY(f.find<QRadioButton>(QStringLiteral("syncGame_one_piece"))->isEnabled());
}

// Both tables are filled before switching, so the zero row counts after the switch show that the
// switch empties them rather than that they were never filled.
void TestSyncPage::switching_to_one_piece()
{
    SyncFixture f;
    f.catalogue.set_expansions({expansion(QStringLiteral("sv3"), QStringLiteral("Obsidian Flames"),
                                          QStringLiteral("2023/08/11"), 230, 197)});
    f.catalogue.set_cards(QStringLiteral("sv1"), sv1_cards());
    QCOMPARE(f.selector_ids(), (QStringList{QStringLiteral("sv2"), QStringLiteral("sv1")}));
    f.button("checkSetsButton")->click();
    QTRY_COMPARE(f.sets()->rowCount(), 1);
    QVERIFY(f.check_cards(QStringLiteral("sv1")));
    QCOMPARE(f.cards()->rowCount(), 4);

    f.find<QRadioButton>(QStringLiteral("syncGame_one_piece"))->click();
    QCOMPARE(f.page().current_game(), SyncGame::OnePiece);
    QVERIFY(f.button("selectRrButton")->isHidden());
    QVERIFY(f.find<QCheckBox>(QStringLiteral("reverseHoloCheck"))->isHidden());
    QCOMPARE(f.sets()->rowCount(), 0);
    QCOMPARE(f.cards()->rowCount(), 0);
    QVERIFY(!f.button("applySetsButton")->isEnabled());
    QVERIFY(!f.button("applyCardsButton")->isEnabled());
    // After the switch the selector lists only the op_ sets, newest first. Switching back restores
    // the sv sets and shows the per-game controls again.
    QCOMPARE(f.selector_ids(), (QStringList{QStringLiteral("op_OP02"), QStringLiteral("op_OP01")}));
    QCOMPARE(f.log().constLast(), QStringLiteral("Switched to One Piece sync mode."));

    f.find<QRadioButton>(QStringLiteral("syncGame_pokemon"))->click();
    QVERIFY(!f.button("selectRrButton")->isHidden());
    QVERIFY(!f.find<QCheckBox>(QStringLiteral("reverseHoloCheck"))->isHidden());
    QCOMPARE(f.selector_ids(), (QStringList{QStringLiteral("sv2"), QStringLiteral("sv1")}));
    QCOMPARE(f.log().constLast(), QStringLiteral("Switched to Pokémon sync mode."));
}

// ---------------------------------------------------------------- sets

void TestSyncPage::check_missing_sets_data()
{
    QTest::addColumn<QJsonArray>("catalogue");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("line");

    // sv1 is already stored, so in both rows it never appears as missing.
    const QJsonObject sv1 = expansion(QStringLiteral("sv1"), QStringLiteral("Scarlet & Violet"),
                                      QStringLiteral("2023/03/31"), 258, 198);
    // sv3 and sv4 are listed newest first. The fourth column shows the total (266, 230), not the
    // printed total (182, 197).
    QTest::newRow("two missing, newest first")
        << QJsonArray{sv1,
                      expansion(QStringLiteral("sv3"), QStringLiteral("Obsidian Flames"), QStringLiteral("2023/08/11"),
                                230, 197),
                      expansion(QStringLiteral("sv4"), QStringLiteral("Paradox Rift"), QStringLiteral("2023-11-03"),
                                266, 182)}
        << QStringList{QStringLiteral("sv4|Paradox Rift|2023-11-03|266"),
                       QStringLiteral("sv3|Obsidian Flames|2023-08-11|230")}
        << QStringLiteral("Found 2 missing set(s).");
    QTest::newRow("nothing missing") << QJsonArray{sv1} << QStringList()
                                     << QStringLiteral("No missing sets found. DB is up to date.");
}

// Columns 1 to 4 skip the tick column. Every listed row starts ticked, and Apply is enabled
// exactly when something is listed. No box appears whether sets are found or not; only the log
// line reports it.
void TestSyncPage::check_missing_sets()
{
    QFETCH(QJsonArray, catalogue);
    QFETCH(QStringList, rows);
    QFETCH(QString, line);
    SyncFixture f;
    f.catalogue.set_expansions(catalogue);

    f.button("checkSetsButton")->click();
    QTRY_VERIFY(f.logged(line));
    QCOMPARE(f.sets_table()->model(), f.sets());
    QCOMPARE(model_rows(f.sets(), {1, 2, 3, 4}), rows);
    QCOMPARE(ticked_ids(f.sets()).size(), rows.size());
    QCOMPARE(f.button("applySetsButton")->isEnabled(), !rows.isEmpty());
    QVERIFY(f.button("checkSetsButton")->isEnabled());
    QVERIFY(f.prompter->records.isEmpty());
}

// An invalid answer means no question is expected, so none is queued. before is sorted as
// stored_set_ids returns it, ordered by set_id.
void TestSyncPage::apply_selected_sets_data()
{
    QTest::addColumn<bool>("untick_all");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<int>("rows_left");
    QTest::addColumn<QString>("line");

    const QStringList before{QStringLiteral("op_OP01"), QStringLiteral("op_OP02"), QStringLiteral("sv1"),
                             QStringLiteral("sv2")};
    // rows_left is 0 even though sv4 stayed unticked: a confirmed apply empties the whole pending
    // list. A declined one keeps all three rows.
    QTest::newRow("confirmed") << false << QVariant(true)
                               << QStringList{QStringLiteral("question:Confirm changes"),
                                              QStringLiteral("information:Sets added")}
                               << before + QStringList{QStringLiteral("sv3"), QStringLiteral("sv5")} << 0
                               << QStringLiteral("Inserted 2 set(s) into DB.");
    QTest::newRow("declined") << false << QVariant(false) << QStringList{QStringLiteral("question:Confirm changes")}
                              << before << 3 << QStringLiteral("User cancelled applying set changes.");
    // The unselect button's log line stays last, because a click with nothing ticked only shows
    // "No selection" and logs nothing.
    QTest::newRow("nothing ticked") << true << QVariant() << QStringList{QStringLiteral("information:No selection")}
                                    << before << 3 << QStringLiteral("Unselected all sets.");
}

void TestSyncPage::apply_selected_sets()
{
    QFETCH(bool, untick_all);
    QFETCH(QVariant, answer);
    QFETCH(QStringList, stored);
    QFETCH(int, rows_left);
    SyncFixture f;
    f.catalogue.set_expansions({expansion(QStringLiteral("sv3"), QStringLiteral("Obsidian Flames"),
                                          QStringLiteral("2023/08/11"), 230, 197),
                                expansion(QStringLiteral("sv4"), QStringLiteral("Paradox Rift"),
                                          QStringLiteral("2023/11/03"), 266, 182),
                                expansion(QStringLiteral("sv5"), QStringLiteral("Temporal Forces"),
                                          QStringLiteral("2024/03/22"), 218, 162)});
    QSignalSpy added(&f.page(), &SyncPage::sets_added);
    f.button("checkSetsButton")->click();
    // The pending list is sv5, sv4, sv3, newest first. The row 1 unticked below is therefore sv4.
    QTRY_COMPARE(f.sets()->rowCount(), 3);

    if (untick_all)
        f.button("unselectSetsButton")->click();
    else
        untick(f.sets_table(), 1); // sv4
    if (answer.isValid())
        f.prompter->answers.enqueue(answer);
    f.button("applySetsButton")->click();

    QTEST(f.boxes(), "boxes");
    QCOMPARE(f.stored_set_ids(), stored);
    QCOMPARE(f.sets()->rowCount(), rows_left);
    QTEST(f.log().constLast(), "line");
    const bool confirmed = answer.toBool();
    QCOMPARE(added.size(), confirmed ? 1 : 0);
    // Apply stays enabled only when the rows are still pending, so it is disabled exactly after a
    // confirmed insert emptied the list.
    QCOMPARE(f.button("applySetsButton")->isEnabled(), !confirmed);
    if (confirmed) {
        QCOMPARE(f.box_text(QStringLiteral("Confirm changes")), QStringLiteral("Add 2 new set(s) to the database?"));
        // The Sets tab and the card set selector both know the new sets.
        QVERIFY(f.set_tile_names().contains(QStringLiteral("Temporal Forces")));
        QVERIFY(f.set_tile_names().contains(QStringLiteral("Obsidian Flames")));
        // sv4 was unticked, so it must not reach the Sets tab even though it was listed.
        QVERIFY(!f.set_tile_names().contains(QStringLiteral("Paradox Rift")));
        QVERIFY(f.selector_ids().contains(QStringLiteral("sv5")));
    }
}

void TestSyncPage::failing_catalogue_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("check") << QStringLiteral("checkSetsButton");
    QTest::newRow("latest only") << QStringLiteral("latestSetButton");
}

void TestSyncPage::failing_catalogue()
{
    QFETCH(QString, button);
    SyncFixture f;
    // Five 500 answers are scripted, and hold() keeps the first request open. The busy state
    // (disabled buttons, visible busy bar) can then be checked while a fetch is in flight.
    QList<ScriptedAnswer> failures;
    for (int i = 0; i < 5; ++i)
        failures << ScriptedAnswer::status_code(500);
    f.catalogue.script_answers(failures);
    f.catalogue.hold();

    f.button(qPrintable(button))->click();
    QTRY_COMPARE(f.catalogue.request_count(), 1);
    for (const char *name : {"checkSetsButton", "latestSetButton", "unselectSetsButton"})
        QVERIFY2(!f.button(name)->isEnabled(), name);
    QVERIFY(!f.find<QProgressBar>(QStringLiteral("setsBusyBar"))->isHidden());
    f.catalogue.release();

    // After release the box appears only once five requests have all been answered 500.
    // request_count then confirms that exactly five were made.
    QTRY_COMPARE(f.boxes(), QStringList{QStringLiteral("critical:Network Error")});
    // The text the catalogue client reports for status 500 on /expansions. It appears both in the
    // error box and in the logged line.
    const QString reason = QStringLiteral("Scrydex answered 500 for /expansions");
    QCOMPARE(f.box_text(QStringLiteral("Network Error")), QStringLiteral("Failed to fetch sets from API:\n") + reason);
    QVERIFY(f.logged(QStringLiteral("[ERROR] Fetching sets failed: ") + reason));
    QCOMPARE(f.catalogue.request_count(), 5);
    for (const char *name : {"checkSetsButton", "latestSetButton", "unselectSetsButton"})
        QVERIFY2(f.button(name)->isEnabled(), name);
    QVERIFY(f.find<QProgressBar>(QStringLiteral("setsBusyBar"))->isHidden());
    QVERIFY(!f.button("applySetsButton")->isEnabled());
}

void TestSyncPage::add_latest_set_only_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("line");
    const QStringList before{QStringLiteral("op_OP01"), QStringLiteral("op_OP02"), QStringLiteral("sv1"),
                             QStringLiteral("sv2")};
    QTest::newRow("accepted") << true << before + QStringList{QStringLiteral("sv4")}
                              << QStringLiteral("Inserted 1 set(s) (latest only).");
    QTest::newRow("declined") << false << before << QStringLiteral("User cancelled adding newest set.");
}

// sv4 is the newest by release date even though the catalogue lists it second and svp has no date
// at all. The pending list order below shows the undated set placed last.
void TestSyncPage::add_latest_set_only()
{
    QFETCH(bool, accept);
    QFETCH(QString, line);
    SyncFixture f;
    // Listed oldest first, with an undated one: the newest is still sv4.
    f.catalogue.set_expansions({expansion(QStringLiteral("sv3"), QStringLiteral("Obsidian Flames"),
                                          QStringLiteral("2023/08/11"), 230, 197),
                                expansion(QStringLiteral("sv4"), QStringLiteral("Paradox Rift"),
                                          QStringLiteral("2023/11/03"), 266, 182),
                                expansion(QStringLiteral("svp"), QStringLiteral("Promos"), QString(), 100, 0)});
    QSignalSpy added(&f.page(), &SyncPage::sets_added);
    f.button("checkSetsButton")->click();
    QTRY_COMPARE(f.sets()->rowCount(), 3);
    // Row 2 is svp. Unticking it shows that the latest-only button ignores ticks and leaves them
    // as they were.
    untick(f.sets_table(), 2);

    f.prompter->answers.enqueue(accept);
    f.button("latestSetButton")->click();
    QTRY_VERIFY(f.logged(line));

    QCOMPARE(f.boxes(), QStringList{QStringLiteral("question:Add newest set?")});
    QCOMPARE(f.box_text(QStringLiteral("Add newest set?")), QStringLiteral("Add newest set:\n\nsv4 - Paradox Rift ?"));
    QTEST(f.stored_set_ids(), "stored");
    QCOMPARE(added.size(), accept ? 1 : 0);
    // The pending list, ticks included, is left for the user to apply.
    QCOMPARE(model_rows(f.sets(), {1, 2}),
             (QStringList{QStringLiteral("sv4|Paradox Rift"), QStringLiteral("sv3|Obsidian Flames"),
                          QStringLiteral("svp|Promos")}));
    QCOMPARE(ticked_ids(f.sets()), (QStringList{QStringLiteral("sv4"), QStringLiteral("sv3")}));
    QVERIFY(f.button("applySetsButton")->isEnabled());
}

// ---------------------------------------------------------------- cards

void TestSyncPage::check_missing_cards()
{
    SyncFixture f;
    f.catalogue.set_cards(QStringLiteral("sv1"), sv1_cards());
    // Select RR+ has nothing to act on before a card list is loaded, so it starts disabled.
    QVERIFY(!f.button("selectRrButton")->isEnabled());
    QVERIFY(f.check_cards(QStringLiteral("sv1")));
    QCOMPARE(f.cards_table()->model(), f.cards());
    // Four missing rows in catalogue order. The price column follows rarity, since the fake
    // catalogue's cards carry no price.
    QCOMPARE(model_rows(f.cards(), {1, 2, 3, 4, 5}),
             (QStringList{QStringLiteral("sv1-17|Pidgey|17|Common|$0.10"),
                          QStringLiteral("sv1-18|Rattata|18|Uncommon|$0.10"),
                          QStringLiteral("sv1-63|Pikachu ex|63|Double Rare|$0.00"),
                          QStringLiteral("sv1-199|Charizard|199|Rare Holo|$0.00")}));
    QCOMPARE(ticked_ids(f.cards()).size(), 4);
    QVERIFY(f.button("applyCardsButton")->isEnabled());
    QVERIFY(f.button("selectRrButton")->isEnabled());
    QVERIFY(f.button("checkCardsButton")->isEnabled());
    QVERIFY(f.selector()->isEnabled());
}

void TestSyncPage::apply_cards_data()
{
    QTest::addColumn<bool>("reverse");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("stored");
    // The stored ids are compared in text order. This puts sv1-199 before sv1-63 and the twin
    // sv1-17A right after sv1-17.
    const QStringList cards{QStringLiteral("sv1-1"), QStringLiteral("sv1-17"), QStringLiteral("sv1-199"),
                            QStringLiteral("sv1-63")};
    // Twins only for the common and uncommon cards: 63 is a Double Rare and
    // 199 is past the printed 198.
    QTest::newRow("with reverse holo")
        << true << QStringLiteral("Inserted 3 card(s) + 1 reverse holo variant(s) into DB.")
        << QStringList{QStringLiteral("sv1-1"), QStringLiteral("sv1-17"), QStringLiteral("sv1-17A"),
                       QStringLiteral("sv1-199"), QStringLiteral("sv1-63")};
    QTest::newRow("without") << false << QStringLiteral("Inserted 3 card(s) into DB.") << cards;
}

// Rows are Pidgey, Rattata, Pikachu ex, Charizard, so unticking row 1 leaves three cards. The
// confirm text counts only those three base cards, while the summary adds the twins.
void TestSyncPage::apply_cards()
{
    QFETCH(bool, reverse);
    QFETCH(QString, summary);
    SyncFixture f;
    f.catalogue.set_cards(QStringLiteral("sv1"), sv1_cards());
    QSignalSpy added(&f.page(), &SyncPage::cards_added);
    QVERIFY(!f.listed_card_ids().contains(QStringLiteral("sv1-17")));
    QVERIFY(f.check_cards(QStringLiteral("sv1")));
    untick(f.cards_table(), 1); // Rattata
    f.find<QCheckBox>(QStringLiteral("reverseHoloCheck"))->setChecked(reverse);

    f.prompter->answers.enqueue(true);
    f.button("applyCardsButton")->click();

    QCOMPARE(f.boxes(), (QStringList{QStringLiteral("question:Confirm card insert"),
                                      QStringLiteral("information:Cards added")}));
    QCOMPARE(f.box_text(QStringLiteral("Confirm card insert")), QStringLiteral("Add 3 new card(s) to the database?"));
    QCOMPARE(f.box_text(QStringLiteral("Cards added")), summary);
    QCOMPARE(f.log().constLast(), summary);
    QTEST(f.stored_card_ids(), "stored");
    QCOMPARE(added.size(), 1);
    QVERIFY(f.listed_card_ids().contains(QStringLiteral("sv1-17")));
    QCOMPARE(f.cards()->rowCount(), 0);
    QVERIFY(!f.button("applyCardsButton")->isEnabled());
    QVERIFY(!f.button("selectRrButton")->isEnabled());
    const Card pidgey = f.card(QStringLiteral("sv1-17"));
    // The stored current value is the $0.10 the table showed for a Common card, and the quantity
    // stays 0.
    QCOMPARE(pidgey.current_value, std::optional<double>(0.1));
    QCOMPARE(pidgey.quantity, 0);
}

void TestSyncPage::stale_card_results_are_discarded()
{
    SyncFixture f;
    f.catalogue.set_cards(QStringLiteral("sv1"), sv1_cards());
    f.choose_set(QStringLiteral("sv1"));
    // hold() keeps the card request open. The set can then be changed by the jump field while the
    // selector itself is disabled.
    f.catalogue.hold();
    f.button("checkCardsButton")->click();
    QTRY_COMPARE(f.catalogue.request_count(QStringLiteral("/pokemon/v1/expansions/sv1/cards")), 1);
    QVERIFY(!f.selector()->isEnabled());

    f.find<QLineEdit>(QStringLiteral("jumpSetEdit"))->setText(QStringLiteral("sv2"));
    f.button("fetchSetButton")->click();
    // The jump takes effect at once, so the held answer for sv1 arrives after the current set is
    // already sv2.
    QCOMPARE(f.page().current_set_id(), QStringLiteral("sv2"));
    f.catalogue.release();

    QTRY_VERIFY(f.logged(QStringLiteral("[INFO] Set selection changed during fetch; discarding stale results for sv1.")));
    // Discarded results leave both the model and its backing rows empty. The page shows no box,
    // and Check is enabled again.
    QCOMPARE(f.cards()->rowCount(), 0);
    QVERIFY(f.cards()->rows().isEmpty());
    QVERIFY(!f.button("applyCardsButton")->isEnabled());
    QVERIFY(f.button("checkCardsButton")->isEnabled());
    QVERIFY(f.prompter->records.isEmpty());
}

void TestSyncPage::pending_rows_model()
{
    // Three headers and two getters: the first column is the tick and has no getter, so each
    // getter fills one column after it.
    SyncCardRowsModel model({QStringLiteral("Add?"), QStringLiteral("Card ID"), QStringLiteral("Name")},
                            {[](const SyncCardRow &c) { return c.id; }, [](const SyncCardRow &c) { return c.name; }});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    SyncCardRow pidgey;
    pidgey.id = QStringLiteral("sv1-17");
    pidgey.name = QStringLiteral("Pidgey");
    SyncCardRow rattata = pidgey;
    rattata.id = QStringLiteral("sv1-18");
    rattata.name = QStringLiteral("Rattata");
    model.set_rows({pidgey, rattata});

    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Name"));
    QCOMPARE(model_rows(&model, {0, 1, 2}), (QStringList{QStringLiteral("|sv1-17|Pidgey"),
                                                          QStringLiteral("|sv1-18|Rattata")}));
    QCOMPARE(ticked_ids(&model), (QStringList{QStringLiteral("sv1-17"), QStringLiteral("sv1-18")}));
    // Only the first column holds a tick the user can change.
    QVERIFY(model.flags(model.index(0, 0)) & Qt::ItemIsUserCheckable);
    QVERIFY(!(model.flags(model.index(0, 1)) & Qt::ItemIsUserCheckable));
    // The refused setData calls (a tick on a text column, an edit on the tick column) emit no
    // dataChanged; the spy confirms 0.
    QVERIFY(!model.setData(model.index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(!model.setData(model.index(0, 0), QStringLiteral("x"), Qt::EditRole));
    QCOMPARE(changed.size(), 0);

    // An accepted untick emits exactly one dataChanged and drops sv1-17 from ticked_rows.
    QVERIFY(model.setData(model.index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(ticked_ids(&model), QStringList{QStringLiteral("sv1-18")});
    QCOMPARE(model.index(0, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    model.set_all_ticked(false);
    QVERIFY(model.ticked_rows().isEmpty());
    model.set_all_ticked(true);
    QCOMPARE(model.ticked_rows().size(), 2);

    // New rows come ticked; clearing leaves nothing pending.
    model.set_ticked(1, false);
    // set_rows replaces the rows, and each new row starts ticked, whatever tick an earlier row at
    // the same place had.
    model.set_rows({rattata});
    QCOMPARE(ticked_ids(&model), QStringList{QStringLiteral("sv1-18")});
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(model.ticked_rows().isEmpty());
}

void TestSyncPage::select_rr_plus_data()
{
    QTest::addColumn<QVariant>("printed");
    QTest::addColumn<QStringList>("ticked");
    QTest::addColumn<QString>("line");
    // With printed total 198, the picks are the Double Rare sv1-63 and sv1-199, whose number is
    // past 198. All other rows are unticked. The log counts each reason.
    QTest::newRow("printed total 198")
        << QVariant(198) << QStringList{QStringLiteral("sv1-63"), QStringLiteral("sv1-199")}
        << QStringLiteral("Selected 2 cards (rr+=1, secrets>198=1) for set sv1.");
    // Without a printed total, only names are checked for ex, V or gx, and "Pikachu ex" is the one
    // match.
    QTest::newRow("printed total unknown")
        << QVariant() << QStringList{QStringLiteral("sv1-63")}
        << QStringLiteral("Selected 1 cards with 'ex'/'V'/'gx' in name (printed total unknown for sv1).");
}

void TestSyncPage::select_rr_plus()
{
    QFETCH(QVariant, printed);
    // Only sv1 is seeded, with no stored card, so all five catalogue cards are missing. The lambda
    // runs inside the constructor, so capturing printed by reference is within its lifetime.
    SyncFixture f([&](Database &db) {
        store_set(db, make_set(QStringLiteral("sv1"), QStringLiteral("Scarlet & Violet"), QDate(2023, 3, 31),
                               printed.isValid() ? std::optional<int>(printed.toInt()) : std::nullopt));
    });
    f.catalogue.set_cards(QStringLiteral("sv1"), sv1_cards());
    QCOMPARE(f.selector_ids(), QStringList{QStringLiteral("sv1")});
    f.button("checkCardsButton")->click();
    QTRY_COMPARE(f.cards()->rowCount(), 5);
    // Nothing unticked yet: Pidgey starts ticked like every new row.
    QVERIFY(ticked_ids(f.cards()).contains(QStringLiteral("sv1-17")));

    f.button("selectRrButton")->click();
    QTEST(ticked_ids(f.cards()), "ticked");
    // The ticks are the rows' own: the table shows them in its first column.
    for (int row = 0; row < f.cards()->rowCount(); ++row)
        QCOMPARE(f.cards()->index(row, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(),
                 f.cards()->is_ticked(row) ? Qt::Checked : Qt::Unchecked);
    QTEST(f.log().constLast(), "line");
}

void TestSyncPage::fetch_set_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("stored_late"); // sv9 stored after the selector was filled
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("chosen");

    // Whitespace only counts as empty: a box appears but no log line, and the selection stays on
    // sv1.
    QTest::newRow("empty") << QStringLiteral("   ") << false << QStringList{QStringLiteral("information:Missing Set ID")}
                           << QString() << QStringLiteral("sv1");
    QTest::newRow("unknown") << QStringLiteral("x") << false << QStringList{QStringLiteral("information:Not found")}
                             << QStringLiteral("[FETCH SET] Not found in DB: x") << QStringLiteral("sv1");
    // op_OP01 is stored but belongs to the other game. It is described in the log, yet the
    // selector keeps sv1 and no box is shown.
    QTest::newRow("other game") << QStringLiteral("op_OP01") << false << QStringList() << QString()
                                << QStringLiteral("sv1");
    // Surrounding spaces are trimmed before the lookup, so " sv2 " selects sv2.
    QTest::newRow("listed") << QStringLiteral(" sv2 ") << false << QStringList()
                            << QStringLiteral("[FETCH SET] Selected in dropdown: sv2") << QStringLiteral("sv2");
    // sv9 is stored after the selector was filled, so it is found only after the page refills the
    // selector; the log says so.
    QTest::newRow("stored since the list was filled")
        << QStringLiteral("sv9") << true << QStringList()
        << QStringLiteral("[FETCH SET] Selected in dropdown after refresh: sv9") << QStringLiteral("sv9");
}

void TestSyncPage::fetch_set()
{
    QFETCH(QString, typed);
    QFETCH(bool, stored_late);
    QFETCH(QString, line);
    SyncFixture f;
    // Not the selector's first entry, so a reset to the top shows.
    f.choose_set(QStringLiteral("sv1"));
    if (stored_late)
        f.seed([](Database &db) { store_set(db, make_set(QStringLiteral("sv9"), QStringLiteral("Late"))); });

    f.find<QLineEdit>(QStringLiteral("jumpSetEdit"))->setText(typed);
    f.button("fetchSetButton")->click();

    QTEST(f.boxes(), "boxes");
    QTEST(f.page().current_set_id(), "chosen");
    if (!line.isEmpty())
        QCOMPARE(f.log().constLast(), line);
    // Only the other-game row needs these extra checks, so the current data tag picks them out.
    if (QByteArray(QTest::currentDataTag()) == "other game") {
        // Found and described, though the selector only offers Pokémon sets.
        QVERIFY(f.logged(QStringLiteral("[FETCH SET] Found:")));
        QVERIFY(f.logged(QStringLiteral("  set_id: op_OP01")));
        QVERIFY(f.logged(QStringLiteral("  release_date: 2022-12-02")));
        QVERIFY(!f.selector_ids().contains(QStringLiteral("op_OP01")));
    }
}

// ---------------------------------------------------------------- bulk import

void TestSyncPage::bulk_preview_data()
{
    QTest::addColumn<QString>("csv");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("problems");

    // These nine columns are always shown in this order. Extra columns from the file, such as
    // notes, are appended after them.
    const QStringList fixed{QStringLiteral("id"),
                            QStringLiteral("name"),
                            QStringLiteral("set_id"),
                            QStringLiteral("card_number"),
                            QStringLiteral("quantity"),
                            QStringLiteral("purchase_price"),
                            QStringLiteral("current_value"),
                            QStringLiteral("sticker_price"),
                            QStringLiteral("rarity")};
    QTest::newRow("quoted commas, quotes and newlines")
        << QStringLiteral("id,name,set_id,card_number,quantity,notes,purchase_price\n"
                          "sv2-1,\"Bulbasaur, the first\",sv2,1,2,\"said \"\"hi\"\"\non two lines\",1.50\n"
                          "sv2-2,Ivysaur,,2,,,\n"
                          "sv2-1,Duplicate,sv2,1,,,\n"
                          ",No id,sv2,,,,\n")
        << fixed + QStringList{QStringLiteral("notes")}
        << QStringList{QStringLiteral("sv2-1|Bulbasaur, the first|sv2|1|2|1.5||||said \"hi\"\non two lines"),
                       QStringLiteral("sv2-2|Ivysaur|sv1|2|0|||||")}
        << QStringLiteral("[BULK PREVIEW] Rows parsed: 4 | Valid: 2 | Skipped: 2 | Missing set_id filled: 1 | "
                          "Duplicate ids in CSV: 1")
        << QStringList{QStringLiteral("5|id|sv2-1|Line 2 has this id already; a card is imported once."),
                       QStringLiteral("6|id||The row has no id.")};
    // With semicolons the quoted "Charmeleon; evolved" stays one field, and the empty set_id is
    // again filled with sv1.
    QTest::newRow("semicolons")
        << QStringLiteral("id;name;set_id;rarity;current_value\n"
                          "sv2-5;Charmander;sv2;Common;0.25\n"
                          "sv2-6;\"Charmeleon; evolved\";;Uncommon;3\n")
        << fixed << QStringList{QStringLiteral("sv2-5|Charmander|sv2||0||0.25||Common"),
                               QStringLiteral("sv2-6|Charmeleon; evolved|sv1||0||3.0||Uncommon")}
        << QStringLiteral("[BULK PREVIEW] Rows parsed: 2 | Valid: 2 | Skipped: 0 | Missing set_id filled: 1 | "
                          "Duplicate ids in CSV: 0")
        << QStringList{};
    // The sep= line names the separator, so commas inside numbers are read as decimal marks:
    // "1,50" becomes 1.5, and "$7,5" becomes 7.5 with its currency sign dropped.
    QTest::newRow("a European file with a sep= line")
        << QStringLiteral("sep=;\nid;name;set_id;quantity;sticker_price\nsv2-5;Charmander;sv2;2;1,50\n"
                          "sv2-6;Charmeleon;sv2;1;$7,5\n")
        << fixed << QStringList{QStringLiteral("sv2-5|Charmander|sv2||2|||1.5|"),
                               QStringLiteral("sv2-6|Charmeleon|sv2||1|||7.5|")}
        << QStringLiteral("[BULK PREVIEW] Rows parsed: 2 | Valid: 2 | Skipped: 0 | Missing set_id filled: 0 | "
                          "Duplicate ids in CSV: 0")
        << QStringList{};
}

void TestSyncPage::bulk_preview()
{
    QFETCH(QString, csv);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, problems);
    SyncFixture f;
    f.choose_default_set(QStringLiteral("sv1")); // fills the rows without a set_id
    // Import is disabled until a preview has valid rows.
    QVERIFY(!f.bulk().import_button()->isEnabled());

    f.paste_and_preview(csv);
    QTEST(f.log().constLast(), "line");
    QCOMPARE(header_labels(f.bulk().preview_table()), columns);
    QList<int> all;
    for (int c = 0; c < columns.size(); ++c)
        all << c;
    QTEST(table_rows(f.bulk().preview_table(), all), "rows");
    QVERIFY(f.bulk().import_button()->isEnabled());
    QCOMPARE(f.bulk().missing_sets_table()->rowCount(), 0);
    QVERIFY(!f.bulk().create_sets_button()->isEnabled());
    QVERIFY(f.prompter->records.isEmpty());
    // Rows left out are named in the tab, not only counted.
    QCOMPARE(f.problem_rows(), problems);
    // isVisibleTo compares against the tab itself, so the check holds whether or not the window is
    // on screen. The group shows only when there are problems to list.
    QCOMPARE(f.bulk().problems_group()->isVisibleTo(&f.bulk()), !problems.isEmpty());
}

void TestSyncPage::bulk_import_data()
{
    // Supplies the backend column and one row per database backend for bulk_import.
    torva::test::add_backends();
}

void TestSyncPage::bulk_import()
{
    QFETCH(QString, backend);
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
    // The PostgreSQL row uses the class's database URL. An empty URL lets the fixture use its own
    // database.
    SyncFixture f(two_games, backend == QLatin1String("postgres") ? m_pg.url() : QString());
    f.choose_default_set(QStringLiteral("sv1"));
    QSignalSpy added(&f.page(), &SyncPage::cards_added);
    f.paste_and_preview(QStringLiteral("id,name,set_id,card_number,quantity,notes,purchase_price\n"
                                       "sv1-1,Renamed,sv1,1,5,,\n"
                                       "sv1-2,\"Floragato, \"\"cat\"\"\",,2,3,\"line one\nline two\",1.5\n"
                                       "sv2-7,Quaxly,sv2,7,1,,\n"));
    QVERIFY(f.bulk().import_button()->isEnabled());

    f.prompter->answers.enqueue(true);
    f.bulk().import_button()->click();
    // The order is fixed: confirm, then a progress dialog while writing, then the summary.
    QCOMPARE(f.boxes(), (QStringList{QStringLiteral("question:Confirm bulk insert"),
                                      QStringLiteral("progress:Importing cards"),
                                      QStringLiteral("information:Bulk import complete")}));
    // Three rows: sv1-1 is already stored, so it is counted as skipped and only the other two are
    // new.
    QCOMPARE(f.box_text(QStringLiteral("Confirm bulk insert")),
             QStringLiteral("Insert 2 new card(s)?\nSkipped (already in DB): 1"));
    QVERIFY(f.prompter->progresses.constFirst()->closed);
    QCOMPARE(f.box_text(QStringLiteral("Bulk import complete")), QStringLiteral("Inserted 2 cards."));
    QCOMPARE(f.stored_card_ids(),
             (QStringList{QStringLiteral("sv1-1"), QStringLiteral("sv1-2"), QStringLiteral("sv2-7")}));
    const std::optional<Card> floragato = f.stored(QStringLiteral("sv1-2"));
    QVERIFY(floragato);
    QCOMPARE(floragato->name, QStringLiteral("Floragato, \"cat\""));
    // Floragato's empty set_id was filled from the chosen default sv1, and its quoted name and
    // two-line note are stored unescaped.
    QCOMPARE(floragato->set_id, std::optional<QString>(QStringLiteral("sv1")));
    QCOMPARE(floragato->notes, std::optional<QString>(QStringLiteral("line one\nline two")));
    QCOMPARE(floragato->quantity, 3);
    QCOMPARE(floragato->purchase_price, std::optional<double>(1.5));
    // The stored card is skipped, not overwritten.
    QCOMPARE(f.stored(QStringLiteral("sv1-1"))->name, QStringLiteral("Sprigatito"));
    QVERIFY(!f.bulk().import_button()->isEnabled());
    QCOMPARE(added.size(), 1);
    QVERIFY(f.listed_card_ids().contains(QStringLiteral("sv2-7")));
    QVERIFY(f.logged(QStringLiteral("[BULK IMPORT] Inserted 2 cards. Skipped existing: 1")));
}

void TestSyncPage::bulk_import_stops_for_missing_sets()
{
    SyncFixture f;
    // op_OP99 is not stored, so it is listed as a missing set. sv1 is stored and not listed.
    f.paste_and_preview(QStringLiteral("id,name,set_id\nop_OP99-001,Luffy,op_OP99\nsv1-2,Floragato,sv1\n"));
    QCOMPARE(table_rows(f.bulk().missing_sets_table(), {0, 1}), QStringList{QStringLiteral("op_OP99|Not in DB")});
    QVERIFY(f.bulk().create_sets_button()->isEnabled());

    // Missing sets are asked for first, not after "Insert 2 new card(s)?";
    // cancelling their form stops the import before anything is written.
    f.bulk().import_button()->click();
    // No dialog handler is queued, and the form comes back cancelled, as the logged line shows.
    // Neither the set nor either card is written.
    QCOMPARE(f.boxes(), QStringList{QStringLiteral("dialog:Create Missing Sets")});
    QVERIFY(f.logged(QStringLiteral("[BULK IMPORT] User cancelled (missing sets).")));
    QCOMPARE(f.stored_card_ids(), QStringList{QStringLiteral("sv1-1")});
    QCOMPARE(f.stored_set_ids().contains(QStringLiteral("op_OP99")), false);
}

namespace {

// Cell edits for one showing of the missing-sets form: "row:column=text"
// (columns by MissingSetsDialog::Column), or "<cancel>".
using FormEdits = QStringList;

// One handler is queued per showing, in order. Each edit "row:column=text" sets that cell before
// the form is accepted. The text is everything after the first '=', so "2:4=x=y" writes "x=y" into
// row 2, column 4. "<cancel>" returns false at once, after any earlier edits in that showing. ids
// is filled only from the first showing.
void fill_missing_sets_form(torva::test::ScriptedPrompter &prompter, const QList<FormEdits> &showings, QStringList *ids = nullptr)
{
    for (const FormEdits &edits : showings) {
        prompter.dialog_handlers.enqueue([edits, ids](QDialog &dialog) {
            auto &form = dynamic_cast<MissingSetsDialog &>(dialog);
            if (ids && ids->isEmpty())
                *ids = table_rows(form.table(), {MissingSetsDialog::SetId});
            for (const QString &edit : edits) {
                if (edit == QLatin1String("<cancel>"))
                    return false;
                const int row = edit.section(QLatin1Char(':'), 0, 0).toInt();
                const int column = edit.section(QLatin1Char(':'), 1).section(QLatin1Char('='), 0, 0).toInt();
                form.table()->item(row, column)->setText(edit.section(QLatin1Char('='), 1));
            }
            return true;
        });
    }
}

} // namespace

void TestSyncPage::create_missing_sets_data()
{
    QTest::addColumn<QList<FormEdits>>("showings");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("still_missing");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("done");

    const QString done = QStringLiteral("information:Done");
    const QString form = QStringLiteral("dialog:Create Missing Sets");
    // The column numbers come from the dialog's own enum, so the edits stay right even if its
    // columns are reordered.
    const QString name = QString::number(MissingSetsDialog::Name);
    const QString date = QString::number(MissingSetsDialog::ReleaseDate);
    const QString total = QString::number(MissingSetsDialog::PrintedTotal);
    // The stored rows read "id|name|date|total", with empty fields for null values. "  Beta  " is
    // stored trimmed.
    QTest::newRow("all named in one table")
        << QList<FormEdits>{{"0:" + name + "=Alpha", "1:" + name + "=  Beta  ", "2:" + name + "=Gamma",
                             "2:" + date + "=2024-05-01", "2:" + total + "=120"}}
        << QStringList{"xa|Alpha||", "xb|Beta||", "xc|Gamma|2024-05-01|120"} << QStringList{}
        << QStringList{form, done} << QStringLiteral("Created: 3\nSkipped: 0\nStill missing: 0");
    // No edits at all: each name is stored as the set id, and date and total stay empty.
    QTest::newRow("names default to the ids")
        << QList<FormEdits>{{}} << QStringList{"xa|xa||", "xb|xb||", "xc|xc||"} << QStringList{}
        << QStringList{form, done} << QStringLiteral("Created: 3\nSkipped: 0\nStill missing: 0");
    QTest::newRow("cancelled creates none")
        << QList<FormEdits>{{"0:" + name + "=Alpha", "<cancel>"}} << QStringList{}
        << QStringList{"xa", "xb", "xc"} << QStringList{form} << QString();
    // A name of only spaces is refused with a warning, and the same form is shown again. The
    // second showing's handler then names it.
    QTest::newRow("a blank name is asked again")
        << QList<FormEdits>{{"1:" + name + "=   "}, {"1:" + name + "=Beta"}}
        << QStringList{"xa|xa||", "xb|Beta||", "xc|xc||"} << QStringList{}
        << QStringList{form, QStringLiteral("warning:Missing fields"), form, done}
        << QStringLiteral("Created: 3\nSkipped: 0\nStill missing: 0");
    // A month of 13 and a total of "lots" are refused with a warning. Cancelling the second
    // showing then creates none of the three.
    QTest::newRow("a bad date, then cancelled")
        << QList<FormEdits>{{"0:" + date + "=2024-13-01", "1:" + total + "=lots"}, {"<cancel>"}} << QStringList{}
        << QStringList{"xa", "xb", "xc"} << QStringList{form, QStringLiteral("warning:Missing fields"), form}
        << QString();
}

void TestSyncPage::create_missing_sets()
{
    QFETCH(QList<FormEdits>, showings);
    QFETCH(QStringList, still_missing);
    QFETCH(QString, done);
    SyncFixture f;
    // The rows list the sets as xc, xa, xb. The missing list and the form both hold them sorted,
    // as xa, xb, xc. sv1 is stored, so it is not among them.
    f.paste_and_preview(QStringLiteral("id,name,set_id\nxc-1,C,xc\nxa-1,A,xa\nxb-1,B,xb\nsv1-2,Floragato,sv1\n"));
    QCOMPARE(f.bulk()._bulk_missing_set_ids, (QStringList{QStringLiteral("xa"), QStringLiteral("xb"), QStringLiteral("xc")}));

    QStringList form_ids;
    fill_missing_sets_form(*f.prompter, showings, &form_ids);
    f.bulk().create_sets_button()->click();

    QTEST(f.boxes(), "boxes");
    // One form for all of them, not one form per set.
    QCOMPARE(form_ids, (QStringList{QStringLiteral("xa"), QStringLiteral("xb"), QStringLiteral("xc")}));
    if (!done.isEmpty())
        QCOMPARE(f.box_text(QStringLiteral("Done")), done);
    if (f.boxes().contains(QStringLiteral("warning:Missing fields")))
        QVERIFY2(f.box_text(QStringLiteral("Missing fields")).startsWith(QStringLiteral("Set '")),
                 qPrintable(f.box_text(QStringLiteral("Missing fields"))));
    // COALESCE over CAST makes null dates and totals empty text, so one expected string fits each
    // stored row.
    QTEST(f.query_column(QStringLiteral("SELECT set_id || '|' || set_name || '|' || COALESCE(CAST(release_date AS TEXT), '') "
                                        "|| '|' || COALESCE(CAST(total_printed AS TEXT), '') "
                                        "FROM sets WHERE set_id LIKE 'x%' ORDER BY set_id")),
          "stored");
    QCOMPARE(table_rows(f.bulk().missing_sets_table(), {0}), still_missing);
    QCOMPARE(f.bulk().create_sets_button()->isEnabled(), !still_missing.isEmpty());
    // The new sets can be chosen for card sync straight away.
    QCOMPARE(f.selector_ids().contains(QStringLiteral("xa")), still_missing.isEmpty());
    QVERIFY(f.prompter->unanswered.isEmpty() || still_missing.size() == 3);
}

// ---------------------------------------------------------------- import problems

void TestSyncPage::import_reports_problems_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("import_without");
    // Both backends, each with both answers to the problem report.
    for (const char *backend : {"sqlite", "postgres"}) {
        QTest::addRow("%s: fix the file", backend) << QString::fromLatin1(backend) << false;
        QTest::addRow("%s: import without them", backend) << QString::fromLatin1(backend) << true;
    }
}

// Every value that cannot be imported as given is named with its line,
// column and text before anything is written; the user fixes the file or
// imports the other rows.
void TestSyncPage::import_reports_problems()
{
    QFETCH(QString, backend);
    QFETCH(bool, import_without);
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
    SyncFixture f(
        [](Database &db) {
            two_games(db);
            Card c;
            c.id = QStringLiteral("sv1-50");
            c.uuid = QStringLiteral("11111111-2222-3333-4444-555555555555");
            c.name = QStringLiteral("Stored");
            c.set_id = QStringLiteral("sv1");
            c.quantity = 1;
            insert_card(db, c);
        },
        backend == QLatin1String("postgres") ? m_pg.url() : QString());
    f.paste_and_preview(QStringLiteral(
        "id,uuid,name,set_id,quantity,sticker_price\n"
        "sv1-2,,Floragato,sv1,2,$5\n"                                        // line 2: fine, $5 read
        "sv1-3,,Meowscarada,sv1,-3,\n"                                        // 3: negative quantity
        "sv1-4,,Fuecoco,sv1,1,-1\n"                                           // 4: negative price
        "sv1-5,,Crocalor,sv1,99999999999,\n"                                  // 5: too many copies
        "sv1-6,,Skeledirge,sv1,\"1,000\",\n"                                  // 6: a thousands separator
        "sv1-7,,Quaxly,sv1,1,$7.50\n"                                         // 7: fine
        "sv1-8,11111111-2222-3333-4444-555555555555,Quaxwell,sv1,1,\n"        // 8: a stored card's uuid
        "sv1-9,aaaaaaaa-2222-3333-4444-555555555555,Quaquaval,sv1,1,\n"       // 9: fine
        "sv1-10,aaaaaaaa-2222-3333-4444-555555555555,Lechonk,sv1,1,\n"        // 10: the uuid of line 9
        "sv1-11,,Oinkologne,SV1,1,\n"                                         // 11: set id in another case
        "sv1-12,,Tarountula,,1,\n"));                                         // 12: no set_id, none chosen
    const QStringList expected{
        QStringLiteral("3|quantity|-3|The quantity -3 is out of bounds: a stock line holds 0 to 10,000 copies."),
        QStringLiteral("4|sticker_price|-1|The sticker price -$1.00 is out of bounds: prices run from $0.00 to "
                       "$1,000,000.00."),
        QStringLiteral("5|quantity|99999999999|The quantity 99,999,999,999 is out of bounds: a stock line holds 0 to "
                       "10,000 copies."),
        QStringLiteral("6|quantity|1,000|A comma or point here may separate thousands or decimals; write the number "
                       "without thousands separators and with a decimal point (1500, 7.50)."),
        QStringLiteral("8|uuid|11111111-2222-3333-4444-555555555555|The stored card 'sv1-50' has this uuid."),
        QStringLiteral("10|uuid|aaaaaaaa-2222-3333-4444-555555555555|Line 9 has this uuid already."),
        QStringLiteral("11|set_id|SV1|No set 'SV1' is stored, but 'sv1' is; set ids differ in case. Write 'sv1' to "
                       "import into that set."),
        QStringLiteral("12|set_id||The row has no set_id, and no set is chosen for such rows."),
    };
    QCOMPARE(f.problem_rows(), expected);
    QVERIFY(f.logged(QStringLiteral("[BULK PREVIEW] 8 row(s) have problems and are left out; fix the file, or import "
                                    "without them:")));
    QVERIFY(f.logged(QStringLiteral("  Line 3, quantity '-3': The quantity -3 is out of bounds: a stock line holds 0 "
                                    "to 10,000 copies.")));
    // "SV1" is not offered as a new set beside the stored "sv1".
    QCOMPARE(f.bulk().missing_sets_table()->rowCount(), 0);
    QVERIFY(f.bulk().import_button()->isEnabled());

    QStringList listed;
    f.answer_problem_report(import_without, &listed);
    // The confirm question comes only when the user imports without the problem rows, so an answer
    // is queued only then.
    if (import_without)
        f.prompter->answers.enqueue(true);
    f.bulk().import_button()->click();
    QCOMPARE(listed, expected);
    if (!import_without) {
        QCOMPARE(f.boxes(), QStringList{QStringLiteral("dialog:Rows with problems")});
        QVERIFY(f.logged(QStringLiteral("[BULK IMPORT] Stopped to fix the file: 8 row(s) have problems.")));
        QCOMPARE(f.stored_card_ids(), (QStringList{QStringLiteral("sv1-1"), QStringLiteral("sv1-50")}));
        return;
    }
    QCOMPARE(f.box_text(QStringLiteral("Confirm bulk insert")),
             QStringLiteral("Insert 3 new card(s)?\nSkipped (already in DB): 0\nLeft out for problems: 8 row(s)"));
    // "$5" and "$7.50" are read as prices, not dropped.
    QCOMPARE(f.stored(QStringLiteral("sv1-2"))->sticker_price, std::optional<double>(5.0));
    QCOMPARE(f.stored(QStringLiteral("sv1-2"))->quantity, 2);
    QCOMPARE(f.stored(QStringLiteral("sv1-7"))->sticker_price, std::optional<double>(7.5));
    QVERIFY(f.stored(QStringLiteral("sv1-9")));
    QCOMPARE(f.stored_card_ids().size(), 5);
    QVERIFY(f.logged(QStringLiteral("[BULK IMPORT] Left out for problems: 8 row(s).")));
}

void TestSyncPage::import_creates_missing_sets_first_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("confirm");
    for (const char *backend : {"sqlite", "postgres"}) {
        QTest::addRow("%s: confirmed", backend) << QString::fromLatin1(backend) << true;
        QTest::addRow("%s: not confirmed", backend) << QString::fromLatin1(backend) << false;
    }
}

// Fifteen unknown set codes: one table of sets, one question, then the
// sets and the cards; answering No writes neither.
void TestSyncPage::import_creates_missing_sets_first()
{
    QFETCH(QString, backend);
    QFETCH(bool, confirm);
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
    SyncFixture f(two_games, backend == QLatin1String("postgres") ? m_pg.url() : QString());
    QString csv = QStringLiteral("id,name,set_id\n");
    QStringList set_ids;
    for (int i = 1; i <= 15; ++i) {
        // arg with width 2 and fill '0' gives new01 to new15. The next line's first arg fills
        // every %1 and the second fills %2, so for i = 4 the row is "new04-1,Card 4,new04".
        set_ids << QStringLiteral("new%1").arg(i, 2, 10, QLatin1Char('0'));
        csv += QStringLiteral("%1-1,Card %2,%1\n").arg(set_ids.constLast()).arg(i);
    }
    f.paste_and_preview(csv);
    QCOMPARE(f.bulk()._bulk_missing_set_ids, set_ids);

    QStringList form_ids;
    // Row 3 of the sorted form is new04. It gets a name and a date, and the other fourteen keep
    // their defaults.
    fill_missing_sets_form(*f.prompter,
                           {{QStringLiteral("3:%1=Fourth Set").arg(MissingSetsDialog::Name),
                             QStringLiteral("3:%1=2025-02-14").arg(MissingSetsDialog::ReleaseDate)}},
                           &form_ids);
    f.prompter->answers.enqueue(confirm);
    f.bulk().import_button()->click();

    QCOMPARE(form_ids, set_ids);
    // The missing sets are gathered in the form before the single confirm question. The question
    // lists them as created first, and answering No leaves both sets and cards unwritten.
    QCOMPARE(f.box_text(QStringLiteral("Confirm bulk insert")),
             QStringLiteral("Insert 15 new card(s)?\nSkipped (already in DB): 0\nSets created first: ") +
                 set_ids.join(QStringLiteral(", ")));
    if (!confirm) {
        QCOMPARE(f.boxes(), (QStringList{QStringLiteral("dialog:Create Missing Sets"),
                                         QStringLiteral("question:Confirm bulk insert")}));
        QVERIFY(!f.stored_set_ids().contains(QStringLiteral("new01")));
        QCOMPARE(f.stored_card_ids(), QStringList{QStringLiteral("sv1-1")});
        return;
    }
    QCOMPARE(f.boxes(), (QStringList{QStringLiteral("dialog:Create Missing Sets"),
                                     QStringLiteral("question:Confirm bulk insert"),
                                     QStringLiteral("progress:Importing cards"),
                                     QStringLiteral("information:Bulk import complete")}));
    QCOMPARE(f.query_column(QStringLiteral("SELECT COUNT(*) FROM sets WHERE set_id LIKE 'new%'")), QStringList{"15"});
    QCOMPARE(f.query_column(QStringLiteral("SELECT set_name || '|' || CAST(release_date AS TEXT) FROM sets "
                                           "WHERE set_id = 'new04'")),
             QStringList{QStringLiteral("Fourth Set|2025-02-14")});
    // Sixteen cards: fifteen imported plus the seeded sv1-1.
    QCOMPARE(f.stored_card_ids().size(), 16);
    QCOMPARE(f.bulk().missing_sets_table()->rowCount(), 0);
    QVERIFY(f.logged(QStringLiteral("[SETS] Created set: new04 (Fourth Set)")));
}

// Rows without a set_id wait for a set chosen on the import tab itself.
void TestSyncPage::rows_without_a_set_go_to_the_chosen_set()
{
    SyncFixture f;
    // The Cards tab's selection is not used for rows without a set_id. Such a row stays a problem
    // until the import tab's own box names a set.
    f.choose_set(QStringLiteral("sv1")); // the Cards tab's choice is not the import's
    const QString csv = QStringLiteral("id,name,set_id\nsv2-8,Fidough,\n");
    f.paste_and_preview(csv);
    QCOMPARE(f.problem_rows(),
             QStringList{QStringLiteral("2|set_id||The row has no set_id, and no set is chosen for such rows.")});
    // With no valid row left, the preview shows "Nothing to import" and keeps Import disabled.
    QCOMPARE(f.boxes(), QStringList{QStringLiteral("information:Nothing to import")});
    QVERIFY(f.box_text(QStringLiteral("Nothing to import")).startsWith(QStringLiteral("No valid rows to import.")));
    QVERIFY(!f.bulk().import_button()->isEnabled());
    QCOMPARE(f.bulk().default_set_box()->currentText(), QStringLiteral("None: such rows are listed as problems"));
    QVERIFY(!f.bulk().default_set_box()->accessibleName().isEmpty());

    f.choose_default_set(QStringLiteral("sv2"));
    QCOMPARE(f.bulk().default_set_box()->currentText(), QStringLiteral("Paldea Evolved (sv2)"));
    // The new default applies only to a fresh preview, so the same text is previewed again.
    f.paste_and_preview(csv);
    QVERIFY(f.problem_rows().isEmpty());
    QVERIFY(f.log().constLast().contains(QStringLiteral("Missing set_id filled: 1")));
    f.prompter->answers.enqueue(true);
    f.bulk().import_button()->click();
    QCOMPARE(f.stored(QStringLiteral("sv2-8"))->set_id, std::optional<QString>(QStringLiteral("sv2")));
}

void TestSyncPage::import_shows_progress_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("cancel_after");
    for (const char *backend : {"sqlite", "postgres"}) {
        // cancel_after goes to the scripted progress dialog through progress_cancel_after; -1 lets
        // it run to the end.
        QTest::addRow("%s: to the end", backend) << QString::fromLatin1(backend) << -1;
        QTest::addRow("%s: cancelled", backend) << QString::fromLatin1(backend) << 1;
    }
}

// A long import shows the rows written so far, and Cancel stores nothing.
void TestSyncPage::import_shows_progress()
{
    QFETCH(QString, backend);
    QFETCH(int, cancel_after);
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
    SyncFixture f(two_games, backend == QLatin1String("postgres") ? m_pg.url() : QString());
    QString csv = QStringLiteral("id,name,set_id,quantity\n");
    // arg with width 4 and fill '0' gives ids bulk-0001 to bulk-1200; each row is in sv2 with
    // quantity 1.
    for (int i = 1; i <= 1200; ++i)
        csv += QStringLiteral("bulk-%1,Card %1,sv2,1\n").arg(i, 4, 10, QLatin1Char('0'));
    f.paste_and_preview(csv);
    f.prompter->answers.enqueue(true);
    f.prompter->progress_cancel_after.enqueue(cancel_after);
    f.bulk().import_button()->click();

    QCOMPARE(f.prompter->progresses.size(), 1);
    const auto &progress = *f.prompter->progresses.constFirst();
    QCOMPARE(progress.options.maximum, 1200);
    QVERIFY(progress.options.application_modal);
    QVERIFY(!progress.options.cancel_text.isEmpty());
    QVERIFY(progress.closed);
    // A cancelled import stores none of its rows and enables Import again, so the same preview can
    // be imported later.
    if (cancel_after > 0) {
        QCOMPARE(f.boxes().constLast(), QStringLiteral("warning:Import cancelled"));
        QCOMPARE(f.box_text(QStringLiteral("Import cancelled")),
                 QStringLiteral("The import was stopped; no card was imported."));
        QCOMPARE(f.stored_card_ids(), QStringList{QStringLiteral("sv1-1")});
        QVERIFY(f.bulk().import_button()->isEnabled());
        return;
    }
    // At least three progress values, never decreasing, ending at the row count. The last label
    // writes the count with a thousands separator.
    QVERIFY2(progress.values.size() >= 3, qPrintable(QString::number(progress.values.size())));
    QVERIFY(std::is_sorted(progress.values.cbegin(), progress.values.cend()));
    QCOMPARE(progress.values.constLast(), 1200);
    QCOMPARE(progress.labels.constLast(), QStringLiteral("Writing cards: 1,200 of 1,200"));
    // 1,201 cards: the 1,200 imported plus the seeded sv1-1.
    QCOMPARE(f.stored_card_ids().size(), 1201);
}

void TestSyncPage::hostile_input_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("from_file");
    QTest::addColumn<QString>("reason");

    QByteArray garbage;
    // 131 is odd, so each run of 256 steps of i reaches every byte value once. The 4,096 bytes
    // therefore hold NUL bytes, which the last row replaces.
    for (int i = 0; i < 4096; ++i)
        garbage.append(static_cast<char>((i * 131 + 7) % 256));
    const QString unclosed = QStringLiteral("Line 2: a quoted field is not closed.");
    QTest::newRow("unbalanced quote") << QByteArray("id,name,set_id\nsv1-2,\"Floragato,sv1\nsv1-3,X,sv1\n") << false
                                      << unclosed;
    QTest::newRow("unbalanced quote, file")
        << QByteArray("id,name,set_id\nsv1-2,\"Floragato,sv1\nsv1-3,X,sv1\n") << true << unclosed;
    QTest::newRow("quote inside a field") << QByteArray("id,name,set_id\nsv1-2,Flora\"gato,sv1\n") << false
                                          << QStringLiteral("Line 2: a quote is out of place. A field that holds "
                                                            "quotes must be quoted as a whole, with each quote "
                                                            "inside written twice.");
    const QString nul = QStringLiteral("The text contains NUL characters; it is not a CSV file.");
    QTest::newRow("binary pasted") << garbage << false << nul;
    QTest::newRow("binary file") << garbage << true << nul;
    // With NUL bytes gone the text is no longer refused as binary, and it fails later, at the
    // header.
    QTest::newRow("binary file without NUL bytes")
        << QByteArray(garbage).replace('\0', 'x') << true
        << QStringLiteral("Could not parse CSV header into columns. Make sure the first line is a comma-separated "
                          "header row.");
}

void TestSyncPage::hostile_input()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, from_file);
    QFETCH(QString, reason);
    SyncFixture f;
    // A good preview first, so a refused one has something to take back.
    f.paste_and_preview(QStringLiteral("id,name,set_id\nsv1-9,Good,sv1\n"));
    QVERIFY(f.bulk().import_button()->isEnabled());

    if (from_file) {
        const QString path = f.dir.filePath(QStringLiteral("hostile.csv"));
        QVERIFY(write_file(path, bytes));
        f.prompter->answers.enqueue(path);
        f.button("browseCsvButton")->click();
    } else {
        // fromUtf8 on the whole QByteArray keeps embedded NULs as characters, so the pasted text
        // still holds them.
        f.paste_and_preview(QString::fromUtf8(bytes));
    }

    const QStringList boxes = f.boxes();
    // Reading from a file adds the open-file box before the error box.
    QCOMPARE(boxes.size(), from_file ? 2 : 1);
    QCOMPARE(boxes.constLast(), QStringLiteral("critical:CSV Error"));
    QCOMPARE(f.box_text(QStringLiteral("CSV Error")), QStringLiteral("Failed to parse CSV:\n") + reason);
    QCOMPARE(f.log().constLast(), QStringLiteral("[ERROR] CSV parse failed: ") + reason);
    QVERIFY(!f.bulk().import_button()->isEnabled());
    QCOMPARE(f.stored_card_ids(), QStringList{QStringLiteral("sv1-1")});
}

void TestSyncPage::browse_large_file_data()
{
    QTest::addColumn<QByteArray>("notes"); // each record's notes, in the file's own bytes
    QTest::newRow("utf-8") << QByteArray("mint, sleeved");
    // No-break spaces are common in exported sheets; the box shows them as spaces.
    QTest::newRow("windows-1252 with no-break spaces") << QByteArray("caf\xE9\xA0" "mint, sleeved");
}

void TestSyncPage::browse_large_file()
{
    QFETCH(QByteArray, notes);
    // 12,000 records with CRLF endings, ids big-00001 to big-12000, each with the row's notes
    // quoted. This makes the file larger than kDisplayLimit.
    SyncFixture f;
    const qsizetype records = 12000;
    QByteArray bytes("id,name,set_id,quantity,notes\r\n");
    for (int i = 1; i <= records; ++i)
        bytes += QStringLiteral("big-%1,Card number %1,sv1,1,").arg(i, 5, 10, QLatin1Char('0')).toLatin1() + '"' +
                 notes + "\"\r\n";
    const QString path = f.dir.filePath(QStringLiteral("big.csv"));
    QVERIFY(write_file(path, bytes));
    QVERIFY(bytes.size() > BulkImportTab::kDisplayLimit);

    f.prompter->answers.enqueue(path);
    f.button("browseCsvButton")->click();

    const QString shown = f.bulk().text_box()->toPlainText();
    // The shown text begins with plain "\n" where the file has CRLF.
    QVERIFY(shown.startsWith(QStringLiteral("id,name,set_id,quantity,notes\nbig-00001,Card number 00001,sv1,1,")));
    QVERIFY(shown.endsWith(kLoadedTail));
    // The box shows exactly kDisplayLimit characters of the file plus the tail, yet every record
    // is parsed.
    QCOMPARE(shown.size(), BulkImportTab::kDisplayLimit + kLoadedTail.size());
    QVERIFY(f.logged(QStringLiteral("[BULK] Loaded CSV file (display truncated): ") + path));
    QCOMPARE(f.log().constLast(),
             QStringLiteral("[BULK PREVIEW] Rows parsed: %1 | Valid: %1 | Skipped: 0 | Missing set_id filled: 0 | "
                            "Duplicate ids in CSV: 0")
                 .arg(records));
    QCOMPARE(f.bulk()._bulk_preview_rows.size(), records);
    QCOMPARE(f.bulk()._bulk_preview_rows.constLast().id, QStringLiteral("big-%1").arg(records));
    // The preview table shows only the first 50 rows, while _bulk_preview_rows keeps all of them.
    QCOMPARE(f.bulk().preview_table()->rowCount(), 50);
    QVERIFY(f.prompter->unanswered.isEmpty());

    // Previewing again without touching the box still reads the whole file.
    f.button("previewCsvButton")->click();
    // A second preview uses the loaded file, not the truncated text in the box, so the count stays
    // at 12,000.
    QCOMPARE(f.bulk()._bulk_preview_rows.size(), records);
}

void TestSyncPage::browse_reads_encodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("notes");
    QTest::newRow("windows-1252") << QByteArray("id,name,set_id,notes\r\nsv1-2,Pok\xE9mon Caf\xE9,sv1,\x80 5 \x96 ok\r\n")
                                  << QStringLiteral("Pokémon Café") << QStringLiteral("€ 5 – ok");
    QTest::newRow("utf-8 with mark") << QByteArray("\xEF\xBB\xBFid,name,set_id,notes\nsv1-2,Pok\xC3\xA9mon,sv1,\xE2\x82\xAC 5\n")
                                     << QStringLiteral("Pokémon") << QStringLiteral("€ 5");
    // A spreadsheet's "Unicode text": UTF-16 with its mark, tab-separated.
    QStringEncoder utf16(QStringConverter::Utf16LE);
    QTest::newRow("utf-16 with mark")
        << QByteArray("\xFF\xFE") + QByteArray(utf16.encode(QStringLiteral("id\tname\tset_id\tnotes\r\nsv1-2\tPokémon\tsv1\t€ 5\r\n")))
        << QStringLiteral("Pokémon") << QStringLiteral("€ 5");
    // The sep= line asks for commas, so the semicolon in "x; y" stays inside the notes field.
    QTest::newRow("sep= line") << QByteArray("sep=,\r\nid,name,set_id,notes\r\nsv1-2,Pok\xC3\xA9mon,sv1,x; y\r\n")
                               << QStringLiteral("Pokémon") << QStringLiteral("x; y");
}

void TestSyncPage::browse_reads_encodings()
{
    QFETCH(QByteArray, bytes);
    SyncFixture f;
    const QString path = f.dir.filePath(QStringLiteral("cards.csv"));
    QVERIFY(write_file(path, bytes));
    f.prompter->answers.enqueue(path);
    f.button("browseCsvButton")->click();

    // Only the open-file box appears: each encoding is read without a question or an error.
    QCOMPARE(f.boxes(), QStringList{QStringLiteral("open:Select CSV file to import")});
    QVERIFY(f.logged(QStringLiteral("[BULK] Loaded CSV file: ") + path));
    QCOMPARE(header_labels(f.bulk().preview_table()).constFirst(), QStringLiteral("id"));
    // Column 1 of the preview is name, so this compares the decoded name text.
    QTEST(f.bulk().preview_table()->item(0, 1)->text(), "name");
    QCOMPARE(f.bulk()._bulk_preview_rows.size(), 1);
    QTEST(f.bulk()._bulk_preview_rows.constFirst().notes.value_or(QString()), "notes");
}

void TestSyncPage::failed_insert_stores_nothing()
{
    SyncFixture f([](Database &db) {
        two_games(db);
        // SQLite trigger syntax, matching the fixture's default database: it aborts any insert
        // whose id is 'bad'.
        db.exec(QStringLiteral("CREATE TRIGGER t BEFORE INSERT ON cards WHEN NEW.id = 'bad' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    });
    QSignalSpy added(&f.page(), &SyncPage::cards_added);
    // The refused row sits between two good ones.
    f.paste_and_preview(QStringLiteral("id,name,set_id\nsv1-2,Floragato,sv1\nbad,Refused,sv1\nsv1-3,Meowscarada,sv1\n"));
    f.prompter->answers.enqueue(true);
    f.bulk().import_button()->click();

    QCOMPARE(f.boxes(), (QStringList{QStringLiteral("question:Confirm bulk insert"), QStringLiteral("progress:Importing cards"),
                                     QStringLiteral("critical:DB Error")}));
    const QString text = f.box_text(QStringLiteral("DB Error"));
    QVERIFY2(text.startsWith(QStringLiteral("Bulk insert failed:\n")) && text.contains(QStringLiteral("refused")),
             qPrintable(text));
    // Only the seeded card remains: sv1-2, written before the refused row, is not kept either, and
    // cards_added never fires.
    QCOMPARE(f.stored_card_ids(), QStringList{QStringLiteral("sv1-1")});
    QCOMPARE(added.size(), 0);
    QVERIFY(f.log().constLast().startsWith(QStringLiteral("[ERROR] Bulk insert failed: ")));
}

void TestSyncPage::download_template_data()
{
    // An empty target stands for a cancelled chooser and is queued as an invalid QVariant.
    QTest::addColumn<QString>("target"); // "" cancels the chooser
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("saved");
    // The template is the full header followed by one sample row that fills only id, name, number,
    // quantity and rarity.
    const QString lines = QStringLiteral(
        "id,uuid,name,set_id,card_number,condition,edition,quantity,purchase_price,current_value,sticker_price,"
        "location,rarity,image_small_url,image_large_url,notes,created_at,updated_at\n"
        "sv4a-001,,Pikachu,,001,,,0,,,,,Rare,,,,,\n");
    QTest::newRow("saved") << QStringLiteral("template.csv")
                           << QStringList{QStringLiteral("save:Save CSV Template"),
                                          QStringLiteral("information:Template saved")}
                           << lines;
    QTest::newRow("cancelled") << QString()
                               << QStringList{QStringLiteral("save:Save CSV Template"),
                                              QStringLiteral("information:Template copied")}
                               << QString();
    // The folder does not exist, so writing fails with a box and no file is created at that path.
    QTest::newRow("folder missing") << QStringLiteral("no/such/folder/template.csv")
                                    << QStringList{QStringLiteral("save:Save CSV Template"),
                                                   QStringLiteral("critical:Save failed")}
                                    << QString();
}

void TestSyncPage::download_template()
{
    QFETCH(QString, target);
    QFETCH(QString, saved);
    SyncFixture f;
    const QString path = target.isEmpty() ? QString() : f.dir.filePath(target);
    f.prompter->answers.enqueue(path.isEmpty() ? QVariant() : QVariant(path));
    f.button("csvTemplateButton")->click();

    QTEST(f.boxes(), "boxes");
    if (!saved.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), saved);
    } else if (!path.isEmpty()) {
        QVERIFY(!QFile::exists(path));
    }
    // Whatever became of the file, the template is on the clipboard.
    QVERIFY(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("id,uuid,name,set_id,")));
}

QTEST_MAIN(TestSyncPage)
#include "test_sync_page.moc"
