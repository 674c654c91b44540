/*
 * Implements the SQL-backed inventory service over one Database session. The data calls wrap their
 * work in translated(), open a ReadTransaction or WriteTransaction, check inputs with BoundsCheck
 * before writing, and hand row work to repository functions. Edits that can race with other
 * counters take one of two routes. save_card, set_quantity and set_price lock the card and compare
 * it with what the caller showed. Deals, returns and credit adjustments carry an id that is stored
 * once, so a repeat is answered from the stored row. The base InventoryBackend defaults, the
 * transaction guards and the reconnect in ensure_online are defined here too.
 */
#include "services/sql_inventory_backend.h"

#include "core/log.h"
#include "core/money.h"
#include "core/paths.h"
#include "data/db/attached_images.h"
#include "data/db/card_list_query.h"
#include "data/db/card_repository.h"
#include "data/db/card_stock.h"
#include "data/db/database.h"
#include "data/db/details_updates.h"
#include "data/db/held_sessions.h"
#include "data/db/price_history.h"
#include "data/db/price_updates.h"
#include "data/db/schema.h"
#include "data/db/set_queries.h"
#include "data/db/sql_values.h"
#include "services/customers.h"
#include "services/deal_journal.h"
#include "services/price_charting.h"
#include "services/session_report.h"
#include "services/sql_backend_internal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace torva {

// The text is also passed as what(), so code catching std::exception still sees the message.
BackendError::BackendError(Kind kind_, const QString &text_, const QString &title_)
    : std::runtime_error(text_.toStdString()), kind(kind_), title(title_), text(text_)
{
}

// Default for backends without a shared session: the call fails.
SharedSessionState InventoryBackend::current_shared_session()
{
    throw BackendError::failure(QStringLiteral("This data source keeps no shared session."));
}

SharedSessionEnd InventoryBackend::end_shared_session(const QString &, bool, const QString &, const QString &)
{
    throw BackendError::failure(QStringLiteral("This data source keeps no shared session."));
}

namespace {

// [[noreturn]] lets the customer defaults below end without a return statement.
[[noreturn]] void no_customers()
{
    throw BackendError::failure(QStringLiteral("This data source keeps no customers."));
}

} // namespace

CustomerPage InventoryBackend::search_customers(const CustomerQuery &)
{
    no_customers();
}

Customer InventoryBackend::get_customer(const QString &)
{
    no_customers();
}

Customer InventoryBackend::create_customer(const CustomerDraft &)
{
    no_customers();
}

Customer InventoryBackend::update_customer(const QString &, const CustomerDraft &)
{
    no_customers();
}

Customer InventoryBackend::merge_customers(const CustomerMerge &)
{
    no_customers();
}

LedgerPage InventoryBackend::customer_ledger(const QString &, int, int)
{
    no_customers();
}

AdjustmentOutcome InventoryBackend::adjust_credit(const CreditAdjustment &)
{
    no_customers();
}

// Default: reports no stored uuids.
QHash<QString, QString> InventoryBackend::cards_with_uuids(const QStringList &)
{
    return {};
}

// Default ignores the progress callback and runs a plain bulk create.
BulkCreateResult InventoryBackend::bulk_create_cards_reporting(const QList<ImportCardRow> &rows,
                                                               const ImportProgress &)
{
    return bulk_create_cards(rows);
}

// Opens the write on construction; the destructor rolls back until commit has returned.
WriteTransaction::WriteTransaction(Database &db) : m_db(db)
{
    m_db.begin_write();
}

// A failed rollback is logged instead of thrown, since an exception leaving a destructor during
// unwinding ends the program.
WriteTransaction::~WriteTransaction()
{
    if (m_done)
        return;
    try {
        m_db.rollback();
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[DB] rollback failed: ") + QString::fromUtf8(e.what()));
    }
}

// m_done is set only after commit returns, so a commit that throws still leaves the rollback to
// the destructor.
void WriteTransaction::commit()
{
    m_db.commit();
    m_done = true;
}

// Ends the read only when the connection holds no pending writes, so a ReadTransaction opened
// inside a running write does not undo that write. Failures here are swallowed.
ReadTransaction::~ReadTransaction()
{
    try {
        if (m_db.in_transaction() && !m_db.has_pending_changes())
            m_db.rollback();
    } catch (...) {
        // A lost connection is replaced by the next ensure_online.
    }
}

