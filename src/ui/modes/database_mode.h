#pragma once

#include "data/db/database.h"
#include "ui/modes/data_mode.h"

#include <functional>
#include <memory>

namespace torva {

// Works against the local SQL database through one long-lived session.
class DatabaseMode : public DataMode {
public:
    // Opens the session from the URL; throws DatabaseError.
    explicit DatabaseMode(const QString &url);

    bool is_server() const override { return false; }
    Database *database() override { return m_session.get(); }
    QString url() const { return m_url; }

    void refresh_db_state() override;
    bool ensure_db_session() override;
    void end_read() override;
    void rollback_after_failure() override;
    CardPageResult load_card_page(const CardPageRequest &request) override;
    void load_card_relations(Card &card) override;
    QList<SetOverview> load_sets_overview() override;
    qint64 count_cards_in_set(const QString &set_id) override;

    // The start-up diagnostic block with the card count.
    void print_debug_block();

private:
    QString m_url;
    std::unique_ptr<Database> m_session;
};

} // namespace torva
