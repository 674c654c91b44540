// torva_bench_import: times the bulk CSV import against sqlite3's own .import.
//   torva_bench_import [--dir DIR] [--rows N] [--runs R]
// Writes a CSV of N cards into DIR (default /tmp/torva-bench-import), then
// imports it R times into fresh databases, once through the program's import
// and once through the sqlite3 shell, and compares the medians.
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "services/csv_import.h"
#include "services/sql_inventory_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

using namespace torva;

namespace {

// The program's median total divided by the median of the plain sqlite3 import (without indexes)
// must be at most this for the goal line in main to print "met". For example, 1000 ms against 400
// ms gives 2.5, which meets it.
constexpr double kGoalRatio = 3.0;

// One set the generated rows may point at: the id goes into each row's set column and the name
// into the set row that add_sets inserts, so every referenced set exists before the rows are
// checked.
struct BenchSet {
    const char *id;
    const char *name;
};

// Each CSV row picks one of these eight uniformly, and add_sets inserts all of them into every
// fresh database.
const BenchSet kSets[] = {
    {"sv4a", "Shiny Treasure ex"}, {"sv3pt5", "151"},          {"sv2", "Paldea Evolved"},
    {"swsh12pt5", "Crown Zenith"}, {"sv5", "Temporal Forces"}, {"op_op05", "Awakening of the New Era"},
    {"base1", "Base"},             {"sv6", "Twilight Masquerade"},
};

// Names as shops type them: commas, quotes and accents included, so the
// reader's quoting and UTF-8 paths are part of the measurement.
const char *const kNames[] = {
    "Pikachu",
    "Charizard ex",
    "Mew ex",
    "Gardevoir ex",
    "Iono",
    "Professor's Research",
    "Pikachu, the Electric Mouse",
    "Boss's Orders (Ghetsis)",
    "Flabébé",
    "Team Rocket's \"Meowth\"",
    "Roaring Moon ex",
    "Monkey.D.Luffy",
    "Nami, Navigator",
    "Arven",
    "Pokémon Center Lady",
    "Lugia V",
};

// NM appears three times out of six, so about half the rows come out NM; repeats in these tables
// act as weights.
const char *const kConditions[] = {"NM", "NM", "NM", "LP", "MP", "HP"};
// Two of five picks give an empty edition, so empty cells are measured alongside filled ones.
const char *const kEditions[] = {"", "", "Unlimited", "1st Edition", "Reverse Holo"};
const char *const kRarities[] = {"Common", "Uncommon", "Rare", "Double Rare", "Ultra Rare", "Illustration Rare"};
const char *const kLocations[] = {"Binder A-1", "Binder A-2", "Binder B-7", "Display case", "Box 12", ""};
// Six of eight picks are empty; one filled note holds a comma and so goes through the quoting in
// csv_field.
const char *const kNotes[] = {"", "", "", "", "", "", "signed, slight whitening", "from a collection buy"};

// Takes the vector by value, so the caller's order is untouched; an empty list gives 0. For an
// even count the two middle values are averaged: {4, 1, 3, 2} sorts to 1 2 3 4 and gives (2 + 3) /
// 2 = 2.5, while {5, 1, 3} gives 3.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0;
}

// Reads nanoseconds and turns them into fractional milliseconds, so short stages do not round down
// to 0.
double ms_since(const QElapsedTimer &t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Quotes a field only when it holds a comma, a double quote or a newline, and doubles any inner
// quotes. Team Rocket's "Meowth" becomes "Team Rocket's ""Meowth""" inside outer quotes, while
// Iono is written bare.
QByteArray csv_field(const QString &value)
{
    QByteArray bytes = value.toUtf8();
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n')) {
        bytes.replace("\"", "\"\"");
        bytes = '"' + bytes + '"';
    }
    return bytes;
}

