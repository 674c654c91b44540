#include "services/csv_import.h"

#include <QDate>
#include <QFile>
#include <QLocale>
#include <QSet>
#include <QStringDecoder>
#include <QTime>

#include <csv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace torva {

namespace {

const QString kId = QStringLiteral("id");
const QString kUuid = QStringLiteral("uuid");
const QString kName = QStringLiteral("name");
const QString kSetId = QStringLiteral("set_id");
const QString kCardNumber = QStringLiteral("card_number");
const QString kCondition = QStringLiteral("condition");
const QString kEdition = QStringLiteral("edition");
const QString kQuantity = QStringLiteral("quantity");
const QString kPurchasePrice = QStringLiteral("purchase_price");
const QString kCurrentValue = QStringLiteral("current_value");
const QString kStickerPrice = QStringLiteral("sticker_price");
const QString kLocation = QStringLiteral("location");
const QString kRarity = QStringLiteral("rarity");
const QString kImageSmallUrl = QStringLiteral("image_small_url");
const QString kImageLargeUrl = QStringLiteral("image_large_url");
const QString kNotes = QStringLiteral("notes");
const QString kCreatedAt = QStringLiteral("created_at");
const QString kUpdatedAt = QStringLiteral("updated_at");

constexpr qsizetype kMaxPreviewColumns = 18;

CsvError too_large(const char *what)
{
    return CsvError(QStringLiteral("The %1 is larger than %2 MB; split it into smaller files.")
                        .arg(QLatin1String(what))
                        .arg(kCsvMaxBytes / (1024 * 1024))
                        .toStdString());
}

CsvError line_error(qsizetype line, const QString &what)
{
    return CsvError(QStringLiteral("Line %1: %2").arg(line).arg(what).toStdString());
}

int is_space_or_tab(unsigned char c)
{
    return c == ' ' || c == '\t' ? 1 : 0;
}

// With tab as the separator a tab must stay a field boundary, not padding.
int is_space_only(unsigned char c)
{
    return c == ' ' ? 1 : 0;
}

// Feeds libcsv one line at a time. libcsv reports neither positions nor line
// numbers, and its callbacks must not throw through C frames; line-sized feeds
// let us name the line a problem is on and stop right after it.
class CsvReader {
public:
    CsvReader(QByteArrayView text, char separator)
        : m_next(text.data())
        , m_end(text.data() + text.size())
        , m_space(separator == '\t' ? is_space_only : is_space_or_tab)
    {
        if (csv_init(&m_parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
            throw CsvError("The CSV reader could not start.");
        }
        csv_set_delim(&m_parser, static_cast<unsigned char>(separator));
        csv_set_space_func(&m_parser, m_space);
    }
    ~CsvReader() { csv_free(&m_parser); }
    CsvReader(const CsvReader &) = delete;
    CsvReader &operator=(const CsvReader &) = delete;

    // Reads up to the end of the first record. Names past kCsvMaxColumns are
    // only counted.
    void read_header()
    {
        m_mode = Mode::Header;
        while (m_header_count == 0 && feed_next()) {
        }
    }
    qsizetype header_count() const { return m_header_count; }
    const QStringList &header_names() const { return m_header; }

    void read_records(const QStringList &headers, QList<QStringList> &out)
    {
        m_mode = Mode::Records;
        m_headers = &headers;
        m_records = &out;
        m_last.resize(static_cast<size_t>(headers.size()));
        while (feed_next()) {
        }
    }

private:
    enum class Mode { Header, Records };

    // Returns false once the whole text, and the parser's tail, are done.
    bool feed_next()
    {
        if (m_finished) {
            return false;
        }
        if (m_next == m_end) {
            m_finished = true;
            if (csv_fini(&m_parser, on_field, on_row, this) != 0) {
                throw line_error(m_field_line, QStringLiteral("a quoted field is not closed."));
            }
            rethrow_callback_error();
            return false;
        }
        const auto *newline = static_cast<const char *>(std::memchr(m_next, '\n', static_cast<size_t>(m_end - m_next)));
        const char *line_end = newline ? newline + 1 : m_end;
        const auto length = static_cast<size_t>(line_end - m_next);
        if (!m_in_record) {
            m_field_line = m_line;
        }
        m_row_ended = false;
        const size_t used = csv_parse(&m_parser, m_next, length, on_field, on_row, this);
        rethrow_callback_error();
        if (used != length) {
            if (csv_error(&m_parser) == CSV_EPARSE) {
                throw line_error(m_line, QStringLiteral("a quote is out of place. A field that holds quotes must be "
                                                        "quoted as a whole, with each quote inside written twice."));
            }
            throw CsvError(QStringLiteral("The CSV text could not be read: %1")
                               .arg(QString::fromLocal8Bit(csv_strerror(csv_error(&m_parser))))
                               .toStdString());
        }
        if (m_row_ended) {
            m_in_record = false;
        } else if (m_in_record || !is_blank(m_next, line_end)) {
            m_in_record = true;
        }
        m_next = line_end;
        ++m_line;
        return true;
    }

    // libcsv skips lines of nothing but padding; they start no record.
    bool is_blank(const char *begin, const char *end) const
    {
        for (const char *c = begin; c != end; ++c) {
            if (*c != '\n' && !m_space(static_cast<unsigned char>(*c))) {
                return false;
            }
        }
        return true;
    }

    void rethrow_callback_error()
    {
        if (m_error) {
            throw CsvError(*m_error);
        }
    }

    static void on_field(void *data, size_t length, void *self) noexcept
    {
        auto *reader = static_cast<CsvReader *>(self);
        if (reader->m_error) {
            return;
        }
        try {
            reader->field(static_cast<const char *>(data), static_cast<qsizetype>(length));
        } catch (const CsvError &e) {
            reader->m_error = e.what();
        } catch (const std::bad_alloc &) {
            reader->m_error = "There is not enough memory to read this CSV text.";
        } catch (...) {
            reader->m_error = "The CSV text could not be read.";
        }
        reader->m_field_line = reader->m_line;
    }

    static void on_row(int, void *self) noexcept
    {
        auto *reader = static_cast<CsvReader *>(self);
        reader->m_row_ended = true;
        if (reader->m_error) {
            return;
        }
        try {
            reader->row();
        } catch (const std::bad_alloc &) {
            reader->m_error = "There is not enough memory to read this CSV text.";
        }
    }

    QString decode(const char *data, qsizetype length) const
    {
        QString value = QString::fromUtf8(data, length);
        if (value.size() > kCsvMaxFieldChars) {
            throw line_error(m_field_line,
                             QStringLiteral("a field is longer than %1 characters.").arg(kCsvMaxFieldChars));
        }
        return std::move(value).trimmed();
    }

    void field(const char *data, qsizetype length)
    {
        const qsizetype index = m_field_index++;
        if (m_mode == Mode::Header) {
            if (index < kCsvMaxColumns || length > kCsvMaxFieldChars) {
                QString name = decode(data, length);
                if (index < kCsvMaxColumns) {
                    m_header << std::move(name);
                }
            }
            return;
        }
        if (index < m_headers->size()) {
            m_record.append(shared_value(index, data, length));
        } else if (length > kCsvMaxFieldChars) {
            decode(data, length); // dropped, but still held to the limit
        }
    }

    // Columns such as set, condition or date often repeat from one record to
    // the next; sharing the string then saves an allocation per field, which
    // is much of the time and memory of a large file.
    QString shared_value(qsizetype index, const char *data, qsizetype length)
    {
        LastValue &last = m_last[static_cast<size_t>(index)];
        const auto size = static_cast<size_t>(length);
        if (last.raw.size() != size || std::memcmp(last.raw.data(), data, size) != 0) {
            last.value = decode(data, length);
            last.raw.assign(data, size);
        }
        return last.value;
    }

    void row()
    {
        if (m_mode == Mode::Header) {
            if (m_header_count == 0) {
                m_header_count = m_field_index;
            }
        } else {
            m_records->append(std::move(m_record));
            m_record = {};
        }
        m_field_index = 0;
    }

    csv_parser m_parser{};
    const char *m_next;
    const char *m_end;
    int (*m_space)(unsigned char);
    bool m_finished = false;
    Mode m_mode = Mode::Header;

    qsizetype m_line = 1;       // line being fed
    qsizetype m_field_line = 1; // where the current field began
    bool m_in_record = false;
    bool m_row_ended = false;
    std::optional<std::string> m_error;

    qsizetype m_field_index = 0;
    QStringList m_header;
    qsizetype m_header_count = 0;
    const QStringList *m_headers = nullptr;
    QList<QStringList> *m_records = nullptr;
    QStringList m_record;
    struct LastValue {
        std::string raw;
        QString value;
    };
    std::vector<LastValue> m_last;
};

// The bytes libcsv reads: UTF-8 without a byte-order mark, every line end
// made "\n" so lines can be counted and fed one at a time.
QByteArray prepared_utf8(const QString &text)
{
    // UTF-8 never takes fewer bytes than UTF-16 units, so this refuses early
    // without converting a huge text first.
    if (text.size() > kCsvMaxBytes) {
        throw too_large("CSV text");
    }
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > kCsvMaxBytes) {
        throw too_large("CSV text");
    }
    if (std::memchr(bytes.constData(), 0, static_cast<size_t>(bytes.size()))) {
        throw CsvError("The text contains NUL characters; it is not a CSV file.");
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    if (bytes.contains('\r')) {
        char *out = bytes.data();
        const char *in = out;
        const char *end = in + bytes.size();
        while (in != end) {
            if (*in == '\r') {
                *out++ = '\n';
                ++in;
                if (in != end && *in == '\n') {
                    ++in;
                }
            } else {
                *out++ = *in++;
            }
        }
        bytes.truncate(out - bytes.constData());
    }
    return bytes;
}

// A record's field by column position (-1: the header lacks the column).
std::optional<QString> field_at(const QStringList &record, qsizetype index)
{
    if (index < 0 || index >= record.size()) {
        return std::nullopt;
    }
    return record.at(index);
}

std::optional<QString> non_empty(const QStringList &record, qsizetype index)
{
    const std::optional<QString> found = field_at(record, index);
    if (!found) {
        return std::nullopt;
    }
    QString value = found->trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

QString trimmed_value(const QStringList &record, qsizetype index)
{
    return field_at(record, index).value_or(QString()).trimmed();
}

template <typename T>
QVariant optional_variant(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

// Windows-1252 differs from Latin-1 only in 0x80-0x9F. Qt 6.4 without ICU
// has no codec for it, so those 32 are mapped here; the five code points it
// leaves undefined keep their C1 control values, as browsers do.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString decode_cp1252(QByteArrayView bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        *out++ = byte >= 0x80 && byte <= 0x9F ? QChar(kCp1252High[byte - 0x80]) : QChar(static_cast<char16_t>(byte));
    }
    return text;
}

// The number written in text[from, from + count), or -1 if any is no digit.
int digits_at(QStringView text, qsizetype from, qsizetype count)
{
    int number = 0;
    for (const QChar c : text.sliced(from, count)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return -1;
        }
        number = number * 10 + (c.unicode() - u'0');
    }
    return number;
}

// "yyyy-MM-dd", alone or with "THH:mm:ss" or " HH:mm:ss", as UTC. Read by
// hand: Qt's format parser takes microseconds a call, and a large import
// reads two date-times per record. Building the value from its fields in UTC
// also keeps naive values clear of local time and its DST gaps.
std::optional<QDateTime> fixed_form_datetime(QStringView text)
{
    if ((text.size() != 10 && text.size() != 19) || text[4] != QLatin1Char('-') || text[7] != QLatin1Char('-')) {
        return std::nullopt;
    }
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || !QDate::isValid(year, month, day)) {
        return std::nullopt;
    }
    if (text.size() == 10) {
        return QDateTime(QDate(year, month, day), QTime(0, 0), Qt::UTC);
    }
    if ((text[10] != QLatin1Char('T') && text[10] != QLatin1Char(' ')) || text[13] != QLatin1Char(':')
        || text[16] != QLatin1Char(':')) {
        return std::nullopt;
    }
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    if (hour < 0 || minute < 0 || second < 0 || !QTime::isValid(hour, minute, second)) {
        return std::nullopt;
    }
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

} // namespace

