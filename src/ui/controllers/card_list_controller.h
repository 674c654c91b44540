#pragma once

#include "core/card_list.h"
#include "core/records.h"

#include <QString>
#include <optional>

namespace torva {

// What a card list was last counted (or shown) under: when it changes, the
// list counts again and starts at its first page.
struct ListSignature {
    ListScope scope = ListScope::My;
    QString name, set, number;
    bool one_piece, pokemon_en, pokemon_other, mtg, riftbound, stacking;
    bool operator==(const ListSignature &) const = default;
};

// Paging and counting of one card list, My Cards or Cards: which page is
// shown, how many cards match, and the signature the count belongs to.
class CardListController {
public:
    explicit CardListController(ListScope scope) : m_scope(scope) {}

    ListScope scope() const { return m_scope; }

    int current_page = 0;
    qint64 total_cards = 0;
    std::optional<ListSignature> count_sig;  // the count belongs to this signature
    std::optional<ListSignature> filter_sig; // the list was last shown under this one

    // Index of the last page for the remembered count (0 when empty).
    int last_page_index(int page_size) const;

    // Page moves; false when there is nowhere to go (nothing to reload).
    bool first();
    bool previous();
    bool next(int page_size);
    bool last(int page_size);

    // The filter or the order changed: count again from the first page.
    void forget_count();

    // The request for the current page; counts again when `sig` is not the
    // signature of the remembered count.
    CardPageRequest request(const CardListFilter &filter, int page_size, const ListSignature &sig) const;
    // Takes what the backend answered: the count (when made) and the page shown.
    void take(const CardPage &page, const ListSignature &sig);
    // "Page 2 / 5"
    QString page_label(int page_size) const;

private:
    ListScope m_scope;
};

} // namespace torva