namespace {

// Event type and source of the history rows written by apply_prices.
const QString kPriceUpdate = QStringLiteral("price_update");
const QString kPriceSource = QStringLiteral("PriceCharting");

// The titles a value out of bounds is refused under, by flow.
const QString kCardNotSaved = QStringLiteral("Card not saved");
const QString kQuantityNotSaved = QStringLiteral("Quantity not saved");
const QString kPriceNotSaved = QStringLiteral("Price not saved");
const QString kPricesNotSaved = QStringLiteral("Prices not saved");
const QString kHoldNotSaved = QStringLiteral("Card not put on hold");
const QString kDealNotSaved = QStringLiteral("Transaction not saved");
const QString kListNotHeld = QStringLiteral("List not held");

// The card fields of an editor's draft (the body of a card call).
void check_card_fields(const BoundsCheck &check, const CardDraft &d)
{
    check.text(QStringLiteral("name"), QStringLiteral("The card name"), d.name, bounds::kMaxNameChars);
    check.text(QStringLiteral("set_id"), QStringLiteral("The set id"), d.set_id, bounds::kMaxIdChars);
    check.text(QStringLiteral("card_number"), QStringLiteral("The card number"), d.card_number,
               bounds::kMaxLabelChars);
    check.copies(QStringLiteral("quantity"), QStringLiteral("The quantity"), d.quantity);
    check.price(QStringLiteral("current_value"), QStringLiteral("The current price"), d.current_value);
    check.price(QStringLiteral("sticker_price"), QStringLiteral("The sticker price"), d.sticker_price);
}

// Checks the grade first, then labels the quantity and prices with it, e.g. 'The quantity of PSA
// 10'.
void check_graded_row(const BoundsCheck &check, const CardDraft &d, qsizetype index)
{
    const CardDraft::Graded &g = d.psa[index];
    const QString field = QStringLiteral("psa_entries[%1].").arg(index);
    check.grade(field + QStringLiteral("grade"), QStringLiteral("The PSA grade"), g.grade);
    const QString line = QStringLiteral(" of PSA %1").arg(g.grade);
    check.copies(field + QStringLiteral("quantity"), QStringLiteral("The quantity") + line, g.quantity);
    check.price(field + QStringLiteral("current_price"), QStringLiteral("The current price") + line, g.current_price);
    check.price(field + QStringLiteral("sticker_price"), QStringLiteral("The sticker price") + line, g.sticker_price);
}

// The trimmed name is used both for the length check and in the labels, e.g. "The quantity of
// 'Foil'".
void check_variant_row(const BoundsCheck &check, const CardDraft &d, qsizetype index)
{
    const CardDraft::Variant &v = d.variants[index];
    const QString field = QStringLiteral("variants[%1].").arg(index);
    const QString name = v.name.trimmed();
    check.text(field + QStringLiteral("name"), QStringLiteral("The variant name"), name, bounds::kMaxLabelChars);
    const QString line = QStringLiteral(" of '%1'").arg(name);
    check.copies(field + QStringLiteral("quantity"), QStringLiteral("The quantity") + line, v.quantity);
    check.price(field + QStringLiteral("current_price"), QStringLiteral("The current price") + line, v.current_price);
    check.price(field + QStringLiteral("sticker_price"), QStringLiteral("The sticker price") + line, v.sticker_price);
}

// Where the row of `grade` (the last of a trimmed variant name) sits in the draft.
qsizetype graded_index(const CardDraft &d, int grade)
{
    // The first row with this grade, or -1 when there is none.
    for (qsizetype i = 0; i < d.psa.size(); ++i)
        if (d.psa[i].grade == grade)
            return i;
    return -1;
}

qsizetype variant_index(const CardDraft &d, const QString &name)
{
    // Scans from the end so that the last row of a name is found, matching how save_card picks a
    // name's row; -1 when none matches.
    for (qsizetype i = d.variants.size() - 1; i >= 0; --i)
        if (d.variants[i].name.trimmed() == name)
            return i;
    return -1;
}

// A held list: a deal waiting, so its lines have a deal line's bounds.
void check_hold(const HeldSession &hold)
{
    // Every failure is refused under 'List not held'. Quantities follow the deal-line rule with
    // the custom flag passed on. A custom line may hold a name-length variant name, while other
    // lines keep the label limit.
    const BoundsCheck check(kListNotHeld);
    check.text(QStringLiteral("name"), QStringLiteral("The name of the list"), hold.name, bounds::kMaxNameChars);
    check.text(QStringLiteral("note"), QStringLiteral("The note"), hold.note, bounds::kMaxNoteChars);
    for (qsizetype i = 0; i < hold.items.size(); ++i) {
        const HeldSessionItem &item = hold.items[i];
        const QString field = QStringLiteral("items[%1].").arg(i);
        const QString which = QStringLiteral("Line %1").arg(i + 1);
        const bool custom = item.line_kind == LineKind::Custom;
        check.refuse_if(field + QStringLiteral("quantity"),
                        bounds::deal_quantity_problem(which + QStringLiteral(": the quantity"), item.quantity, custom));
        check.price(field + QStringLiteral("base_price"), which + QStringLiteral(": the base price"), item.base_price);
        // Written as a negated range test so that NaN, which fails every comparison, is refused as
        // well.
        if (!(item.condition_multiplier >= 0.0 && item.condition_multiplier <= 1.0))
            check.refuse_if(field + QStringLiteral("condition_multiplier"),
                            QStringLiteral("%1: the condition factor %2 is out of bounds: factors run from 0 to 1.")
                                .arg(which, QString::number(item.condition_multiplier)));
        if (item.psa_grade)
            check.grade(field + QStringLiteral("psa_grade"), which + QStringLiteral(": the PSA grade"), *item.psa_grade);
        check.text(field + QStringLiteral("card_id"), which + QStringLiteral(": the card id"), item.card_id,
                   bounds::kMaxIdChars);
        check.text(field + QStringLiteral("card_name"), which + QStringLiteral(": the name"), item.card_name,
                   bounds::kMaxNameChars);
        check.text(field + QStringLiteral("set_id"), which + QStringLiteral(": the set id"), item.set_id,
                   bounds::kMaxIdChars);
        check.text(field + QStringLiteral("card_number"), which + QStringLiteral(": the card number"),
                   item.card_number, bounds::kMaxLabelChars);
        check.text(field + QStringLiteral("variant_name"), which + QStringLiteral(": the variant name"),
                   item.variant_name, custom ? bounds::kMaxNameChars : bounds::kMaxLabelChars);
        check.text(field + QStringLiteral("condition_label"), which + QStringLiteral(": the condition"),
                   item.condition_label, bounds::kMaxLabelChars);
        check.text(field + QStringLiteral("price_source_label"), which + QStringLiteral(": the price source"),
                   item.price_source_label, bounds::kMaxLabelChars);
        check.text(field + QStringLiteral("label_suffix"), which + QStringLiteral(": the label"), item.label_suffix,
                   bounds::kMaxLabelChars);
    }
}

// Every line of a deal as it comes in; what a buy would leave is checked
// as it is applied.
void check_deal(const DealRequest &deal)
{
    // Checks the deal's id, rate label and device name, then each line. Only PSA lines that carry
    // a grade have it checked. The customer credit check runs last, after every line has passed.
    const BoundsCheck check(kDealNotSaved);
    check.text(QStringLiteral("deal_id"), QStringLiteral("The deal id"), deal.deal_id, bounds::kMaxIdChars);
    check.text(QStringLiteral("rate_label"), QStringLiteral("The rate label"), deal.rate_label, bounds::kMaxLabelChars);
    check.text(QStringLiteral("device_name"), QStringLiteral("The device name"), deal.device_name,
               bounds::kMaxLabelChars);
    for (qsizetype i = 0; i < deal.lines.size(); ++i) {
        const DealLineInput &in = deal.lines[i];
        const bool custom = in.line_kind == LineKind::Custom;
        const QString field = QStringLiteral("lines[%1].").arg(i);
        const QString which = QStringLiteral("Line %1").arg(i + 1);
        // Lines of no copies are left out of a deal, as ever.
        if (in.quantity > 0)
            check.refuse_if(field + QStringLiteral("quantity"),
                            bounds::deal_quantity_problem(which + QStringLiteral(": the quantity"), in.quantity, custom));
        check.price(field + QStringLiteral("base_price"), which + QStringLiteral(": the base price"), in.base_price);
        if (in.line_kind == LineKind::Psa && in.psa_grade)
            check.grade(field + QStringLiteral("psa_grade"), which + QStringLiteral(": the PSA grade"), *in.psa_grade);
        check.text(field + QStringLiteral("card_id"), which + QStringLiteral(": the card id"), in.card_id,
                   bounds::kMaxIdChars);
        // A custom line keeps its display name in variant_name, so it gets the name limit and is
        // labelled 'the name'.
        check.text(field + QStringLiteral("variant_name"),
                   which + (custom ? QStringLiteral(": the name") : QStringLiteral(": the variant name")),
                   in.variant_name, custom ? bounds::kMaxNameChars : bounds::kMaxLabelChars);
        check.text(field + QStringLiteral("condition_label"), which + QStringLiteral(": the condition"),
                   in.condition_label, bounds::kMaxLabelChars);
        check.text(field + QStringLiteral("price_source"), which + QStringLiteral(": the price source"),
                   in.price_source, bounds::kMaxLabelChars);
    }
    check_deal_credit(deal.customer_id, deal.credit_amount);
}


// NotFound for a card deleted between the moment it was read and the write.
[[noreturn]] void card_gone(const QString &card_id)
{
    throw BackendError::not_found(QStringLiteral("card %1 no longer exists").arg(card_id));
}

// Copies `source` over `target` in one step, so a failed copy leaves the old picture.
void copy_replacing(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("%1: %2").arg(source, in.errorString()).toStdString());
    // The whole file is read into memory, and a read failure after a good open is caught through
    // error().
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        throw std::runtime_error(QStringLiteral("%1: %2").arg(source, in.errorString()).toStdString());
    in.close();
    // QSaveFile writes to a temporary file and puts it in the target's place only on commit.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw std::runtime_error(QStringLiteral("%1: %2").arg(target, out.errorString()).toStdString());
}

// Writes one graded line as the editor holds it over `existing`: an
// all-zero row means no such line.
void write_graded_line(Database &db, const QString &card_id, const std::optional<CardPSA> &existing,
                       const CardDraft::Graded &row)
{
    // Otherwise the line is written: starting from the existing row keeps its id, so an existing
    // grade is updated and a new one inserted, with both prices rounded to the cent. E.g. grade 9
    // with all zeros deletes a stored PSA 9 row, and writes nothing when none is stored.
    if (row.quantity == 0 && row.current_price == 0.0 && row.sticker_price == 0.0) {
        if (existing)
            delete_psa(db, *existing->id);
        return;
    }
    CardPSA psa = existing.value_or(CardPSA{});
    psa.card_id = card_id;
    psa.grade = row.grade;
    psa.quantity = row.quantity;
    psa.current_price = bounds::to_cents(row.current_price);
    psa.sticker_price = bounds::to_cents(row.sticker_price);
    if (psa.id)
        update_psa(db, psa);
    else
        insert_psa(db, psa);
}

