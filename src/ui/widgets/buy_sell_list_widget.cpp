/*
 * Implements the widget-based buy/sell list: a QListWidget whose rows each carry a
 * BuySellListItemWidget wired to the MainWindow for removal, totals and number prompts. A dropped
 * card tile is decoded to a card id, the card is read fresh from the backend through
 * load_line_card, and the main window adds it; any failure along the way leaves the drop ignored.
 * Item size hints track the viewport width so line widgets always fill the list.
 */
#include "ui/widgets/buy_sell_list_widget.h"

#include "core/log.h"
#include "ui/main_window.h"
#include "ui/widgets/card_list_item_widget.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

namespace torva {

namespace {

bool carries_card(const QMimeData *mime)
{
    return mime && mime->hasFormat(QString::fromLatin1(CARD_MIME_TYPE));
}

} // namespace

std::optional<Card> load_line_card(MainWindow &w, const QString &card_id)
{
    try {
        // Runs the backend read through the window's runner; a BackendError is logged, shown to
        // the user and turned into nullopt, so callers only need to test the optional.
        return call_backend(w.runner(), [&] { return w.backend().get_card(card_id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] Failed to load card %1: %2").arg(card_id, e.text));
        report_backend_error(w.prompter(), &w, e, QStringLiteral("Failed to load card:"));
        return std::nullopt;
    }
}

BuySellListWidget::BuySellListWidget(MainWindow *window, QWidget *parent) : QListWidget(parent), m_window(window)
{
    setObjectName(QStringLiteral("buySellList"));
    setAccessibleName(QStringLiteral("Buy / Sell list"));
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDefaultDropAction(Qt::CopyAction);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Lines are as wide as the list; their names shorten instead of scrolling sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void BuySellListWidget::resizeEvent(QResizeEvent *event)
{
    // Base first, so the viewport already has its new width; each item keeps its height and takes
    // that width, which keeps lines as wide as the list after every resize.
    QListWidget::resizeEvent(event);
    const int width = viewport()->width();
    for (int i = 0; i < count(); ++i) {
        QListWidgetItem *it = item(i);
        it->setSizeHint(QSize(width, it->sizeHint().height()));
    }
}

BuySellListItemWidget *BuySellListWidget::line_at(int row) const
{
    QListWidgetItem *it = item(row);
    // Null for a row out of range or for a row whose widget is not a line widget.
    return it ? qobject_cast<BuySellListItemWidget *>(itemWidget(it)) : nullptr;
}

BuySellListItemWidget *BuySellListWidget::append_line(std::optional<Card> card, const QVariant &card_id,
                                                      const LineOptions &options)
{
    auto *it = new QListWidgetItem;
    // An invalid card_id, as for a custom line, leaves the role unset rather than storing an empty
    // value.
    if (card_id.isValid())
        it->setData(bs_role::CardId, card_id);
    // Captures the item, not its row, because rows shift as other lines are removed; without a
    // main window the item is taken out and deleted here.
    auto remove = [this, it] {
        if (m_window)
            m_window->remove_bs_list_item(it);
        else
            delete takeItem(row(it));
    };
    // Without a main window there are no totals to update.
    auto recalc = [this] {
        if (m_window)
            m_window->calculate_totals();
    };
    auto *line = new BuySellListItemWidget(std::move(card), it, remove, recalc, options);
    if (card_id.isValid())
        line->card_id = card_id.toString();
    if (m_window) {
        MainWindow *w = m_window;
        // Captures the window pointer and routes the line's custom-rate question through the
        // window's prompter; without a window ask_int stays empty.
        line->ask_int = [w](const QString &title, const QString &text, int value, int minimum, int maximum) {
            return w->prompter().get_int(w, title, text, value, minimum, maximum);
        };
    }
    // The height comes from the line widget's own size hint, the width from the current viewport.
    it->setSizeHint(QSize(viewport()->width(), line->sizeHint().height()));
    addItem(it);
    // The item is added first so it has an index in the list for the widget to be placed on.
    setItemWidget(it, line);
    return line;
}

void BuySellListWidget::dragEnterEvent(QDragEnterEvent *event)
{
    if (carries_card(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void BuySellListWidget::dragMoveEvent(QDragMoveEvent *event)
{
    if (carries_card(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void BuySellListWidget::dropEvent(QDropEvent *event)
{
    log_line(QStringLiteral("Drop event received"));
    if (!carries_card(event->mimeData()) || !m_window) {
        event->ignore();
        return;
    }
    const QString card_id = QString::fromUtf8(event->mimeData()->data(QString::fromLatin1(CARD_MIME_TYPE)));
    log_line(QStringLiteral("Decoded card id from drop: ") + card_id);

    // An empty id skips the backend read and counts as no card.
    const std::optional<Card> card = card_id.isEmpty() ? std::nullopt : load_line_card(*m_window, card_id);
    if (!card) {
        log_line(QStringLiteral("No card found for id ") + card_id);
        event->ignore();
        return;
    }
    log_line(QStringLiteral("Card found for drop: ") + card->name);
    // The main window creates the line; the drop is accepted as a copy only after a card was
    // found.
    m_window->add_card_to_buy_sell_list(*card);
    event->acceptProposedAction();
}

} // namespace torva
