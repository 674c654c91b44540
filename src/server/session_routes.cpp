// Deals, the session all counters share, and the mail the counters send
// through the server.

#include "core/bounds.h"
#include "core/log.h"
#include "data/db/database.h"
#include "server/routes.h"
#include "data/net/api_records.h"
#include "server/shared_sessions.h"
#include "services/email_service.h"
#include "services/session_report.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

namespace torva::server {

namespace {

// A crash report longer than this is cut; mail servers refuse huge messages.
constexpr qsizetype kMaxCrashReportChars = 1'900'000;
// The mail routes refuse longer texts. A summary the server wrote itself
// comes back through /v1/email/session-summary when its mail failed, so the
// body limit leaves room for a long day's summary, and the request may be
// larger than a form (JSON escapes, UTF-8).
constexpr qsizetype kMaxMailSubjectChars = 300;
constexpr qsizetype kMaxMailBodyChars = 2'000'000;
constexpr qint64 kSummaryRequestBytes = 8 * 1024 * 1024;

QJsonValue iso_utc(const std::optional<QDateTime> &when)
{
    if (!when || !when->isValid())
        return QJsonValue();
    return when->toUTC().toString(Qt::ISODateWithMs);
}

struct Totals {
    double sales = 0.0;
    double purchases = 0.0;
};

Totals totals_of(const SharedSession &s)
{
    Totals t;
    for (const SharedTransaction &d : s.transactions)
        (d.mode == DealMode::Sell ? t.sales : t.purchases) += d.final_amount;
    return t;
}

QJsonObject totals_json(const SharedSession &s)
{
    const Totals t = totals_of(s);
    return {{QStringLiteral("count"), static_cast<int>(s.transactions.size())},
            {QStringLiteral("sales"), t.sales},
            {QStringLiteral("purchases"), t.purchases}};
}

// Sessions travel as numbers.
QJsonValue session_number(const QString &id)
{
    return static_cast<double>(id.toLongLong());
}

QJsonObject to_json(const SharedTransaction &t)
{
    QJsonArray items;
    for (const SessionLine &l : t.items)
        items.append(torva::to_json(l));
    return {{QStringLiteral("id"), t.id},
            {QStringLiteral("ts"), iso_utc(t.ts)},
            {QStringLiteral("device_name"), t.device_name},
            {QStringLiteral("user_email"), t.user_email},
            {QStringLiteral("mode"), to_string(t.mode)},
            {QStringLiteral("rate_label"), t.rate_label},
            {QStringLiteral("total_price"), t.total_price},
            {QStringLiteral("final_amount"), t.final_amount},
            {QStringLiteral("items"), items}};
}

QJsonObject to_json(const SharedSession &s)
{
    QJsonArray transactions;
    for (const SharedTransaction &t : s.transactions)
        transactions.append(to_json(t));
    return {{QStringLiteral("id"), session_number(s.id)},
            {QStringLiteral("opened_at"), iso_utc(s.opened_at)},
            {QStringLiteral("opened_by"), s.opened_by},
            {QStringLiteral("totals"), totals_json(s)},
            {QStringLiteral("transactions"), transactions}};
}

// The record's line prices and totals as the shop computes them from the
// deal's lines; a sent figure that differs is refused (422, naming it).
void settle(SharedTransaction &record, const DealRequest &deal)
{
    const QString device = QStringLiteral("The device name");
    if (const QString problem = bounds::text_problem(device, record.device_name, bounds::kMaxLabelChars);
        !problem.isEmpty())
        throw BackendError::invalid(QStringLiteral("record.device_name"), QStringLiteral("Transaction not saved"),
                                    problem);
    SessionTransaction t;
    t.rate_label = record.rate_label;
    t.total_price = record.total_price;
    t.final_amount = record.final_amount;
    t.items = record.items;
    try {
        settle_session_record(t, deal.lines, deal.rate_label);
    } catch (const DealRefused &e) {
        throw BackendError::invalid(e.field, e.title, e.text);
    }
    record.total_price = t.total_price;
    record.final_amount = t.final_amount;
    record.items = t.items;
}

bool is_mail_address(const QString &address)
{
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    if (at <= 0 || at == address.size() - 1 || address.indexOf(QLatin1Char('@'), at + 1) >= 0)
        return false;
    return std::none_of(address.cbegin(), address.cend(),
                        [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; });
}

QString checked_address(const QString &address, const char *field)
{
    const QString trimmed = address.trimmed();
    if (!is_mail_address(trimmed))
        throw HttpError(422, QStringLiteral("%1 is not an e-mail address.").arg(QLatin1String(field)));
    return trimmed;
}

// Summaries go to the shop's own addresses only: the server must not mail
// whatever a signed-in caller writes to whoever it names.
QString allowed_recipient(const Worker &w, const QString &address, const char *field)
{
    const QString checked = checked_address(address, field);
    const QStringList &allowed = w.config.mail_to;
    if (allowed.isEmpty())
        throw HttpError(403, QStringLiteral("This server mails session summaries to no address; its operator can "
                                            "name the shop's addresses in TORVA_SERVER_MAIL_TO."));
    if (!allowed.contains(checked, Qt::CaseInsensitive))
        throw HttpError(403, QStringLiteral("This server mails session summaries only to the addresses in "
                                            "TORVA_SERVER_MAIL_TO, and %1 is not one of them.")
                                 .arg(checked));
    return checked;
}

// A subject is one line of reasonable length; a body fits in a mail server's
// limits. Both are reported with the other field errors.
void check_mail_text(BodyReader &b, const QString &subject, const QString &body)
{
    if (subject.size() > kMaxMailSubjectChars)
        b.reject(QStringLiteral("subject"), QStringLiteral("at most %1 characters").arg(kMaxMailSubjectChars));
    else if (std::any_of(subject.cbegin(), subject.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
        b.reject(QStringLiteral("subject"), QStringLiteral("one line, without control characters"));
    if (body.size() > kMaxMailBodyChars)
        b.reject(QStringLiteral("body"), QStringLiteral("at most %1 characters").arg(kMaxMailBodyChars));
}

// One mail of the account's hourly allowance, given back unless kept: a
// mail that was never sent does not count.
class MailAllowance {
public:
    MailAllowance(Request &r, const QString &kind)
        : m_accounts(r.worker.accounts), m_id(m_accounts.take_mail_allowance(r.account->id, kind))
    {
    }
    ~MailAllowance()
    {
        if (m_kept)
            return;
        try {
            m_accounts.give_back_mail_allowance(m_id);
        } catch (const std::exception &e) {
            log_line(QStringLiteral("[SESSION] An unsent mail still counts against its account: ")
                     + QString::fromUtf8(e.what()));
        }
    }
    MailAllowance(const MailAllowance &) = delete;
    MailAllowance &operator=(const MailAllowance &) = delete;
    void keep() { m_kept = true; }

private:
    AccountStore &m_accounts;
    qint64 m_id;
    bool m_kept = false;
};

const QString kSummaries = QStringLiteral("session summaries");
const QString kCrashReports = QStringLiteral("crash reports");

QString summary_body(Worker &w, const SharedSession &s, const QString &device)
{
    SummaryEmailContent c;
    c.device_name = device;
    const Totals totals = totals_of(s);
    c.total_sales = totals.sales;
    c.total_purchases = totals.purchases;
    try {
        c.inventory = w.backend.inventory_snapshot();
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[SESSION] Stock figures for the summary failed: ") + e.text);
        c.inventory_available = false;
    }
    QList<SessionTransaction> records;
    for (const SharedTransaction &t : s.transactions) {
        SessionTransaction r;
        // Several counters write into one session: each line says which.
        r.timestamp = t.ts.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        if (!t.device_name.isEmpty())
            r.timestamp += QStringLiteral(" [%1]").arg(t.device_name);
        r.mode = t.mode == DealMode::Sell ? QStringLiteral("Sell") : QStringLiteral("Buy");
        r.rate_label = t.rate_label;
        r.total_price = t.total_price;
        r.final_amount = t.final_amount;
        r.items = t.items;
        r.id = t.id;
        r.device = t.device_name;
        records.append(r);
    }
    c.detailed_report = build_detailed_report(records);
    return build_summary_email_body(c);
}

void send_mail(const Worker &w, const QString &to, const QString &subject, const QString &body)
{
    EmailService::from_config(w.config.common).send_email_via_smtp(to, subject, body);
}

HttpError mail_failed(const EmailError &e)
{
    return HttpError(502,
                     QStringLiteral("The mail server did not take the message: %1").arg(QString::fromUtf8(e.what())));
}

} // namespace

void add_session_routes(RouteTable &table)
{
    // ---- deals
    table.add("POST", QStringLiteral("/v1/transactions/finalize"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        // Wrong values are told after wrong shapes, so a wrongly typed
        // member is named in the field list rather than hidden behind them.
        QString problem;
        const DealBody body = deal_body_from_json(b, problem);
        b.finish();
        if (!problem.isEmpty())
            throw HttpError(422, problem);
        DealRequest deal;
        deal.mode = body.mode;
        deal.rate_label = body.rate_label;
        deal.deal_id = body.deal_id;
        for (const DealStockLine &l : body.lines) {
            DealLineInput line;
            line.line_kind = l.line_kind;
            line.card_id = l.card_id;
            line.psa_grade = l.psa_grade;
            line.variant_name = l.variant_name;
            line.quantity = l.quantity;
            line.base_price = l.base_price;
            line.condition_label = l.condition_label;
            line.condition_multiplier = condition_factor(l.condition_label).value_or(1.0);
            deal.lines.append(line);
        }
        std::optional<SharedTransaction> record;
        if (body.record) {
            record.emplace();
            record->device_name = body.record->device_name;
            record->total_price = body.record->total_price;
            record->final_amount = body.record->final_amount;
            record->items = body.record->items;
        }
        if (record) {
            record->id = deal.deal_id;
            record->mode = deal.mode;
            record->rate_label = deal.rate_label;
            record->user_email = r.account->email;
            settle(*record, deal);
            // The journal keeps the deal as the session record settled it.
            deal.device_name = record->device_name;
            deal.rate = deal_rate(deal.rate_label).value_or(1.0);
            deal.final_amount_override = record->final_amount;
            deal.settled_total = record->total_price;
            // The record's card lines are the deal's stock lines in order
            // (settle checked it): they carry the factor and price source.
            qsizetype stock = 0;
            for (const SessionLine &item : record->items) {
                if (item.line_kind == LineKind::Custom) {
                    deal.settled_custom_lines.append(item);
                    continue;
                }
                DealLineInput &line = deal.lines[stock++];
                const double units = item.base_price * item.quantity;
                line.condition_multiplier =
                    units != 0.0 ? item.line_price / units : condition_factor(item.condition).value_or(1.0);
                line.price_source = item.price_source;
            }
        }
        deal.user_email = r.account->email;
        deal.customer_id = body.customer_id;
        deal.credit_amount = body.credit;

        // The deal and its session record go into one transaction: a record
        // that cannot be added takes the deal back with it, so the counter's
        // retry (same id) finds nothing stored and stores both once.
        QJsonValue session_id;
        SqlInventoryBackend::DealWrites add_record;
        if (record)
            add_record = [&](Database &db, const ResolvedDeal &) {
                session_id = session_number(record_in_open_session(db, *record));
            };
        const ResolvedDeal resolved = r.worker.backend.commit_deal(deal, add_record);
        // Stored by an earlier attempt: it may have gone in without a record
        // (a caller that sent none); the record is added by the deal's
        // identity, once. Without a record (callers that keep no session) the
        // deal is stored and nothing is logged.
        if (record && resolved.already_stored && !deal.deal_id.isEmpty()) {
            try {
                session_id = session_number(append_to_open_session(r.worker.backend.database(), *record));
            } catch (const std::exception &e) {
                log_line(QStringLiteral("[SESSION] A stored deal could not be added to the session: ")
                         + QString::fromUtf8(e.what()));
                throw HttpError(500, QStringLiteral("The deal was stored, but it could not be added to the shared "
                                                    "session, so the session summary will miss it."));
            }
        }
        QJsonValue stored;
        // With its lines: the counter prints the receipt from it.
        if (resolved.journal)
            stored = journal_deal_to_json(*resolved.journal, true);
        else if (!deal.deal_id.isEmpty()) {
            try {
                stored = journal_deal_to_json(r.worker.backend.get_deal(deal.deal_id), true);
            } catch (const BackendError &e) {
                // Stored before deals were journalled: nothing to name.
                if (e.kind != BackendError::Kind::NotFound)
                    throw;
            }
        }
        return Reply{QJsonObject{{QStringLiteral("lines"), static_cast<int>(resolved.lines.size())},
                                 {QStringLiteral("already_stored"), resolved.already_stored},
                                 {QStringLiteral("session_id"), session_id},
                                 {QStringLiteral("deal"), stored}}};
    });

    // ---- the shared session
    table.add("GET", QStringLiteral("/v1/session/current"), Access::Member, [](Request &r) {
        return Reply{to_json(current_session(r.worker.backend.database(), r.account->email))};
    });
    table.add("POST", QStringLiteral("/v1/session/{}/end"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const SessionEndRequest request = session_end_request_from_json(b);
        b.finish();
        const bool send_summary = request.send_summary;
        const std::optional<QString> &email_to = request.email_to;
        QString device = request.device_name;
        QString to;
        std::optional<MailAllowance> allowance;
        if (send_summary) {
            if (!email_to || email_to->trimmed().isEmpty())
                throw HttpError(422, QStringLiteral("send_summary needs email_to."));
            // Refused before the session ends, so the counter can end it
            // again with an address that is taken, or without a summary.
            to = allowed_recipient(r.worker, *email_to, "email_to");
            allowance.emplace(r, kSummaries);
        }
        if (device.isEmpty())
            device = QStringLiteral("Unknown device");

        const EndResult result = end_session(r.worker.backend.database(), r.ids[0], r.account->email);
        if (result.outcome == EndOutcome::NotFound)
            throw HttpError(404, QStringLiteral("Session not found."));
        const SharedSession &s = *result.session;
        if (result.outcome == EndOutcome::AlreadyEnded)
            throw HttpError(409, QStringLiteral("This session was ended already, at %1 by %2.")
                                     .arg(iso_utc(s.ended_at).toString(), s.ended_by));

        // The session stays ended when the mail fails: the counters have
        // moved on to a new one, and reopening would race with it. The
        // answer carries the summary, for the counter to send again through
        // /v1/email/session-summary.
        if (send_summary) {
            const QString subject = QStringLiteral("Session Summary - ") + device;
            const QString body = summary_body(r.worker, s, device);
            try {
                send_mail(r.worker, to, subject, body);
                allowance->keep();
            } catch (const EmailError &e) {
                throw HttpError(502, QJsonValue(QJsonObject{
                                         {QStringLiteral("message"),
                                          QStringLiteral("The session was ended, but its summary could not be "
                                                         "e-mailed: %1")
                                              .arg(QString::fromUtf8(e.what()))},
                                         {QStringLiteral("session_ended"), true},
                                         {QStringLiteral("subject"), subject},
                                         {QStringLiteral("body"), body}}));
            }
        }
        return Reply{QJsonObject{{QStringLiteral("id"), session_number(s.id)},
                                 {QStringLiteral("ended_at"), iso_utc(s.ended_at)},
                                 {QStringLiteral("ended_by"), s.ended_by},
                                 {QStringLiteral("totals"), totals_json(s)},
                                 {QStringLiteral("emailed_to"), send_summary ? QJsonValue(to) : QJsonValue()}}};
    });

    // ---- mail sent with the server's SMTP settings
    table.add("POST", QStringLiteral("/v1/email/crash-report"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CrashReportBody crash = crash_report_from_json(b);
        const QString &subject = crash.subject;
        QString body = crash.body;
        QString report = crash.report;
        check_mail_text(b, subject, body);
        b.finish();
        const Config &cfg = r.worker.config.common;
        if (cfg.crash_email.trimmed().isEmpty())
            throw HttpError(503, QStringLiteral("No crash report recipient is configured on the server."));
        if (report.size() > kMaxCrashReportChars) {
            report.truncate(kMaxCrashReportChars);
            body += QStringLiteral("\n\n(The report was cut to its first %1 characters.)").arg(kMaxCrashReportChars);
        }
        MailAllowance allowance(r, kCrashReports);
        // The crash mail attaches files; the report goes through one that
        // lives only as long as this request.
        QTemporaryDir dir;
        QStringList attachments;
        if (!report.isEmpty()) {
            const QString path = QDir(dir.path()).filePath(QStringLiteral("crash_report.txt"));
            QFile file(path);
            if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(report.toUtf8()) < 0)
                throw std::runtime_error("could not write the crash report to a temporary file");
            file.close();
            attachments.append(path);
        }
        try {
            send_crash_email(cfg, subject, body, attachments, log_line);
        } catch (const EmailError &e) {
            throw mail_failed(e);
        }
        allowance.keep();
        return Reply::none();
    });
    table.add("POST", QStringLiteral("/v1/email/session-summary"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const QString to = b.text(QStringLiteral("to"));
        const QString subject = b.text(QStringLiteral("subject"));
        const QString body = b.text(QStringLiteral("body"));
        check_mail_text(b, subject, body);
        b.finish();
        const QString address = allowed_recipient(r.worker, to, "to");
        MailAllowance allowance(r, kSummaries);
        try {
            send_mail(r.worker, address, subject, body);
        } catch (const EmailError &e) {
            throw mail_failed(e);
        }
        allowance.keep();
        return Reply::none();
    });
    table.set_body_limit("POST", QStringLiteral("/v1/email/session-summary"), kSummaryRequestBytes);
}

} // namespace torva::server
