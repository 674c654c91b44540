/*
 * Stores, searches and merges shop customers and keeps each one's store-credit balance in step
 * with the credit_ledger table. Customer writes pass through checked_draft and then
 * writing_customer, which refuses an e-mail another customer already has, both before the write
 * and after a unique violation. Updates and merges first take the rows through locked_customer.
 * Balance changes here go through append_ledger_entry, which adjusts the balance under a guard,
 * rounds it to the cent and appends the matching ledger row. Merged customers keep their rows,
 * marked by merged_into; searches and locks skip them, and read_ledger shows their entries under
 * the surviving customer.
 */
#include "services/customers.h"

#include "core/bounds.h"
#include "core/money.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/sql_values.h"
#include "services/deal_processing.h"
#include "services/inventory_backend.h"
#include "services/sql_backend_internal.h"

#include <QSaveFile>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace torva {

namespace {

// Upper bound on a page's size, given to page_limit by both customer search and ledger paging.
constexpr int kMaxPerPage = 200;
const QString kCustomerNotSaved = QStringLiteral("Customer not saved");

// The order here is the order read_customer_row reads by index, so a column added or moved must
// change both; the alias c must be in the query.
const QString kCustomerColumns = QStringLiteral(
    "c.id, c.name, c.phone, c.email, c.member, c.member_since, c.notes, c.balance, c.created_at, c.updated_at, "
    "c.merged_into");

// Expects a row selected with kCustomerColumns; any non-zero member value counts as a member, and
// an unreadable timestamp becomes a null QDateTime instead of failing.
Customer read_customer_row(const QSqlQuery &q)
{
    Customer c;
    c.id = q.value(0).toString();
    c.name = q.value(1).toString();
    c.phone = opt_string(q.value(2));
    c.email = opt_string(q.value(3));
    c.member = q.value(4).toInt() != 0;
    c.member_since = Database::read_date(q.value(5));
    c.notes = opt_string(q.value(6));
    c.balance = q.value(7).toDouble();
    c.created_at = Database::read_timestamp(q.value(8)).value_or(QDateTime());
    c.updated_at = Database::read_timestamp(q.value(9)).value_or(QDateTime());
    c.merged_into = opt_string(q.value(10));
    return c;
}

const QString kLedgerColumns = QStringLiteral(
    "e.id, e.customer_id, e.amount, e.kind, e.deal_id, e.user_email, e.device_name, e.ts, e.reason, e.balance_after");

// Reads a row selected with kLedgerColumns, by the same index order; a missing deal id stays
// nullopt.
LedgerEntry read_entry_row(const QSqlQuery &q)
{
    LedgerEntry e;
    e.id = q.value(0).toString();
    e.customer_id = q.value(1).toString();
    e.amount = q.value(2).toDouble();
    e.kind = q.value(3).toString();
    e.deal_id = opt_string(q.value(4));
    e.user_email = q.value(5).toString();
    e.device_name = q.value(6).toString();
    e.ts = Database::read_timestamp(q.value(7)).value_or(QDateTime());
    e.reason = q.value(8).toString();
    e.balance_after = q.value(9).toDouble();
    return e;
}

// A text as stored: trimmed, and none when empty.
std::optional<QString> stored_text(const std::optional<QString> &text)
{
    // Both an absent text and one of only spaces become none, so the database stores NULL, never
    // "" or padded text.
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

// The draft as stored: texts trimmed, a member without a date a member from today.
CustomerDraft checked_draft(const CustomerDraft &in)
{
    CustomerDraft d = in;
    d.name = in.name.trimmed();
    d.phone = stored_text(in.phone);
    d.email = stored_text(in.email);
    d.notes = stored_text(in.notes);
    // A member saved without a date becomes a member from today's UTC date.
    if (d.member && !d.member_since)
        d.member_since = Database::now_utc().date();

    // The checks run on the trimmed values, so surrounding spaces count neither toward emptiness
    // nor toward the length limits.
    const BoundsCheck check(kCustomerNotSaved);
    if (d.name.isEmpty())
        check.refuse_if(QStringLiteral("name"), QStringLiteral("The customer needs a name."));
    check.text(QStringLiteral("name"), QStringLiteral("The name"), d.name, bounds::kMaxNameChars);
    check.text(QStringLiteral("phone"), QStringLiteral("The phone number"), d.phone, bounds::kMaxLabelChars);
    check.text(QStringLiteral("email"), QStringLiteral("The e-mail address"), d.email, bounds::kMaxNameChars);
    check.text(QStringLiteral("notes"), QStringLiteral("The notes"), d.notes, bounds::kMaxNoteChars);
    if (d.email) {
        // Only a rough shape is required: an "@" that is neither first nor last and no space
        // anywhere; "a@b" passes, "@b", "a@" and "a b@c" are refused.
        const qsizetype at = d.email->indexOf(QLatin1Char('@'));
        if (at <= 0 || at == d.email->size() - 1 || d.email->contains(QLatin1Char(' ')))
            check.refuse_if(QStringLiteral("email"), QStringLiteral("The e-mail address is not one."));
    }
    return d;
}

// Lower-cased so two e-mails differing only in case compare equal; without an e-mail the key is a
// null string, stored as NULL rather than empty text.
QVariant email_key(const CustomerDraft &d)
{
    return d.email ? QVariant(d.email->toLower()) : QVariant(QMetaType(QMetaType::QString));
}

// Name, phone and e-mail joined by newlines and folded; find_customers matches its folded search
// text against this stored key.
QString search_key(const CustomerDraft &d)
{
    return search_fold(QStringList{d.name, d.phone.value_or(QString()), d.email.value_or(QString())}.join(
        QLatin1Char('\n')));
}

[[noreturn]] void refuse_duplicate_email(const QString &existing_id)
{
    // existing_id carries the other customer's id so the caller can offer to open that customer.
    BackendError e = BackendError::refused(kCustomerNotSaved,
                                           QStringLiteral("Another customer has this e-mail address already; open "
                                                          "that customer instead."));
    e.existing_id = existing_id;
    throw e;
}

// The customer that has the e-mail, other than `self`.
std::optional<QString> email_owner(Database &db, const CustomerDraft &d, const QString &self)
{
    if (!d.email)
        return std::nullopt;
    // The customer's own id is excluded, so keeping one's own e-mail on an update is not a clash;
    // on insert `self` is the new id, which no row has yet.
    const QVariant id = db.scalar(QStringLiteral("SELECT id FROM customers WHERE email_key = ? AND id <> ?"),
                                  {email_key(d), self});
    if (!id.isValid())
        return std::nullopt;
    return id.toString();
}

// Runs a customer write; a unique e-mail stored meanwhile by another counter
// is refused like one found before.
template <typename F>
Customer writing_customer(Database &db, const CustomerDraft &d, const QString &self, F &&write)
{
    if (const std::optional<QString> owner = email_owner(db, d, self))
        refuse_duplicate_email(*owner);
    // The check above can be overtaken by another writer between the query and the write; the
    // unique violation caught here covers that window.
    try {
        write();
    } catch (const DatabaseError &e) {
        if (!Database::is_unique_violation(e))
            throw;
        // The driver's text names the value: it stays out of every message.
        db.rollback();
        // On PostgreSQL a failed statement aborts the transaction, so the rollback above must come
        // first or this lookup would be rejected.
        const std::optional<QString> owner = email_owner(db, d, self);
        db.rollback();
        if (owner)
            refuse_duplicate_email(*owner);
        // Any other unique violation gets this generic message, keeping the driver's error code
        // but not its text.
        throw DatabaseError(QStringLiteral("A customer could not be stored: a unique value is taken."),
                            e.native_code());
    }
    // Re-reads the stored row so the caller gets database-set values; the write has just stored
    // `self`, so the dereference holds.
    return *read_customer(db, self);
}

[[noreturn]] void unknown_customer(const QString &id)
{
    throw BackendError::not_found(QStringLiteral("There is no customer %1.").arg(id));
}

// The customer as stored and usable (not merged away), its row locked on
// PostgreSQL; NotFound otherwise.
Customer locked_customer(Database &db, const QString &id)
{
    // Only PostgreSQL gets FOR UPDATE; on other backends the row is read without a row lock.
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM customers c WHERE c.id = ?%2")
                              .arg(kCustomerColumns, db.is_postgres() ? QStringLiteral(" FOR UPDATE") : QString()),
                          {id});
    if (!q.next())
        unknown_customer(id);
    Customer c = read_customer_row(q);
    // A merged customer is reported as not found, but with its own message pointing to the merge.
    if (c.merged_into)
        throw BackendError::not_found(
            QStringLiteral("The customer %1 was merged into another customer; use that one.").arg(id));
    return c;
}

// "a,b" -> "\"a,b\""
QString csv_field(const QString &text)
{
    // Quotes a field holding a comma, quote, CR or LF, or starting or ending in whitespace, so a
    // reader neither splits nor trims it; inner quotes are doubled, so a"b becomes "a""b".
    static const QString special = QStringLiteral(",\"\r\n");
    bool quote = !text.isEmpty() && (text.front().isSpace() || text.back().isSpace());
    for (const QChar c : text)
        quote = quote || special.contains(c);
    if (!quote)
        return text;
    QString doubled = text;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

} // namespace

// Compatibility decomposition splits accented letters into base and mark, the loop drops the
// non-spacing marks and case folding follows, so "Élise" and "ELISE" both fold to "elise".
QString search_fold(const QString &text)
{
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing)
            out.append(c);
    return out.toCaseFolded();
}