const QStringList &csv_card_columns()
{
    static const QStringList columns{
        kId,        kUuid,          kName,          kSetId,        kCardNumber,   kCondition,
        kEdition,   kQuantity,      kPurchasePrice, kCurrentValue, kStickerPrice, kLocation,
        kRarity,    kImageSmallUrl, kImageLargeUrl, kNotes,        kCreatedAt,    kUpdatedAt,
    };
    return columns;
}

QString csv_template_text()
{
    return csv_card_columns().join(QLatin1Char(',')) + QLatin1Char('\n')
           + QStringLiteral("sv4a-001,,Pikachu,,001,,,0,,,,,Rare,,,,,\n");
}

CsvTable parse_csv(const QString &text)
{
    const QByteArray bytes = prepared_utf8(text);

    // The separator is the first of these that splits the header; a quoting
    // error under one of them only counts when none of them works.
    std::optional<CsvError> first_error;
    bool saw_header = false;
    for (const char separator : {',', '\t', ';'}) {
        CsvReader reader(bytes, separator);
        try {
            reader.read_header();
        } catch (const CsvError &e) {
            if (!first_error) {
                first_error = e;
            }
            continue;
        }
        if (reader.header_count() == 0) {
            continue;
        }
        saw_header = true;
        if (reader.header_count() < 2) {
            continue;
        }
        if (reader.header_count() > kCsvMaxColumns) {
            throw CsvError(QStringLiteral("The header has %1 columns; at most %2 are read.")
                               .arg(reader.header_count())
                               .arg(kCsvMaxColumns)
                               .toStdString());
        }
        CsvTable table;
        table.headers = reader.header_names();
        table.separator = QLatin1Char(separator);
        reader.read_records(table.headers, table.records);
        return table;
    }
    if (first_error) {
        throw *first_error;
    }
    if (!saw_header) {
        throw CsvError("CSV has no header row.");
    }
    throw CsvError("Could not parse CSV header into columns. Make sure the first line is a comma-separated header row.");
}