// Writes one variant line (name already trimmed) over `existing`.
void write_variant_line(Database &db, const QString &card_id, const std::optional<CardVariant> &existing,
                        const QString &name, const CardDraft::Variant &row)
{
    // An existing variant keeps its stored name, and a new one takes the trimmed name with this
    // card's id. The log shows the prices as given, before rounding.
    CardVariant variant;
    if (existing) {
        variant = *existing;
    } else {
        log_line(QStringLiteral("[EDIT] Creating variant '%1' for card %2").arg(name, card_id));
        variant.card_id = card_id;
        variant.name = name;
    }
    variant.quantity = row.quantity;
    variant.current_price = bounds::to_cents(row.current_price);
    variant.sticker_price = bounds::to_cents(row.sticker_price);
    if (variant.id)
        update_variant(db, variant);
    else
        insert_variant(db, variant);
    log_line(QStringLiteral("[EDIT] Variant '%1' saved: qty=%2, current=%3, sticker=%4")
                 .arg(name)
                 .arg(row.quantity)
                 .arg(console_number(row.current_price), console_number(row.sticker_price)));
}

// A null card number is stored as an empty string, not as absent. Prices are rounded to the cent,
// and absent prices stay absent.
void copy_draft(const CardDraft &draft, Card &card)
{
    card.name = draft.name;
    card.set_id = draft.set_id;
    card.card_number = draft.card_number.isNull() ? QStringLiteral("") : draft.card_number;
    card.quantity = draft.quantity;
    card.current_value = stored_price(draft.current_value);
    card.sticker_price = stored_price(draft.sticker_price);
}

// Column indexes follow the SELECT in price_history, so the two must change together.
CardPriceHistory read_history_row(const QSqlQuery &q)
{
    CardPriceHistory r;
    r.id = q.value(0).toLongLong();
    r.card_id = q.value(1).toString();
    r.ts_utc = Database::read_timestamp(q.value(2));
    r.event_type = q.value(3).toString();
    r.line_kind = line_kind_from_string(q.value(4).toString());
    r.psa_grade = opt_int(q.value(5));
    r.variant_name = opt_string(q.value(6));
    r.unit_sticker_price = opt_double(q.value(7));
    r.unit_current_price = opt_double(q.value(8));
    r.qty_delta = q.value(9).toInt();
    r.source = opt_string(q.value(10));
    r.note = opt_string(q.value(11));
    return r;
}

} // namespace

// m_url is kept so that ensure_online can open a new session on the same database.
SqlInventoryBackend::SqlInventoryBackend(const QString &url) : m_url(url), m_session(std::make_unique<Database>(url))
{
}

SqlInventoryBackend::~SqlInventoryBackend() = default;

void SqlInventoryBackend::create_missing_tables()
{
    // Creates the schema through init_db on the current session.
    init_db(*m_session);
}

// ---------------------------------------------------------------- session

void SqlInventoryBackend::log_startup_report()
{
    // Both URL lines pass through masking: the configured URL and the session's own.
    log_line(QStringLiteral("connected DB URL: ") + mask_database_url(m_url));
    log_line(QStringLiteral("=== DB DEBUG ==="));
    log_line(QStringLiteral("Using DB URL: ") + m_session->masked_url());
    // A failed count is logged, and startup goes on.
    try {
        ReadTransaction read(*m_session);
        log_line(QStringLiteral("Card count in DB: ") + QString::number(count_cards(*m_session)));
    } catch (const std::exception &e) {
        log_line(QStringLiteral("Error querying cards: ") + QString::fromStdString(e.what()));
    }
    log_line(QStringLiteral("=== END DB DEBUG ==="));
}

void SqlInventoryBackend::refresh()
{
    // Nothing is cached between reads; ending the open read transaction is
    // what makes the next read see other counters' changes.
    try {
        if (m_session->in_transaction() && !m_session->has_pending_changes())
            m_session->rollback();
    } catch (const std::exception &e) {
        // If ending the read fails, a plain rollback is tried and any failure of it ignored.
        log_line(QStringLiteral("[DB] expire_all failed: ") + QString::fromStdString(e.what()));
        try {
            m_session->rollback();
        } catch (...) {
        }
    }
}

bool SqlInventoryBackend::ensure_online()
{
    // Probes with SELECT 1, and the ReadTransaction then ends the probe's read. A DatabaseError
    // drops the session and opens a new one from m_url, probed the same way. m_session is replaced
    // only when that probe works. Any other exception reports offline without reconnecting.
    try {
        m_session->exec(QStringLiteral("SELECT 1"));
        ReadTransaction done(*m_session);
        return true;
    } catch (const DatabaseError &) {
        // Lost connection or any driver failure: start over with a new session.
    } catch (...) {
        return false;
    }
    try {
        m_session->rollback();
    } catch (...) {
    }
    try {
        m_session->close();
    } catch (...) {
    }
    try {
        auto fresh = std::make_unique<Database>(m_url);
        fresh->exec(QStringLiteral("SELECT 1"));
        // Ends the fresh probe's read so the new session starts outside a transaction.
        fresh->rollback();
        m_session = std::move(fresh);
        return true;
    } catch (const std::exception &e2) {
        log_line(QStringLiteral("[DB] Offline: ") + QString::fromStdString(e2.what()));
        return false;
    }
}

// ---------------------------------------------------------------- reads

CardPage SqlInventoryBackend::load_card_page(const CardPageRequest &req)
{
    // With want_count the matching cards are counted and the page resets to 0; otherwise the
    // caller's known_count is trusted. The page is then clamped into 0..pages-1, e.g. if
    // page_count gives 5, page 7 becomes 4.
    return translated([&] {
        Database &db = *m_session;
        ReadTransaction read(db);
        CardPage result;
        qint64 matching = req.known_count;
        int page = req.page_index;
        if (req.want_count) {
            matching = count_matching_cards(db, req.filter);
            result.matching_count = matching;
            page = 0;
            // Lets the event loop run between the count and the fetch, for callers on the GUI
            // thread that ask for it.
            if (req.process_events)
                QCoreApplication::processEvents();
        }
        const int pages = page_count(matching, req.page_size);
        page = std::clamp(page, 0, pages - 1);
        result.page_index = page;
        result.cards =
            fetch_card_page(db, req.filter, static_cast<qint64>(page) * req.page_size, req.page_size, matching);
        if (req.process_events)
            QCoreApplication::processEvents();
        QStringList ids;
        ids.reserve(result.cards.size());
        for (const Card &c : result.cards)
            ids.append(c.id);
        // Stock breakdowns for all cards of the page come from one call on their ids.
        result.stock = bulk_inventory_breakdown(db, ids);
        return result;
    });
}

std::optional<Card> SqlInventoryBackend::read_full_card(const QString &card_id)
{
    // Runs in the caller's transaction and does not translate errors. The set is attached only
    // when the card has a non-empty set id, then the PSA rows and variants are attached.
    Database &db = *m_session;
    std::optional<Card> card = torva::get_card(db, card_id);
    if (card) {
        if (card->set_id && !card->set_id->isEmpty()) {
            QSqlQuery q =
                db.exec(QStringLiteral("SELECT %1 FROM sets WHERE set_id = ?").arg(set_columns()), {*card->set_id});
            if (q.next())
                card->set = read_set(q);
        }
        card->psa_entries = get_psa_entries(db, card->id);
        card->variants = get_variants(db, card->id);
    }
    return card;
}

std::optional<Card> SqlInventoryBackend::get_card(const QString &card_id)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return read_full_card(card_id);
    });
}

void SqlInventoryBackend::load_card_relations(Card &card)
{
    // Refreshes only the graded and variant lists of a card the caller already holds.
    translated([&] {
        ReadTransaction read(*m_session);
        card.psa_entries = get_psa_entries(*m_session, card.id);
        card.variants = get_variants(*m_session, card.id);
    });
}