QString credit_amount_problem(const QString &what, double amount, bool may_be_negative)
{
    if (!std::isfinite(amount))
        return QStringLiteral("%1 is not a number.").arg(what);
    if (!may_be_negative && amount < 0.0)
        return QStringLiteral("%1 cannot be below zero.").arg(what);
    if (std::abs(amount) > bounds::kMaxPrice)
        return QStringLiteral("%1 is out of bounds: at most $%2.").arg(what, two_decimals(bounds::kMaxPrice));
    // Whole cents, as money is kept; a binary fraction's noise is no third decimal.
    if (std::abs(round_half_even(amount, 2) - amount) > 1e-7)
        return QStringLiteral("%1 has more than two decimals.").arg(what);
    return QString();
}

void check_credit_adjustment(const CreditAdjustment &a)
{
    const BoundsCheck check(QStringLiteral("Store credit not changed"));
    // The entry id is checked as a UUID, presumably so a repeated request can be recognised by it
    // through read_ledger_entry.
    if (QUuid::fromString(a.entry_id).isNull())
        check.refuse_if(QStringLiteral("entry_id"), QStringLiteral("The entry id must be a UUID."));
    check.refuse_if(QStringLiteral("amount"), credit_amount_problem(QStringLiteral("The amount"), a.amount, true));
    // Sign is free here (may_be_negative is true), but zero would record a change that changes
    // nothing.
    if (a.amount == 0.0)
        check.refuse_if(QStringLiteral("amount"), QStringLiteral("The amount cannot be zero."));
    if (a.reason.trimmed().isEmpty())
        check.refuse_if(QStringLiteral("reason"), QStringLiteral("Say why the store credit changes."));
    check.text(QStringLiteral("reason"), QStringLiteral("The reason"), a.reason.trimmed(), bounds::kMaxNoteChars);
    check.text(QStringLiteral("device_name"), QStringLiteral("The device name"), a.device_name,
               bounds::kMaxLabelChars);
}

