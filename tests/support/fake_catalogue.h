#pragma once

// The card catalogue service inside the test process, on 127.0.0.1.
//
// One server holds any number of games, each under its own path prefix
// (POKEMON "/pokemon/v1", ONE_PIECE "/onepiece/v1", or any other); a game
// exists as soon as a request names it and starts empty. Per game it serves
//   {prefix}/expansions                -> the expansions set_expansions() gave
//   {prefix}/expansions/{id}/cards     -> the cards set_cards() gave for id
//                                         (none set: an empty list)
// paged by the "page" (from 1) and "page_size" (default 100) parameters as
// {"data": [...], "page": n, "page_size": n, "total_count": n}. Every other
// path answers 404. It honours no filter ("q", "select", "orderBy"), it only
// records them.
//
// script_answers() queues answers given instead of the normal one, in order,
// each to the first request whose path it matches (an empty path matches
// any). hold() makes requests wait until release(), for tests that look at
// a caller while it is waiting. Every request is recorded with its query
// parameters and headers.
//
//     FakeCatalogue catalogue;
//     QVERIFY(catalogue.start());
//     catalogue.set_expansions(FakeCatalogue::numbered("sv", 3));
//     catalogue.script_answers({ScriptedAnswer::rate_limited("30"), ScriptedAnswer::status_code(500)});
//     ScrydexConfig c; c.base_url = catalogue.base_url(FakeCatalogue::POKEMON);

#include "support/fake_http_server.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

namespace torva::test {

// One answer given in place of the catalogue's own.
struct ScriptedAnswer {
    int status = 500;
    QByteArray body = R"({"error":"scripted"})";
    QByteArray content_type = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    QString path; // the full request path it is meant for; empty: any request

    static ScriptedAnswer status_code(int code, QString only_path = {})
    {
        ScriptedAnswer a;
        a.status = code;
        a.path = std::move(only_path);
        return a;
    }
    // 429; retry_after is sent as the Retry-After header unless empty.
    static ScriptedAnswer rate_limited(const QByteArray &retry_after = {}, QString only_path = {})
    {
        ScriptedAnswer a = status_code(429, std::move(only_path));
        if (!retry_after.isEmpty())
            a.headers.append({"Retry-After", retry_after});
        return a;
    }
    // A 200 whose body is not JSON, as a proxy's error page would be.
    static ScriptedAnswer not_json(QString only_path = {})
    {
        ScriptedAnswer a = status_code(200, std::move(only_path));
        a.body = "<html><body>Bad gateway</body></html>";
        a.content_type = "text/html";
        return a;
    }
    // A 200 with this JSON body.
    static ScriptedAnswer json(const QJsonDocument &doc, QString only_path = {})
    {
        ScriptedAnswer a = status_code(200, std::move(only_path));
        a.body = doc.toJson(QJsonDocument::Compact);
        return a;
    }
};

class FakeCatalogue {
public:
    static constexpr const char *POKEMON = "/pokemon/v1";
    static constexpr const char *ONE_PIECE = "/onepiece/v1";

    struct Request {
        QString path;
        QList<QPair<QString, QString>> query; // sorted by name
        QList<QPair<QByteArray, QByteArray>> headers;

        // First value of the parameter, if it was sent.
        std::optional<QString> param(const QString &name) const
        {
            for (const auto &[n, v] : query) {
                if (n == name)
                    return v;
            }
            return std::nullopt;
        }
        // First value of the header (any case), if it was sent.
        std::optional<QByteArray> header(const QByteArray &name) const
        {
            for (const auto &[n, v] : headers) {
                if (n.compare(name, Qt::CaseInsensitive) == 0)
                    return v;
            }
            return std::nullopt;
        }
    };

    FakeCatalogue()
    {
        m_server.server().Get(".*", [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
    }
    ~FakeCatalogue()
    {
        release();
        m_server.stop();
    }
    FakeCatalogue(const FakeCatalogue &) = delete;
    FakeCatalogue &operator=(const FakeCatalogue &) = delete;

    bool start() { return m_server.start(); }
    void stop() { m_server.stop(); }

    // The base address a client of this game uses.
    QString base_url(const QString &prefix = QString::fromLatin1(POKEMON)) const
    {
        return m_server.base_url() + prefix;
    }
    int port() const { return m_server.port(); }

    void set_expansions(const QJsonArray &expansions, const QString &prefix = QString::fromLatin1(POKEMON))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_games[prefix].expansions = expansions;
    }
    void set_cards(const QString &expansion_id, const QJsonArray &cards,
                   const QString &prefix = QString::fromLatin1(POKEMON))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_games[prefix].cards[expansion_id] = cards;
    }

