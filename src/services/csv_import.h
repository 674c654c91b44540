#pragma once

// Bulk card import from CSV text whose columns are the card table's own
// column names: reading files, parsing, normalising rows, the template.
// No widgets and no database here; the Sync page and the backends use it.

#include "core/import_rows.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <stdexcept>

namespace torva {

// The accepted header names, in the template's order. Exact and
// case-sensitive; any other column is ignored.
const QStringList &csv_card_columns();

// The template file: header line and one example line, each ended by "\n".
QString csv_template_text();

// What parse_csv and read_csv_file accept. Past these the text is refused
// with a message, so a wrong or hostile file never stalls the program.
inline constexpr qsizetype kCsvMaxBytes = 64 * 1024 * 1024; // UTF-8 text or file size
inline constexpr qsizetype kCsvMaxColumns = 1000;           // header names
inline constexpr qsizetype kCsvMaxFieldChars = 100000;      // one field, in UTF-16 units

class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CsvTable {
    QStringList headers; // trimmed
    // One list per record: trimmed values in header order. Fields past the
    // header are dropped; missing trailing fields are absent. (Lists, not
    // maps: a hash per record costs kilobytes, which a big file multiplies.)
    QList<QStringList> records;
    // The line of the text each record starts on (the first line is 1), so
    // a problem can be found in the file.
    QList<qsizetype> record_lines;
    QChar separator = QLatin1Char(',');

    // The record's value of the named column (the last column of that name);
    // nullopt when the header lacks it or the record ends before it.
    std::optional<QString> value(const QStringList &record, const QString &column) const;
};

// Reads the text with ",", else tab, else ";" as separator (the first that
// gives more than one header name); a first line "sep=X", as spreadsheets
// write it, names the separator instead. Throws CsvError with the
// user-facing text on a missing or single-column header and on malformed
// quoting.
CsvTable parse_csv(const QString &text);

struct ImportSummary {
    int rows_total = 0;
    int rows_valid = 0;
    int rows_skipped = 0;
    int filled_set_id = 0;
    int dup_in_csv = 0;
};

// Something that keeps a record out of the import, for the user to fix in
// the file: where it is, the value as the file has it and what is wrong.
struct ImportProblem {
    qsizetype line = 0; // the record's first line in the file
    int record = 0;     // 1: the first record after the header
    QString card_id;    // the record's id, when it has one
    QString column;     // the column at fault
    QString value;      // as the file has it
    QString reason;     // a sentence for the user
};

struct NormalisedImport {
    QList<ImportCardRow> rows;      // the records that can be imported as given
    QList<ImportProblem> problems;  // in file order; a record may have several
    ImportSummary summary;
};

// One pass over the records in order; selected_set fills empty set ids.
// Every value that cannot be read as given, or that lies outside what the
// shop stores (core/bounds.h), keeps its record out of `rows` and is
// listed in `problems`; so are records without an id, a name or a set,
// records repeating an earlier id or uuid of the file. Records with no
// value at all (spreadsheet filler) are skipped without a word.
NormalisedImport normalise_import_rows(const CsvTable &table, const QString &selected_set);

// What the data source holds that the rows are checked against.
struct StoredForImport {
    QStringList set_ids;                  // every stored set
    QSet<QString> card_ids;               // the rows' ids that are stored (skipped, never updated)
    QHash<QString, QString> uuid_owners;  // the rows' uuids that are stored: the card that has each
};

// Moves the rows that would clash with what is stored into the problems: a
// uuid another stored card has, a set id that differs from a stored one (or
// from another new one of the file) only in case. Returns the set ids the
// remaining rows need that are not stored, sorted as text.
QStringList check_against_stored(NormalisedImport &import, const StoredForImport &stored);

// The distinct lines the problems are on.
qsizetype problem_row_count(const QList<ImportProblem> &problems);

// A number written in an import field. `problem` says why it cannot be read
// as given; both are empty for an empty field.
struct ImportNumber {
    std::optional<double> value;
    QString problem;
};
enum class ImportNumberKind { Count, Money };
// Money may start with "$" ("A$", "AU$"). In a file separated by ";" a
// decimal comma is read. Thousands separators are read only where they
// cannot be taken for a decimal mark ("1,234.50", "1.234,50"); "1,000"
// could be one or a thousand and is refused.
ImportNumber read_import_number(const QString &text, QChar separator, ImportNumberKind kind);

// A number in plain notation ("." as the decimal point, exponent allowed);
// nullopt when unreadable.
std::optional<double> parse_import_number(const QString &text);

// The preview's columns: the nine fixed ones, then the other accepted
// columns the first row carries, in header order, 18 at most.
QStringList preview_columns(const QStringList &headers, const QList<ImportCardRow> &rows);
// A value as the preview shows it: numbers in plain decimal form (12.5,
// 3.0), date-times as "yyyy-MM-dd HH:mm:ss", absent as "".
QString preview_text(const QVariant &value);

// A chosen file's text: UTF-16 or UTF-32 when it starts with their
// byte-order mark, else UTF-8 without a byte-order mark, else Windows-1252;
// line ends made "\n" and the whole trimmed. Throws CsvError with the
// reason when it cannot be read.
QString read_csv_file(const QString &path);

// The distinct non-empty set ids of the rows, sorted as text.
QStringList referenced_set_ids(const QList<ImportCardRow> &rows);

} // namespace torva