// On a deal, the store-credit part may not be negative, and the customer id is only length-checked
// here, not looked up.
void check_deal_credit(const std::optional<QString> &customer_id, const std::optional<double> &credit)
{
    const BoundsCheck check(QStringLiteral("Transaction not saved"));
    check.text(QStringLiteral("customer_id"), QStringLiteral("The customer id"), customer_id, bounds::kMaxIdChars);
    if (credit)
        check.refuse_if(QStringLiteral("payment.credit"),
                        credit_amount_problem(QStringLiteral("The store-credit part"), *credit, false));
}

CustomerPage find_customers(Database &db, const CustomerQuery &query)
{
    // Merged customers never appear in search results or in the total.
    QString where = QStringLiteral(" WHERE c.merged_into IS NULL");
    QVariantList binds;
    const QString text = search_fold(query.text.trimmed());
    if (!text.isEmpty()) {
        // % and _ keep their meaning, as in the card search.
        where += db.is_postgres() ? QStringLiteral(" AND c.search_key LIKE ? ESCAPE ''")
                                  : QStringLiteral(" AND c.search_key LIKE ?");
        binds << QLatin1Char('%') + text + QLatin1Char('%');
    }
    CustomerPage page;
    // The total uses the same filter and binds as the page, so it counts every match, not just the
    // rows on this page.
    page.total = db.scalar(QStringLiteral("SELECT COUNT(*) FROM customers c") + where, binds).toLongLong();
    // Ordering by id after search_key keeps equal keys in a fixed order, so paging neither repeats
    // nor skips rows.
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM customers c%2 ORDER BY c.search_key, c.id%3")
                              .arg(kCustomerColumns, where, page_limit(query.page, query.per_page, kMaxPerPage)),
                          binds);
    while (q.next())
        page.items.append(read_customer_row(q));
    return page;
}

// Unlike locked_customer, returns merged customers too, with merged_into set.
std::optional<Customer> read_customer(Database &db, const QString &id)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM customers c WHERE c.id = ?").arg(kCustomerColumns), {id});
    if (!q.next())
        return std::nullopt;
    return read_customer_row(q);
}

