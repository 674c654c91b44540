#include "server/inventory_server.h"

#include "core/log.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/net/api_records.h"
#include "server/accounts.h"
#include "server/request_body.h"
#include "services/catalogue_sync.h"
#include "services/sql_inventory_backend.h"

#include <httplib.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <functional>
#include <map>
#include <mutex>

namespace torva::server {

namespace {

// What a request may use: the database session of its worker thread.
struct Worker {
    explicit Worker(const ServerConfig &config)
        : backend(config.database_url), accounts(backend.database(), config)
    {
    }
    SqlInventoryBackend backend;
    AccountStore accounts;
};

enum class Access { Open, SignedIn, Member };

struct Request {
    const httplib::Request &http;
    QStringList ids; // path parameters, percent-decoded
    std::optional<Account> account;
    Worker &worker;

    QString query(const char *name, const QString &fallback = QString()) const
    {
        return http.has_param(name) ? QString::fromStdString(http.get_param_value(name)) : fallback;
    }
    BodyReader body() const { return BodyReader::parse(http.body); }
};

// An answer: a JSON value, or nothing (204).
struct Reply {
    std::optional<QJsonValue> body;
    int status = 200;
    static Reply none() { return Reply{std::nullopt, 204}; }
};

using Handler = std::function<Reply(Request &)>;

struct Route {
    std::string method;
    QStringList pattern; // "{}" matches one segment
    Access access;
    Handler handler;
};

QStringList path_segments(const std::string &target)
{
    std::string path = target.substr(0, target.find('?'));
    QStringList out;
    for (const QByteArray &raw : QByteArray::fromStdString(path).split('/'))
        if (!raw.isEmpty())
            out.append(QString::fromUtf8(QByteArray::fromPercentEncoding(raw)));
    return out;
}

bool query_flag(const Request &r, const char *name, bool fallback)
{
    const QString v = r.query(name);
    if (v.isEmpty())
        return fallback;
    if (v == QLatin1String("True") || v == QLatin1String("true") || v == QLatin1String("1"))
        return true;
    if (v == QLatin1String("False") || v == QLatin1String("false") || v == QLatin1String("0"))
        return false;
    throw HttpError(422, QStringLiteral("Query parameter %1 must be True or False.").arg(QLatin1String(name)));
}

int query_int(const Request &r, const char *name, int fallback, int minimum, int maximum)
{
    const QString v = r.query(name);
    if (v.isEmpty())
        return fallback;
    bool ok = false;
    const int n = v.toInt(&ok);
    if (!ok || n < minimum || n > maximum)
        throw HttpError(422, QStringLiteral("Query parameter %1 must be a whole number from %2 to %3.")
                                 .arg(QLatin1String(name))
                                 .arg(minimum)
                                 .arg(maximum));
    return n;
}

QJsonArray cards_json(const QList<Card> &cards)
{
    QJsonArray out;
    for (const Card &c : cards)
        out.append(to_json(c));
    return out;
}

Card card_or_404(Worker &w, const QString &id)
{
    std::optional<Card> card = w.backend.get_card(id);
    if (!card)
        throw HttpError(404, QStringLiteral("Card not found."));
    return *card;
}

CardDraft draft_of(const Card &card)
{
    CardDraft d;
    d.name = card.name;
    d.set_id = card.set_id;
    d.card_number = card.card_number.value_or(QString());
    d.quantity = card.plain_stock();
    d.current_value = card.current_value;
    d.sticker_price = card.sticker_price;
    for (const CardPSA &p : card.psa_entries)
        d.psa.append({p.grade, p.quantity.value_or(0), p.current_price.value_or(0.0), p.sticker_price.value_or(0.0)});
    for (const CardVariant &v : card.variants)
        d.variants.append({v.name, v.quantity.value_or(0), v.current_price.value_or(0.0), v.sticker_price.value_or(0.0)});
    return d;
}

// The editable fields of a card body; lines only when `with_lines`.
CardDraft draft_from(BodyReader &b, bool with_lines)
{
    CardDraft d;
    d.name = b.text(QStringLiteral("name")).trimmed();
    d.set_id = b.opt_text(QStringLiteral("set_id"));
    d.card_number = b.opt_text(QStringLiteral("card_number")).value_or(QString());
    d.quantity = b.opt_integer(QStringLiteral("quantity")).value_or(0);
    d.current_value = b.opt_number(QStringLiteral("current_value"));
    d.sticker_price = b.opt_number(QStringLiteral("sticker_price"));
    if (!with_lines)
        return d;
    for (const QJsonValue &v : b.list(QStringLiteral("psa_entries"), false)) {
        BodyReader line = b.nested(v, QStringLiteral("psa_entries"));
        d.psa.append({line.integer(QStringLiteral("grade")), line.opt_integer(QStringLiteral("quantity")).value_or(0),
                      line.opt_number(QStringLiteral("current_price")).value_or(0.0),
                      line.opt_number(QStringLiteral("sticker_price")).value_or(0.0)});
        b.merge_errors(line);
    }
    for (const QJsonValue &v : b.list(QStringLiteral("variants"), false)) {
        BodyReader line = b.nested(v, QStringLiteral("variants"));
        d.variants.append({line.text(QStringLiteral("name")), line.opt_integer(QStringLiteral("quantity")).value_or(0),
                           line.opt_number(QStringLiteral("current_price")).value_or(0.0),
                           line.opt_number(QStringLiteral("sticker_price")).value_or(0.0)});
        b.merge_errors(line);
    }
    return d;
}

std::optional<QDate> iso_date(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    const QDate d = QDate::fromString(text->left(10), Qt::ISODate);
    if (!d.isValid())
        throw HttpError(422, QStringLiteral("%1 is not a date (yyyy-MM-dd).").arg(*text));
    return d;
}

QJsonObject sync_set_json(const SyncSetRow &r)
{
    return {{QStringLiteral("set_id"), r.set_id},
            {QStringLiteral("name"), r.name},
            {QStringLiteral("series"), r.series},
            {QStringLiteral("release_date"),
             r.release_date ? QJsonValue(r.release_date->toString(Qt::ISODate)) : QJsonValue()},
            {QStringLiteral("total"), r.total},
            {QStringLiteral("printed_total"), r.printedTotal},
            {QStringLiteral("logo_url"), r.logo_url},
            {QStringLiteral("symbol_url"), r.symbol_url}};
}

QJsonObject sync_card_json(const SyncCardRow &r)
{
    return {{QStringLiteral("id"), r.id},
            {QStringLiteral("name"), r.name},
            {QStringLiteral("set_id"), r.set_id},
            {QStringLiteral("number"), r.number},
            {QStringLiteral("rarity"), r.rarity},
            {QStringLiteral("image_small_url"), r.image_small_url ? QJsonValue(*r.image_small_url) : QJsonValue()},
            {QStringLiteral("image_large_url"), r.image_large_url ? QJsonValue(*r.image_large_url) : QJsonValue()},
            {QStringLiteral("initial_price"), r.initial_price}};
}

SyncGame game_of(BodyReader &b)
{
    const QString key = b.text(QStringLiteral("game"));
    b.finish();
    const std::optional<SyncGame> game = sync_game_from_string(key);
    if (!game)
        throw HttpError(422, QStringLiteral("Unknown game '%1'.").arg(key));
    return *game;
}

} // namespace

struct InventoryServer::Impl {
    ServerConfig config;
    std::vector<Route> routes;
    std::mutex workers_mutex;
    std::shared_ptr<CatalogueClients> catalogue;