QList<Card> SqlInventoryBackend::cards_of_set(const QString &set_id)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return torva::cards_of_set(*m_session, set_id);
    });
}

QList<SetSummary> SqlInventoryBackend::sets_overview()
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return load_sets_overview(*m_session);
    });
}

std::optional<qint64> SqlInventoryBackend::count_cards_in_set(const QString &set_id)
{
    return translated([&]() -> std::optional<qint64> {
        ReadTransaction read(*m_session);
        return torva::count_cards_in_set(*m_session, set_id);
    });
}

QList<CardPriceHistory> SqlInventoryBackend::price_history(const QString &card_id, LineKind kind,
                                                           std::optional<int> psa_grade,
                                                           const std::optional<QString> &variant_name)
{
    // PSA and variant kinds also filter on their grade or name, and an absent key matches rows
    // where it is NULL. Other kinds filter on card and kind alone.
    return translated([&] {
        QString sql = QStringLiteral("SELECT id, card_id, ts_utc, event_type, line_kind, psa_grade, variant_name, "
                                     "unit_sticker_price, unit_current_price, qty_delta, source, note "
                                     "FROM card_price_history WHERE card_id = ? AND line_kind = ?");
        QVariantList binds{card_id, to_string(kind)};
        if (kind == LineKind::Psa) {
            if (psa_grade) {
                sql += QStringLiteral(" AND psa_grade = ?");
                binds.append(*psa_grade);
            } else {
                sql += QStringLiteral(" AND psa_grade IS NULL");
            }
        } else if (kind == LineKind::Variant) {
            if (variant_name) {
                sql += QStringLiteral(" AND variant_name = ?");
                binds.append(*variant_name);
            } else {
                sql += QStringLiteral(" AND variant_name IS NULL");
            }
        }
        // Rows written in one run share a timestamp closely; the id keeps their order.
        sql += QStringLiteral(" ORDER BY ts_utc, id");

        ReadTransaction read(*m_session);
        QList<CardPriceHistory> rows;
        QSqlQuery q = m_session->exec(sql, binds);
        while (q.next())
            rows.append(read_history_row(q));
        return rows;
    });
}

StockTotals SqlInventoryBackend::base_stock_totals()
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return torva::base_stock_totals(*m_session);
    });
}

InventorySnapshot SqlInventoryBackend::inventory_snapshot()
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return torva::inventory_snapshot(*m_session);
    });
}

// ---------------------------------------------------------------- card writes

Card SqlInventoryBackend::create_card(const CardDraft &draft)
{
    // Graded rows that are all zero are skipped, as write_graded_line writes nothing for them, and
    // variant rows with a blank name are skipped too. The card gets a new manual id and is
    // inserted before its lines.
    return translated([&] {
        const BoundsCheck check(kCardNotSaved);
        check_card_fields(check, draft);
        for (qsizetype i = 0; i < draft.psa.size(); ++i) {
            const CardDraft::Graded &g = draft.psa[i];
            if (g.quantity != 0 || g.current_price != 0.0 || g.sticker_price != 0.0) // all zero: no line
                check_graded_row(check, draft, i);
        }
        for (qsizetype i = 0; i < draft.variants.size(); ++i)
            if (!draft.variants[i].name.trimmed().isEmpty())
                check_variant_row(check, draft, i);

        Database &db = *m_session;
        WriteTransaction tx(db);
        Card card;
        card.id = new_manual_card_id();
        copy_draft(draft, card);
        insert_card(db, card);
        for (const CardDraft::Graded &row : draft.psa)
            write_graded_line(db, card.id, std::nullopt, row);
        // Two new rows of one name both insert: the unique rule refuses the card.
        for (const CardDraft::Variant &row : draft.variants)
            if (const QString name = row.name.trimmed(); !name.isEmpty())
                write_variant_line(db, card.id, std::nullopt, name, row);
        tx.commit();
        return card;
    });
}

Card SqlInventoryBackend::locked_card(const QString &card_id)
{
    // Called inside a write transaction. Throws NotFound when the card is gone; otherwise returns
    // it with its PSA rows and variants as stored now.
    Database &db = *m_session;
    // SQLite holds the write lock since BEGIN IMMEDIATE; PostgreSQL locks the row.
    if (db.is_postgres())
        db.exec(QStringLiteral("SELECT id FROM cards WHERE id = ? FOR UPDATE"), {card_id});
    std::optional<Card> card = torva::get_card(db, card_id);
    if (!card)
        card_gone(card_id);
    card->psa_entries = get_psa_entries(db, card_id);
    card->variants = get_variants(db, card_id);
    return *card;
}

