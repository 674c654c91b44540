#pragma once

// Bulk card import from CSV text whose columns are the card table's own
// column names: reading files, parsing, normalising rows, the template.
// No widgets and no database here; the Sync page and the backends use it.

#include <QDateTime>
#include <QHash>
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
    QChar separator = QLatin1Char(',');

    // The record's value of the named column (the last column of that name);
    // nullopt when the header lacks it or the record ends before it.
    std::optional<QString> value(const QStringList &record, const QString &column) const;
};

// Reads the text with ",", else tab, else ";" as separator (the first that
// gives more than one header name). Throws CsvError with the user-facing
// text on a missing or single-column header and on malformed quoting.
CsvTable parse_csv(const QString &text);

// One normalised record, ready to become a card.
struct ImportCardRow {
    QString id;
    QString name;
    QString set_id;
    std::optional<QString> uuid, card_number, condition, edition, location, rarity, image_small_url,
        image_large_url, notes;
    int quantity = 0;
    std::optional<double> purchase_price, current_value, sticker_price;
    std::optional<QDateTime> created_at, updated_at; // UTC
    // Its record in the file (1: the first after the header), so a refusal
    // can name it; 0 when it came from elsewhere.
    int record = 0;

    // The column's value for display and transport; invalid when absent.
    QVariant value(const QString &column) const;
};

struct ImportSummary {
    int rows_total = 0;
    int rows_valid = 0;
    int rows_skipped = 0;
    int filled_set_id = 0;
    int dup_in_csv = 0;
};

struct NormalisedImport {
    QList<ImportCardRow> rows;
    ImportSummary summary;
};

// One pass over the records in order; selected_set fills empty set ids
// (records without one are skipped when it is empty).
NormalisedImport normalise_import_rows(const CsvTable &table, const QString &selected_set);

// Numbers and date-times as the import reads them; nullopt when unreadable.
std::optional<double> parse_import_number(const QString &text);
std::optional<int> parse_import_whole_number(const QString &text);
std::optional<QDateTime> parse_import_datetime(const QString &text);

// The preview's columns: the nine fixed ones, then the other accepted
// columns the first row carries, in header order, 18 at most.
QStringList preview_columns(const QStringList &headers, const QList<ImportCardRow> &rows);
// A value as the preview shows it: numbers in plain decimal form (12.5,
// 3.0), date-times as "yyyy-MM-dd HH:mm:ss", absent as "".
QString preview_text(const QVariant &value);

// A chosen file's text: UTF-8 without a byte-order mark, else Windows-1252;
// line ends made "\n" and the whole trimmed. Throws CsvError with the
// reason when it cannot be read.
QString read_csv_file(const QString &path);

// The distinct non-empty set ids of the rows, sorted as text.
QStringList referenced_set_ids(const QList<ImportCardRow> &rows);

} // namespace torva