    Worker &worker_for_this_thread(const InventoryServer *server)
    {
        // One database session per worker thread; it closes when the
        // thread ends, in that thread, as Qt's SQL connections require.
        thread_local std::map<const InventoryServer *, std::unique_ptr<Worker>> workers;
        auto it = workers.find(server);
        if (it == workers.end()) {
            auto worker = std::make_unique<Worker>(config);
            if (catalogue)
                worker->backend.use_catalogue_clients(catalogue);
            it = workers.emplace(server, std::move(worker)).first;
        }
        return *it->second;
    }

    void add(const char *method, const QString &pattern, Access access, Handler handler)
    {
        routes.push_back({method, pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts), access, std::move(handler)});
    }

    void install_routes();
    void dispatch(const InventoryServer *server, const httplib::Request &req, httplib::Response &res);
};

namespace {

void send_json(httplib::Response &res, int status, const QJsonValue &value)
{
    res.status = status;
    QByteArray bytes;
    if (value.isObject())
        bytes = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        bytes = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else // a bare value: wrap it the way JSON texts allow
        bytes = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    res.set_content(bytes.toStdString(), "application/json");
}

void send_error(httplib::Response &res, int status, const QJsonValue &detail)
{
    send_json(res, status, QJsonObject{{QStringLiteral("detail"), detail}});
}

QElapsedTimer &request_clock()
{
    thread_local QElapsedTimer clock;
    return clock;
}

QString bearer_token(const httplib::Request &req)
{
    const std::string header = req.get_header_value("Authorization");
    static const std::string prefix = "Bearer ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0)
        return QString();
    return QString::fromStdString(header.substr(prefix.size())).trimmed();
}

} // namespace