void SqlInventoryBackend::save_card(const Card &shown, const CardDraft &before, const CardDraft &after)
{
    // A three-way merge. before is the draft as opened, after the draft as edited, shown the card
    // as read when opened, stored the card as locked now. Only what changed between before and
    // after is written. If the stored value of any such field no longer matches shown, nothing is
    // written and every moved field is listed in one conflict.
    translated([&] {
        Database &db = *m_session;
        WriteTransaction tx(db);
        const Card stored = locked_card(shown.id);
        QStringList moved; // what another counter changed under the editor

        // Base fields: only those the editor changed, and only from the value it showed.
        QStringList columns;
        QVariantList binds;
        // Each changed field adds 'column = ?' and its bound value. A field that moved also adds
        // its stored value to the conflict text, e.g. "name is now 'X'" when another counter
        // renamed the card.
        auto base = [&](bool changed, bool still_shown, const QString &column, const QVariant &value,
                        const QString &now_text) {
            if (!changed)
                return;
            if (!still_shown)
                moved << now_text;
            columns << column + QStringLiteral(" = ?");
            binds << value;
        };
        // Starting from stored and applying copy_draft gives the values as copy_draft formats
        // them: rounded prices and an empty number instead of none.
        Card edited = stored;
        copy_draft(after, edited);
        base(before.name != after.name, stored.name == shown.name, QStringLiteral("name"), edited.name,
             QStringLiteral("name is now '%1'").arg(stored.name));
        base(before.set_id != after.set_id, stored.set_id == shown.set_id, QStringLiteral("set_id"),
             opt_value(edited.set_id), QStringLiteral("set is now '%1'").arg(stored.set_id.value_or(QString())));
        base(before.card_number != after.card_number, stored.card_number == shown.card_number,
             QStringLiteral("card_number"), opt_value(edited.card_number),
             QStringLiteral("number is now '%1'").arg(stored.card_number.value_or(QString())));
        base(before.quantity != after.quantity, stored.quantity == shown.quantity, QStringLiteral("quantity"),
             opt_value(edited.quantity), QStringLiteral("quantity is now %1").arg(stored.plain_stock()));
        base(before.current_value != after.current_value, stored.current_value == shown.current_value,
             QStringLiteral("current_value"), opt_value(edited.current_value),
             QStringLiteral("current price is now $%1").arg(two_decimals(stored.current_value.value_or(0.0))));
        base(before.sticker_price != after.sticker_price, stored.sticker_price == shown.sticker_price,
             QStringLiteral("sticker_price"), opt_value(edited.sticker_price),
             QStringLiteral("sticker price is now $%1").arg(two_decimals(stored.sticker_price.value_or(0.0))));

        // Graded lines by grade.
        auto psa_of = [](const QList<CardPSA> &rows, int grade) -> std::optional<CardPSA> {
            for (const CardPSA &p : rows)
                if (p.grade == grade)
                    return p;
            return std::nullopt;
        };
        auto same_psa = [](const std::optional<CardPSA> &a, const std::optional<CardPSA> &b) {
            if (!a || !b)
                return a.has_value() == b.has_value();
            return a->quantity == b->quantity && a->current_price == b->current_price &&
                   a->sticker_price == b->sticker_price;
        };
        auto draft_psa = [](const CardDraft &d, int grade) -> std::optional<CardDraft::Graded> {
            for (const CardDraft::Graded &g : d.psa)
                if (g.grade == grade)
                    return g;
            return std::nullopt;
        };
        auto same_graded = [](const std::optional<CardDraft::Graded> &a, const std::optional<CardDraft::Graded> &b) {
            if (!a || !b)
                return a.has_value() == b.has_value();
            return a->quantity == b->quantity && a->current_price == b->current_price &&
                   a->sticker_price == b->sticker_price;
        };
        QList<CardDraft::Graded> psa_writes;
        QSet<int> grades;
        // The grades of both drafts together, sorted so the writes go in grade order.
        for (const CardDraft::Graded &g : before.psa + after.psa)
            grades.insert(g.grade);
        QList<int> grade_list = grades.values();
        std::sort(grade_list.begin(), grade_list.end());
        for (const int grade : grade_list) {
            const std::optional<CardDraft::Graded> was = draft_psa(before, grade);
            const std::optional<CardDraft::Graded> now = draft_psa(after, grade);
            // Unchanged grades write nothing, and a grade missing from the edited draft is left as
            // stored.
            if (same_graded(was, now) || !now)
                continue;
            // A conflict when the stored PSA row of this grade differs from the one shown in
            // quantity or prices, or exists in only one of them.
            if (!same_psa(psa_of(stored.psa_entries, grade), psa_of(shown.psa_entries, grade))) {
                const std::optional<CardPSA> current = psa_of(stored.psa_entries, grade);
                moved << QStringLiteral("PSA %1 quantity is now %2").arg(grade).arg(current ? current->quantity.value_or(0) : 0);
            }
            psa_writes.append(*now);
        }

        // Variants by (trimmed) name.
        auto variant_of = [](const QList<CardVariant> &rows, const QString &name) -> std::optional<CardVariant> {
            for (const CardVariant &v : rows)
                if (v.name.trimmed() == name)
                    return v;
            return std::nullopt;
        };
        auto same_variant = [](const std::optional<CardVariant> &a, const std::optional<CardVariant> &b) {
            if (!a || !b)
                return a.has_value() == b.has_value();
            return a->quantity == b->quantity && a->current_price == b->current_price &&
                   a->sticker_price == b->sticker_price;
        };
        auto draft_variants = [](const CardDraft &d) {
            QList<CardDraft::Variant> out;
            for (CardDraft::Variant v : d.variants) {
                v.name = v.name.trimmed();
                if (!v.name.isEmpty())
                    out.append(v);
            }
            return out;
        };
        // Blank names are dropped and the rest trimmed before any comparison.
        const QList<CardDraft::Variant> was_rows = draft_variants(before);
        const QList<CardDraft::Variant> now_rows = draft_variants(after);
        // The last row of a name wins, as the rows are read top to bottom.
        auto find_row = [](const QList<CardDraft::Variant> &rows, const QString &name) -> std::optional<CardDraft::Variant> {
            std::optional<CardDraft::Variant> found;
            for (const CardDraft::Variant &v : rows)
                if (v.name == name)
                    found = v;
            return found;
        };
        // Two new rows of one name would be two lines of one variant.
        QSet<QString> seen;
        // A name listed twice in the edited draft is refused unless a stored variant already has
        // it; in that case the last row of the name is written.
        for (const CardDraft::Variant &v : now_rows) {
            if (seen.contains(v.name) && !variant_of(stored.variants, v.name))
                throw BackendError::failure(QStringLiteral("the new variant '%1' is listed twice").arg(v.name));
            seen.insert(v.name);
        }
        struct VariantWrite {
            QString name;
            std::optional<CardDraft::Variant> row; // absent: remove
        };
        QList<VariantWrite> variant_writes;
        QStringList names;
        // Names in first-seen order across both drafts.
        for (const CardDraft::Variant &v : was_rows + now_rows)
            if (!names.contains(v.name))
                names << v.name;
        for (const QString &name : std::as_const(names)) {
            const std::optional<CardDraft::Variant> was = find_row(was_rows, name);
            const std::optional<CardDraft::Variant> now = find_row(now_rows, name);
            // Equal quantity and prices in both drafts skip the name, while a name present in only
            // one draft always goes on.
            if (was && now && was->quantity == now->quantity && was->current_price == now->current_price &&
                was->sticker_price == now->sticker_price)
                continue;
            const std::optional<CardVariant> in_store = variant_of(stored.variants, name);
            // A line the editor never showed is another counter's: it must not be there yet.
            const std::optional<CardVariant> in_shown = was ? variant_of(shown.variants, name) : std::nullopt;
            if (!same_variant(in_store, in_shown))
                moved << QStringLiteral("'%1' quantity is now %2").arg(name).arg(in_store ? in_store->quantity.value_or(0) : 0);
            // An absent row means the name left the editor, and its stored variant is deleted
            // below.
            variant_writes.append({name, now});
        }

        // What will be written, within bounds; what stays as stored is not looked at.
        {
            const BoundsCheck check(kCardNotSaved);
            // Fields left as they were are cleared so the check passes them; e.g. with only the
            // sticker price edited, only the sticker price is checked.
            CardDraft changed = after;
            if (before.name == after.name)
                changed.name.clear();
            if (before.set_id == after.set_id)
                changed.set_id.reset();
            if (before.card_number == after.card_number)
                changed.card_number.clear();
            if (before.quantity == after.quantity)
                changed.quantity = 0;
            if (before.current_value == after.current_value)
                changed.current_value.reset();
            if (before.sticker_price == after.sticker_price)
                changed.sticker_price.reset();
            check_card_fields(check, changed);
            for (const CardDraft::Graded &row : std::as_const(psa_writes))
                check_graded_row(check, after, graded_index(after, row.grade));
            for (const VariantWrite &w : std::as_const(variant_writes))
                if (w.row)
                    check_variant_row(check, after, variant_index(after, w.name));
        }

        // Raised only after the bounds check, so a value out of bounds is reported first. Nothing
        // has been written at this point.
        if (!moved.isEmpty())
            throw BackendError::conflict(
                QStringLiteral("Changed at another counter"),
                QStringLiteral("'%1' was changed at another counter while it was open here (%2). Nothing was "
                               "saved; open it again to see the current values.")
                    .arg(shown.name, moved.join(QStringLiteral("; "))));

        if (!columns.isEmpty()) {
            // updated_at changes only when a base field does, and the card id binds last for the
            // WHERE.
            columns << QStringLiteral("updated_at = ?");
            binds << db.timestamp_value(Database::now_utc());
            binds << shown.id;
            db.exec(QStringLiteral("UPDATE cards SET %1 WHERE id = ?").arg(columns.join(QStringLiteral(", "))), binds);
        }
        for (const CardDraft::Graded &row : std::as_const(psa_writes))
            write_graded_line(db, shown.id, psa_of(stored.psa_entries, row.grade), row);
        for (const VariantWrite &w : std::as_const(variant_writes)) {
            const std::optional<CardVariant> existing = variant_of(stored.variants, w.name);
            if (!w.row) {
                if (existing) {
                    log_line(QStringLiteral("[EDIT] Removing variant '%1' that is no longer in the dialog").arg(w.name));
                    delete_variant(db, *existing->id);
                }
                continue;
            }
            write_variant_line(db, shown.id, existing, w.name, *w.row);
        }
        tx.commit();
    });
}

const QString kCardOnHeldList = QStringLiteral(
    "The card is on a held list; open that list and remove its line (or delete the list) first.");

