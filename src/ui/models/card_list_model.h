#pragma once

#include "core/card_list.h"
#include "core/records.h"
#include "ui/controllers/card_list_controller.h"

#include <QAbstractListModel>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>

#include <functional>

class QMimeData;

namespace torva {

class InventoryEvents;

// Drag payload naming one card by its id (UTF-8).
inline constexpr char CARD_MIME_TYPE[] = "application/x-card-id";

// One row of a card list.
struct CardRow {
    enum class Kind {
        Single,      // one card
        Stack,       // several copies of one card (same set, name and number) as one tile
        StackMember, // a copy of an opened stack, indented under the stack's row
    };
    Kind kind = Kind::Single;
    Card card; // a stack: its top card
    CardStockBreakdown stock;
    QList<Card> stack_cards; // a stack: every copy in page order, the top one first
    QString stack_key;       // a stack and its members: CardListModel::stack_key of the card
    bool stack_open = false; // a stack whose copies follow it as members

    // Every copy in hand, as the tile's stock line counts it.
    int total_quantity() const;
};

// The cards of one list page (My Cards, Cards), grouped into stacks when
// stacking is on. Views, delegates, menus and flows reach a card by index.
class CardListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        CardRole = Qt::UserRole + 1, // QVariant of Card
        CardIdRole,                  // QString
        RowKindRole,                 // int of CardRow::Kind
        StackKeyRole,                // QString
        StackOpenRole,               // bool
        RowRole,                     // QVariant of CardRow
    };

    explicit CardListModel(ListScope scope, QObject *parent = nullptr);

    ListScope scope() const { return m_scope; }

    // Which page is shown and how many cards match.
    CardListController &paging() { return m_paging; }
    const CardListController &paging() const { return m_paging; }

    // A stack's key as one text: set identifier, name and number.
    static QString stack_key(const Card &card);

    // Prices and stock saved by any flow update the rows showing that card.
    void follow(InventoryEvents *events);

    // Replaces the rows with `page`; with `stacking`, copies of one card
    // form a stack, listed open (members after it) when its key is in `opened`.
    void set_page(const CardPage &page, bool stacking, const QSet<QString> &opened = {});
    void clear();
    // The page last set, with the prices and quantities saved since: a stack
    // opens by grouping it again, without asking the backend.
    const CardPage &page() const { return m_page; }
    bool stacking() const { return m_stacking; }

    const CardRow &row_at(int row) const { return m_rows.at(row); }
    const CardRow &row_at(const QModelIndex &index) const { return m_rows.at(index.row()); }
    const Card &card_at(const QModelIndex &index) const { return m_rows.at(index.row()).card; }
    // The first row showing the card (a member before its stack), or invalid.
    QModelIndex index_of_card(const QString &card_id) const;
    QModelIndex index_of_stack(const QString &stack_key) const;
    // The ids of the rows in order, each once: a stack row gives its top
    // card (the copies behind it are not shown), an opened stack's members their own.
    QStringList card_ids() const;

    // Changes one row's card (a price or quantity saved) without a reload.
    void update_card(const Card &card);
    void set_base_quantity(const QString &card_id, int quantity);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

    static QMimeData *make_card_mime(const Card &card);

private:
    // Every row showing `card_id`, after `change` was applied to its copy.
    void change_card(const QString &card_id, const std::function<void(Card &)> &change);

    ListScope m_scope;
    CardListController m_paging;
    CardPage m_page;
    bool m_stacking = false;
    QList<CardRow> m_rows;
};

} // namespace torva

Q_DECLARE_METATYPE(torva::CardRow)