std::optional<QString> CsvTable::value(const QStringList &record, const QString &column) const
{
    return field_at(record, headers.lastIndexOf(column));
}

QVariant ImportCardRow::value(const QString &column) const
{
    if (column == kId) {
        return id;
    }
    if (column == kName) {
        return name;
    }
    if (column == kSetId) {
        return set_id;
    }
    if (column == kQuantity) {
        return quantity;
    }
    const std::pair<const QString &, const std::optional<QString> &> texts[] = {
        {kUuid, uuid},
        {kCardNumber, card_number},
        {kCondition, condition},
        {kEdition, edition},
        {kLocation, location},
        {kRarity, rarity},
        {kImageSmallUrl, image_small_url},
        {kImageLargeUrl, image_large_url},
        {kNotes, notes},
    };
    for (const auto &[key, text] : texts) {
        if (column == key) {
            return optional_variant(text);
        }
    }
    const std::pair<const QString &, const std::optional<double> &> numbers[] = {
        {kPurchasePrice, purchase_price},
        {kCurrentValue, current_value},
        {kStickerPrice, sticker_price},
    };
    for (const auto &[key, number] : numbers) {
        if (column == key) {
            return optional_variant(number);
        }
    }
    if (column == kCreatedAt) {
        return optional_variant(created_at);
    }
    if (column == kUpdatedAt) {
        return optional_variant(updated_at);
    }
    return {};
}