void SqlInventoryBackend::delete_card(const QString &card_id)
{
    translated([&] {
        WriteTransaction tx(*m_session);
        // A parked list still points at the card: PostgreSQL's key would
        // refuse the delete and SQLite would leave the line dangling.
        if (m_session->scalar(QStringLiteral("SELECT 1 FROM held_session_items WHERE card_id = ?"), {card_id})
                .isValid())
            throw BackendError::refused(QStringLiteral("Card not deleted"), kCardOnHeldList);
        // Deletes through the repository only once no held list points at the card.
        torva::delete_card(*m_session, card_id);
        tx.commit();
    });
    // Only once the card is really gone: a refused delete keeps its picture.
    try {
        remove_attached_image(card_id);
    } catch (const std::exception &e) {
        // A picture that cannot be forgotten is only logged: the card's delete stands.
        log_line(QStringLiteral("[ERROR] Could not forget the picture of %1: %2")
                     .arg(card_id, QString::fromUtf8(e.what())));
    }
}

QString SqlInventoryBackend::hold_one_copy(const QString &card_id)
{
    // Moves one base copy into the card's 'on hold' variant, matched without regard to case,
    // creating that variant with the card's prices when it is missing. Returns the card's name.
    return translated([&] {
        Database &db = *m_session;
        WriteTransaction tx(db);
        // The tile's card may be old: read the stock as it stands now.
        const std::optional<Card> fresh = torva::get_card(db, card_id);
        if (!fresh)
            throw BackendError::not_found(QStringLiteral("card %1 not found").arg(card_id));
        // Refused when the stock reads below 1 or when take_one_base_copy reports that it took no
        // copy.
        if (fresh->quantity.value_or(0) < 1 || !take_one_base_copy(db, card_id))
            throw BackendError::refused(QStringLiteral("Error"),
                                        QStringLiteral("Failed to put card on hold: Quantity is 0"));
        std::optional<CardVariant> hold;
        for (const CardVariant &v : get_variants(db, card_id)) {
            if (v.name.compare(QStringLiteral("on hold"), Qt::CaseInsensitive) == 0) {
                hold = v;
                break;
            }
        }
        if (hold) {
            // Checks the variant's new total, its stored quantity plus one, before adding the
            // copy.
            BoundsCheck(kHoldNotSaved)
                .copies(QStringLiteral("quantity"), QStringLiteral("The quantity of '%1'").arg(hold->name),
                        static_cast<qint64>(hold->quantity.value_or(0)) + 1);
            add_variant_copies(db, *hold->id, 1, fresh->current_value, fresh->sticker_price);
        } else {
            CardVariant created;
            created.card_id = card_id;
            created.name = ON_HOLD_VARIANT;
            created.quantity = 1;
            created.current_price = fresh->current_value;
            created.sticker_price = fresh->sticker_price;
            insert_variant(db, created);
        }
        tx.commit();
        return fresh->name;
    });
}

QuantityChange SqlInventoryBackend::set_quantity(const QString &card_id, int from, int to)
{
    // from is the quantity the caller showed. If the locked card's plain stock differs, nothing is
    // written and the message gives both numbers; e.g. from 3 with 2 stored, it reports 2 and 3.
    return translated([&] {
        BoundsCheck(kQuantityNotSaved).copies(QStringLiteral("quantity"), QStringLiteral("The quantity"), to);
        Database &db = *m_session;
        WriteTransaction tx(db);
        const Card stored = locked_card(card_id);
        const QuantityChange change{stored.name, stored.plain_stock(), to,
                                    stored.graded_stock() + stored.variant_stock()};
        if (change.before != from)
            throw BackendError::conflict(
                QStringLiteral("Quantity changed"),
                QStringLiteral("'%1' now has %2 base copies: another counter changed it from %3. Nothing was saved.")
                    .arg(stored.name)
                    .arg(change.before)
                    .arg(from));
        // Only this column: another counter may have changed the others.
        update_card_quantity(db, card_id, to);
        if (to != from) {
            // Recorded as a deal's stock change is, so the card's history
            // shows where its copies came from and went.
            PriceHistoryEntry entry;
            entry.line_kind = LineKind::Raw;
            entry.sticker_price = stored.sticker_price;
            entry.current_price = stored.current_value;
            // E.g. 3 to 5 logs a 'buy' of +2 and 5 to 3 a 'sell' of -2, each with the card's
            // prices at that moment.
            entry.qty_delta = to - from;
            entry.source = QStringLiteral("Manual");
            entry.note = QStringLiteral("Base quantity set from %1 to %2").arg(from).arg(to);
            log_card_price_history(db, card_id, to > from ? QStringLiteral("buy") : QStringLiteral("sell"), entry);
        }
        tx.commit();
        return change;
    });
}

QString SqlInventoryBackend::set_price(const QString &card_id, std::optional<double> from, double to)
{
    // The stored optional price must equal from exactly, so an absent stored price conflicts with
    // any price the caller showed. The new price is rounded to the cent.
    return translated([&] {
        BoundsCheck(kPriceNotSaved).price(QStringLiteral("current_value"), QStringLiteral("The price"), to);
        Database &db = *m_session;
        WriteTransaction tx(db);
        const Card stored = locked_card(card_id);
        if (stored.current_value != from)
            throw BackendError::conflict(
                QStringLiteral("Price changed"),
                QStringLiteral("The price of '%1' is now $%2: another counter changed it. Nothing was saved.")
                    .arg(stored.name, two_decimals(stored.current_value.value_or(0.0))));
        update_card_current_value(db, card_id, bounds::to_cents(to));
        tx.commit();
        return stored.name;
    });
}

void SqlInventoryBackend::attach_image(const Card &card, const QString &file_path)
{
    // Needs the card's uuid to name the target file. The copy and the stored path come before the
    // old file is removed, and the old file is removed only when it is a different file. A
    // runtime_error here becomes a failure through translated.
    translated([&] {
        if (card.uuid.isEmpty())
            throw std::runtime_error("the card has no uuid");
        const QString target = attached_image_target(card.uuid, file_path);
        const std::optional<QString> previous = attached_image_path(card.id);
        copy_replacing(file_path, target);
        set_attached_image_path(card.id, target);
        if (previous && QFileInfo(*previous).absoluteFilePath() != QFileInfo(target).absoluteFilePath())
            QFile::remove(*previous);
    });
}

// ---------------------------------------------------------------- prices

InventoryBackend::PriceLookup SqlInventoryBackend::price_lookup(const Card &card, const std::optional<QString> &line)
{
    return stoppable_price_lookup(card, line, LookupStop());
}

InventoryBackend::PriceLookup SqlInventoryBackend::stoppable_price_lookup(const Card &card,
                                                                          const std::optional<QString> &line,
                                                                          const LookupStop &stop)
{
    // Made here on the GUI thread; the pool thread sees only the copy.
    const PriceFetchSnapshot snapshot = snapshot_card_for_price_fetch(card);
    // Captures the snapshot, line and stop by value and reads the config only when the closure
    // runs.
    return [snapshot, line, stop] {
        PriceChartingOptions options = PriceChartingOptions::from_config();
        options.stop = stop;
        return fetch_card_price(snapshot, line, options);
    };
}

