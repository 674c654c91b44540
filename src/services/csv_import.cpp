/*
 * Turns CSV card lists into checked import rows. read_csv_file decodes the file's bytes: UTF-16 or
 * UTF-32 when a byte-order mark says so, otherwise UTF-8, falling back to Windows-1252. parse_csv
 * turns the text into normalised UTF-8 bytes and picks a separator, either from a "sep=" line or
 * by trying comma, tab and semicolon in turn. CsvReader then feeds libcsv one line at a time to
 * collect the header, the records and the line each record began on. normalise_import_rows turns
 * the records into ImportCardRow values and problems, and check_against_stored then tests the kept
 * rows against what is already stored.
 */
#include "services/csv_import.h"

#include "core/bounds.h"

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

// The column names the importer knows. Headers are compared with these exactly, so a header
// spelled "ID" or "Name" is not recognised.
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

// Nine columns are always shown, so this leaves room for up to 18 - 9 = 9 more columns taken from
// the header.
constexpr qsizetype kMaxPreviewColumns = 18;

// The limit is shown in whole megabytes. Because this uses integer division, any fraction of a
// megabyte is dropped.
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

// Used as libcsv's space test for comma and semicolon files, so spaces and tabs around an unquoted
// field count as padding.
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
    // first_line: the line number of the text's first line in the file.
    CsvReader(QByteArrayView text, char separator, qsizetype first_line)
        : m_next(text.data())
        , m_end(text.data() + text.size())
        , m_space(separator == '\t' ? is_space_only : is_space_or_tab)
        , m_line(first_line)
        , m_field_line(first_line)
        , m_record_line(first_line)
    {
        // CSV_STRICT turns a quote inside an unquoted field into a parse error instead of
        // accepting it as text. CSV_STRICT_FINI makes csv_fini report a quoted field that is still
        // open at the end. feed_next turns both into line errors.
        if (csv_init(&m_parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
            throw CsvError("The CSV reader could not start.");
        }
        csv_set_delim(&m_parser, static_cast<unsigned char>(separator));
        csv_set_space_func(&m_parser, m_space);
    }
    // Copying is deleted because two copies would both free the same parser buffers.
    ~CsvReader() { csv_free(&m_parser); }
    CsvReader(const CsvReader &) = delete;
    CsvReader &operator=(const CsvReader &) = delete;

    // Reads up to the end of the first record. Names past kCsvMaxColumns are
    // only counted.
    void read_header()
    {
        // Keeps feeding lines until on_row sets the count. This way a header whose quoted names
        // span several lines is read whole, and the text after it is left in the parser for
        // read_records. If the text holds no record at all, the count stays 0.
        m_mode = Mode::Header;
        while (m_header_count == 0 && feed_next()) {
        }
    }
    // The count includes every field of the header record, but header_names keeps at most
    // kCsvMaxColumns of them. That is why parse_csv compares the count, not the list, with the
    // limit.
    qsizetype header_count() const { return m_header_count; }
    const QStringList &header_names() const { return m_header; }

    // Continues on the same reader right after the header. The callbacks write through pointers to
    // the caller's lists, so those lists must outlive this call. m_last gets one slot per header
    // column so that shared_value can index any kept column.
    void read_records(const QStringList &headers, QList<QStringList> &out, QList<qsizetype> &lines)
    {
        m_mode = Mode::Records;
        m_headers = &headers;
        m_records = &out;
        m_lines = &lines;
        m_last.resize(static_cast<size_t>(headers.size()));
        while (feed_next()) {
        }
    }

private:
    enum class Mode { Header, Records };

    // Returns false once the whole text, and the parser's tail, are done.
    bool feed_next()
    {
        // Once csv_fini has run, further calls return false without touching libcsv again.
        if (m_finished) {
            return false;
        }
        // csv_fini flushes a last record that has no final newline, through on_row. A nonzero
        // result means a quote was left open, and the error names the line where that field began.
        if (m_next == m_end) {
            m_finished = true;
            if (csv_fini(&m_parser, on_field, on_row, this) != 0) {
                throw line_error(m_field_line, QStringLiteral("a quoted field is not closed."));
            }
            rethrow_callback_error();
            return false;
        }
        // Each fed line includes its "\n". The last line may have none, and then it runs to m_end.
        const auto *newline = static_cast<const char *>(std::memchr(m_next, '\n', static_cast<size_t>(m_end - m_next)));
        const char *line_end = newline ? newline + 1 : m_end;
        const auto length = static_cast<size_t>(line_end - m_next);
        if (!m_in_record) {
            m_field_line = m_line;
            m_record_line = m_line;
        }
        m_row_ended = false;
        const size_t used = csv_parse(&m_parser, m_next, length, on_field, on_row, this);
        rethrow_callback_error();
        // csv_parse takes fewer bytes than it was given only when it fails. CSV_EPARSE then means
        // a quote out of place, such as ab"c in an unquoted field.
        if (used != length) {
            if (csv_error(&m_parser) == CSV_EPARSE) {
                throw line_error(m_line, QStringLiteral("a quote is out of place. A field that holds quotes must be "
                                                        "quoted as a whole, with each quote inside written twice."));
            }
            throw CsvError(QStringLiteral("The CSV text could not be read: %1")
                               .arg(QString::fromLocal8Bit(csv_strerror(csv_error(&m_parser))))
                               .toStdString());
        }
        // A record stays open when a line held content but ended no row, as when a quoted field
        // continues onto the next line. A line of nothing but padding opens no record, which
        // matches libcsv skipping it.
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

    // The callbacks cannot throw through libcsv's C frames, so they store a message in m_error.
    // This rethrows it as a CsvError once csv_parse or csv_fini has returned.
    void rethrow_callback_error()
    {
        if (m_error) {
            throw CsvError(*m_error);
        }
    }

    // Once an error is stored, later fields in the same feed are ignored. Every exception from
    // field becomes a message. The next field then counts as starting on the line being fed, so a
    // later error names where that field began.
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

    // m_row_ended is set even while an error is pending, so that feed_next still tracks record
    // boundaries. Only bad_alloc is caught here.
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

    // The limit applies to UTF-16 units after decoding and before trimming, so padding inside
    // quotes counts toward kCsvMaxFieldChars. The error names the line where the field began, not
    // the line where it ended.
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
        // m_field_index counts the fields of the current row, and row() resets it. Header names
        // past kCsvMaxColumns are not kept, but an oversized one is still decoded so that the
        // length limit throws.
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
        // Fields past the header's width are dropped. A record shorter than the header gives a
        // shorter list, and field_at then reads its missing columns as absent.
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
        // For each column, m_last holds the raw bytes and the decoded value of the last field
        // seen. When the bytes are equal, the stored QString is returned and shared through Qt's
        // implicit sharing. For example, a set id repeated over consecutive records is decoded
        // only once.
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
        // Only the first row counts in header mode. In record mode the record and the line it
        // began on are appended together, so records and lines share indexes. m_record is then
        // reset, since a moved-from list is not relied on to be empty.
        if (m_mode == Mode::Header) {
            if (m_header_count == 0) {
                m_header_count = m_field_index;
            }
        } else {
            m_records->append(std::move(m_record));
            m_lines->append(m_record_line);
            m_record = {};
        }
        m_field_index = 0;
    }

    csv_parser m_parser{};
    const char *m_next;
    const char *m_end;
    // libcsv and is_blank use the same test, so they agree on which lines are blank.
    int (*m_space)(unsigned char);
    bool m_finished = false;
    Mode m_mode = Mode::Header;

    qsizetype m_line;        // line being fed
    qsizetype m_field_line;  // where the current field began
    qsizetype m_record_line; // where the current record began
    bool m_in_record = false;
    bool m_row_ended = false;
    // Holds the first message from a callback until feed_next rethrows it.
    std::optional<std::string> m_error;

    qsizetype m_field_index = 0;
    QStringList m_header;
    qsizetype m_header_count = 0;
    const QStringList *m_headers = nullptr;
    QList<QStringList> *m_records = nullptr;
    QList<qsizetype> *m_lines = nullptr;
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
    // The size is checked again after conversion, because non-ASCII characters take more bytes in
    // UTF-8. For example, "é" is one UTF-16 unit but two bytes.
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > kCsvMaxBytes) {
        throw too_large("CSV text");
    }
    if (std::memchr(bytes.constData(), 0, static_cast<size_t>(bytes.size()))) {
        throw CsvError("The text contains NUL characters; it is not a CSV file.");
    }
    // The mark is removed so that it does not end up at the start of the first header name.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    // Rewrites in place: "\r\n" and a lone "\r" both become "\n", so "a\r\nb\rc" becomes
    // "a\nb\nc". The write position never passes the read position, which lets one buffer serve
    // for both.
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
        // Drops the leftover tail left behind by every "\r\n" that shrank to one byte.
        bytes.truncate(out - bytes.constData());
    }
    return bytes;
}

