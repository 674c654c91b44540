/*
 * Builds the rows of one card list page and keeps them current. set_page groups the page's cards
 * by stack_key into single rows and stack rows, with member rows after each opened stack. It also
 * keeps the page itself, so a stack can be regrouped later without a reload. Saved prices and base
 * quantities arrive through follow, and change_card patches both the stored page and every row
 * showing the card, sending one dataChanged per row. Views read rows through custom roles, and
 * dragging a row that is not a stack carries the card id as MIME data.
 */
#include "ui/models/card_list_model.h"

#include "ui/flows/flow_context.h"
#include "ui/widgets/card_names.h"

#include <QHash>
#include <QMimeData>

namespace torva {

namespace {

// Joins the three key parts; a separator that occurs in no part keeps ("ab", "c") and ("a", "bc")
// apart.
constexpr QChar kKeySeparator(0x1f);

// "Base quantity 2, graded 1, variants 3, price $4.50"
QString stock_description(const Card &card, const CardStockBreakdown &stock)
{
    QString text = QStringLiteral("Base quantity %1").arg(card.plain_stock());
    if (stock.graded > 0)
        text += QStringLiteral(", graded %1").arg(stock.graded);
    if (stock.variant > 0)
        text += QStringLiteral(", variants %1").arg(stock.variant);
    if (card.current_value)
        text += QStringLiteral(", price $%1").arg(QString::number(*card.current_value, 'f', 2));
    return text;
}

// An id missing from `stock` adds a default-constructed breakdown, since QHash::value returns one
// for an unknown key.
CardStockBreakdown sum_stock(const QList<Card> &cards, const QHash<QString, CardStockBreakdown> &stock)
{
    CardStockBreakdown sum;
    for (const Card &card : cards) {
        const CardStockBreakdown one = stock.value(card.id);
        sum.graded += one.graded;
        sum.variant += one.variant;
        sum.on_hold += one.on_hold;
    }
    return sum;
}

} // namespace

// A stack adds up the plain stock of every copy behind it, while a single card or a member uses
// its own. The graded and variant counts come from the row's breakdown, which for a stack is the
// sum over its copies.
int CardRow::total_quantity() const
{
    int plain = 0;
    if (kind == Kind::Stack) {
        for (const Card &copy : stack_cards)
            plain += copy.plain_stock();
    } else {
        plain = card.plain_stock();
    }
    // The variant count holds the on-hold copies already.
    return plain + stock.graded + stock.variant;
}

CardListModel::CardListModel(ListScope scope, QObject *parent)
    : QAbstractListModel(parent), m_scope(scope), m_paging(scope)
{
}

QString CardListModel::stack_key(const Card &card)
{
    return QStringList{card.set_id.value_or(QString()), card.name, card.card_number.value_or(QString())}.join(
        kKeySeparator);
}

void CardListModel::follow(InventoryEvents *events)
{
    connect(events, &InventoryEvents::card_prices_changed, this, [this](const Card &changed) {
        change_card(changed.id, [&changed](Card &card) {
            card.current_value = changed.current_value;
            card.sticker_price = changed.sticker_price;
        });
    });
    connect(events, &InventoryEvents::base_quantity_saved, this, &CardListModel::set_base_quantity);
}

void CardListModel::set_page(const CardPage &page, bool stacking, const QSet<QString> &opened)
{
    // Groups in the order of their first card, cards in page order.
    QList<QList<Card>> groups;
    // Maps a stack key to its position in groups, so later copies join the group of the first card
    // with that key. For example, cards A1, B, A2, where A1 and A2 share a key, give the groups
    // [A1, A2] and [B].
    QHash<QString, qsizetype> group_of_key;
    for (const Card &card : page.cards) {
        if (!stacking) {
            groups.append({card});
            continue;
        }
        const QString key = stack_key(card);
        const auto it = group_of_key.constFind(key);
        if (it != group_of_key.constEnd()) {
            groups[*it].append(card);
        } else {
            group_of_key.insert(key, groups.size());
            groups.append({card});
        }
    }

    QList<CardRow> rows;
    rows.reserve(page.cards.size());
    for (const QList<Card> &group : groups) {
        const Card &top = group.front();
        if (group.size() == 1) {
            // Fields follow CardRow's order: kind, card, stock, stack cards, key, open; a single
            // row has no key and no copies.
            rows.append({CardRow::Kind::Single, top, page.stock.value(top.id), {}, {}, false});
            continue;
        }
        const QString key = stack_key(top);
        const bool open = opened.contains(key);
        // Continuing the example: if A is opened, the rows are Stack(A1), member A1, member A2,
        // then Single B; if it is closed, they are Stack(A1) and Single B.
        rows.append({CardRow::Kind::Stack, top, sum_stock(group, page.stock), group, key, open});
        if (!open)
            continue;
        // An opened stack lists every copy, the top one included.
        for (const Card &card : group)
            rows.append({CardRow::Kind::StackMember, card, page.stock.value(card.id), {}, key, false});
    }

    // The rows are built before the reset, so views keep the old rows until the swap between
    // beginResetModel and endResetModel.
    beginResetModel();
    m_page = page;
    m_stacking = stacking;
    m_rows = std::move(rows);
    endResetModel();
}

void CardListModel::clear()
{
    beginResetModel();
    m_page = CardPage{};
    m_rows.clear();
    endResetModel();
}

QModelIndex CardListModel::index_of_card(const QString &card_id) const
{
    // Linear scan in row order; returns an invalid index when no row shows the card.
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].card.id == card_id)
            return index(i);
    }
    return {};
}

