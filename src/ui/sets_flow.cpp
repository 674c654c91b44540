// Opening a set from the Sets tab: its cards on the Cards tab.
#include "core/log.h"
#include "ui/main_window.h"
#include "ui/pages/card_list_pages.h"

#include <QTabWidget>

#include <algorithm>
#include <limits>

namespace torva {

void MainWindow::show_cards_for_set(const QString &set_id)
{
    // nullopt: the backend pages the set itself.
    std::optional<qint64> counted;
    try {
        counted = call_backend(*m_runner, [&] { return m_backend->count_cards_in_set(set_id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] count_cards_in_set failed: ") + e.text);
        counted = 0;
    }
    const bool server = !counted;
    const qint64 count = counted.value_or(0);

    _forget_open_stacks();
    current_page_all = 0;
    total_cards_all = count;
    // The whole set on one page; the server pages its own way.
    page_size = server ? 2000 : static_cast<int>(std::clamp<qint64>(count, 1, std::numeric_limits<int>::max()));
    // "?" makes the list match on the set id; the search boxes stay as typed.
    search_set_filter = QStringLiteral("?") + set_id;
    log_line(QStringLiteral("[INFO] Set filter: ") + search_set_filter);
    load_cards_all();

    // The list is loaded already: the first visit must not load it again.
    _cards_tab_loaded = true;
    tabs->setCurrentWidget(cards_page);
}

} // namespace torva