// The separator a spreadsheet names on the first line ("sep=;", also
// quoted), and the text after that line; nullopt without such a line.
std::optional<std::pair<char, QByteArrayView>> named_separator(QByteArrayView bytes)
{
    // Only the first line is examined. Trailing spaces are removed first, so "sep=; " still
    // matches.
    const qsizetype end = bytes.indexOf('\n');
    QByteArrayView line = end < 0 ? bytes : bytes.first(end);
    while (!line.isEmpty() && line.back() == ' ') {
        line.chop(1);
    }
    // A quoted form such as "sep=;" wrapped in quotes is 7 bytes long, and its 5 inner bytes are
    // kept.
    if (line.size() == 7 && line.front() == '"' && line.back() == '"') {
        line = line.sliced(1, 5);
    }
    // The prefix is matched without regard to case, so "SEP=;" also names a separator.
    if (line.size() != 5 || qstrnicmp(line.data(), "sep=", 4) != 0) {
        return std::nullopt;
    }
    const char separator = line[4];
    // A quote or a space is refused as a separator, and the line is then read as ordinary text.
    // When the "sep=" line is the whole text, the returned rest is empty.
    if (separator == '"' || separator == ' ') {
        return std::nullopt;
    }
    return std::make_pair(separator, end < 0 ? QByteArrayView() : bytes.sliced(end + 1));
}