QModelIndex CardListModel::index_of_stack(const QString &stack_key) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].kind == CardRow::Kind::Stack && m_rows[i].stack_key == stack_key)
            return index(i);
    }
    return {};
}

QStringList CardListModel::card_ids() const
{
    QStringList ids;
    QSet<QString> seen;
    // An opened stack shows its top card twice, in the stack row and as a member, so the seen set
    // keeps each id once, in the order first met.
    for (const CardRow &row : m_rows) {
        if (!seen.contains(row.card.id)) {
            seen.insert(row.card.id);
            ids.append(row.card.id);
        }
    }
    return ids;
}

void CardListModel::change_card(const QString &card_id, const std::function<void(Card &)> &change)
{
    // The stored page is changed too, so a later set_page on page(), when a stack is opened or
    // closed, shows the saved values.
    for (Card &card : m_page.cards) {
        if (card.id == card_id)
            change(card);
    }
    for (int i = 0; i < m_rows.size(); ++i) {
        CardRow &row = m_rows[i];
        bool shown = false;
        // A stack row counts as showing the card when any of its copies matches, even one that is
        // not drawn, so its tile is repainted too.
        for (Card &copy : row.stack_cards) {
            if (copy.id == card_id) {
                change(copy);
                shown = true;
            }
        }
        if (row.card.id == card_id) {
            change(row.card);
            shown = true;
        }
        if (shown)
            emit dataChanged(index(i), index(i));
    }
}

void CardListModel::update_card(const Card &card)
{
    change_card(card.id, [&card](Card &shown) {
        // The relations stay as loaded when the new record comes without them.
        Card merged = card;
        if (merged.psa_entries.isEmpty())
            merged.psa_entries.swap(shown.psa_entries);
        if (merged.variants.isEmpty())
            merged.variants.swap(shown.variants);
        if (!merged.set)
            merged.set.swap(shown.set);
        shown = std::move(merged);
    });
}

void CardListModel::set_base_quantity(const QString &card_id, int quantity)
{
    change_card(card_id, [quantity](Card &card) { card.quantity = quantity; });
}

int CardListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant CardListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const CardRow &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return card_title(row.card);
    case Qt::AccessibleDescriptionRole:
        // A stack reads as "Stack of 3 cards, open"; every other row describes its stock.
        if (row.kind == CardRow::Kind::Stack)
            return QStringLiteral("Stack of %1 cards, %2")
                .arg(row.stack_cards.size())
                .arg(row.stack_open ? QStringLiteral("open") : QStringLiteral("closed"));
        return stock_description(row.card, row.stock);
    case CardRole:
        return QVariant::fromValue(row.card);
    case CardIdRole:
        return row.card.id;
    case RowKindRole:
        return static_cast<int>(row.kind);
    case StackKeyRole:
        // Single rows have an empty key and give an invalid QVariant instead of an empty string.
        return row.stack_key.isEmpty() ? QVariant() : QVariant(row.stack_key);
    case StackOpenRole:
        return row.stack_open;
    case RowRole:
        return QVariant::fromValue(row);
    default:
        return {};
    }
}

Qt::ItemFlags CardListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // A stack is opened by holding it, never dragged.
    if (m_rows.at(index.row()).kind != CardRow::Kind::Stack)
        f |= Qt::ItemIsDragEnabled;
    return f;
}

QStringList CardListModel::mimeTypes() const
{
    return {QString::fromLatin1(CARD_MIME_TYPE)};
}

QMimeData *CardListModel::mimeData(const QModelIndexList &indexes) const
{
    for (const QModelIndex &index : indexes) {
        // Only the first usable index counts; when the selection holds only stack rows, no MIME
        // data is made and nothing is dragged.
        if (index.isValid() && index.model() == this && m_rows.at(index.row()).kind != CardRow::Kind::Stack)
            return make_card_mime(m_rows.at(index.row()).card);
    }
    return nullptr;
}

QMimeData *CardListModel::make_card_mime(const Card &card)
{
    // The QMimeData is created without a parent, and the model keeps no pointer to it.
    auto *mime = new QMimeData;
    mime->setData(QString::fromLatin1(CARD_MIME_TYPE), card.id.toUtf8());
    return mime;
}

} // namespace torva