Customer insert_customer(Database &db, const CustomerDraft &draft)
{
    const CustomerDraft d = checked_draft(draft);
    // The id is made before the write so writing_customer can exclude it from the e-mail lookup
    // and re-read the row by it; balance always starts at zero.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QVariant now = db.timestamp_value(Database::now_utc());
    return writing_customer(db, d, id, [&] {
        db.exec(QStringLiteral("INSERT INTO customers (id, name, search_key, phone, email, email_key, member, "
                               "member_since, notes, balance, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"),
                {id, d.name, search_key(d), opt_value(d.phone), opt_value(d.email), email_key(d), d.member ? 1 : 0,
                 db.date_value(d.member_since), opt_value(d.notes), now, now});
    });
}

Customer update_customer_row(Database &db, const QString &id, const CustomerDraft &draft)
{
    const CustomerDraft d = checked_draft(draft);
    // Called for its lock and its NotFound on a missing or merged customer; the returned row
    // itself is not needed.
    locked_customer(db, id);
    return writing_customer(db, d, id, [&] {
        db.exec(QStringLiteral("UPDATE customers SET name = ?, search_key = ?, phone = ?, email = ?, email_key = ?, "
                               "member = ?, member_since = ?, notes = ?, updated_at = ? WHERE id = ?"),
                {d.name, search_key(d), opt_value(d.phone), opt_value(d.email), email_key(d), d.member ? 1 : 0,
                 db.date_value(d.member_since), opt_value(d.notes), db.timestamp_value(Database::now_utc()), id});
    });
}

Customer merge_customer_rows(Database &db, const CustomerMerge &merge)
{
    if (merge.from_id == merge.into_id)
        throw BackendError::invalid(QStringLiteral("from_id"), QStringLiteral("Customers not merged"),
                                    QStringLiteral("A customer cannot be merged into itself."));
    // Both rows locked in one order, so two merges of the pair cannot deadlock.
    const bool into_first = merge.into_id < merge.from_id;
    const Customer first = locked_customer(db, into_first ? merge.into_id : merge.from_id);
    const Customer second = locked_customer(db, into_first ? merge.from_id : merge.into_id);
    const Customer &into = into_first ? first : second;
    const Customer &from = into_first ? second : first;

    // Both sides say what happened; the credit moves whatever its sign.
    LedgerWrite out;
    out.customer_id = from.id;
    // A zero balance gives 0.0 rather than -0.0. From a balance of 25.50 the source gets -25.50
    // and the target +25.50; a debt of -3 gives +3 and -3.
    out.amount = from.balance == 0.0 ? 0.0 : -from.balance;
    out.kind = QString::fromLatin1(LEDGER_MERGE);
    out.user_email = merge.user_email;
    out.device_name = merge.device_name;
    out.reason = QStringLiteral("Merged into %1 (%2)").arg(into.name, into.id);
    // allow_negative lets either entry take a balance below zero; the copy below keeps it for the
    // target's entry.
    out.allow_negative = true;
    append_ledger_entry(db, out);
    LedgerWrite in = out;
    in.customer_id = into.id;
    in.amount = from.balance;
    in.reason = QStringLiteral("Merged from %1 (%2)").arg(from.name, from.id);
    append_ledger_entry(db, in);

    const QVariant now = db.timestamp_value(Database::now_utc());
    // Clearing email_key frees the merged customer's e-mail for the surviving or any other
    // customer.
    db.exec(QStringLiteral("UPDATE customers SET merged_into = ?, email_key = NULL, updated_at = ? WHERE id = ?"),
            {into.id, now, from.id});
    // Those merged into `from` before now belong to `into` too.
    db.exec(QStringLiteral("UPDATE customers SET merged_into = ? WHERE merged_into = ?"), {into.id, from.id});
    return *read_customer(db, into.id);
}