// A record's field by column position (-1: the header lacks the column).
std::optional<QString> field_at(const QStringList &record, qsizetype index)
{
    // A column index of -1 and an index past the end of a short record both give nullopt, so a
    // missing column and a short record read the same way.
    if (index < 0 || index >= record.size()) {
        return std::nullopt;
    }
    return record.at(index);
}

// A field that is present but blank gives nullopt. As a result, the optional text members are
// either absent or non-empty.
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

// A missing column gives an empty string. Callers then report the empty required field themselves.
QString trimmed_value(const QStringList &record, qsizetype index)
{
    return field_at(record, index).value_or(QString()).trimmed();
}

// nullopt becomes an invalid QVariant. row_text and preview_columns read an invalid variant as "no
// value".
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

// Each byte becomes exactly one UTF-16 unit, so the string is sized once up front. Bytes below
// 0x80 and from 0xA0 upward keep their own value. Decoding cannot fail.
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

// A text whose byte-order mark says UTF-16 or UTF-32.
struct WideText {
    QStringDecoder::Encoding encoding;
    // The number of bytes of the mark, skipped before decoding.
    qsizetype mark_size;
    // Bytes per code unit. read_csv_file refuses a body whose length is not a multiple of it.
    qsizetype unit_size;
    // The encoding name used in the error message.
    const char *name;
};

std::optional<WideText> wide_text(QByteArrayView bytes)
{
    // The UTF-32 little-endian mark begins with the UTF-16 one: it goes first.
    static const struct {
        QByteArrayView mark;
        WideText text;
    } marks[] = {
        {QByteArrayView("\xFF\xFE\x00\x00", 4), {QStringDecoder::Utf32LE, 4, 4, "UTF-32"}},
        {QByteArrayView("\x00\x00\xFE\xFF", 4), {QStringDecoder::Utf32BE, 4, 4, "UTF-32"}},
        {QByteArrayView("\xFF\xFE", 2), {QStringDecoder::Utf16LE, 2, 2, "UTF-16"}},
        {QByteArrayView("\xFE\xFF", 2), {QStringDecoder::Utf16BE, 2, 2, "UTF-16"}},
    };
    for (const auto &m : marks) {
        if (bytes.startsWith(m.mark)) {
            return m.text;
        }
    }
    // Without any of these marks, read_csv_file tries UTF-8 and then Windows-1252.
    return std::nullopt;
}