NormalisedImport normalise_import_rows(const CsvTable &table, const QString &selected_set)
{
    NormalisedImport result;
    ImportSummary &summary = result.summary;
    const QString fallback_set = selected_set.trimmed();
    QSet<QString> seen_ids;
    seen_ids.reserve(table.records.size());
    result.rows.reserve(table.records.size());

    // Column positions looked up once, not per record.
    QHash<QString, qsizetype> positions;
    for (const QString &column : csv_card_columns()) {
        positions.insert(column, table.headers.lastIndexOf(column));
    }
    const auto col = [&positions](const QString &column) { return positions.value(column, -1); };

    for (const QStringList &record : table.records) {
        ++summary.rows_total;
        ImportCardRow row;
        row.record = summary.rows_total;
        row.id = trimmed_value(record, col(kId));
        row.name = trimmed_value(record, col(kName));
        if (row.id.isEmpty() || row.name.isEmpty()) {
            continue;
        }
        // Marked before the set check: the first occurrence decides, even one
        // that is then dropped for want of a set.
        if (seen_ids.contains(row.id)) {
            ++summary.dup_in_csv;
            continue;
        }
        seen_ids.insert(row.id);
        row.set_id = trimmed_value(record, col(kSetId));
        if (row.set_id.isEmpty()) {
            if (fallback_set.isEmpty()) {
                continue;
            }
            row.set_id = fallback_set;
            ++summary.filled_set_id;
        }

        row.uuid = non_empty(record, col(kUuid));
        row.card_number = non_empty(record, col(kCardNumber));
        row.condition = non_empty(record, col(kCondition));
        row.edition = non_empty(record, col(kEdition));
        row.location = non_empty(record, col(kLocation));
        row.rarity = non_empty(record, col(kRarity));
        row.image_small_url = non_empty(record, col(kImageSmallUrl));
        row.image_large_url = non_empty(record, col(kImageLargeUrl));
        row.notes = non_empty(record, col(kNotes));
        row.quantity = parse_import_whole_number(field_at(record, col(kQuantity)).value_or(QString())).value_or(0);
        row.purchase_price = parse_import_number(field_at(record, col(kPurchasePrice)).value_or(QString()));
        row.current_value = parse_import_number(field_at(record, col(kCurrentValue)).value_or(QString()));
        row.sticker_price = parse_import_number(field_at(record, col(kStickerPrice)).value_or(QString()));
        row.created_at = parse_import_datetime(field_at(record, col(kCreatedAt)).value_or(QString()));
        row.updated_at = parse_import_datetime(field_at(record, col(kUpdatedAt)).value_or(QString()));
        result.rows.append(std::move(row));
    }
    summary.rows_valid = static_cast<int>(result.rows.size());
    summary.rows_skipped = summary.rows_total - summary.rows_valid;
    return result;
}

