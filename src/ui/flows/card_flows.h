#pragma once

#include "ui/flows/flow_context.h"

namespace torva {

// Adding, editing, holding and deleting cards, pictures, and the quantity
// and price edits made on tiles.
class CardFlows {
public:
    explicit CardFlows(FlowContext ctx) : m_ctx(ctx) {}

    void add_card();
    void edit_card(const Card &card);
    void hold_card(const Card &card);
    void delete_card(const Card &card);
    void attach_image(const Card &card);
    // A change of more copies than this at once is asked about first.
    static constexpr int kQuietQuantityStep = 5;
    void handle_quantity_change(const Card &card, int new_quantity);
    void handle_price_change(const Card &card, double new_price);

private:
    FlowContext m_ctx;
};

} // namespace torva