// A number in plain notation, "." as the decimal point; "1,000" is
// refused rather than read as 1000.
std::optional<double> plain_number(QStringView text)
{
    // The C locale reads "." as the decimal mark. With group separators rejected, "1,000" fails
    // instead of becoming 1000. The locale is built once and reused.
    static const QLocale locale = [] {
        QLocale c = QLocale::c();
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        return c;
    }();
    bool ok = false;
    const double value = locale.toDouble(text, &ok);
    // Non-finite results are refused, so callers only ever get finite numbers.
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Digits with an optional sign and at most one point, and nothing else.
bool plain_digits(QStringView s)
{
    // Examples: "-12.5" passes, "1,000" fails, and "+" alone fails because nothing is left after
    // the sign. "." passes here but is then refused by plain_number.
    if (!s.isEmpty() && (s.front() == QLatin1Char('-') || s.front() == QLatin1Char('+'))) {
        s = s.sliced(1);
    }
    qsizetype points = 0;
    for (const QChar c : s) {
        if (c == QLatin1Char('.')) {
            ++points;
        } else if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return !s.isEmpty() && points <= 1;
}

// A run of ASCII digits, not empty.
bool all_digits(QStringView s)
{
    // Only the ASCII digits 0-9 count, so digits from other scripts fail.
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

// "1,234,567": one to three digits, then groups of three after each mark.
bool grouped_digits(QStringView s, QChar mark)
{
    // Examples: "1,234" and "12,345,678" pass. "12,34" fails, and so does "1234", because
    // splitting it gives only one part.
    const QList<QStringView> parts = s.split(mark);
    if (parts.size() < 2 || parts.front().size() > 3 || !all_digits(parts.front())) {
        return false;
    }
    return std::all_of(parts.begin() + 1, parts.end(),
                       [](QStringView part) { return part.size() == 3 && all_digits(part); });
}

// What is wrong with a count of copies read from a file; empty when it fits.
QString copies_bound(double copies)
{
    // Counts outside 0 to kMaxCopies are reported. Those under 1e15 in size are cast to qint64 for
    // the detailed message. The 1e15 limit keeps the cast well inside qint64's range, and anything
    // larger gets a fixed message instead.
    if (copies >= 0 && copies <= bounds::kMaxCopies) {
        return {};
    }
    if (std::fabs(copies) < 1e15) {
        return bounds::copies_problem(QStringLiteral("The quantity"), static_cast<qint64>(copies));
    }
    return QStringLiteral("The quantity is out of bounds: a stock line holds 0 to %1 copies.")
        .arg(bounds::grouped(bounds::kMaxCopies));
}

// Any column other than the first two gets "The sticker price". In this file it is only called
// with the three price columns.
QString price_what(const QString &column)
{
    if (column == kPurchasePrice) {
        return QStringLiteral("The purchase price");
    }
    if (column == kCurrentValue) {
        return QStringLiteral("The current price");
    }
    return QStringLiteral("The sticker price");
}

// The text columns and the longest text each may hold.
struct TextBound {
    QString column;
    QString what;
    int most;
};

// Built once. It is walked only when import_texts_in_bounds fails, to find which columns are too
// long.
const QList<TextBound> &text_bounds()
{
    using namespace bounds;
    static const QList<TextBound> list{
        {kId, QStringLiteral("The id"), kMaxIdChars},
        {kName, QStringLiteral("The name"), kMaxNameChars},
        {kSetId, QStringLiteral("The set id"), kMaxIdChars},
        {kUuid, QStringLiteral("The uuid"), kMaxUuidChars},
        {kCardNumber, QStringLiteral("The card number"), kMaxLabelChars},
        {kCondition, QStringLiteral("The condition"), kMaxLabelChars},
        {kEdition, QStringLiteral("The edition"), kMaxLabelChars},
        {kLocation, QStringLiteral("The location"), kMaxLabelChars},
        {kRarity, QStringLiteral("The rarity"), kMaxLabelChars},
        {kImageSmallUrl, QStringLiteral("The small picture address"), kMaxUrlChars},
        {kImageLargeUrl, QStringLiteral("The large picture address"), kMaxUrlChars},
        {kNotes, QStringLiteral("The notes"), kMaxNoteChars},
    };
    return list;
}

// An absent text always fits.
bool fits(const std::optional<QString> &text, int most)
{
    return !text || text->size() <= most;
}

// The common case, without a lookup per column.
bool import_texts_in_bounds(const ImportCardRow &row)
{
    using namespace bounds;
    // Must check the same columns against the same limits as text_bounds. Otherwise an overlong
    // text could pass here and never be reported column by column.
    return row.id.size() <= kMaxIdChars && row.name.size() <= kMaxNameChars && row.set_id.size() <= kMaxIdChars
           && fits(row.uuid, kMaxUuidChars) && fits(row.card_number, kMaxLabelChars)
           && fits(row.condition, kMaxLabelChars) && fits(row.edition, kMaxLabelChars)
           && fits(row.location, kMaxLabelChars) && fits(row.rarity, kMaxLabelChars)
           && fits(row.image_small_url, kMaxUrlChars) && fits(row.image_large_url, kMaxUrlChars)
           && fits(row.notes, kMaxNoteChars);
}

// id, name and set_id always give a string, possibly empty. Unset optional texts give nullopt.
std::optional<QString> row_text(const ImportCardRow &row, const QString &column)
{
    const QVariant value = row.value(column);
    return value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt;
}

} // namespace

// Built once. Its order is also the header of csv_template_text.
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
    // The sample record has 18 fields to match the 18 columns. Its set_id is empty, so importing
    // it as written needs a chosen fallback set.
    return csv_card_columns().join(QLatin1Char(',')) + QLatin1Char('\n')
           + QStringLiteral("sv4a-001,,Pikachu,,001,,,0,,,,,Rare,,,,,\n");
}

CsvTable parse_csv(const QString &text)
{
    const QByteArray prepared = prepared_utf8(text);
    QByteArrayView bytes(prepared);
    // The candidate separators, in the order they are tried.
    QByteArray separators(",\t;");
    qsizetype first_line = 1;
    if (const auto named = named_separator(bytes)) {
        separators = QByteArray(1, named->first);
        bytes = named->second;
        first_line = 2;
    }

    // The separator is the first of these that splits the header; a quoting
    // error under one of them only counts when none of them works.
    std::optional<CsvError> first_error;
    bool saw_header = false;
    // Each candidate gets a fresh reader over the same bytes. For example, "id;name;set_id" gives
    // one field under comma and under tab, and three under semicolon, which is chosen.
    for (const char separator : std::as_const(separators)) {
        CsvReader reader(bytes, separator, first_line);
        try {
            reader.read_header();
        } catch (const CsvError &e) {
            if (!first_error) {
                first_error = e;
            }
            continue;
        }
        // A zero-field header means the text held no record at all.
        if (reader.header_count() == 0) {
            continue;
        }
        saw_header = true;
        // One field usually means the wrong separator, so the next candidate is tried.
        if (reader.header_count() < 2) {
            continue;
        }
        // Too many columns is fatal at once, and no further separator is tried.
        if (reader.header_count() > kCsvMaxColumns) {
            throw CsvError(QStringLiteral("The header has %1 columns; at most %2 are read.")
                               .arg(reader.header_count())
                               .arg(kCsvMaxColumns)
                               .toStdString());
        }
        CsvTable table;
        table.headers = reader.header_names();
        table.separator = QLatin1Char(separator);
        // Reads the records from the same reader, continuing right after the header. Errors from
        // here are not caught and reach the caller.
        reader.read_records(table.headers, table.records, table.record_lines);
        return table;
    }
    // A quoting error seen under any separator is reported before the more general header
    // messages.
    if (first_error) {
        throw *first_error;
    }
    if (!saw_header) {
        throw CsvError("CSV has no header row.");
    }
    throw CsvError("Could not parse CSV header into columns. Make sure the first line is a comma-separated header row.");
}

// lastIndexOf means a header name that appears twice is read from its rightmost column.
std::optional<QString> CsvTable::value(const QStringList &record, const QString &column) const
{
    return field_at(record, headers.lastIndexOf(column));
}

// id, name and set_id give valid string variants even when empty. Unset optional members and
// unknown columns give invalid variants.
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
    // Rows with an empty set_id get this set, trimmed. When it is empty too, those rows are
    // reported.
    const QString fallback_set = selected_set.trimmed();
    // The line that first had each id and uuid (claimed by records with an
    // id and a name, even ones left out for another reason).
    QHash<QString, qsizetype> id_lines;
    QHash<QString, qsizetype> uuid_lines;
    id_lines.reserve(table.records.size());
    result.rows.reserve(table.records.size());

    // Column positions looked up once, not per record.
    QHash<QString, qsizetype> positions;
    for (const QString &column : csv_card_columns()) {
        // Column positions are resolved once per import, and a column absent from the header maps
        // to -1.
        positions.insert(column, table.headers.lastIndexOf(column));
    }
    const auto col = [&positions](const QString &column) { return positions.value(column, -1); };
    const QChar separator = table.separator;

    for (qsizetype index = 0; index < table.records.size(); ++index) {
        const QStringList &record = table.records[index];
        ++summary.rows_total;
        ImportCardRow row;
        // row.record is the record's position counting from 1, and blank records are counted too.
        row.record = summary.rows_total;
        // row.line is 0 when the table carries no line for this record.
        row.line = index < table.record_lines.size() ? table.record_lines[index] : 0;
        row.id = trimmed_value(record, col(kId));
        row.name = trimmed_value(record, col(kName));
        // A record that is entirely blank is skipped quietly: it gets no problem and is not kept.
        // It still counts in rows_total, so it ends up in rows_skipped.
        if ((row.id.isEmpty() || row.name.isEmpty())
            && std::all_of(record.cbegin(), record.cend(), [](const QString &v) { return v.trimmed().isEmpty(); })) {
            continue;
        }
        // The row is kept only if this record adds no problem.
        const qsizetype problems_before = result.problems.size();
        const auto problem = [&](const QString &column, const QString &value, const QString &reason) {
            result.problems.append({row.line, row.record, row.id, column, value, reason});
        };
        const auto raw = [&](const QString &column) { return field_at(record, col(column)).value_or(QString()); };

        if (row.id.isEmpty()) {
            problem(kId, QString(), QStringLiteral("The row has no id."));
        }
        if (row.name.isEmpty()) {
            problem(kName, QString(), QStringLiteral("The row has no name."));
        }
        const bool claims = !row.id.isEmpty() && !row.name.isEmpty();
        if (claims) {
            if (const auto first = id_lines.constFind(row.id); first != id_lines.cend()) {
                ++summary.dup_in_csv;
                problem(kId, row.id,
                        QStringLiteral("Line %1 has this id already; a card is imported once.").arg(*first));
            } else {
                id_lines.insert(row.id, row.line);
            }
        }
        row.set_id = trimmed_value(record, col(kSetId));
        // filled marks a set id taken from selected_set. Such an id is not checked for length
        // here.
        bool filled = false;
        if (row.set_id.isEmpty()) {
            if (fallback_set.isEmpty()) {
                problem(kSetId, QString(), QStringLiteral("The row has no set_id, and no set is chosen for such rows."));
            } else {
                row.set_id = fallback_set;
                filled = true;
            }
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
        // Only when some text is too long are the columns walked one by one, so each overlong
        // column gets its own problem.
        if (!import_texts_in_bounds(row)) {
            for (const TextBound &bound : text_bounds()) {
                const std::optional<QString> text = bound.column == kSetId && filled ? std::nullopt : row_text(row, bound.column);
                if (text) {
                    if (const QString why = bounds::text_problem(bound.what, *text, bound.most); !why.isEmpty())
                        problem(bound.column, *text, why);
                }
            }
        }
        if (claims && row.uuid) {
            if (const auto first = uuid_lines.constFind(*row.uuid); first != uuid_lines.cend()) {
                problem(kUuid, *row.uuid, QStringLiteral("Line %1 has this uuid already.").arg(*first));
            } else {
                uuid_lines.insert(*row.uuid, row.line);
            }
        }

        // An empty quantity leaves row.quantity at its default. The file's separator is passed on
        // because semicolon files may use decimal commas. "2.0" is accepted as 2, while "2.5" is
        // refused as not whole.
        if (const QString text = raw(kQuantity).trimmed(); !text.isEmpty()) {
            const ImportNumber n = read_import_number(text, separator, ImportNumberKind::Count);
            if (!n.value) {
                problem(kQuantity, text, n.problem);
            } else if (std::trunc(*n.value) != *n.value) {
                problem(kQuantity, text, QStringLiteral("Not a whole number of copies."));
            } else if (const QString why = copies_bound(*n.value); !why.isEmpty()) {
                problem(kQuantity, text, why);
            } else {
                row.quantity = static_cast<int>(*n.value);
            }
        }
        const std::pair<const QString &, std::optional<double> ImportCardRow::*> prices[] = {
            {kPurchasePrice, &ImportCardRow::purchase_price},
            {kCurrentValue, &ImportCardRow::current_value},
            {kStickerPrice, &ImportCardRow::sticker_price},
        };
        for (const auto &[column, member] : prices) {
            const QString text = raw(column).trimmed();
            if (text.isEmpty()) {
                continue;
            }
            const ImportNumber n = read_import_number(text, separator, ImportNumberKind::Money);
            if (!n.value) {
                problem(column, text, n.problem);
            } else if (const QString why = bounds::price_problem(price_what(column), *n.value); !why.isEmpty()) {
                problem(column, text, why);
            } else {
                // A price member is set only when the text is read and within bounds. Otherwise it
                // stays unset and a problem is recorded.
                row.*member = n.value;
            }
        }
        const std::pair<const QString &, std::optional<QDateTime> ImportCardRow::*> times[] = {
            {kCreatedAt, &ImportCardRow::created_at},
            {kUpdatedAt, &ImportCardRow::updated_at},
        };
        for (const auto &[column, member] : times) {
            const QString text = raw(column).trimmed();
            if (text.isEmpty()) {
                continue;
            }
            // Text that cannot be read as a date-time leaves the member empty and records a
            // problem.
            row.*member = parse_import_datetime(text);
            if (!(row.*member)) {
                problem(column, text,
                        QStringLiteral("Not a date-time; write it as 2025-01-07 or 2025-01-07 10:30:00."));
            }
        }

        if (result.problems.size() == problems_before) {
            summary.filled_set_id += filled ? 1 : 0;
            result.rows.append(std::move(row));
        }
    }
    // rows_skipped covers both blank records and records with problems.
    summary.rows_valid = static_cast<int>(result.rows.size());
    summary.rows_skipped = summary.rows_total - summary.rows_valid;
    return result;
}

QStringList check_against_stored(NormalisedImport &import, const StoredForImport &stored)
{
    // stored_sets finds exact matches. stored_folded maps a case-folded id back to its stored
    // spelling.
    const QSet<QString> stored_sets(stored.set_ids.cbegin(), stored.set_ids.cend());
    QHash<QString, QString> stored_folded;
    for (const QString &id : stored.set_ids) {
        stored_folded.insert(id.toCaseFolded(), id);
    }
    // New set ids by their case-folded form: the first spelling and its line.
    QHash<QString, std::pair<QString, qsizetype>> new_folded;
    QSet<QString> missing;
    QList<ImportProblem> found;
    // The rows kept are moved up in place: a copy of a large file costs.
    QList<ImportCardRow> &rows = import.rows;
    // kept is where the next kept row goes. Rows are moved down over the dropped ones, in their
    // original order.
    qsizetype kept = 0;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        ImportCardRow &row = rows[r];
        const auto keep = [&] {
            if (kept != r) {
                rows[kept] = std::move(row);
            }
            ++kept;
        };
        // A stored id is skipped at insert: nothing of it is written.
        if (stored.card_ids.contains(row.id)) {
            keep();
            continue;
        }
        const qsizetype before = found.size();
        const auto problem = [&](const QString &column, const QString &value, const QString &reason) {
            found.append({row.line, row.record, row.id, column, value, reason});
        };
        bool new_set = false;
        // A set id not stored exactly is refused if a stored id differs from it only in case, or
        // if an earlier new id does. Otherwise it is a new set.
        if (!stored_sets.contains(row.set_id)) {
            const QString folded = row.set_id.toCaseFolded();
            if (const auto other = stored_folded.constFind(folded); other != stored_folded.cend()) {
                problem(kSetId, row.set_id,
                        QStringLiteral("No set '%1' is stored, but '%2' is; set ids differ in case. Write '%2' to "
                                       "import into that set.")
                            .arg(row.set_id, *other));
            } else if (const auto first = new_folded.constFind(folded);
                       first != new_folded.cend() && first->first != row.set_id) {
                problem(kSetId, row.set_id,
                        QStringLiteral("Line %1 names the new set '%2', which differs from this one only in case; "
                                       "write both the same way.")
                            .arg(first->second)
                            .arg(first->first));
            } else {
                // Only the first spelling and line of each new set are recorded. Repeating the
                // same spelling later is accepted.
                if (first == new_folded.cend()) {
                    new_folded.insert(folded, {row.set_id, row.line});
                }
                new_set = true;
            }
        }
        // A uuid already held by a stored card is refused, unless the row's id is stored, since
        // such rows never reach this check.
        if (row.uuid) {
            if (const auto owner = stored.uuid_owners.constFind(*row.uuid); owner != stored.uuid_owners.cend()) {
                problem(kUuid, *row.uuid, QStringLiteral("The stored card '%1' has this uuid.").arg(*owner));
            }
        }
        if (found.size() == before) {
            // Only rows that are kept add their set to the missing ids.
            if (new_set) {
                missing.insert(row.set_id);
            }
            keep();
        }
    }
    // Drops the tail left after the kept rows were moved down.
    rows.erase(rows.begin() + kept, rows.end());
    if (!found.isEmpty()) {
        import.problems.append(found);
        // A stable sort by line keeps each line's earlier problems, from normalisation, ahead of
        // the ones added here.
        std::stable_sort(import.problems.begin(), import.problems.end(),
                         [](const ImportProblem &a, const ImportProblem &b) { return a.line < b.line; });
    }
    import.summary.rows_valid = static_cast<int>(import.rows.size());
    import.summary.rows_skipped = import.summary.rows_total - import.summary.rows_valid;
    // New set ids, sorted and each listed once.
    QStringList ids(missing.cbegin(), missing.cend());
    std::sort(ids.begin(), ids.end());
    return ids;
}

