// The deal journal: finding stored deals, and returning or voiding them.

#include "server/routes.h"
#include "server/shared_sessions.h"
#include "services/deal_journal.h"

#include <QDateTime>
#include <QJsonArray>

namespace torva::server {

namespace {

// An ISO date-time query value in UTC; 422 when unreadable.
std::optional<QDateTime> query_time(const Request &r, const char *name)
{
    // An absent value and a blank one both mean no bound.
    if (!r.has_query(name))
        return std::nullopt;
    const QString text = r.query(name).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Tries the millisecond form first, then plain ISO.
    QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!when.isValid())
        when = QDateTime::fromString(text, Qt::ISODate);
    if (!when.isValid())
        throw HttpError(422, QStringLiteral("%1 must be an ISO date-time.").arg(QString::fromLatin1(name)));
    // A time without a zone is taken as UTC.
    if (when.timeSpec() == Qt::LocalTime)
        when.setTimeSpec(Qt::UTC);
    // A value carrying an offset, such as +02:00, is shifted by toUTC, so from and to always reach
    // the query in UTC.
    return when.toUTC();
}

} // namespace

void add_deal_routes(RouteTable &table)
{
    table.add("GET", QStringLiteral("/v1/deals"), Access::Member, [](Request &r) {
        DealQuery query;
        query.from = query_time(r, "from");
        query.to = query_time(r, "to");
        query.text = r.query("q");
        // An empty customer_id leaves the filter unset rather than matching nothing.
        if (const QString customer = r.query("customer_id"); !customer.isEmpty())
            query.customer_id = customer;
        query.page = query_int(r, "page", 1, 1, 1'000'000);
        query.per_page = query_int(r, "per_page", 50, 1, 200);
        // The same flag decides whether each listed deal is written with its lines.
        query.with_lines = query_flag(r, "lines", false);
        const DealPage page = r.worker.backend.search_deals(query);
        QJsonArray items;
        for (const JournalDeal &d : page.items)
            items.append(journal_deal_to_json(d, query.with_lines));
        return Reply{QJsonObject{{QStringLiteral("items"), items},
                                 {QStringLiteral("total"), static_cast<double>(page.total)}}};
    });
    table.add("GET", QStringLiteral("/v1/deals/{}"), Access::Member, [](Request &r) {
        // The path id goes to the backend as it is. The single deal always comes with its lines,
        // plus each return deal_returns lists for it.
        const JournalDeal deal = r.worker.backend.get_deal(r.ids[0]);
        QJsonObject out = journal_deal_to_json(deal, true);
        QJsonArray returns;
        for (const JournalDeal &ret : r.worker.backend.deal_returns(deal.id))
            returns.append(journal_deal_to_json(ret, true));
        out.insert(QStringLiteral("returns"), returns);
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/deals/{}/returns"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        ReturnRequest request = return_request_from_json(b);
        b.finish();
        // The deal id and the account e-mail are set after the body is read, so the body cannot
        // supply them.
        request.deal_id = r.ids[0];
        request.user_email = r.account->email;
        // The return's money goes into the shared session with it, in one
        // transaction, so the session's totals net a sale and its void.
        const SqlInventoryBackend::ReturnWrites add_record = [](Database &db, const ReturnOutcome &o) {
            const SessionTransaction shown = session_record_of(o.deal);
            SharedTransaction t;
            t.id = o.deal.id;
            // A null device name is stored as empty text rather than SQL NULL.
            t.device_name = o.deal.device_name.isNull() ? QStringLiteral("") : o.deal.device_name; // a NOT NULL column
            t.user_email = o.deal.user_email;
            t.mode = o.deal.mode;
            // The rate label and items come from the deal's session record, and the other fields
            // from the deal itself.
            t.rate_label = shown.rate_label;
            t.total_price = o.deal.total_price;
            t.final_amount = o.deal.final_amount;
            t.items = shown.items;
            record_in_open_session(db, t);
        };
        // The backend is given add_record and runs it with its own Database and the outcome of the
        // return.
        const ReturnOutcome outcome = r.worker.backend.return_deal(request, add_record);
        QJsonObject out = journal_deal_to_json(outcome.deal, true);
        out.insert(QStringLiteral("already_stored"), outcome.already_stored);
        // A return the backend already had answers 200 with already_stored true, and a new one
        // answers 201.
        return Reply{out, outcome.already_stored ? 200 : 201};
    });
}

} // namespace torva::server