std::optional<double> parse_import_number(const QString &text)
{
    // "." as the decimal point; "1,000" is refused rather than read as 1000.
    static const QLocale locale = [] {
        QLocale c = QLocale::c();
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        return c;
    }();
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parse_import_whole_number(const QString &text)
{
    const std::optional<double> number = parse_import_number(text);
    if (!number) {
        return std::nullopt;
    }
    const double whole = std::trunc(*number);
    if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(whole);
}

std::optional<QDateTime> parse_import_datetime(const QString &text)
{
    const QString value = text.trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    if (const std::optional<QDateTime> fixed = fixed_form_datetime(value)) {
        return fixed;
    }
    // Read with a "Z" added first: that only parses when no offset was given,
    // and then it is UTC without a detour through local time.
    const QString as_utc = value + QLatin1Char('Z');
    for (const Qt::DateFormat format : {Qt::ISODateWithMs, Qt::ISODate}) {
        const QDateTime naive = QDateTime::fromString(as_utc, format);
        if (naive.isValid()) {
            return naive.toUTC();
        }
        const QDateTime parsed = QDateTime::fromString(value, format);
        if (parsed.isValid()) {
            return parsed.timeSpec() == Qt::LocalTime ? QDateTime(parsed.date(), parsed.time(), Qt::UTC)
                                                      : parsed.toUTC();
        }
    }
    return std::nullopt;
}

QStringList preview_columns(const QStringList &headers, const QList<ImportCardRow> &rows)
{
    QStringList columns{
        kId, kName, kSetId, kCardNumber, kQuantity, kPurchasePrice, kCurrentValue, kStickerPrice, kRarity,
    };
    if (rows.isEmpty()) {
        return columns;
    }
    const ImportCardRow &first = rows.constFirst();
    for (const QString &header : headers) {
        if (columns.size() >= kMaxPreviewColumns) {
            break;
        }
        if (csv_card_columns().contains(header) && !columns.contains(header) && first.value(header).isValid()) {
            columns << header;
        }
    }
    return columns;
}

QString preview_text(const QVariant &value)
{
    if (!value.isValid()) {
        return {};
    }
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // Shortest round-trip digits, never an exponent, always a decimal.
        QString text = QString::number(value.toDouble(), 'f', QLocale::FloatingPointShortest);
        if (!text.contains(QLatin1Char('.'))) {
            text += QStringLiteral(".0");
        }
        return text;
    }
    case QMetaType::QDateTime:
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    default:
        return value.toString();
    }
}

QString read_csv_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CsvError(file.errorString().toStdString());
    }
    if (file.size() > kCsvMaxBytes) {
        throw too_large("file");
    }
    // A stream has no size up front: one byte past the limit tells it apart.
    const QByteArray bytes = file.isSequential() ? file.read(kCsvMaxBytes + 1) : file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw CsvError(file.errorString().toStdString());
    }
    if (bytes.size() > kCsvMaxBytes) {
        throw too_large("file");
    }

    QByteArrayView content(bytes);
    if (content.startsWith("\xEF\xBB\xBF")) {
        content = content.sliced(3);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(content);
    if (utf8.hasError()) {
        text = decode_cp1252(content);
    }
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text.trimmed();
}

QStringList referenced_set_ids(const QList<ImportCardRow> &rows)
{
    QStringList ids;
    for (const ImportCardRow &row : rows) {
        if (!row.set_id.isEmpty()) {
            ids << row.set_id;
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

} // namespace torva