QString price_text(QRandomGenerator &rng, int max_cents)
{
    // One price in ten is left empty, as half-filled shop sheets have.
    if (rng.bounded(10) == 0)
        return {};
    // Cents run from 5 to max_cents + 4 and are split into whole units and a two-digit remainder.
    // 1207 becomes 12.07 and 5 becomes 0.05, so a filled price always has two decimals.
    const int cents = 5 + rng.bounded(max_cents);
    return QString::number(cents / 100) + QLatin1Char('.') + QStringLiteral("%1").arg(cents % 100, 2, 10, QLatin1Char('0'));
}

// Fixed seed and name-based uuids: every run and both importers see the same rows.
bool write_csv(const QString &path, int rows)
{
    // The sequence of bounded() draws below decides every value, so adding, removing or reordering
    // a draw changes the whole file. With this fixed seed the file still comes out the same on
    // every launch.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator rng(20250107);
    // Namespace for the version-5 uuids. Each uuid is derived from the row id, so the same id
    // always gets the same uuid.
    const QUuid ns = QUuid::fromString(QStringLiteral("6f1c8e2a-5b0d-4c3e-9a71-2d4b8f0e6c15"));
    const QString stamp = QStringLiteral("2025-01-07 10:00:00");
    // The whole file is built in this one buffer and written at once. The header comes from
    // csv_card_columns(), and each row's values below must stay in that column order, or values
    // land under the wrong heading.
    QByteArray out = csv_card_columns().join(QLatin1Char(',')).toUtf8() + '\n';
    for (int i = 0; i < rows; ++i) {
        const BenchSet &set = kSets[rng.bounded(static_cast<int>(std::size(kSets)))];
        const QString set_id = QString::fromLatin1(set.id);
        // Card numbers run from 1 to 250, zero-padded to three digits, so 7 becomes 007.
        const QString number = QStringLiteral("%1").arg(1 + rng.bounded(250), 3, 10, QLatin1Char('0'));
        // Appending the row index keeps ids unique even when set and number repeat: set sv2,
        // number 007 and row 42 give sv2-007-42.
        const QString id = QStringLiteral("%1-%2-%3").arg(set_id, number).arg(i);
        const QString small = QStringLiteral("https://images.example.com/%1/%2.png").arg(set_id, number);
        const QStringList fields{
            id,
            QUuid::createUuidV5(ns, id).toString(QUuid::WithoutBraces),
            QString::fromUtf8(kNames[rng.bounded(static_cast<int>(std::size(kNames)))]),
            set_id,
            number,
            QString::fromLatin1(kConditions[rng.bounded(static_cast<int>(std::size(kConditions)))]),
            QString::fromLatin1(kEditions[rng.bounded(static_cast<int>(std::size(kEditions)))]),
            QString::number(rng.bounded(12)),
            price_text(rng, 2000),
            price_text(rng, 5000),
            price_text(rng, 6000),
            QString::fromLatin1(kLocations[rng.bounded(static_cast<int>(std::size(kLocations)))]),
            QString::fromLatin1(kRarities[rng.bounded(static_cast<int>(std::size(kRarities)))]),
            small,
            QStringLiteral("https://images.example.com/%1/%2_hires.png").arg(set_id, number),
            QString::fromLatin1(kNotes[rng.bounded(static_cast<int>(std::size(kNotes)))]),
            stamp,
            stamp,
        };
        // Commas go only between fields, so no row ends with an extra empty column.
        for (qsizetype f = 0; f < fields.size(); ++f) {
            if (f)
                out += ',';
            out += csv_field(fields[f]);
        }
        out += '\n';
    }
    // Fails on a short write or a failed flush; main then reports the path and exits with 1.
    return file.write(out) == out.size() && file.flush();
}