void InventoryServer::Impl::dispatch(const InventoryServer *server, const httplib::Request &req,
                                     httplib::Response &res)
{
    const QStringList segments = path_segments(req.target);
    const Route *match = nullptr;
    bool path_known = false;
    QStringList ids;
    for (const Route &route : routes) {
        if (route.pattern.size() != segments.size())
            continue;
        QStringList found;
        bool same = true;
        for (qsizetype i = 0; i < segments.size() && same; ++i) {
            if (route.pattern[i] == QLatin1String("{}"))
                found.append(segments[i]);
            else
                same = route.pattern[i] == segments[i];
        }
        if (!same)
            continue;
        path_known = true;
        if (route.method == req.method) {
            match = &route;
            ids = found;
            break;
        }
    }
    if (!match) {
        send_error(res, path_known ? 405 : 404, path_known ? QStringLiteral("Method Not Allowed") : QStringLiteral("Not Found"));
        return;
    }
    try {
        Worker &worker = worker_for_this_thread(server);
        Request request{req, ids, std::nullopt, worker};
        if (match->access != Access::Open) {
            request.account = worker.accounts.authenticate(bearer_token(req));
            if (!request.account) {
                res.set_header("WWW-Authenticate", "Bearer");
                send_error(res, 401, QStringLiteral("Not signed in, or the sign-in has expired."));
                return;
            }
            if (match->access == Access::Member && !request.account->member) {
                send_error(res, 403, QStringLiteral("This account is not a member of the shop."));
                return;
            }
        }
        const Reply reply = match->handler(request);
        if (!reply.body) {
            res.status = reply.status;
            return;
        }
        send_json(res, reply.status, *reply.body);
    } catch (const HttpError &e) {
        send_error(res, e.status, e.detail);
    } catch (const RateLimited &e) {
        res.set_header("Retry-After", std::to_string(e.retry_after_seconds()));
        send_error(res, 429, QString::fromUtf8(e.what()));
    } catch (const BadCredentials &e) {
        send_error(res, 401, QString::fromUtf8(e.what()));
    } catch (const InvalidToken &e) {
        send_error(res, 401, QString::fromUtf8(e.what()));
    } catch (const AccountError &e) {
        send_error(res, 422, QString::fromUtf8(e.what()));
    } catch (const BackendError &e) {
        switch (e.kind) {
        case BackendError::Kind::NotFound:
            send_error(res, 404, e.text);
            break;
        case BackendError::Kind::Refused:
        case BackendError::Kind::Conflict:
            send_error(res, 409, e.title.isEmpty() ? e.text : e.title + QStringLiteral(": ") + e.text);
            break;
        case BackendError::Kind::Unknown:
            send_error(res, 503, e.text);
            break;
        default:
            // Storage details stay in the server's log.
            log_line(QStringLiteral("[SERVER] %1 %2 failed: %3")
                         .arg(QString::fromStdString(req.method), QString::fromStdString(req.path), e.text));
            send_error(res, 500, QStringLiteral("The server could not complete the request; it has been logged."));
        }
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[SERVER] %1 %2 failed: %3")
                     .arg(QString::fromStdString(req.method), QString::fromStdString(req.path), QString::fromUtf8(e.what())));
        send_error(res, 500, QStringLiteral("The server could not complete the request; it has been logged."));
    }
}

