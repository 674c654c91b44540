/*
 * Turns a raw request body into a field reader, and turns reader failures into HTTP errors. parse
 * refuses anything but a JSON object with 400. finish, called after a route has read its fields,
 * refuses with 422 and the collected field errors.
 */
#include "server/request_body.h"

#include <QJsonDocument>

namespace torva::server {

HttpError::HttpError(int status_, const QString &detail_)
    : std::runtime_error(detail_.toStdString()), status(status_), detail(detail_)
{
}

// The exception text is fixed because this detail may be an object or array rather than one
// string.
HttpError::HttpError(int status_, const QJsonValue &detail_)
    : std::runtime_error("request refused"), status(status_), detail(detail_)
{
}

BodyReader BodyReader::parse(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw HttpError(400, QStringLiteral("The body is not valid JSON: %1 at offset %2.")
                                 .arg(error.errorString())
                                 .arg(error.offset));
    if (!doc.isObject())
        throw HttpError(400, QStringLiteral("The body must be a JSON object."));
    return BodyReader(doc.object());
}

void BodyReader::finish() const
{
    if (!ok())
        throw HttpError(422, QJsonValue(errors()));
}

} // namespace torva::server