// Deletes the database file along with SQLite's rollback journal, WAL and shared-memory files, so
// leftovers from an earlier run cannot be picked up by the new database.
void remove_database(const QString &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

QString sqlite_url(const QString &path)
{
    return QStringLiteral("sqlite:///") + path;
}

// Opens its own connection on the finished database. The count writes nothing, so the connection
// is rolled back rather than committed.
qint64 card_count(const QString &path)
{
    Database db(sqlite_url(path));
    const qint64 n = count_cards(db);
    db.rollback();
    return n;
}

// The set rows the CSV refers to, as the Sync page's set form would add them.
void add_sets(Database &db)
{
    for (const BenchSet &s : kSets) {
        Set set;
        set.set_id = QString::fromLatin1(s.id);
        set.set_name = QString::fromUtf8(s.name);
        insert_set(db, set);
    }
    // One commit covers all eight set inserts.
    db.commit();
}

// The statements the program's schema uses for the tables the import touches.
struct CardSchema {
    QStringList tables; // sets, then cards
    // The CREATE INDEX statements for cards, run by prepare_shell_database only when indexes are
    // asked for.
    QStringList card_indexes;
};

// Builds a throwaway database with init_db, copies the CREATE statements SQLite stored in
// sqlite_master for sets and cards, then deletes the file. The shell side is thus built from the
// same table definitions the program uses.
CardSchema read_schema(const QString &path)
{
    remove_database(path);
    CardSchema schema;
    {
        Database db(sqlite_url(path));
        init_db(db);
        for (const char *table : {"sets", "cards"})
            schema.tables << db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?"),
                                       {QString::fromLatin1(table)})
                                 .toString();
        // Indexes that SQLite makes itself for PRIMARY KEY or UNIQUE constraints have no sql text
        // and come back with the table statements anyway, so they are left out. Ordering by name
        // keeps the list the same each time.
        QSqlQuery q = db.exec(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'cards' "
                                             "AND sql IS NOT NULL ORDER BY name"));
        while (q.next())
            schema.card_indexes << q.value(0).toString();
        db.rollback();
    }
    remove_database(path);
    return schema;
}

struct ProgramRun {
    // Milliseconds for each stage. total runs from the file read to the end of the insert and
    // leaves out creating the tables and set rows.
    double read = 0, parse = 0, normalise = 0, existing = 0, insert = 0, total = 0;
    int inserted = 0;
};

ProgramRun run_program(const QString &csv, const QString &db_path)
{
    // Starts from an empty file each run, so cards from an earlier run cannot turn rows into
    // existing ones.
    remove_database(db_path);
    ProgramRun run;
    SqlInventoryBackend backend(sqlite_url(db_path));
    // Tables and set rows are made before the timers start, so only the import itself is measured.
    backend.create_missing_tables();
    add_sets(backend.database());

    QElapsedTimer total, stage;
    total.start();
    stage.start();
    const QString text = read_csv_file(csv);
    run.read = ms_since(stage);

    stage.restart();
    const CsvTable table = parse_csv(text);
    run.parse = ms_since(stage);

    stage.restart();
    NormalisedImport normalised = normalise_import_rows(table, QString());
    run.normalise = ms_since(stage);

    // What the Import button does before asking: the stored sets, ids and
    // uuids the rows are checked against.
    stage.restart();
    // The ids and uuids gathered here go to the backend in one call each, not one lookup per row.
    QStringList ids;
    QStringList uuids;
    ids.reserve(normalised.rows.size());
    for (const ImportCardRow &row : normalised.rows) {
        ids.append(row.id);
        if (row.uuid)
            uuids.append(*row.uuid);
    }
    StoredForImport stored;
    for (const Set &s : backend.sets_for_sync(QStringLiteral("all")))
        stored.set_ids.append(s.set_id);
    stored.card_ids = backend.existing_card_ids(ids);
    stored.uuid_owners = backend.cards_with_uuids(uuids);
    check_against_stored(normalised, stored);
    // A problem row means the generated file and the checks disagree. The throw ends the benchmark
    // through main's catch with exit code 1.
    if (!normalised.problems.isEmpty())
        throw std::runtime_error("the benchmark file has rows with problems");
    QList<ImportCardRow> to_insert;
    to_insert.reserve(normalised.rows.size());
    // In a fresh database no id exists yet, so every row is kept. The filter still runs, so its
    // cost counts toward the existing stage.
    for (const ImportCardRow &row : normalised.rows)
        if (!stored.card_ids.contains(row.id))
            to_insert.append(row);
    run.existing = ms_since(stage);

    stage.restart();
    // Only the inserted count is kept; main checks it, and the counted rows, against the requested
    // row count.
    run.inserted = backend.bulk_create_cards(to_insert).inserted;
    run.insert = ms_since(stage);
    run.total = ms_since(total);
    return run;
}