void InventoryServer::Impl::install_routes()
{
    add("GET", QStringLiteral("/health"), Access::Open,
        [](Request &) { return Reply{QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}}}; });

    // ---- sign-in
    add("POST", QStringLiteral("/auth/login"), Access::Open, [](Request &r) {
        BodyReader b = r.body();
        const QString email = b.text(QStringLiteral("email"));
        const QString password = b.text(QStringLiteral("password"));
        b.finish();
        const TokenPair pair =
            r.worker.accounts.sign_in(email, password, QString::fromStdString(r.http.remote_addr));
        return Reply{QJsonObject{{QStringLiteral("access_token"), pair.access_token},
                                 {QStringLiteral("refresh_token"), pair.refresh_token},
                                 {QStringLiteral("token_type"), QStringLiteral("bearer")}}};
    });
    add("POST", QStringLiteral("/auth/refresh"), Access::Open, [](Request &r) {
        BodyReader b = r.body();
        const QString token = b.text(QStringLiteral("refresh_token"));
        b.finish();
        const TokenPair pair = r.worker.accounts.refresh(token);
        return Reply{QJsonObject{{QStringLiteral("access_token"), pair.access_token},
                                 {QStringLiteral("refresh_token"), pair.refresh_token},
                                 {QStringLiteral("token_type"), QStringLiteral("bearer")}}};
    });
    add("GET", QStringLiteral("/me"), Access::SignedIn, [](Request &r) {
        return Reply{QJsonObject{{QStringLiteral("email"), r.account->email},
                                 {QStringLiteral("org_id"), r.account->member ? QJsonValue(QStringLiteral("shop"))
                                                                              : QJsonValue()}}};
    });

    // ---- sets
    add("GET", QStringLiteral("/v1/sets"), Access::Member, [](Request &r) {
        const QString game = r.query("game", QStringLiteral("all"));
        if (game != QLatin1String("all") && !sync_game_from_string(game))
            throw HttpError(422, QStringLiteral("Unknown game '%1'.").arg(game));
        QJsonArray out;
        for (const Set &s : r.worker.backend.sets_for_sync(game))
            out.append(to_json(s));
        return Reply{out};
    });
    add("GET", QStringLiteral("/v1/sets/stats"), Access::Member, [](Request &r) {
        QJsonArray out;
        for (const SetSummary &s : r.worker.backend.sets_overview())
            out.append(QJsonObject{{QStringLiteral("set_id"), s.set.set_id},
                                   {QStringLiteral("owned_count"), s.owned},
                                   {QStringLiteral("worth"), s.worth}});
        return Reply{out};
    });
    add("GET", QStringLiteral("/v1/sets/{}"), Access::Member, [](Request &r) {
        const std::optional<Set> s = r.worker.backend.find_set(r.ids[0]);
        if (!s)
            throw HttpError(404, QStringLiteral("Set not found."));
        return Reply{to_json(*s)};
    });
    add("POST", QStringLiteral("/v1/sets"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        Set s;
        s.set_id = b.text(QStringLiteral("set_id")).trimmed();
        s.set_name = b.text(QStringLiteral("set_name")).trimmed();
        s.series = b.opt_text(QStringLiteral("series"));
        s.logo_url = b.opt_text(QStringLiteral("logo_url"));
        s.symbol_url = b.opt_text(QStringLiteral("symbol_url"));
        const std::optional<QString> date = b.opt_text(QStringLiteral("release_date"));
        s.total = b.opt_integer(QStringLiteral("total"));
        s.total_printed = b.opt_integer(QStringLiteral("total_printed"));
        b.finish();
        if (s.set_id.isEmpty() || s.set_name.isEmpty())
            throw HttpError(422, QStringLiteral("set_id and set_name are required."));
        s.release_date = iso_date(date);
        if (!r.worker.backend.create_set(s))
            throw HttpError(409, QStringLiteral("A set with id %1 exists already.").arg(s.set_id));
        return Reply{QJsonObject{{QStringLiteral("set_id"), s.set_id}}, 201};
    });
    add("GET", QStringLiteral("/v1/sets/{}/cards"), Access::Member,
        [](Request &r) { return Reply{cards_json(r.worker.backend.cards_of_set(r.ids[0]))}; });

    // ---- cards
    add("GET", QStringLiteral("/v1/cards"), Access::Member, [](Request &r) {
        CardPageRequest req;
        const QString scope = r.query("scope", QStringLiteral("all"));
        if (scope != QLatin1String("all") && scope != QLatin1String("mine"))
            throw HttpError(422, QStringLiteral("scope must be mine or all."));
        req.filter.in_stock_only = scope == QLatin1String("mine");
        req.filter.name_term = r.query("name");
        req.filter.set_term = r.query("set");
        req.filter.number_term = r.query("number");
        req.filter.show_one_piece = query_flag(r, "show_one_piece", true);
        req.filter.show_pokemon_en = query_flag(r, "show_pokemon_en", true);
        req.filter.show_pokemon_other = query_flag(r, "show_pokemon_other", true);
        req.filter.show_mtg = query_flag(r, "show_mtg", true);
        req.filter.show_riftbound = query_flag(r, "show_riftbound", true);
        req.filter.sort_mode = r.query("sort", QStringLiteral("price_desc"));
        if (!QStringList{QStringLiteral("alpha"), QStringLiteral("card_number"), QStringLiteral("price_desc")}.contains(
                req.filter.sort_mode))
            throw HttpError(422, QStringLiteral("sort must be alpha, card_number or price_desc."));
        req.page_index = query_int(r, "page", 0, 0, 10000000);
        req.page_size = query_int(r, "page_size", 25, 1, 500);
        req.want_count = query_flag(r, "include_total", false);
        // Without a count the page asked for is served as it is.
        req.known_count = (static_cast<qint64>(req.page_index) + 1) * req.page_size;
        const CardPage page = r.worker.backend.load_card_page(req);
        QJsonArray items;
        for (const Card &c : page.cards) {
            Card card = c;
            const CardStockBreakdown stock = page.stock.value(c.id);
            QJsonObject o = to_json(card);
            // The page's grouped stock, without reading every card's lines.
            o.insert(QStringLiteral("psa_qty"), stock.graded);
            o.insert(QStringLiteral("var_qty"), stock.variant - stock.on_hold);
            o.insert(QStringLiteral("hold_qty"), stock.on_hold);
            o.insert(QStringLiteral("total_qty"), c.plain_stock() + stock.graded + stock.variant);
            items.append(o);
        }
        QJsonObject out{{QStringLiteral("items"), items}, {QStringLiteral("page"), page.page_index}};
        if (page.matching_count)
            out.insert(QStringLiteral("total"), static_cast<double>(*page.matching_count));
        return Reply{out};
    });
    add("GET", QStringLiteral("/v1/cards/{}"), Access::Member,
        [](Request &r) { return Reply{to_json(card_or_404(r.worker, r.ids[0]))}; });
    add("POST", QStringLiteral("/v1/cards"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CardDraft draft = draft_from(b, true);
        b.finish();
        if (draft.name.isEmpty())
            throw HttpError(422, QStringLiteral("A card needs a name."));
        const Card card = r.worker.backend.create_card(draft);
        return Reply{to_json(card), 201};
    });
    add("PUT", QStringLiteral("/v1/cards/{}"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CardDraft after = draft_from(b, true);
        b.finish();
        if (after.name.isEmpty())
            throw HttpError(422, QStringLiteral("A card needs a name."));
        const Card shown = card_or_404(r.worker, r.ids[0]);
        r.worker.backend.save_card(shown, draft_of(shown), after);
        return Reply::none();
    });
    add("DELETE", QStringLiteral("/v1/cards/{}"), Access::Member, [](Request &r) {
        card_or_404(r.worker, r.ids[0]);
        r.worker.backend.delete_card(r.ids[0]);
        return Reply::none();
    });
    add("PATCH", QStringLiteral("/v1/cards/{}/quantity"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const int quantity = b.integer(QStringLiteral("quantity"));
        b.finish();
        if (quantity < 0)
            throw HttpError(422, QStringLiteral("quantity cannot be below 0."));
        const Card card = card_or_404(r.worker, r.ids[0]);
        r.worker.backend.set_quantity(card.id, card.plain_stock(), quantity);
        return Reply{to_json(card_or_404(r.worker, card.id))};
    });
    add("PATCH", QStringLiteral("/v1/cards/{}/price"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const double value = b.number(QStringLiteral("current_value"));
        b.finish();
        const Card card = card_or_404(r.worker, r.ids[0]);
        r.worker.backend.set_price(card.id, card.current_value, value);
        return Reply::none();
    });
    add("POST", QStringLiteral("/v1/cards/{}/hold"), Access::Member, [](Request &r) {
        r.worker.backend.hold_one_copy(r.ids[0]);
        return Reply::none();
    });
    add("GET", QStringLiteral("/v1/cards/{}/price-history"), Access::Member, [](Request &r) {
        const QString kind_text = r.query("line_kind", QStringLiteral("raw"));
        if (!QStringList{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant")}.contains(kind_text))
            throw HttpError(422, QStringLiteral("line_kind must be raw, psa or variant."));
        std::optional<int> grade;
        if (!r.query("psa_grade").isEmpty())
            grade = query_int(r, "psa_grade", 0, 1, 10);
        std::optional<QString> variant;
        if (r.http.has_param("variant_name"))
            variant = r.query("variant_name");
        QJsonArray out;
        for (const CardPriceHistory &row :
             r.worker.backend.price_history(r.ids[0], line_kind_from_string(kind_text), grade, variant))
            out.append(to_json(row));
        return Reply{out};
    });
    add("POST", QStringLiteral("/v1/cards/{}/price-quote"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const bool base = b.boolean(QStringLiteral("base"), true);
        const QJsonArray grades = b.list(QStringLiteral("psa_grades"), false);
        const bool variants = b.boolean(QStringLiteral("variants"), false);
        b.finish();
        const Card card = card_or_404(r.worker, r.ids[0]);
        const auto price = [](const std::optional<double> &v) { return v ? QJsonValue(*v) : QJsonValue(); };
        QJsonObject out;
        out.insert(QStringLiteral("base"), base ? price(r.worker.backend.price_lookup(card, std::nullopt)()) : QJsonValue());
        QJsonObject psa;
        for (const QJsonValue &g : grades) {
            const int grade = g.toInt(-1);
            if (grade < 1 || grade > 10)
                throw HttpError(422, QStringLiteral("psa_grades must hold grades from 1 to 10."));
            psa.insert(QString::number(grade),
                       price(r.worker.backend.price_lookup(card, QStringLiteral("PSA %1").arg(grade))()));
        }
        out.insert(QStringLiteral("psa"), psa);
        QJsonObject variant_prices;
        if (variants)
            for (const CardVariant &v : card.variants)
                if (v.name != ON_HOLD_VARIANT)
                    variant_prices.insert(v.name, price(r.worker.backend.price_lookup(card, v.name)()));
        out.insert(QStringLiteral("variants"), variant_prices);
        return Reply{out};
    });
    add("POST", QStringLiteral("/v1/cards/{}/apply-prices"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        PriceChanges changes;
        const std::optional<QString> note = b.opt_text(QStringLiteral("note"));
        const std::optional<double> current = b.opt_number(QStringLiteral("current_value"));
        const std::optional<double> sticker = b.opt_number(QStringLiteral("sticker_price"));
        if (current || sticker) {
            LinePrice raw;
            raw.current_price = current;
            raw.sticker_price = sticker;
            raw.log_history = true;
            raw.note = note;
            changes.lines.append(raw);
        }
        for (const QJsonValue &v : b.list(QStringLiteral("psa"), false)) {
            BodyReader line = b.nested(v, QStringLiteral("psa"));
            LinePrice p;
            p.kind = LineKind::Psa;
            p.psa_grade = line.integer(QStringLiteral("grade"));
            p.current_price = line.opt_number(QStringLiteral("current_price"));
            p.sticker_price = line.opt_number(QStringLiteral("sticker_price"));
            p.log_history = true;
            p.note = note;
            b.merge_errors(line);
            changes.lines.append(p);
        }
        for (const QJsonValue &v : b.list(QStringLiteral("variants"), false)) {
            BodyReader line = b.nested(v, QStringLiteral("variants"));
            LinePrice p;
            p.kind = LineKind::Variant;
            p.variant_name = line.text(QStringLiteral("name"));
            p.current_price = line.opt_number(QStringLiteral("current_price"));
            p.sticker_price = line.opt_number(QStringLiteral("sticker_price"));
            p.log_history = true;
            p.note = note;
            b.merge_errors(line);
            changes.lines.append(p);
        }
        b.finish();
        return Reply{to_json(r.worker.backend.apply_prices(r.ids[0], changes))};
    });
    add("POST", QStringLiteral("/v1/cards/bulk"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        QList<ImportCardRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("cards"))) {
            BodyReader c = b.nested(v, QStringLiteral("cards"));
            ImportCardRow row;
            row.id = c.text(QStringLiteral("id")).trimmed();
            row.name = c.text(QStringLiteral("name")).trimmed();
            row.set_id = c.opt_text(QStringLiteral("set_id")).value_or(QString()).trimmed();
            row.uuid = c.opt_text(QStringLiteral("uuid"));
            row.card_number = c.opt_text(QStringLiteral("card_number"));
            row.condition = c.opt_text(QStringLiteral("condition"));
            row.edition = c.opt_text(QStringLiteral("edition"));
            row.location = c.opt_text(QStringLiteral("location"));
            row.rarity = c.opt_text(QStringLiteral("rarity"));
            row.image_small_url = c.opt_text(QStringLiteral("image_small_url"));
            row.image_large_url = c.opt_text(QStringLiteral("image_large_url"));
            row.notes = c.opt_text(QStringLiteral("notes"));
            row.quantity = c.opt_integer(QStringLiteral("quantity")).value_or(0);
            row.purchase_price = c.opt_number(QStringLiteral("purchase_price"));
            row.current_value = c.opt_number(QStringLiteral("current_value"));
            row.sticker_price = c.opt_number(QStringLiteral("sticker_price"));
            for (const char *key : {"created_at", "updated_at"}) {
                const std::optional<QString> text = c.opt_text(QLatin1String(key));
                if (!text)
                    continue;
                const std::optional<QDateTime> when = parse_import_datetime(*text);
                if (!when)
                    throw HttpError(422, QStringLiteral("%1 of card %2 is not a date-time.").arg(QLatin1String(key), row.id));
                (qstrcmp(key, "created_at") == 0 ? row.created_at : row.updated_at) = when;
            }
            b.merge_errors(c);
            if (row.id.isEmpty() || row.name.isEmpty())
                throw HttpError(422, QStringLiteral("Every card needs an id and a name."));
            rows.append(row);
        }
        b.finish();
        const BulkCreateResult result = r.worker.backend.bulk_create_cards(rows);
        return Reply{QJsonObject{{QStringLiteral("inserted"), result.inserted},
                                 {QStringLiteral("skipped_existing"), QJsonArray::fromStringList(result.skipped_existing)}}};
    });

    // ---- held lists
    add("GET", QStringLiteral("/v1/held-sessions"), Access::Member, [](Request &r) {
        QJsonArray out;
        for (const HeldSession &h : r.worker.backend.list_holds())
            out.append(to_json(h, false));
        return Reply{out};
    });
    add("GET", QStringLiteral("/v1/held-sessions/{}"), Access::Member, [](Request &r) {
        bool ok = false;
        const qint64 id = r.ids[0].toLongLong(&ok);
        const std::optional<HeldSession> h = ok ? r.worker.backend.get_hold(id) : std::nullopt;
        if (!h)
            throw HttpError(404, QStringLiteral("Held list not found."));
        return Reply{to_json(*h, true)};
    });
    add("POST", QStringLiteral("/v1/held-sessions"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        HeldSession hold;
        hold.name = b.text(QStringLiteral("name")).trimmed();
        hold.mode = deal_mode_from_string(b.text(QStringLiteral("mode")));
        hold.note = b.opt_text(QStringLiteral("note"));
        for (const QJsonValue &v : b.list(QStringLiteral("items"), false)) {
            BodyReader i = b.nested(v, QStringLiteral("items"));
            HeldSessionItem item;
            item.card_id = i.opt_text(QStringLiteral("card_id"));
            item.card_name = i.opt_text(QStringLiteral("card_name"));
            item.set_id = i.opt_text(QStringLiteral("set_id"));
            item.card_number = i.opt_text(QStringLiteral("card_number"));
            item.line_kind = line_kind_from_string(i.opt_text(QStringLiteral("line_kind")).value_or(QString()));
            item.psa_grade = i.opt_integer(QStringLiteral("psa_grade"));
            item.variant_name = i.opt_text(QStringLiteral("variant_name"));
            item.quantity = i.opt_integer(QStringLiteral("quantity")).value_or(1);
            item.condition_label = i.opt_text(QStringLiteral("condition_label")).value_or(QStringLiteral("NM"));
            item.condition_multiplier = i.opt_number(QStringLiteral("condition_multiplier")).value_or(1.0);
            item.base_price = i.opt_number(QStringLiteral("base_price")).value_or(0.0);
            item.price_source_label = i.opt_text(QStringLiteral("price_source_label"));
            item.label_suffix = i.opt_text(QStringLiteral("label_suffix"));
            b.merge_errors(i);
            hold.items.append(item);
        }
        b.finish();
        if (hold.name.isEmpty())
            throw HttpError(422, QStringLiteral("A held list needs a name."));
        const qint64 id = r.worker.backend.save_hold(hold);
        return Reply{QJsonObject{{QStringLiteral("id"), static_cast<double>(id)}}, 201};
    });
    add("DELETE", QStringLiteral("/v1/held-sessions/{}"), Access::Member, [](Request &r) {
        bool ok = false;
        const qint64 id = r.ids[0].toLongLong(&ok);
        if (!ok || !r.worker.backend.delete_hold(id))
            throw HttpError(404, QStringLiteral("Held list not found."));
        return Reply::none();
    });

    // ---- deals
    add("POST", QStringLiteral("/v1/transactions/finalize"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        DealRequest deal;
        const QString mode = b.text(QStringLiteral("mode"));
        if (mode != QLatin1String("buy") && mode != QLatin1String("sell"))
            throw HttpError(422, QStringLiteral("mode must be buy or sell."));
        deal.mode = deal_mode_from_string(mode);
        deal.rate_label = b.opt_text(QStringLiteral("rate_label")).value_or(QString());
        deal.deal_id = b.opt_text(QStringLiteral("deal_id")).value_or(QString());
        for (const QJsonValue &v : b.list(QStringLiteral("lines"))) {
            BodyReader l = b.nested(v, QStringLiteral("lines"));
            DealLineInput line;
            const QString kind = l.text(QStringLiteral("line_kind"));
            if (!QStringList{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant")}.contains(kind))
                throw HttpError(422, QStringLiteral("line_kind must be raw, psa or variant."));
            line.line_kind = line_kind_from_string(kind);
            line.card_id = l.text(QStringLiteral("card_id"));
            line.psa_grade = l.opt_integer(QStringLiteral("psa_grade"));
            line.variant_name = l.opt_text(QStringLiteral("variant_name"));
            line.quantity = l.integer(QStringLiteral("quantity"));
            line.base_price = l.opt_number(QStringLiteral("base_price")).value_or(0.0);
            line.condition_label = l.opt_text(QStringLiteral("condition_label")).value_or(QString());
            b.merge_errors(l);
            if (line.quantity < 1)
                throw HttpError(422, QStringLiteral("Every line needs a quantity of at least 1."));
            deal.lines.append(line);
        }
        b.finish();
        const ResolvedDeal resolved = r.worker.backend.commit_deal(deal);
        return Reply{QJsonObject{{QStringLiteral("lines"), static_cast<int>(resolved.lines.size())},
                                 {QStringLiteral("already_stored"), resolved.already_stored}}};
    });

    // ---- stock figures
    add("GET", QStringLiteral("/v1/inventory/summary"), Access::Member, [](Request &r) {
        const InventorySnapshot s = r.worker.backend.inventory_snapshot();
        return Reply{QJsonObject{{QStringLiteral("raw_value"), s.base.value},
                                 {QStringLiteral("raw_qty"), static_cast<double>(s.base.quantity)},
                                 {QStringLiteral("psa_value"), s.graded.value},
                                 {QStringLiteral("psa_qty"), static_cast<double>(s.graded.quantity)},
                                 {QStringLiteral("variant_value"), s.variants.value},
                                 {QStringLiteral("variant_qty"), static_cast<double>(s.variants.quantity)},
                                 {QStringLiteral("rare_qty"), static_cast<double>(s.rare.quantity)},
                                 {QStringLiteral("rare_value"), s.rare.value}}};
    });

    // ---- catalogue sync
    add("POST", QStringLiteral("/v1/sync/sets/check-missing"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const SyncGame game = game_of(b);
        CatalogueSync &sync = r.worker.backend.catalogue_sync();
        QJsonArray out;
        for (const SyncSetRow &row : sync.missing_sets(game, sync.fetch_sets(game)()))
            out.append(sync_set_json(row));
        return Reply{out};
    });
    add("POST", QStringLiteral("/v1/sync/sets/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        QList<SyncSetRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("sets"))) {
            BodyReader s = b.nested(v, QStringLiteral("sets"));
            SyncSetRow row;
            row.set_id = s.text(QStringLiteral("set_id"));
            row.name = s.opt_text(QStringLiteral("name")).value_or(QString());
            row.series = s.opt_text(QStringLiteral("series")).value_or(QString());
            row.release_date = iso_date(s.opt_text(QStringLiteral("release_date")));
            row.total = s.opt_integer(QStringLiteral("total")).value_or(0);
            row.printedTotal = s.opt_integer(QStringLiteral("printed_total")).value_or(0);
            row.logo_url = s.opt_text(QStringLiteral("logo_url")).value_or(QString());
            row.symbol_url = s.opt_text(QStringLiteral("symbol_url")).value_or(QString());
            b.merge_errors(s);
            rows.append(row);
        }
        b.finish();
        // The game decides the log tags only; One Piece ids carry their prefix.
        const bool one_piece = !rows.isEmpty() && rows.first().set_id.startsWith(QLatin1String("op_"));
        const int inserted =
            r.worker.backend.catalogue_sync().apply_sets(one_piece ? SyncGame::OnePiece : SyncGame::Pokemon, rows);
        return Reply{QJsonObject{{QStringLiteral("inserted"), inserted}}};
    });
    add("POST", QStringLiteral("/v1/sync/cards/check-missing"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const QString set_id = b.text(QStringLiteral("set_id"));
        const SyncGame game = game_of(b);
        CatalogueSync &sync = r.worker.backend.catalogue_sync();
        QJsonArray out;
        for (const SyncCardRow &row : sync.missing_cards(game, set_id, sync.fetch_cards(game, set_id)()))
            out.append(sync_card_json(row));
        return Reply{out};
    });
    add("POST", QStringLiteral("/v1/sync/cards/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const bool reverse = b.boolean(QStringLiteral("generate_reverse_holo"), false);
        QList<SyncCardRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("cards"))) {
            BodyReader c = b.nested(v, QStringLiteral("cards"));
            SyncCardRow row;
            row.id = c.text(QStringLiteral("id"));
            row.name = c.opt_text(QStringLiteral("name")).value_or(QString());
            row.set_id = c.text(QStringLiteral("set_id"));
            row.number = c.opt_text(QStringLiteral("number")).value_or(QString());
            row.rarity = c.opt_text(QStringLiteral("rarity")).value_or(QString());
            row.image_small_url = c.opt_text(QStringLiteral("image_small_url"));
            row.image_large_url = c.opt_text(QStringLiteral("image_large_url"));
            row.initial_price = c.opt_number(QStringLiteral("initial_price")).value_or(0.0);
            b.merge_errors(c);
            rows.append(row);
        }
        b.finish();
        const bool one_piece = !rows.isEmpty() && rows.first().id.startsWith(QLatin1String("op_"));
        const CardApplyCounts counts = r.worker.backend.catalogue_sync().apply_cards(
            one_piece ? SyncGame::OnePiece : SyncGame::Pokemon, rows, reverse && !one_piece);
        return Reply{QJsonObject{{QStringLiteral("inserted"), counts.cards},
                                 {QStringLiteral("reverse_inserted"), counts.reverse}}};
    });
}