qsizetype problem_row_count(const QList<ImportProblem> &problems)
{
    QSet<qsizetype> lines;
    for (const ImportProblem &p : problems) {
        lines.insert(p.line);
    }
    return lines.size();
}

std::optional<double> parse_import_number(const QString &text)
{
    // Plain notation only, such as "7.50", after trimming.
    return plain_number(QStringView(text).trimmed());
}

ImportNumber read_import_number(const QString &text, QChar separator, ImportNumberKind kind)
{
    QStringView s = QStringView(text).trimmed();
    // Empty text gives neither a value nor a problem.
    if (s.isEmpty()) {
        return {};
    }
    const auto refused = [](const QString &why) { return ImportNumber{std::nullopt, why}; };
    // Most fields are plain digits with at most a decimal point: read as they are.
    if (plain_digits(s) && (separator != QLatin1Char(';') || !grouped_digits(s, QLatin1Char('.')))) {
        if (const std::optional<double> value = plain_number(s)) {
            return {value, {}};
        }
        return refused(QStringLiteral("Not a number."));
    }
    QString sign;
    // Takes one leading sign, with spaces after it, so "- 5" becomes "5" with the sign "-".
    const auto take_sign = [&] {
        if (!s.isEmpty() && (s.front() == QLatin1Char('-') || s.front() == QLatin1Char('+'))) {
            sign = s.front();
            s = s.sliced(1).trimmed();
        }
    };
    take_sign();
    // A sign may come before or after the dollar sign, so "-$7.50" and "$-7.50" both read as -7.5.
    // A second sign is not taken.
    if (kind == ImportNumberKind::Money) {
        for (const QLatin1StringView currency : {QLatin1StringView("AU$"), QLatin1StringView("A$"), QLatin1StringView("$")}) {
            if (s.startsWith(currency)) {
                s = s.sliced(currency.size()).trimmed();
                if (sign.isEmpty()) {
                    take_sign();
                }
                break;
            }
        }
        // Any other currency symbol, such as "€5", is refused.
        if (!s.isEmpty() && s.front().category() == QChar::Symbol_Currency) {
            return refused(QStringLiteral("Prices are in Australian dollars; only \"$\" is read as a currency sign."));
        }
    }

    const QString no_groups = QStringLiteral(
        "A comma or point here may separate thousands or decimals; write the number without thousands "
        "separators and with a decimal point (1500, 7.50).");
    const qsizetype commas = s.count(QLatin1Char(','));
    const qsizetype points = s.count(QLatin1Char('.'));
    QString plain;
    // "1.234,50" has the decimal mark ",", the group mark ".", the whole part "1.234" and the
    // fraction "50", which gives "1234.50". "1,2.5" is refused because "1,2" is not properly
    // grouped.
    if (commas > 0 && points > 0) {
        // Both marks: the last one is the decimal mark, the other can only
        // group thousands.
        const qsizetype at = std::max(s.lastIndexOf(QLatin1Char(',')), s.lastIndexOf(QLatin1Char('.')));
        const QChar decimal = s[at];
        const QChar group = decimal == QLatin1Char(',') ? QLatin1Char('.') : QLatin1Char(',');
        const QStringView whole = s.first(at);
        const QStringView fraction = s.sliced(at + 1);
        if (s.count(decimal) != 1 || !grouped_digits(whole, group) || !all_digits(fraction)) {
            return refused(QStringLiteral("Not a number as written; write it without thousands separators and with "
                                          "a decimal point (1234.50)."));
        }
        plain = whole.toString().remove(group) + QLatin1Char('.') + fraction.toString();
    } else if (commas > 0) {
        // In a semicolon file a single comma that is not grouping is a decimal mark: "7,50"
        // becomes "7.50". "1,500" looks grouped and is refused in any file.
        if (commas == 1 && separator == QLatin1Char(';') && !grouped_digits(s, QLatin1Char(','))) {
            plain = s.toString().replace(QLatin1Char(','), QLatin1Char('.')); // a decimal comma
        } else if (grouped_digits(s, QLatin1Char(','))) {
            return refused(no_groups);
        } else {
            return refused(QStringLiteral("A comma is read as the decimal mark only in a file separated by \";\"; "
                                          "write the number with a decimal point (7.50)."));
        }
    } else if (points > 1 || (separator == QLatin1Char(';') && grouped_digits(s, QLatin1Char('.')))) {
        // "1.234.567"; and in a file of decimal commas "1.500" may be 1500.
        return refused(grouped_digits(s, QLatin1Char('.')) ? no_groups : QStringLiteral("Not a number."));
    } else {
        plain = s.toString();
    }
    // The sign is put back before the final plain-notation read.
    const std::optional<double> value = parse_import_number(sign + plain);
    if (!value) {
        return refused(QStringLiteral("Not a number."));
    }
    return {value, {}};
}