Card SqlInventoryBackend::apply_prices(const QString &card_id, const PriceChanges &asked)
{
    // Every line is checked and rounded on a copy before the transaction opens. Each line then
    // writes one kind: the card's own prices, a PSA grade (created when missing), or an existing
    // variant. A missing variant and Custom lines write nothing and log no history. With
    // log_history, the entry holds the prices read back after the write.
    return translated([&] {
        const BoundsCheck check(kPricesNotSaved);
        PriceChanges changes = asked;
        for (qsizetype i = 0; i < changes.lines.size(); ++i) {
            LinePrice &line = changes.lines[i];
            const QString field = QStringLiteral("lines[%1].").arg(i);
            QString which = QStringLiteral("the plain card");
            if (line.kind == LineKind::Psa) {
                check.grade(field + QStringLiteral("psa_grade"), QStringLiteral("The PSA grade"),
                            line.psa_grade.value_or(0));
                which = QStringLiteral("PSA %1").arg(line.psa_grade.value_or(0));
            } else if (line.kind == LineKind::Variant) {
                check.text(field + QStringLiteral("variant_name"), QStringLiteral("The variant name"),
                           line.variant_name, bounds::kMaxLabelChars);
                which = QStringLiteral("'%1'").arg(line.variant_name);
            }
            check.price(field + QStringLiteral("current_price"), QStringLiteral("The current price of ") + which,
                        line.current_price);
            check.price(field + QStringLiteral("sticker_price"), QStringLiteral("The sticker price of ") + which,
                        line.sticker_price);
            check.text(field + QStringLiteral("note"), QStringLiteral("The note"), line.note, bounds::kMaxNoteChars);
            line.current_price = stored_price(line.current_price);
            line.sticker_price = stored_price(line.sticker_price);
        }
        check.text(QStringLiteral("closing_note"), QStringLiteral("The closing note"), changes.closing_note,
                   bounds::kMaxNoteChars);

        Database &db = *m_session;
        WriteTransaction tx(db);
        if (!torva::get_card(db, card_id))
            throw BackendError::not_found(QStringLiteral("The card is no longer in the database."));

        for (const LinePrice &line : changes.lines) {
            PriceHistoryEntry entry;
            entry.line_kind = line.kind;
            entry.source = kPriceSource;
            entry.note = line.note;
            bool written = true;
            switch (line.kind) {
            case LineKind::Raw:
                // sticker_when_unset with a current price goes through the market-price path.
                // Otherwise both given prices are written, and a raw update that finds no card
                // means it was deleted.
                if (line.sticker_when_unset && line.current_price)
                    apply_card_market_price(db, card_id, *line.current_price);
                else if (!update_card_prices(db, card_id, line.current_price, line.sticker_price))
                    throw BackendError::not_found(QStringLiteral("The card is no longer in the database."));
                if (line.log_history) {
                    const std::optional<Card> now = torva::get_card(db, card_id);
                    entry.sticker_price = now ? now->sticker_price : std::nullopt;
                    entry.current_price = now ? now->current_value : std::nullopt;
                }
                break;
            case LineKind::Psa: {
                const int grade = line.psa_grade.value_or(0);
                entry.psa_grade = grade;
                if (line.sticker_when_unset && line.current_price) {
                    apply_graded_market_price(db, card_id, grade, *line.current_price);
                } else {
                    std::optional<CardPSA> stored;
                    for (const CardPSA &p : get_psa_entries(db, card_id))
                        if (p.grade == grade)
                            stored = p;
                    if (stored) {
                        update_psa_prices(db, *stored->id, line.current_price, line.sticker_price);
                    } else {
                        log_line(QStringLiteral("[DETAILS UPDATE] Creating new CardPSA for grade %1").arg(grade));
                        create_psa_line(db, card_id, grade, line.current_price.value_or(0.0),
                                        line.sticker_price.value_or(0.0));
                    }
                }
                if (line.log_history) {
                    for (const CardPSA &p : get_psa_entries(db, card_id)) {
                        if (p.grade != grade)
                            continue;
                        entry.sticker_price = p.sticker_price;
                        entry.current_price = p.current_price;
                    }
                }
                break;
            }
            case LineKind::Variant: {
                entry.variant_name = line.variant_name;
                std::optional<CardVariant> stored;
                for (const CardVariant &v : get_variants(db, card_id))
                    if (v.name == line.variant_name)
                        stored = v;
                if (!stored) {
                    written = false;
                    break;
                }
                if (line.sticker_when_unset && line.current_price)
                    apply_variant_market_price(db, *stored->id, *line.current_price);
                else
                    update_variant_prices(db, *stored->id, line.current_price, line.sticker_price);
                if (line.log_history) {
                    for (const CardVariant &v : get_variants(db, card_id)) {
                        if (v.id != stored->id)
                            continue;
                        entry.sticker_price = v.sticker_price;
                        entry.current_price = v.current_price;
                    }
                }
                break;
            }
            case LineKind::Custom:
                written = false;
                break;
            }
            if (written && line.log_history)
                log_card_price_history(db, card_id, kPriceUpdate, entry);
        }
        if (changes.closing_note) {
            PriceHistoryEntry closing;
            closing.source = kPriceSource;
            closing.note = changes.closing_note;
            log_card_price_history(db, card_id, kPriceUpdate, closing);
        }
        // Read inside the transaction before the commit, so the returned card is the one just
        // written.
        const std::optional<Card> updated = read_full_card(card_id);
        tx.commit();
        if (!updated)
            card_gone(card_id);
        return *updated;
    });
}

int SqlInventoryBackend::save_market_prices(const QList<MarketPrice> &prices)
{
    // All prices are checked before writing. Only current values change, as the sticker is passed
    // as absent. The count is of card ids found, so an unknown id is passed over instead of
    // refused.
    return translated([&] {
        const BoundsCheck check(kPricesNotSaved);
        for (const MarketPrice &p : prices)
            check.price(QStringLiteral("current_value"), QStringLiteral("The market price of card %1").arg(p.card_id),
                        p.current_value);
        WriteTransaction tx(*m_session);
        int found = 0;
        for (const MarketPrice &p : prices)
            if (update_card_prices(*m_session, p.card_id, bounds::to_cents(p.current_value), std::nullopt))
                ++found;
        tx.commit();
        return found;
    });
}

// ---------------------------------------------------------------- deals

namespace {

// Commits a deal or a return. A connection lost during the commit leaves
// its outcome unknown (the server may have committed before the line
// dropped); `what` is stored under its id, so sending it again is safe.
void commit_or_unknown(Database &db, const QString &what, const QString &again, const QString &title)
{
    try {
        db.commit();
    } catch (const DatabaseError &e) {
        // Only a lost connection becomes Unknown; any other commit error goes on to translated.
        if (!_is_disconnect_error(e.message()))
            throw;
        throw BackendError(BackendError::Kind::Unknown,
                           QStringLiteral("The connection to the database was lost while the %1 was being saved, so "
                                          "it may or may not be stored (%2). %3 once the database is back: a %1 "
                                          "already stored is not stored twice.")
                               .arg(what, e.message(), again),
                           title);
    }
}

} // namespace

ResolvedDeal SqlInventoryBackend::commit_deal(const DealRequest &request)
{
    // A plain deal with no extra writes.
    return commit_deal(request, {});
}

ResolvedDeal SqlInventoryBackend::commit_deal(const DealRequest &request, const DealWrites &also)
{
    // In order: check, resolve the lines in a read, refuse when none resolve, and answer from
    // applied_deals when the id is stored. Then the stock change, the id, the journal and the
    // extra writes go into one transaction. On any failure it rolls back and looks for the id
    // again, so a twin attempt that committed first turns the failure into already_stored.
    return translated([&] {
        check_deal(request);
        Database &db = *m_session;
        auto stored_already = [&] {
            // A deal without an id is never found as stored, so it cannot be answered from an
            // earlier attempt.
            if (request.deal_id.isEmpty())
                return false;
            ReadTransaction read(db);
            return db.scalar(QStringLiteral("SELECT COUNT(*) FROM applied_deals WHERE deal_id = ?"), {request.deal_id})
                       .toLongLong() > 0;
        };
        ResolvedDeal deal;
        {
            ReadTransaction read(db);
            deal = resolve_deal_lines(db, request.lines);
        }
        if (deal.lines.isEmpty())
            throw BackendError::refused(QStringLiteral("Error"),
                                        QStringLiteral("Could not resolve any cards for this transaction."));
        if (stored_already()) {
            deal.already_stored = true;
            return deal;
        }

        try {
            apply_deal(db, request.mode, request.rate_label, deal.lines);
            // Stored in the same transaction as the stock change, so the id exists exactly when
            // the change does.
            if (!request.deal_id.isEmpty())
                db.exec(QStringLiteral("INSERT INTO applied_deals (deal_id, applied_at) VALUES (?, ?)"),
                        {request.deal_id, db.timestamp_value(Database::now_utc())});
            deal.journal = journal_deal(db, request, deal);
            if (also)
                also(db, deal);
        } catch (...) {
            try {
                db.rollback();
            } catch (const std::exception &) {
                // The original failure is the one to report.
            }
            // Another attempt of this very deal committed first.
            if (stored_already()) {
                deal.already_stored = true;
                return deal;
            }
            throw;
        }
        commit_or_unknown(db, QStringLiteral("deal"), QStringLiteral("Press the deal button again"),
                          QStringLiteral("Deal outcome unknown"));
        return deal;
    });
}

