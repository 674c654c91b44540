#pragma once

// One HTTP request as the transport read it: all a route handler may look
// at, whatever carried it.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <string>

namespace torva::server {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path, then '?' and the query
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, in the order sent
    // The client: the peer, or the address a trusted proxy named for it.
    QString remote_address;
    QString local_address; // the address and port the request came in on
    int local_port = 0;
    bool tls = false;

    // The first header of that name (any case), or empty.
    QByteArray header(const char *name) const;
    // A query parameter, percent- and '+'-decoded; nullopt when absent.
    std::optional<QString> query(const char *name) const;
    // The path without the query, still percent-encoded.
    QByteArray raw_path() const;
};

// The content of the multipart/form-data part named `name`; nullopt when
// the body is no such form or has no such part.
std::optional<QByteArray> multipart_file(const HttpRequest &request, const QByteArray &name);

} // namespace torva::server