    void script_answers(const QList<ScriptedAnswer> &answers)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script.append(answers);
    }
    // Scripted answers not yet given.
    int scripted_left() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_script.size());
    }

    // Requests wait (up to ten seconds each) until release().
    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_gate)
            m_gate = std::make_shared<Gate>();
    }
    void release()
    {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            gate = std::move(m_gate);
        }
        if (gate)
            gate->open();
    }

    QList<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Requests to this full path ("/pokemon/v1/expansions").
    int request_count(const QString &path) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Request &r : m_requests)
            n += r.path == path ? 1 : 0;
        return n;
    }
    int request_count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_requests.size());
    }
    void clear_requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

    // n objects {"id": "<prefix><i>", "name": "<prefix> <i>"}, i from 1, in order.
    static QJsonArray numbered(const QString &id_prefix, int n)
    {
        QJsonArray items;
        for (int i = 1; i <= n; ++i)
            items.append(QJsonObject{{QStringLiteral("id"), id_prefix + QString::number(i)},
                                     {QStringLiteral("name"), id_prefix + QLatin1Char(' ') + QString::number(i)}});
        return items;
    }

private:
    struct Game {
        QJsonArray expansions;
        QMap<QString, QJsonArray> cards;
    };

    void serve(const httplib::Request &req, httplib::Response &res)
    {
        Request seen;
        seen.path = QString::fromStdString(req.path);
        for (const auto &[name, value] : req.params)
            seen.query.append({QString::fromStdString(name), QString::fromStdString(value)});
        for (const auto &[name, value] : req.headers)
            seen.headers.append({QByteArray::fromStdString(name), QByteArray::fromStdString(value)});

        std::shared_ptr<Gate> gate;
        std::optional<ScriptedAnswer> scripted;
        std::optional<QJsonArray> list;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(seen);
            gate = m_gate;
            for (auto it = m_script.begin(); it != m_script.end(); ++it) {
                if (it->path.isEmpty() || it->path == seen.path) {
                    scripted = *it;
                    m_script.erase(it);
                    break;
                }
            }
            if (!scripted)
                list = find_list(req.path);
        }
        if (gate)
            gate->wait();

        if (scripted) {
            res.status = scripted->status;
            for (const auto &[name, value] : scripted->headers)
                res.set_header(name.toStdString(), value.toStdString());
            res.set_content(scripted->body.toStdString(), scripted->content_type.toStdString());
            return;
        }
        if (!list) {
            res.status = 404;
            res.set_content(R"({"error":"not found"})", "application/json");
            return;
        }
        const int page = std::max(1, number_param(seen, QStringLiteral("page"), 1));
        const int page_size = std::max(1, number_param(seen, QStringLiteral("page_size"), 100));
        QJsonArray data;
        const qsizetype first = static_cast<qsizetype>(page - 1) * page_size;
        for (qsizetype i = first; i < list->size() && i < first + page_size; ++i)
            data.append(list->at(i));
        const QJsonObject body{{QStringLiteral("data"), data},
                               {QStringLiteral("page"), page},
                               {QStringLiteral("page_size"), page_size},
                               {QStringLiteral("total_count"), static_cast<qint64>(list->size())}};
        res.status = 200;
        res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    }

    // The list a path names, or nothing for a path the catalogue does not have.
    std::optional<QJsonArray> find_list(const std::string &path)
    {
        static const std::regex expansions("(.*)/expansions");
        static const std::regex cards("(.*)/expansions/([^/]+)/cards");
        std::smatch m;
        if (std::regex_match(path, m, expansions))
            return m_games[QString::fromStdString(m[1].str())].expansions;
        if (std::regex_match(path, m, cards))
            return m_games[QString::fromStdString(m[1].str())].cards.value(QString::fromStdString(m[2].str()));
        return std::nullopt;
    }

    static int number_param(const Request &r, const QString &name, int fallback)
    {
        bool ok = false;
        const int n = r.param(name).value_or(QString()).toInt(&ok);
        return ok ? n : fallback;
    }

    FakeHttpServer m_server;
    mutable std::mutex m_mutex;
    QMap<QString, Game> m_games;
    QList<ScriptedAnswer> m_script;
    QList<Request> m_requests;
    std::shared_ptr<Gate> m_gate;
};

} // namespace torva::test
