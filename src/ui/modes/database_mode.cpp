/*
 * Reads for the local database mode all go through one Database session held in m_session. Each
 * read is either closed by end_read or left open for the caller to close. end_read rolls back an
 * open transaction only when nothing is waiting to be written. ensure_db_session probes the
 * connection with SELECT 1 and, when the probe throws DatabaseError, swaps in a new session built
 * from the stored URL. load_card_page counts, clamps the page, fetches it and then reads stock for
 * the fetched ids, all on the same session.
 */
#include "ui/modes/database_mode.h"

#include "core/log.h"
#include "data/db/card_repository.h"
#include "data/db/set_queries.h"
#include "ui/flow_helpers.h"

#include <QCoreApplication>

namespace torva {

// The session is built right away, so a bad URL fails here and not at the first read; m_url is
// kept so ensure_db_session can open a replacement.
DatabaseMode::DatabaseMode(const QString &url) : m_url(url), m_session(std::make_unique<Database>(url)) {}

void DatabaseMode::refresh_db_state()
{
    // Nothing is cached between reads; ending the open read transaction is
    // what makes the next read see other counters' changes.
    try {
        // Rolling back only when has_pending_changes is false keeps another flow's unsaved writes
        // intact; with no session or no open transaction nothing happens.
        if (m_session && m_session->in_transaction() && !m_session->has_pending_changes())
            m_session->rollback();
    } catch (const std::exception &e) {
        // Any failure is logged and followed by quiet_rollback so the session is not left in the
        // middle of a transaction.
        log_line(QStringLiteral("[DB] expire_all failed: ") + QString::fromStdString(e.what()));
        quiet_rollback(*m_session);
    }
}

bool DatabaseMode::ensure_db_session()
{
    try {
        // A cheap probe: if it succeeds, the current session is used as it is.
        m_session->exec(QStringLiteral("SELECT 1"));
        return true;
    } catch (const DatabaseError &) {
        // Lost connection or any driver failure: start over with a new session.
    } catch (...) {
        // Exceptions that are not DatabaseError do not count as a lost connection; the session is
        // kept and the caller gets false.
        return false;
    }
    // The old session is rolled back and closed as far as it allows; errors from closing are
    // swallowed because it is being replaced anyway.
    quiet_rollback(*m_session);
    try {
        m_session->close();
    } catch (...) {
    }
    try {
        // The replacement is probed before it is swapped in, so on failure m_session still holds
        // the old, closed session and false is returned.
        auto fresh = std::make_unique<Database>(m_url);
        fresh->exec(QStringLiteral("SELECT 1"));
        m_session = std::move(fresh);
        return true;
    } catch (const std::exception &e2) {
        log_line(QStringLiteral("[DB] Offline: ") + QString::fromStdString(e2.what()));
        return false;
    }
}

void DatabaseMode::end_read()
{
    // Same guard as refresh_db_state: pending changes keep the transaction open so a later commit
    // can still save them.
    if (m_session->in_transaction() && !m_session->has_pending_changes())
        m_session->rollback();
}

void DatabaseMode::rollback_after_failure()
{
    // Unlike end_read this is unconditional, so pending changes are discarded too.
    m_session->rollback();
}

CardPageResult DatabaseMode::load_card_page(const CardPageRequest &req)
{
    CardPageResult result;
    // When no new count is asked for, the caller's known_count bounds the page.
    qint64 matching = req.known_count;
    int page = req.page_index;
    if (req.want_count) {
        matching = count_matching_cards(*m_session, req.filter);
        result.matching_count = matching;
        // A fresh count means the filter changed, so paging restarts at the first page.
        page = 0;
        // Processing events between the queries keeps the window responsive during slow reads.
        if (req.process_events)
            QCoreApplication::processEvents();
    }
    const int pages = page_count(matching, req.page_size);
    // A page past the last one lands on pages - 1. The offset is page * page_size, widened to
    // qint64 before multiplying, so page 2 of 20 starts at row 40.
    page = std::clamp(page, 0, pages - 1);
    result.page_index = page;
    result.cards = fetch_card_page(*m_session, req.filter, static_cast<qint64>(page) * req.page_size, req.page_size);
    if (req.process_events)
        QCoreApplication::processEvents();
    QStringList ids;
    ids.reserve(result.cards.size());
    for (const Card &c : result.cards)
        ids.append(c.id);
    // Stock is read in one call for exactly the ids on this page; the read is left open.
    result.stock = bulk_inventory_breakdown(*m_session, ids);
    return result;
}

std::optional<Card> DatabaseMode::get_card(const QString &card_id)
{
    // The qualified name calls the free repository function, not this member.
    std::optional<Card> card = torva::get_card(*m_session, card_id);
    if (card) {
        // The set row is read only for a non-empty set_id; if no sets row matches, card->set stays
        // as get_card left it.
        if (card->set_id && !card->set_id->isEmpty()) {
            QSqlQuery q = m_session->exec(QStringLiteral("SELECT %1 FROM sets WHERE set_id = ?").arg(set_columns()),
                                          {*card->set_id});
            if (q.next())
                card->set = read_set(q);
        }
        card->psa_entries = get_psa_entries(*m_session, card->id);
        card->variants = get_variants(*m_session, card->id);
    }
    // The read is not ended here; callers such as fresh_card call end_read themselves.
    return card;
}

void DatabaseMode::load_card_relations(Card &card)
{
    card.psa_entries = get_psa_entries(*m_session, card.id);
    card.variants = get_variants(*m_session, card.id);
    end_read();
}

QList<SetOverview> DatabaseMode::load_sets_overview()
{
    // The summaries are already in memory, so the read is ended before they are copied into
    // SetOverview values.
    const QList<SetSummary> rows = torva::load_sets_overview(*m_session);
    end_read();
    QList<SetOverview> out;
    out.reserve(rows.size());
    for (const SetSummary &row : rows)
        out.append({row.set, row.owned, row.worth});
    return out;
}

qint64 DatabaseMode::count_cards_in_set(const QString &set_id)
{
    const qint64 count = torva::count_cards_in_set(*m_session, set_id);
    end_read();
    return count;
}

void DatabaseMode::print_debug_block()
{
    log_line(QStringLiteral("=== DB DEBUG ==="));
    // The masked form of the URL is logged, not m_url.
    log_line(QStringLiteral("Using DB URL: ") + m_session->masked_url());
    try {
        log_line(QStringLiteral("Card count in DB: ") + QString::number(count_cards(*m_session)));
        end_read();
    } catch (const std::exception &e) {
        log_line(QStringLiteral("Error querying cards: ") + QString::fromStdString(e.what()));
        quiet_rollback(*m_session);
    }
    log_line(QStringLiteral("=== END DB DEBUG ==="));
}

} // namespace torva
