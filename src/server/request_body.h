#pragma once

// Request bodies: the shared field reader, plus the answers a route gives
// for a body that is no JSON object (400) or has wrong fields (422).

#include "data/net/field_reader.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <stdexcept>

namespace torva::server {

// An answer other than success: status and the JSON "detail" to send.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const QString &detail);
    HttpError(int status, const QJsonValue &detail);
    int status;
    QJsonValue detail;
};

class BodyReader : public FieldReader {
public:
    // Throws HttpError 400 when the body is not a JSON object.
    static BodyReader parse(const QByteArray &body);
    using FieldReader::FieldReader;
    // A nested reader (FieldReader::nested) taken as a body of its own.
    BodyReader(FieldReader fields) : FieldReader(std::move(fields)) {}

    // Throws HttpError 422 with the field errors, when there are any.
    void finish() const;
};

} // namespace torva::server
