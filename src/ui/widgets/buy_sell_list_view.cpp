/*
 * Shows the buy/sell lines of a BuySellModel in a list view painted by a BuySellLineDelegate,
 * keeping one persistent editor, the live controls, on the row under the mouse or, once the
 * pointer leaves the list, on the current row. The context menu and the Delete key do nothing
 * until set_lines has given the view a model. Drags are accepted only when they carry the card
 * MIME type, and a drop is handed to on_card_dropped, whose answer decides whether it is accepted.
 */
#include "ui/widgets/buy_sell_list_view.h"

#include "core/log.h"
#include "ui/models/buy_sell_model.h"
#include "ui/models/card_list_model.h"
#include "ui/widgets/buy_sell_line_delegate.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

namespace torva {

namespace {

// False for a null MIME object as well as for data without the card format.
bool carries_card(const QMimeData *mime)
{
    return mime && mime->hasFormat(QString::fromLatin1(CARD_MIME_TYPE));
}

} // namespace

BuySellListView::BuySellListView(QWidget *parent) : QListView(parent)
{
    setObjectName(QStringLiteral("buySellList"));
    setAccessibleName(QStringLiteral("Buy / Sell list"));
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDefaultDropAction(Qt::CopyAction);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    // Lines are as wide as the list; their names shorten instead of scrolling sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The controls follow the mouse.
    setMouseTracking(true);
    // entered is only emitted while mouse tracking is on, so the line above is what lets the
    // controls follow the pointer.
    connect(this, &QAbstractItemView::entered, this, &BuySellListView::show_editor);
}

void BuySellListView::set_lines(BuySellModel *model, BuySellLineDelegate *delegate)
{
    m_model = model;
    m_delegate = delegate;
    setModel(model);
    setItemDelegate(delegate);
}

void BuySellListView::show_editor(const QModelIndex &index)
{
    // Same row again: keeps the open editor instead of closing and reopening it on every mouse
    // move inside the row.
    if (m_editor == index)
        return;
    // Only one row holds a persistent editor at a time; an invalid index, such as empty space
    // below the last line, closes it and leaves none.
    if (m_editor.isValid())
        closePersistentEditor(m_editor);
    m_editor = index;
    if (index.isValid())
        openPersistentEditor(index);
}

void BuySellListView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QListView::currentChanged(current, previous);
    // Keyboard moves bring the controls along; moving to no row leaves them where they were.
    if (current.isValid())
        show_editor(current);
}

bool BuySellListView::viewportEvent(QEvent *event)
{
    // Off the list, the controls go back to the row that has the focus.
    if (event->type() == QEvent::Leave)
        show_editor(currentIndex());
    return QListView::viewportEvent(event);
}

void BuySellListView::contextMenuEvent(QContextMenuEvent *event)
{
    // A right click targets the row under the pointer; the menu key or other reasons target the
    // focused row.
    const QModelIndex index =
        event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid() || !m_model) {
        event->ignore();
        return;
    }
    // Without a delegate the menu gets an empty AskInt. The menu deletes itself once closed, so
    // popup does not block and nothing here keeps a pointer to it.
    QMenu *menu = build_line_menu(*m_model, index, m_delegate ? m_delegate->ask_int : AskInt(), this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void BuySellListView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Delete && m_model && currentIndex().isValid()) {
        // Delete removes the focused line from the model and is not passed on to QListView.
        m_model->remove(currentIndex().row());
        return;
    }
    QListView::keyPressEvent(event);
}

void BuySellListView::dragEnterEvent(QDragEnterEvent *event)
{
    if (carries_card(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void BuySellListView::dragMoveEvent(QDragMoveEvent *event)
{
    if (carries_card(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void BuySellListView::dropEvent(QDropEvent *event)
{
    log_line(QStringLiteral("Drop event received"));
    if (!carries_card(event->mimeData()) || !on_card_dropped) {
        event->ignore();
        return;
    }
    // The payload is the card id as UTF-8 text.
    const QString card_id = QString::fromUtf8(event->mimeData()->data(QString::fromLatin1(CARD_MIME_TYPE)));
    log_line(QStringLiteral("Decoded card id from drop: ") + card_id);
    // A false answer, meaning no line was added, leaves the drop ignored, so the source does not
    // see a completed copy.
    if (on_card_dropped(card_id))
        event->acceptProposedAction();
    else
        event->ignore();
}

} // namespace torva