// A fresh database holding the program's sets and cards tables (and, when
// asked, the cards indexes), filled with the set rows.
void prepare_shell_database(const QString &db_path, const CardSchema &schema, bool with_indexes)
{
    remove_database(db_path);
    Database db(sqlite_url(db_path));
    // Table statements run first, in the stored order of sets then cards.
    for (const QString &sql : schema.tables)
        db.exec(sql);
    // Indexes are made before the import, so the shell pays for index upkeep on every row.
    if (with_indexes)
        for (const QString &sql : schema.card_indexes)
            db.exec(sql);
    // The schema is committed before add_sets, which commits the set rows itself.
    db.commit();
    add_sets(db);
}

// Wall time of one sqlite3 process importing the file; negative on failure.
double run_shell_import(const QString &csv, const QString &db_path)
{
    // The path sits inside double quotes in a shell dot-command, so any double quote in it is
    // escaped with a backslash.
    QString quoted = csv;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    // --skip 1 drops the header line: the cards table already exists, so without it the shell
    // would import the header as a data row.
    const QByteArray commands =
        QStringLiteral(".mode csv\n.import --skip 1 \"%1\" cards\n").arg(quoted).toUtf8();
    QProcess shell;
    // sqlite3's error output goes straight to this program's stderr, so import errors stay
    // visible.
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    // The timer starts before the process is launched, so the sqlite3 figure includes starting the
    // shell and opening the database.
    t.start();
    // -bail makes the shell stop at the first error with a nonzero exit code, which the check
    // below turns into -1.
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), QStringLiteral("-bail"), db_path});
    if (!shell.waitForStarted(10000)) {
        std::fprintf(stderr, "sqlite3 could not be started: %s\n", qPrintable(shell.errorString()));
        return -1;
    }
    shell.write(commands);
    shell.closeWriteChannel();
    // The wait is at most ten minutes. On timeout the process is killed and waited for, so it does
    // not outlive the run.
    if (!shell.waitForFinished(600000)) {
        std::fprintf(stderr, "sqlite3 did not finish: %s\n", qPrintable(shell.errorString()));
        shell.kill();
        shell.waitForFinished();
        return -1;
    }
    // The time is read as soon as the shell exits, before its exit status is checked.
    const double ms = ms_since(t);
    if (shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 failed (exit code %d)\n", shell.exitCode());
        return -1;
    }
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    QString dir = QStringLiteral("/tmp/torva-bench-import");
    int rows = 100000;
    int runs = 3;
    // Flags are read in pairs. An unknown flag is skipped together with its value, and a last flag
    // with no value is ignored. Values that are not numbers give 0 from toInt, which max turns
    // into 1, so --rows abc imports one row.
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--dir"))
            dir = args[i + 1];
        else if (args[i] == QLatin1String("--rows"))
            rows = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
    }
    QDir().mkpath(dir);
    // Made absolute so the database URLs and the path handed to the sqlite3 shell name the same
    // files, wherever the program was started from.
    dir = QDir(dir).absolutePath();
    // The row count is part of the file name, e.g. import-100000.csv. The file is rewritten on
    // every launch.
    const QString csv = dir + QStringLiteral("/import-%1.csv").arg(rows);
    const QString program_db = dir + QStringLiteral("/program.db");
    const QString shell_db = dir + QStringLiteral("/sqlite3.db");

    try {
        QElapsedTimer t;
        t.start();
        if (!write_csv(csv, rows)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(csv));
            return 1;
        }
        std::printf("CSV: %d rows, %.1f MB, %s (written in %.0f ms)\n", rows,
                    static_cast<double>(QFileInfo(csv).size()) / (1024.0 * 1024.0), qPrintable(csv), ms_since(t));
        // Read once before the runs and reused by both shell imports in every run.
        const CardSchema schema = read_schema(dir + QStringLiteral("/schema.db"));

        std::printf("\n%-5s %8s %8s %9s %9s %9s %9s | %9s %12s\n", "run", "read", "parse", "normalise", "existing",
                    "insert", "total", "sqlite3", "sqlite3+idx");
        std::vector<double> read, parse, normalise, existing, insert, total, shell, shell_indexed;
        // Each run imports the file three times into fresh databases: the program, plain sqlite3,
        // then sqlite3 with the cards indexes. The two shell imports share one path, which
        // prepare_shell_database empties each time.
        for (int r = 0; r < runs; ++r) {
            const ProgramRun p = run_program(csv, program_db);
            const qint64 program_cards = card_count(program_db);

            prepare_shell_database(shell_db, schema, false);
            const double s = run_shell_import(csv, shell_db);
            // A failed shell import gives -1 cards, which cannot equal rows (at least 1). The
            // check below then stops the benchmark before a negative time can reach the medians.
            const qint64 shell_cards = s < 0 ? -1 : card_count(shell_db);

            // The same import with the indexes the program keeps on cards,
            // to tell table writes from index upkeep.
            prepare_shell_database(shell_db, schema, true);
            const double si = run_shell_import(csv, shell_db);
            const qint64 shell_indexed_cards = si < 0 ? -1 : card_count(shell_db);

            std::printf("%-5d %8.1f %8.1f %9.1f %9.1f %9.1f %9.1f | %9.1f %12.1f\n", r + 1, p.read, p.parse,
                        p.normalise, p.existing, p.insert, p.total, s, si);
            // Flushed after every run, so progress shows even when the output goes to a pipe.
            std::fflush(stdout);
            // Every importer must end with exactly the requested number of cards, or the timings
            // would compare different amounts of work.
            if (program_cards != rows || p.inserted != rows || shell_cards != rows || shell_indexed_cards != rows) {
                std::fprintf(stderr,
                             "card counts differ from %d: program %lld (inserted %d), sqlite3 %lld, "
                             "sqlite3 with indexes %lld\n",
                             rows, static_cast<long long>(program_cards), p.inserted,
                             static_cast<long long>(shell_cards), static_cast<long long>(shell_indexed_cards));
                return 1;
            }
            read.push_back(p.read);
            parse.push_back(p.parse);
            normalise.push_back(p.normalise);
            existing.push_back(p.existing);
            insert.push_back(p.insert);
            total.push_back(p.total);
            shell.push_back(s);
            shell_indexed.push_back(si);
        }
        // The databases are removed; the CSV stays in the directory.
        remove_database(program_db);
        remove_database(shell_db);

        // Each column's median is taken on its own, so the stage medians in the med row need not
        // add up to its total.
        const double program_ms = median(total);
        const double shell_ms = median(shell);
        std::printf("%-5s %8.1f %8.1f %9.1f %9.1f %9.1f %9.1f | %9.1f %12.1f\n", "med", median(read), median(parse),
                    median(normalise), median(existing), median(insert), program_ms, shell_ms, median(shell_indexed));
        std::printf("\nBoth sides ended with %d cards in every run.\n", rows);
        std::printf("%-32s %10.1f ms\n", "program import (median)", program_ms);
        std::printf("%-32s %10.1f ms\n", "sqlite3 .import (median)", shell_ms);
        std::printf("%-32s %10.1f ms\n", "sqlite3 .import + card indexes", median(shell_indexed));
        // The goal uses the plain import only. For example, 1000 ms against 400 ms is 2.5x, within
        // kGoalRatio; the indexed ratio is printed for comparison.
        const double ratio = program_ms / shell_ms;
        std::printf("\nprogram / sqlite3 .import: %.1fx\n", ratio);
        std::printf("program / sqlite3 .import with the same indexes: %.1fx\n", program_ms / median(shell_indexed));
        std::printf("goal, within %.0fx of sqlite3 .import: %s\n", kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT met");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
