/*
 * Reads parts of a parsed request: header values by name, the path and query of the request
 * target, and one file field of a multipart/form-data body. Nothing here keeps state, and each
 * call scans the request again. A missing item comes back empty or as nullopt, never as an error.
 */
#include "server/http_request.h"

#include <QRegularExpression>

namespace torva::server {

QByteArray HttpRequest::header(const char *name) const
{
    // Only the wanted name is lower-cased, so a match needs the stored keys in lower case. The
    // first match wins, and duplicate headers are not joined.
    const QByteArray wanted = QByteArray(name).toLower();
    for (const auto &[key, value] : headers)
        if (key == wanted)
            return value;
    return QByteArray();
}

QByteArray HttpRequest::raw_path() const
{
    // Returns everything before '?', still percent-encoded. With no '?', npos takes the whole
    // target.
    return QByteArray::fromStdString(target.substr(0, target.find('?')));
}

std::optional<QString> HttpRequest::query(const char *name) const
{
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos)
        return std::nullopt;
    const QByteArray wanted(name);
    const QByteArray all = QByteArray::fromStdString(target.substr(mark + 1));
    // '+' becomes a space before percent-decoding, so "a+b" and "a%20b" both give "a b", while
    // "%2B" stays a plus. The first matching key wins, and a key without '=' gives an empty value.
    for (const QByteArray &pair : all.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = eq < 0 ? pair : pair.left(eq);
        key.replace('+', ' ');
        if (QByteArray::fromPercentEncoding(key) != wanted)
            continue;
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        value.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
    }
    return std::nullopt;
}

namespace {

// The value of `key` in a header such as `form-data; name="file"`.
QByteArray header_parameter(const QByteArray &header, const QByteArray &key)
{
    for (QByteArray part : header.split(';')) {
        part = part.trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != key)
            continue;
        QByteArray value = part.mid(eq + 1).trimmed();
        // Surrounding quotes are stripped, but escapes inside them are left as they are.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QByteArray();
}

} // namespace

std::optional<QByteArray> multipart_file(const HttpRequest &request, const QByteArray &name)
{
    const QByteArray type = request.header("content-type");
    if (!type.trimmed().toLower().startsWith("multipart/form-data"))
        return std::nullopt;
    const QByteArray boundary = header_parameter(type, "boundary");
    // Caps the boundary at 200 bytes before the body is searched for it.
    if (boundary.isEmpty() || boundary.size() > 200)
        return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    const QByteArray &body = request.body;
    qsizetype at = body.indexOf(delimiter);
    while (at >= 0) {
        at += delimiter.size();
        if (body.mid(at, 2) == "--")
            return std::nullopt; // the closing delimiter
        if (body.mid(at, 2) != "\r\n")
            return std::nullopt;
        at += 2;
        // A part's head runs to the blank line. Its content ends at CRLF plus the next delimiter,
        // which is also where the next part starts.
        const qsizetype head_end = body.indexOf("\r\n\r\n", at);
        if (head_end < 0)
            return std::nullopt;
        const qsizetype next = body.indexOf("\r\n" + delimiter, head_end + 4);
        if (next < 0)
            return std::nullopt;
        QByteArray disposition;
        for (const QByteArray &line : body.mid(at, head_end - at).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-disposition")
                disposition = line.mid(colon + 1).trimmed();
        }
        // Only the first part whose name matches is returned. A part with no name parameter
        // compares as an empty name.
        if (header_parameter(disposition, "name") == name)
            return body.mid(head_end + 4, next - (head_end + 4));
        // Steps past the CRLF so the loop resumes exactly at the next delimiter.
        at = next + 2;
    }
    return std::nullopt;
}

} // namespace torva::server