QStringList preview_columns(const QStringList &headers, const QList<ImportCardRow> &rows)
{
    // These nine are always shown, even when the file lacks them.
    QStringList columns{
        kId, kName, kSetId, kCardNumber, kQuantity, kPurchasePrice, kCurrentValue, kStickerPrice, kRarity,
    };
    if (rows.isEmpty()) {
        return columns;
    }
    const ImportCardRow &first = rows.constFirst();
    // Other known columns follow in header order, but only those with a value in the first row.
    // Later rows do not affect the choice.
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
        // 7.5 gives "7.5", while 3.0 gives "3" and becomes "3.0".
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
    // Files with a known size are refused before any byte is read.
    if (file.size() > kCsvMaxBytes) {
        throw too_large("file");
    }
    // A stream has no size up front: one byte past the limit tells it apart.
    const QByteArray bytes = file.isSequential() ? file.read(kCsvMaxBytes + 1) : file.readAll();
    // A read error is reported with Qt's message rather than returning partial data.
    if (file.error() != QFileDevice::NoError) {
        throw CsvError(file.errorString().toStdString());
    }
    if (bytes.size() > kCsvMaxBytes) {
        throw too_large("file");
    }

    QByteArrayView content(bytes);
    QString text;
    if (const std::optional<WideText> wide = wide_text(content)) {
        // Spreadsheets save "Unicode text" as UTF-16 with its mark.
        const QByteArrayView units = content.sliced(wide->mark_size);
        // Stateless decoding means an invalid unit sets hasError instead of being held over for
        // more input.
        QStringDecoder decoder(wide->encoding, QStringDecoder::Flag::Stateless);
        text = decoder.decode(units);
        // A cut-off last unit is dropped quietly by the decoder.
        if (decoder.hasError() || units.size() % wide->unit_size != 0) {
            throw CsvError(QStringLiteral("The file starts with a %1 byte-order mark but is not %1 text.")
                               .arg(QLatin1String(wide->name))
                               .toStdString());
        }
    } else {
        // The mark is removed before decoding so that it does not reach the first header.
        if (content.startsWith("\xEF\xBB\xBF")) {
            content = content.sliced(3);
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8.decode(content);
        // Any invalid UTF-8 sends the whole content through Windows-1252 decoding, which cannot
        // fail.
        if (utf8.hasError()) {
            text = decode_cp1252(content);
        }
    }
    // Line ends become "\n". trimmed() also drops blank lines and spaces at the very start and
    // end.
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
    // Sorting comes first because std::unique removes only adjacent duplicates. The result lists
    // each non-empty set id once, in order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

} // namespace torva
