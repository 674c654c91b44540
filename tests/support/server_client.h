#pragma once

// A plain HTTP client of the inventory server for the server's own tests:
// raw requests over real sockets to 127.0.0.1, answers kept whole.

#include <httplib.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTest>

#include <memory>

namespace torva::test {

inline QByteArray json_bytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

struct Answer {
    int status = 0; // 0: no answer at all
    QByteArray body;
    QJsonValue json; // undefined unless the body is a JSON object or array
    httplib::Headers headers;

    QJsonObject object() const { return json.toObject(); }
    QJsonArray array() const { return json.toArray(); }
    QJsonValue detail() const { return json.toObject().value(QStringLiteral("detail")); }
    QString header(const char *name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? QString() : QString::fromStdString(it->second);
    }
};

inline Answer answer_of(const httplib::Result &res)
{
    Answer a;
    if (!res)
        return a;
    a.status = res->status;
    a.body = QByteArray::fromStdString(res->body);
    a.headers = res->headers;
    const QJsonDocument doc = QJsonDocument::fromJson(a.body);
    if (doc.isObject())
        a.json = doc.object();
    else if (doc.isArray())
        a.json = doc.array();
    return a;
}

// What a failed status check prints: the status and the "detail" member
// only, so no token in an answer ever reaches the test output.
inline QByteArray describe(const Answer &a)
{
    QByteArray text = "HTTP " + QByteArray::number(a.status);
    const QJsonValue d = a.detail();
    if (d.isString())
        text += ": " + d.toString().toUtf8();
    else if (d.isArray() || d.isObject())
        text += ": " + QJsonDocument(d.isArray() ? QJsonDocument(d.toArray()) : QJsonDocument(d.toObject()))
                           .toJson(QJsonDocument::Compact)
                           .left(400);
    return text;
}

#define EXPECT_STATUS(answer, code)                                                                            \
    do {                                                                                                       \
        const ::torva::test::Answer &expect_status_answer_ = (answer);                                         \
        QVERIFY2(expect_status_answer_.status == (code),                                                      \
                 ::torva::test::describe(expect_status_answer_).constData());                                  \
    } while (false)

// Whether a 422 list names `field` as the last part of an error location.
inline bool names_field(const Answer &a, const QString &field)
{
    for (const QJsonValue &e : a.detail().toArray()) {
        const QJsonArray loc = e[QStringLiteral("loc")].toArray();
        if (!loc.isEmpty() && loc.last().toString() == field && !e[QStringLiteral("msg")].toString().isEmpty())
            return true;
    }
    return false;
}

// One counter talking to one server; a fresh connection per request.
class Client {
public:
    Client(int port, QString token) : m_port(port), m_token(std::move(token)) {}

    // A null `body` sends none.
    Answer send(const char *method, const QString &target, const QByteArray &body = QByteArray()) const
    {
        httplib::Request req;
        req.method = method;
        req.path = target.toStdString();
        req.headers = auth();
        if (!body.isNull()) {
            req.body = body.toStdString();
            req.headers.emplace("Content-Type", "application/json");
        }
        return answer_of(connection()->send(req));
    }
    Answer get(const QString &target) const { return send("GET", target); }
    Answer del(const QString &target) const { return send("DELETE", target); }
    Answer post(const QString &target, const QJsonObject &body) const { return send("POST", target, json_bytes(body)); }
    Answer put(const QString &target, const QJsonObject &body) const { return send("PUT", target, json_bytes(body)); }
    Answer patch(const QString &target, const QJsonObject &body) const
    {
        return send("PATCH", target, json_bytes(body));
    }

    // A form with one file part, as a browser or the program sends a picture.
    Answer upload(const QString &target, const char *part, const QByteArray &bytes, const char *file_name,
                  const char *type) const
    {
        const httplib::MultipartFormDataItems items{{part, bytes.toStdString(), file_name, type}};
        return answer_of(connection()->Post(target.toStdString().c_str(), auth(), items));
    }

private:
    std::unique_ptr<httplib::Client> connection() const
    {
        auto http = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        http->set_url_encode(false); // targets are encoded already, hostile ones as meant
        http->set_connection_timeout(5, 0);
        http->set_read_timeout(60, 0); // a mail is sent inside some requests
        http->set_write_timeout(30, 0);
        return http;
    }
    httplib::Headers auth() const
    {
        httplib::Headers h;
        if (!m_token.isEmpty())
            h.emplace("Authorization", "Bearer " + m_token.toStdString());
        return h;
    }

    int m_port;
    QString m_token;
};

} // namespace torva::test
