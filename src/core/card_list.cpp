/*
 * Counts the pages a card list needs, rounding up and never below one: 51 matches at 25 a page
 * give 3 pages.
 */
#include "core/card_list.h"

#include <algorithm>

namespace torva {

int page_count(qint64 matching, int page_size)
{
    if (page_size <= 0)
        return 1;
    const qint64 pages = (matching + page_size - 1) / page_size;
    return static_cast<int>(std::max<qint64>(1, pages));
}

} // namespace torva