LedgerEntry append_ledger_entry(Database &db, const LedgerWrite &w)
{
    const QDateTime now = Database::now_utc();
    // Bind order follows the statement: amount, timestamp, id, then the amount again for the guard
    // when it is added.
    QVariantList binds{w.amount, db.timestamp_value(now), w.customer_id};
    QString guard;
    if (!w.allow_negative) {
        // Both sides are whole cents; the margin only absorbs binary noise.
        guard = QStringLiteral(" AND balance + ? >= -0.005");
        binds << w.amount;
    }
    const int changed = db.exec(QStringLiteral("UPDATE customers SET balance = balance + ?, updated_at = ? "
                                               "WHERE id = ? AND merged_into IS NULL") +
                                    guard,
                                binds)
                            .numRowsAffected();
    // Read back to tell the two failures apart: a missing or merged customer is invalid input,
    // while an existing one with no row changed means the guard refused.
    QSqlQuery row = db.exec(QStringLiteral("SELECT balance, merged_into FROM customers WHERE id = ?"), {w.customer_id});
    if (!row.next() || !row.value(1).isNull())
        throw BackendError::invalid(QStringLiteral("customer_id"), QStringLiteral("Store credit not changed"),
                                    QStringLiteral("There is no customer %1 to give or take store credit.")
                                        .arg(w.customer_id));
    const double balance = row.value(0).toDouble();
    if (changed != 1)
        throw DealRefused(QStringLiteral("Not enough store credit"),
                          QStringLiteral("Not enough store credit: the balance is $%1.").arg(two_decimals(balance)));
    // The balance stays to the cent, so sums never drift from the ledger's.
    const double after = round_half_even(balance, 2);
    if (after != balance)
        db.exec(QStringLiteral("UPDATE customers SET balance = ? WHERE id = ?"), {after, w.customer_id});

    LedgerEntry e;
    // A caller-given entry id is kept as is; an empty one gets a fresh UUID.
    e.id = w.entry_id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : w.entry_id;
    e.customer_id = w.customer_id;
    e.amount = w.amount;
    e.kind = w.kind;
    e.deal_id = w.deal_id;
    e.user_email = w.user_email;
    e.device_name = w.device_name;
    e.ts = now;
    e.reason = w.reason;
    e.balance_after = after;
    db.exec(QStringLiteral("INSERT INTO credit_ledger (id, customer_id, amount, kind, deal_id, user_email, "
                           "device_name, ts, reason, balance_after) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {e.id, e.customer_id, e.amount, e.kind, opt_value(e.deal_id), e.user_email, e.device_name,
             db.timestamp_value(e.ts), e.reason, e.balance_after});
    return e;
}

std::optional<LedgerEntry> read_ledger_entry(Database &db, const QString &entry_id)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM credit_ledger e WHERE e.id = ?").arg(kLedgerColumns),
                          {entry_id});
    if (!q.next())
        return std::nullopt;
    return read_entry_row(q);
}

LedgerPage read_ledger(Database &db, const QString &customer_id, int page, int per_page)
{
    // Includes entries of customers merged into this one; one level suffices because merges point
    // every merged customer at the survivor.
    const QString where = QStringLiteral(
        " WHERE e.customer_id = ? OR e.customer_id IN (SELECT m.id FROM customers m WHERE m.merged_into = ?)");
    const QVariantList binds{customer_id, customer_id};
    LedgerPage out;
    out.total = db.scalar(QStringLiteral("SELECT COUNT(*) FROM credit_ledger e") + where, binds).toLongLong();
    // Newest first by seq, not ts, so entries with equal timestamps still have a fixed order.
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM credit_ledger e%2 ORDER BY e.seq DESC%3")
                              .arg(kLedgerColumns, where, page_limit(page, per_page, kMaxPerPage)),
                          binds);
    while (q.next())
        out.items.append(read_entry_row(q));
    return out;
}

QString ledger_csv(const QList<LedgerEntry> &entries)
{
    // CRLF line ends throughout; timestamps are written in UTC ISO form and amounts with two
    // decimals.
    const QString eol = QStringLiteral("\r\n");
    QString out = QStringLiteral("id,ts,customer_id,kind,amount,balance_after,deal_id,reason,user_email,device_name") +
                  eol;
    for (const LedgerEntry &e : entries) {
        const QStringList fields{e.id,
                                 e.ts.toUTC().toString(Qt::ISODate),
                                 e.customer_id,
                                 e.kind,
                                 two_decimals(e.amount),
                                 two_decimals(e.balance_after),
                                 e.deal_id.value_or(QString()),
                                 e.reason,
                                 e.user_email,
                                 e.device_name};
        QStringList quoted;
        for (const QString &f : fields)
            quoted.append(csv_field(f));
        out += quoted.join(QLatin1Char(',')) + eol;
    }
    return out;
}

void write_ledger_csv(const QString &path, const QList<LedgerEntry> &entries)
{
    // QSaveFile replaces the target only on commit, so a failed write leaves any earlier file at
    // that path as it was.
    QSaveFile file(path);
    const QByteArray bytes = ledger_csv(entries).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, file.errorString()).toStdString());
}

} // namespace torva
