/*
 * Keeps the paging state of one card list. request() builds a backend query for the current page
 * and asks for a new count only when the signature differs from the one the stored count belongs
 * to. take() then stores the backend's answer.
 */
#include "ui/controllers/card_list_controller.h"

#include <algorithm>

namespace torva {

int CardListController::last_page_index(int page_size) const
{
    if (page_size <= 0)
        return 0;
    // Integer division truncates, so 0 cards give (0-1)/20 = 0 and page 0. With 41 cards and 20
    // per page, 40/20 = 2, so the pages are 0 to 2.
    return static_cast<int>(std::max<qint64>(0, (total_cards - 1) / page_size));
}

bool CardListController::first()
{
    current_page = 0;
    return true;
}

bool CardListController::previous()
{
    if (current_page <= 0)
        return false;
    --current_page;
    return true;
}

bool CardListController::next(int page_size)
{
    // Past the last page it returns false, so the caller has nothing to reload.
    if (current_page >= last_page_index(page_size))
        return false;
    ++current_page;
    return true;
}

bool CardListController::last(int page_size)
{
    current_page = last_page_index(page_size);
    return true;
}

void CardListController::forget_count()
{
    count_sig.reset();
    filter_sig.reset();
    // Together with the cleared count_sig, this makes the next request() ask for a count starting
    // at page 0.
    current_page = 0;
}

CardPageRequest CardListController::request(const CardListFilter &filter, int page_size,
                                            const ListSignature &sig) const
{
    CardPageRequest req;
    req.filter = filter;
    // The My scope always restricts to cards in stock, whatever the filter passed in says.
    req.filter.in_stock_only = m_scope == ListScope::My;
    req.page_index = current_page;
    req.page_size = page_size;
    req.want_count = count_sig != sig;
    req.known_count = total_cards;
    return req;
}

void CardListController::take(const CardPage &page, const ListSignature &sig)
{
    // A page without a count keeps the old total, and keeps the signature that total belongs to.
    if (page.matching_count) {
        total_cards = *page.matching_count;
        count_sig = sig;
    }
    current_page = page.page_index;
    filter_sig = sig;
}

QString CardListController::page_label(int page_size) const
{
    return QStringLiteral("Page %1 / %2").arg(current_page + 1).arg(page_count(total_cards, page_size));
}

} // namespace torva
