// Customers and their store-credit ledger.

#include "server/routes.h"

#include <QJsonArray>
#include <QUuid>

namespace torva::server {

namespace {

// A customer id of the path: 404 for one that cannot be stored, so an
// unknown customer reads alike whatever its shape.
QString customer_id(const Request &r)
{
    // Only the first path id is used. Text that QUuid cannot read answers 404, the same as a
    // well-formed id that matches nothing.
    const QString id = r.ids[0];
    if (QUuid::fromString(id).isNull())
        throw HttpError(404, QStringLiteral("There is no customer %1.").arg(id));
    return id;
}

// Wraps a page as {items, total}. total goes in as a double because that is how QJsonValue holds
// numbers.
template <typename Item, typename Write>
Reply page_reply(const QList<Item> &items, qint64 total, Write &&write)
{
    QJsonArray out;
    for (const Item &item : items)
        out.append(write(item));
    return Reply{QJsonObject{{QStringLiteral("items"), out}, {QStringLiteral("total"), static_cast<double>(total)}}};
}

} // namespace

void add_customer_routes(RouteTable &table)
{
    table.add("GET", QStringLiteral("/v1/customers"), Access::Member, [](Request &r) {
        CustomerQuery query;
        query.text = r.query("q");
        query.page = query_int(r, "page", 1, 1, 1'000'000);
        query.per_page = query_int(r, "per_page", 50, 1, 200);
        const CustomerPage page = r.worker.backend.search_customers(query);
        return page_reply(page.items, page.total, [](const Customer &c) { return customer_to_json(c); });
    });
    table.add("POST", QStringLiteral("/v1/customers"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CustomerDraft draft = customer_draft_from_json(b);
        // finish() runs before the backend call, so the create happens only once the whole body
        // has been read.
        b.finish();
        return Reply{customer_to_json(r.worker.backend.create_customer(draft)), 201};
    });
    table.add("GET", QStringLiteral("/v1/customers/{}"), Access::Member, [](Request &r) {
        return Reply{customer_to_json(r.worker.backend.get_customer(customer_id(r)))};
    });
    table.add("PATCH", QStringLiteral("/v1/customers/{}"), Access::Member, [](Request &r) {
        const QString id = customer_id(r);
        // The id is checked before the body is read, so a malformed id gets 404 whatever the body
        // holds.
        BodyReader b = r.body();
        // Only the members sent change; the rest stay as stored.
        const CustomerDraft draft = customer_draft_from_json(b, r.worker.backend.get_customer(id).draft());
        b.finish();
        return Reply{customer_to_json(r.worker.backend.update_customer(id, draft))};
    });
    table.add("POST", QStringLiteral("/v1/customers/{}/merge"), Access::Member, [](Request &r) {
        CustomerMerge merge;
        merge.into_id = customer_id(r);
        BodyReader b = r.body();
        merge.from_id = b.text(QStringLiteral("from_id"));
        // An absent device_name becomes an empty string, and a present one is trimmed.
        merge.device_name = b.opt_text(QStringLiteral("device_name")).value_or(QString()).trimmed();
        b.finish();
        // from_id comes from the body, so a malformed one answers 422, unlike the 404 for a
        // malformed path id.
        if (QUuid::fromString(merge.from_id).isNull())
            throw HttpError(422, QStringLiteral("from_id must be a customer's id."));
        // The merge is recorded under the signed-in account's e-mail.
        merge.user_email = r.account->email;
        return Reply{customer_to_json(r.worker.backend.merge_customers(merge))};
    });
    table.add("GET", QStringLiteral("/v1/customers/{}/ledger"), Access::Member, [](Request &r) {
        // customer_id is evaluated as an argument, so a malformed id answers 404 before the
        // backend is asked for the ledger.
        const LedgerPage page = r.worker.backend.customer_ledger(
            customer_id(r), query_int(r, "page", 1, 1, 1'000'000), query_int(r, "per_page", 50, 1, 200));
        return page_reply(page.items, page.total, [](const LedgerEntry &e) { return ledger_entry_to_json(e); });
    });
    table.add("POST", QStringLiteral("/v1/customers/{}/ledger"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        // Here the body is read and finished before customer_id runs, so a bad body answers before
        // a malformed path id does.
        CreditAdjustment adjustment = credit_adjustment_from_json(b);
        b.finish();
        adjustment.customer_id = customer_id(r);
        adjustment.user_email = r.account->email;
        const AdjustmentOutcome outcome = r.worker.backend.adjust_credit(adjustment);
        QJsonObject out = ledger_entry_to_json(outcome.entry);
        out.insert(QStringLiteral("already_stored"), outcome.already_stored);
        // When the backend reports the adjustment as already stored, the stored entry comes back
        // with 200 instead of 201.
        return Reply{out, outcome.already_stored ? 200 : 201};
    });
}

} // namespace torva::server