InventoryServer::InventoryServer(ServerConfig config, const TlsFiles &tls)
    : m_config(std::move(config)), m_impl(std::make_unique<Impl>())
{
    QDir().mkpath(m_config.data_dir);
    {
        Database db(m_config.database_url);
        init_db(db);
        create_account_tables(db);
        db.commit();
    }
    m_impl->config = m_config;
    m_impl->catalogue = std::make_shared<CatalogueClients>(ScrydexConfig::pokemon(m_config.common),
                                                           ScrydexConfig::one_piece(m_config.common));
    m_impl->install_routes();

    if (!tls.cert.isEmpty())
        m_http = std::make_unique<httplib::SSLServer>(tls.cert.toLocal8Bit().constData(),
                                                      tls.key.toLocal8Bit().constData());
    else
        m_http = std::make_unique<httplib::Server>();
    if (!m_http->is_valid())
        throw std::runtime_error("the TLS certificate or key could not be loaded");
    m_http->set_tcp_nodelay(true);
    m_http->set_payload_max_length(static_cast<size_t>(m_config.max_body_bytes));
    const auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        m_impl->dispatch(this, req, res);
    };
    for (const char *pattern : {".*"}) {
        m_http->Get(pattern, handler);
        m_http->Post(pattern, handler);
        m_http->Put(pattern, handler);
        m_http->Patch(pattern, handler);
        m_http->Delete(pattern, handler);
    }
    // The access log: no query values (search texts), no tokens. The logger
    // runs on the thread that handled the request, after it.
    m_http->set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        request_clock().start();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_http->set_logger([](const httplib::Request &req, const httplib::Response &res) {
        const qint64 ms = request_clock().isValid() ? request_clock().elapsed() : 0;
        log_line(QStringLiteral("[ACCESS] %1 %2 %3 %4ms")
                     .arg(QString::fromStdString(req.method), QString::fromStdString(req.path))
                     .arg(res.status)
                     .arg(ms));
    });
    m_http->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            send_error(res, res.status,
                       res.status == 413 ? QStringLiteral("The request body is too large.")
                                         : QStringLiteral("The request could not be handled (HTTP %1).").arg(res.status));
    });
}

InventoryServer::~InventoryServer()
{
    stop();
}

int InventoryServer::bind(const QString &host, int port)
{
    const std::string h = host.toStdString();
    if (port == 0)
        return m_http->bind_to_any_port(h);
    return m_http->bind_to_port(h, port) ? port : -1;
}

void InventoryServer::serve()
{
    m_http->listen_after_bind();
}

void InventoryServer::stop()
{
    if (m_http)
        m_http->stop();
}

bool InventoryServer::is_running() const
{
    return m_http && m_http->is_running();
}

} // namespace torva::server