// ---------------------------------------------------------------- deal journal

DealPage SqlInventoryBackend::search_deals(const DealQuery &query)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return search_journal_deals(*m_session, query);
    });
}

JournalDeal SqlInventoryBackend::get_deal(const QString &id_or_number)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        std::optional<JournalDeal> deal = find_journal_deal(*m_session, id_or_number);
        if (!deal)
            throw BackendError::not_found(QStringLiteral("There is no deal %1.").arg(id_or_number));
        return *deal;
    });
}

QList<JournalDeal> SqlInventoryBackend::deal_returns(const QString &deal_id)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return returns_of_deal(*m_session, deal_id);
    });
}

ReturnOutcome SqlInventoryBackend::return_deal(const ReturnRequest &request)
{
    return return_deal(request, {});
}

ReturnOutcome SqlInventoryBackend::return_deal(const ReturnRequest &request, const ReturnWrites &also)
{
    // journal_return does both the reading and the writing. A return already stored only read, so
    // it rolls back; otherwise the extra writes join the same transaction before the commit.
    return translated([&] {
        Database &db = *m_session;
        ReturnOutcome outcome;
        try {
            outcome = journal_return(db, request);
            if (outcome.already_stored) {
                db.rollback(); // only read
                return outcome;
            }
            if (also)
                also(db, outcome);
        } catch (...) {
            try {
                db.rollback();
            } catch (const std::exception &) {
                // The original failure is the one to report.
            }
            throw;
        }
        commit_or_unknown(db, QStringLiteral("return"), QStringLiteral("Try again"),
                          QStringLiteral("Return outcome unknown"));
        return outcome;
    });
}

// ---------------------------------------------------------------- customers

CustomerPage SqlInventoryBackend::search_customers(const CustomerQuery &query)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return find_customers(*m_session, query);
    });
}

Customer SqlInventoryBackend::get_customer(const QString &id)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        const std::optional<Customer> c = read_customer(*m_session, id);
        // A customer merged into another counts as not found.
        if (!c || c->merged_into)
            throw BackendError::not_found(QStringLiteral("There is no customer %1.").arg(id));
        return *c;
    });
}

Customer SqlInventoryBackend::create_customer(const CustomerDraft &draft)
{
    return translated([&] {
        WriteTransaction tx(*m_session);
        const Customer c = insert_customer(*m_session, draft);
        tx.commit();
        return c;
    });
}

Customer SqlInventoryBackend::update_customer(const QString &id, const CustomerDraft &draft)
{
    return translated([&] {
        WriteTransaction tx(*m_session);
        const Customer c = update_customer_row(*m_session, id, draft);
        tx.commit();
        return c;
    });
}

Customer SqlInventoryBackend::merge_customers(const CustomerMerge &merge)
{
    return translated([&] {
        WriteTransaction tx(*m_session);
        const Customer c = merge_customer_rows(*m_session, merge);
        tx.commit();
        return c;
    });
}

LedgerPage SqlInventoryBackend::customer_ledger(const QString &customer_id, int page, int per_page)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        const std::optional<Customer> c = read_customer(*m_session, customer_id);
        if (!c || c->merged_into)
            throw BackendError::not_found(QStringLiteral("There is no customer %1.").arg(customer_id));
        return read_ledger(*m_session, customer_id, page, per_page);
    });
}

AdjustmentOutcome SqlInventoryBackend::adjust_credit(const CreditAdjustment &adjustment)
{
    return translated([&] {
        // The entry id makes a resend return the earlier result. A stored entry for the same
        // customer and kind comes back with the repeat flag set, while one under another customer
        // or kind is refused.
        check_credit_adjustment(adjustment);
        Database &db = *m_session;
        // Sent again after an unknown outcome: the stored entry is the answer.
        const auto stored = [&]() -> std::optional<AdjustmentOutcome> {
            ReadTransaction read(db);
            const std::optional<LedgerEntry> e = read_ledger_entry(db, adjustment.entry_id);
            if (!e)
                return std::nullopt;
            if (e->customer_id != adjustment.customer_id || e->kind != QLatin1String(LEDGER_ADJUSTMENT))
                throw BackendError::invalid(QStringLiteral("entry_id"), QStringLiteral("Store credit not changed"),
                                            QStringLiteral("The entry id belongs to another entry."));
            return AdjustmentOutcome{*e, true};
        };
        if (std::optional<AdjustmentOutcome> again = stored())
            return *again;
        get_customer(adjustment.customer_id); // NotFound first, for the route's 404
        LedgerWrite w;
        w.entry_id = adjustment.entry_id;
        w.customer_id = adjustment.customer_id;
        w.amount = adjustment.amount;
        w.kind = QString::fromLatin1(LEDGER_ADJUSTMENT);
        w.user_email = adjustment.user_email;
        w.device_name = adjustment.device_name;
        // The reason is stored trimmed.
        w.reason = adjustment.reason.trimmed();
        try {
            WriteTransaction tx(db);
            const LedgerEntry e = append_ledger_entry(db, w);
            tx.commit();
            return AdjustmentOutcome{e, false};
        } catch (const DatabaseError &e) {
            // The same entry id stored meanwhile by a twin request.
            if (!Database::is_unique_violation(e))
                throw;
            // On a unique violation the twin's entry is read back outside the failed transaction
            // and returned; if none is found the error stands.
            db.rollback();
            if (std::optional<AdjustmentOutcome> again = stored())
                return *again;
            throw;
        }
    });
}

// ---------------------------------------------------------------- held lists

qint64 SqlInventoryBackend::save_hold(const HeldSession &hold)
{
    return translated([&] {
        Database &db = *m_session;
        WriteTransaction tx(db);
        // Refreshes the name, set and number from each line's card while it still exists, then
        // checks the result, so the check sees the texts that will be stored. Returns the new id,
        // or 0 when the insert leaves none.
        HeldSession stored = hold;
        for (HeldSessionItem &item : stored.items) {
            if (!item.card_id || item.card_id->isEmpty())
                continue;
            // Name, set and number as they are now, so the hold still reads
            // sensibly if the card changes later.
            if (const std::optional<Card> card = torva::get_card(db, *item.card_id)) {
                item.card_name = card->name;
                item.set_id = card->set_id;
                item.card_number = card->card_number;
            }
        }
        check_hold(stored);
        insert_held_session(db, stored);
        tx.commit();
        return stored.id.value_or(0);
    });
}

QList<HeldSession> SqlInventoryBackend::list_holds()
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return list_held_sessions(*m_session);
    });
}

std::optional<HeldSession> SqlInventoryBackend::get_hold(qint64 id)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return get_held_session(*m_session, id);
    });
}

bool SqlInventoryBackend::delete_hold(qint64 id)
{
    return translated([&] {
        WriteTransaction tx(*m_session);
        // Whether a list with that id existed and was removed.
        const bool deleted = delete_held_session(*m_session, id);
        tx.commit();
        return deleted;
    });
}

} // namespace torva
