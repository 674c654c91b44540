/*
 * Shows the rows of a CardListModel as a wrapping grid of tiles and keeps the per-row motion that
 * CardTileDelegate paints. Motion is keyed by row number: hover lift, stack peek, the hold ring
 * and the slide-out cards are stored here, and the delegate reads them back through motion_of on
 * every paint. One live quantity box and one button float over a single card tile, placed from the
 * delegate's card_geometry. Stacks open by press-and-hold or by a key, which emits
 * stack_open_requested, slides the preview cards out and then emits stack_open_committed. Any
 * model change that shifts rows first saves a typed quantity and drops all row-keyed state through
 * forget_rows.
 */
#include "ui/widgets/card_tile_view.h"

#include "core/bounds.h"
#include "ui/models/card_list_model.h"
#include "ui/widgets/card_names.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/no_scroll_spinbox.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDrag>
#include <QElapsedTimer>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QSignalBlocker>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace torva {

namespace {

// The fan of a held stack spreads this far over the next cell at most.
constexpr int kFanReach = CardTileDelegate::kFanStep * CardTileDelegate::kMaxPreviews + 1;

// Every lift, peek and slide animation eases out cubically over `duration` ms and is parented to
// the view, so any not deleted earlier go with it.
QVariantAnimation *make_animation(QObject *parent, int duration)
{
    auto *anim = new QVariantAnimation(parent);
    anim->setDuration(duration);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    return anim;
}

} // namespace

CardTileView::CardTileView(QWidget *parent) : QListView(parent)
{
    // As the card lists were laid out: a wrapping grid of fixed tiles.
    setViewMode(QListView::IconMode);
    // Adjust re-lays the grid on each resize, so the wrapping follows the viewport's width.
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setSpacing(4);
    setIconSize(kThumbnailSize);
    // Card and stack tiles differ in size; each size comes from the delegate's sizeHint.
    setUniformItemSizes(false);
    // A whole set is thousands of tiles: the first screenful is laid out and
    // painted before the rest, which follows in batches.
    setLayoutMode(QListView::Batched);
    setBatchSize(kLayoutBatch);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::CopyAction);
    setMouseTracking(true);
    apply_card_list_background(this);

    m_delegate = new CardTileDelegate(this);
    // The delegate pulls motion from the view at paint time; it is the view's child, so `this`
    // outlives the callback.
    m_delegate->set_motion([this](const QModelIndex &index) { return motion_of(index); });
    setItemDelegate(m_delegate);
    // Pictures arrive in bursts: one repaint for each burst.
    auto *repaint = new QTimer(this);
    // Restarting a pending zero-interval single shot does not add a second timeout, so many
    // thumbnail_arrived signals in one event-loop pass end in one viewport update.
    repaint->setSingleShot(true);
    repaint->setInterval(0);
    connect(repaint, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    connect(m_delegate, &CardTileDelegate::thumbnail_arrived, repaint, qOverload<>(&QTimer::start));

    // Restarted after each paint; paint_ahead runs once the event loop is idle again.
    m_ahead_timer = new QTimer(this);
    m_ahead_timer->setSingleShot(true);
    m_ahead_timer->setInterval(0);
    connect(m_ahead_timer, &QTimer::timeout, this, &CardTileView::paint_ahead);

    // A child of the viewport, so its geometry is in the same coordinates as visualRect and
    // card_geometry.
    m_quantity_box = new NoScrollSpinBox(viewport());
    m_quantity_box->setObjectName(QStringLiteral("cardQuantity"));
    m_quantity_box->hide();
    m_quantity_timer = new QTimer(this);
    m_quantity_timer->setSingleShot(true);
    m_quantity_timer->setInterval(kQuantitySaveDelayMs);
    // Typing "12" is one change, saved once the user is done: when the box
    // loses focus, on Enter, or after a short pause.
    connect(m_quantity_timer, &QTimer::timeout, this, &CardTileView::commit_quantity);
    // Each step or keystroke restarts the pause timer; nothing is saved until commit_quantity.
    connect(m_quantity_box, &QSpinBox::valueChanged, this, &CardTileView::on_quantity_edited);
    connect(m_quantity_box, &QSpinBox::editingFinished, this, [this] {
        commit_quantity();
        // Done typing: the box may follow the pointer again.
        QTimer::singleShot(0, this, [this] { update_controls(); });
    });

    m_add_button = new TileButton(tr("Add to List"), viewport());
    m_add_button->setCursor(Qt::PointingHandCursor);
    m_add_button->hide();
    connect(m_add_button, &QPushButton::clicked, this, [this] {
        // The row may have changed between placing the button and the click; only a card row
        // emits.
        if (is_card_row(m_controls_row))
            emit add_requested(card_of(m_controls_row));
    });

    m_hold_timer = new QTimer(this);
    m_hold_timer->setSingleShot(true);
    m_hold_timer->setInterval(kHoldMs);
    // After kHoldMs of holding, the stack becomes Ready and the ring is repainted; a release
    // before then cancels.
    connect(m_hold_timer, &QTimer::timeout, this, [this] {
        // A hold released or cancelled just before the timeout leaves nothing to mark.
        if (m_hold_state != HoldState::Holding)
            return;
        m_hold_state = HoldState::Ready;
        update_row(m_hold_row);
    });
    m_tick_timer = new QTimer(this);
    m_tick_timer->setInterval(kTickMs);
    // Repeating: fills the ring as a fraction of kHoldMs, e.g. half of kHoldMs elapsed gives 0.5,
    // capped at 1.
    connect(m_tick_timer, &QTimer::timeout, this, [this] {
        // A hold across midnight would count backwards.
        const int elapsed = std::max(0, now_ms() - m_hold_start);
        m_ring = std::min<qreal>(1, elapsed / static_cast<qreal>(kHoldMs));
        update_row(m_hold_row);
    });
}

CardTileView::~CardTileView() = default;

void CardTileView::setModel(QAbstractItemModel *model)
{
    // Drops every connection from the old model to this view, including the lambdas below, so a
    // replaced model no longer resets this view's state.
    if (QAbstractItemModel *old = this->model())
        disconnect(old, nullptr, this, nullptr);
    forget_rows();
    QListView::setModel(model);
    if (!model)
        return;
    // A reset replaces every row, so row-keyed motion and the controls' row are dropped.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // A typed quantity is saved before its row goes.
        commit_quantity();
        forget_rows();
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        m_delegate->forget_failed_thumbnails();
        // The pointer may rest on a new tile now.
        QTimer::singleShot(0, this, [this] { follow_pointer(); });
    });
    // Inserting or removing shifts row numbers, which key m_motion, m_hold_row, m_slide_row and
    // m_controls_row, so all of it is dropped before the shift.
    for (auto signal : {&QAbstractItemModel::rowsAboutToBeInserted, &QAbstractItemModel::rowsAboutToBeRemoved}) {
        connect(model, signal, this, [this] {
            commit_quantity();
            forget_rows();
        });
    }
}

QPushButton *CardTileView::add_button() const
{
    return m_add_button;
}

CardListModel *CardTileView::card_model() const
{
    // Null for any other model type; is_card_row and is_stack_row then return false.
    return qobject_cast<CardListModel *>(model());
}

void CardTileView::set_view_mode(const QString &mode)
{
    m_delegate->set_view_mode(mode);
    scheduleDelayedItemsLayout();
    viewport()->update();
}

void CardTileView::set_relations_loader(std::function<void(Card &)> loader)
{
    m_relations_loader = std::move(loader);
}

void CardTileView::set_clock(std::function<int()> clock)
{
    m_clock = std::move(clock);
}

int CardTileView::now_ms() const
{
    // An injected clock replaces the wall time; otherwise milliseconds since local midnight, which
    // start again at zero at midnight.
    return m_clock ? m_clock() : QTime::currentTime().msecsSinceStartOfDay();
}

// ---------------------------------------------------------------- rows

bool CardTileView::is_card_row(int row) const
{
    // Any kind other than Stack counts as a card; an out-of-range row or a model that is not a
    // CardListModel gives false.
    const CardListModel *m = card_model();
    return m && row >= 0 && row < m->rowCount() && m->row_at(row).kind != CardRow::Kind::Stack;
}

bool CardTileView::is_stack_row(int row) const
{
    const CardListModel *m = card_model();
    return m && row >= 0 && row < m->rowCount() && m->row_at(row).kind == CardRow::Kind::Stack;
}

Card CardTileView::card_of(int row) const
{
    // Unchecked: the caller must know `row` is a valid row of a CardListModel.
    return card_model()->row_at(row).card;
}

void CardTileView::update_row(int row)
{
    if (!model() || row < 0 || row >= model()->rowCount())
        return;
    // A stack's fan is drawn past the tile's right edge, so its repaint area is widened by
    // kFanReach, i.e. 18 * 3 + 1 = 55 px.
    QRect rect = visualRect(model()->index(row, 0));
    if (is_stack_row(row))
        rect.setWidth(rect.width() + kFanReach);
    viewport()->update(rect);
}

void CardTileView::forget_rows()
{
    // release_hold compares this counter across its emit to learn whether the list was rebuilt
    // meanwhile.
    ++m_generation;
    for (const RowMotion &motion : std::as_const(m_motion)) {
        // Deleted now rather than later, so no pending valueChanged can write into a row number
        // that now names another tile.
        delete motion.lift_anim;
        delete motion.peek_anim;
    }
    m_motion.clear();
    m_hold_timer->stop();
    m_tick_timer->stop();
    m_hold_state = HoldState::NotPressed;
    m_hold_row = -1;
    m_ring = 0;
    m_ring_shown = false;
    // A slide whose tile went ends with it, as the tile's own animation did.
    delete m_slide_anim;
    m_slide_anim = nullptr;
    m_slide_row = -1;
    m_slides.clear();
    m_hover_row = -1;
    m_quantity_timer->stop();
    m_controls_row = -1;
    m_controls_card_id.clear();
    // Focus leaves the box and button before they hide, so keys do not go to a hidden control.
    if (m_quantity_box->hasFocus() || m_add_button->hasFocus())
        setFocus(Qt::OtherFocusReason);
    m_quantity_box->hide();
    m_add_button->hide();
}

TileMotion CardTileView::motion_of(const QModelIndex &index) const
{
    // A row without a motion entry is at rest: no lift, no hover, closed fan.
    TileMotion motion;
    if (!index.isValid())
        return motion;
    const int row = index.row();
    const auto it = m_motion.constFind(row);
    if (it != m_motion.constEnd()) {
        motion.lift = it->lift;
        motion.hovered = it->hovered;
        motion.peek = it->peek;
    }
    if (row == m_hold_row) {
        motion.ring_shown = m_ring_shown;
        motion.ring = m_ring;
        motion.ready = m_hold_state == HoldState::Ready;
    }
    if (row == m_slide_row)
        motion.slides = m_slides;
    // Only while the box is shown; the delegate then paints the typed value, not the stored one.
    if (row == m_controls_row && !m_quantity_box->isHidden())
        motion.typed_quantity = m_quantity_box->value();
    return motion;
}

QVariantAnimation *CardTileView::lift_animation(int row) const
{
    // value() on a missing row gives a default RowMotion without inserting one.
    return m_motion.value(row).lift_anim;
}

QVariantAnimation *CardTileView::peek_animation(int row) const
{
    return m_motion.value(row).peek_anim;
}

// ---------------------------------------------------------------- hover lift

void CardTileView::animate_lift(int row, bool hovered)
{
    if (!model() || row < 0 || row >= model()->rowCount())
        return;
    // operator[] creates the row's entry on first hover.
    RowMotion &motion = m_motion[row];
    // The darker shadow comes and goes at once; size and drop follow.
    motion.hovered = hovered;
    if (!motion.lift_anim) {
        motion.lift_anim = make_animation(this, kLiftMs);
        // Capturing `row` holds because forget_rows deletes these animations whenever rows shift.
        connect(motion.lift_anim, &QVariantAnimation::valueChanged, this, [this, row](const QVariant &value) {
            m_motion[row].lift = value.toReal();
            update_row(row);
        });
    }
    // From wherever it is now, so a quick in-and-out reverses smoothly.
    motion.lift_anim->stop();
    motion.lift_anim->setStartValue(motion.lift);
    motion.lift_anim->setEndValue(hovered ? 1.0 : 0.0);
    motion.lift_anim->start();
    update_row(row);
}

// -1 means no tile is hovered; the old tile sinks, the new one lifts, and the controls follow.
void CardTileView::set_hover_row(int row)
{
    if (row == m_hover_row)
        return;
    const int old = m_hover_row;
    m_hover_row = row;
    if (old >= 0)
        animate_lift(old, false);
    if (row >= 0)
        animate_lift(row, true);
    update_controls();
}

void CardTileView::follow_pointer()
{
    // A tile shown under a resting pointer is hovered, as a tile widget was.
    const QPoint global = QCursor::pos();
    // widgetAt confirms nothing, such as a popup or another window, lies over the viewport at the
    // pointer; in a gap between tiles indexAt gives row -1.
    QWidget *under = QApplication::widgetAt(global);
    if (under && (under == viewport() || viewport()->isAncestorOf(under)))
        set_hover_row(indexAt(viewport()->mapFromGlobal(global)).row());
}

bool CardTileView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Leave)
        set_hover_row(-1);
    else if (event->type() == QEvent::Enter)
        follow_pointer();
    return QListView::viewportEvent(event);
}

// ---------------------------------------------------------------- live controls

bool CardTileView::typing() const
{
    // True while the box has focus or an edit still waits for its save pause.
    return m_quantity_box->hasFocus() || m_quantity_timer->isActive();
}

void CardTileView::update_controls()
{
    // The controls go to the current row when the keyboard drives and the view or a control has
    // focus, else to the hovered row, else stay on their row while typing goes on; a stack row
    // means none.
    int target = -1;
    const bool focused = hasFocus() || m_quantity_box->hasFocus() || m_add_button->hasFocus();
    if (m_keyboard && focused)
        target = currentIndex().row();
    else if (m_hover_row >= 0)
        target = m_hover_row;
    else if (typing())
        target = m_controls_row; // the pointer left while typing: the box stays until it is done
    if (!is_card_row(target))
        target = -1;
    // Same row: only moved, so the box keeps its typed value and nothing is committed.
    if (target == m_controls_row) {
        position_controls();
        return;
    }
    place_controls(target);
}

void CardTileView::place_controls(int row)
{
    const int old = m_controls_row;
    if (old >= 0) {
        // A value typed on the old tile is saved before the box moves to the new one.
        commit_quantity();
        update_row(old);
    }
    // Keys meant for one tile must not change the next one.
    if (m_quantity_box->hasFocus() || m_add_button->hasFocus())
        setFocus(Qt::OtherFocusReason);
    m_controls_row = row;
    if (row < 0) {
        m_controls_card_id.clear();
        m_quantity_box->hide();
        m_add_button->hide();
        return;
    }
    const Card card = card_of(row);
    m_controls_card_id = card.id;
    // The baseline commit_quantity compares against; only a different value emits.
    m_saved_quantity = card.plain_stock();
    {
        // The stored stock is shown, not changed.
        const QSignalBlocker blocker(m_quantity_box);
        // The editor's bound; a count stored above it is still shown as it is.
        m_quantity_box->setRange(0, std::max(bounds::kMaxCopies, card.plain_stock()));
        m_quantity_box->setValue(card.plain_stock());
    }
    m_quantity_box->setAccessibleName(tr("Base quantity of %1").arg(card.name));
    m_add_button->setAccessibleName(tr("Add %1 to list").arg(card_title(card)));
    position_controls();
    m_quantity_box->show();
    m_add_button->show();
    update_row(row);
}

void CardTileView::position_controls()
{
    if (!is_card_row(m_controls_row))
        return;
    const QModelIndex index = model()->index(m_controls_row, 0);
    // Recomputed from visualRect, so it is called again after each scroll and layout change.
    const CardTileGeometry g =
        m_delegate->card_geometry(card_model()->row_at(index), visualRect(index), font());
    m_quantity_box->setGeometry(g.quantity);
    m_add_button->setGeometry(g.button);
}

void CardTileView::on_quantity_edited(int)
{
    m_quantity_timer->start();
    update_row(m_controls_row);
}

void CardTileView::commit_quantity()
{
    m_quantity_timer->stop();
    // The row number may now hold a different card; a value typed for the old card is dropped.
    if (!is_card_row(m_controls_row) || card_of(m_controls_row).id != m_controls_card_id)
        return;
    const int value = m_quantity_box->value();
    if (value == m_saved_quantity)
        return;
    // The card as it was read: the save changes from that quantity.
    Card from = card_of(m_controls_row);
    // Example: stored 3, typed 12: emits (card with quantity 3, 12) and the baseline becomes 12,
    // so a second commit without changes emits nothing.
    from.quantity = m_saved_quantity;
    m_saved_quantity = value;
    emit quantity_changed(from, value);
}

void CardTileView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    // Only a change covering the controls' row, still a card row, touches the box.
    if (m_controls_row < topLeft.row() || m_controls_row > bottomRight.row() || !is_card_row(m_controls_row))
        return;
    // Saved elsewhere (another tile of the card, a flow): the next change
    // here starts from it, and an idle box shows it.
    const Card card = card_of(m_controls_row);
    if (card.id != m_controls_card_id)
        return;
    m_saved_quantity = card.plain_stock();
    if (typing())
        return; // the user's value wins the next save
    const QSignalBlocker blocker(m_quantity_box);
    m_quantity_box->setRange(0, std::max(bounds::kMaxCopies, card.plain_stock()));
    m_quantity_box->setValue(card.plain_stock());
}

void CardTileView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    position_controls();
}

void CardTileView::updateGeometries()
{
    QListView::updateGeometries();
    position_controls();
}

void CardTileView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QListView::currentChanged(current, previous);
    update_controls();
}

// Any key switches the controls to follow the current index rather than the pointer.
void CardTileView::keyPressEvent(QKeyEvent *event)
{
    m_keyboard = true;
    if (event->key() == Qt::Key_Menu) {
        // The menu key opens the current tile's menu at the tile's centre, mapped to screen
        // coordinates.
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, visualRect(currentIndex()).center(),
                               viewport()->mapToGlobal(visualRect(currentIndex()).center()));
        contextMenuEvent(&menu);
        return;
    }
    const int row = currentIndex().row();
    const bool open_key = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                          event->key() == Qt::Key_Space;
    // Return, Enter or Space on a stack opens it at once, without the ring: the fan spreads and
    // release_hold slides the cards out; auto-repeat is ignored and nothing starts while
    // is_transitioning() is true.
    if (open_key && is_stack_row(row) && !event->isAutoRepeat()) {
        // Holding is for the pointer; from the keyboard a stack opens at once.
        event->accept();
        if (is_transitioning())
            return;
        m_hold_row = row;
        animate_peek(row, 1.0);
        release_hold();
        return;
    }
    QListView::keyPressEvent(event);
    update_controls();
}

void CardTileView::focusInEvent(QFocusEvent *event)
{
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
        m_keyboard = true;
        // Tabbing into an empty selection picks the first row so the controls have a tile to sit
        // on.
        if (!currentIndex().isValid() && model() && model()->rowCount() > 0)
            setCurrentIndex(model()->index(0, 0));
    }
    QListView::focusInEvent(event);
    update_controls();
}

void CardTileView::focusOutEvent(QFocusEvent *event)
{
    QListView::focusOutEvent(event);
    // Focus moving into the tile's own controls keeps them where they are.
    QTimer::singleShot(0, this, [this] { update_controls(); });
}

// ---------------------------------------------------------------- mouse

void CardTileView::mousePressEvent(QMouseEvent *event)
{
    m_keyboard = false;
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (index.isValid() && is_stack_row(index.row())) {
        // A stack is held, never selected or dragged.
        event->accept();
        if (is_transitioning() || event->button() != Qt::LeftButton)
            return;
        // NoUpdate moves the current index for the keyboard without selecting the stack.
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        start_hold(index.row(), pos);
        return;
    }
    QListView::mousePressEvent(event);
}

void CardTileView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (m_hold_state != HoldState::NotPressed) {
        event->accept();
        // Moving farther than the drag distance with the button down cancels the hold; the base
        // class never sees the move, so no drag or rubber band starts.
        if ((event->buttons() & Qt::LeftButton) &&
            (pos - m_press_pos).manhattanLength() > QApplication::startDragDistance())
            cancel_hold();
        return;
    }
    // Hover follows only a free pointer, so a drag in progress does not move the controls.
    if (event->buttons() == Qt::NoButton) {
        m_keyboard = false;
        set_hover_row(indexAt(pos).row());
    }
    QListView::mouseMoveEvent(event);
}

void CardTileView::mouseReleaseEvent(QMouseEvent *event)
{
    // Any release on a stack is swallowed; only a left release of an active hold acts: Ready
    // opens, anything earlier folds the fan back.
    if (m_hold_state != HoldState::NotPressed || is_stack_row(indexAt(event->position().toPoint()).row())) {
        event->accept();
        if (event->button() != Qt::LeftButton || m_hold_state == HoldState::NotPressed)
            return;
        if (m_hold_state == HoldState::Ready)
            release_hold();
        else
            cancel_hold();
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void CardTileView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Not passed on: the base class would take it as a second press.
    event->accept();
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || !card_model())
        return;
    const CardRow &row = card_model()->row_at(index);
    if (row.kind != CardRow::Kind::Stack) {
        // The drawn box and button are controls, even where no live one sits.
        const CardTileGeometry g = m_delegate->card_geometry(row, visualRect(index), font());
        const QPoint pos = event->position().toPoint();
        if (g.quantity.contains(pos) || g.button.contains(pos))
            return;
    }
    emit double_clicked(row.card);
}

void CardTileView::startDrag(Qt::DropActions)
{
    // Drags the current row, which the base press made current; stacks never are dragged.
    const QModelIndex index = currentIndex();
    if (!is_card_row(index.row()))
        return;
    QMimeData *mime = model()->mimeData({index});
    if (!mime)
        return;
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    QPixmap picture = m_delegate->thumbnail(card_of(index.row()));
    if (picture.isNull())
        picture = placeholder(kThumbnailSize);
    if (!picture.isNull())
        drag->setPixmap(picture.scaledToWidth(80, Qt::SmoothTransformation));
    // Blocks in a nested event loop until the drop ends; only copying is offered.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

// ---------------------------------------------------------------- card menu

QMenu *CardTileView::build_context_menu(const QModelIndex &index, QWidget *parent)
{
    // Stacks and empty space have no menu; the caller owns the returned menu.
    if (!index.isValid() || !is_card_row(index.row()))
        return nullptr;
    Card card = card_of(index.row());
    // Stock rows change behind the list's back; read them fresh.
    if (m_relations_loader)
        m_relations_loader(card);

    auto *menu = new QMenu(parent);
    menu->setAccessibleName(tr("Actions for %1").arg(card_title(card)));
    menu->addAction(tr("View Details"), this, [this, card] { emit details_requested(card); });
    menu->addAction(tr("Price"), this, [this, card] { emit price_requested(card); });
    menu->addAction(tr("Edit"), this, [this, card] { emit edit_requested(card); });
    menu->addAction(tr("Hold"), this, [this, card] { emit hold_requested(card); });

    // Each action captures its own copy of the card and the variant name or grade, so later list
    // changes do not alter what the action sends.
    if (!card.variants.isEmpty()) {
        QMenu *variants = menu->addMenu(tr("Add Variant"));
        for (const CardVariant &variant : card.variants) {
            const QString name = variant.name;
            // A variant without a stored quantity is listed as qty 0.
            variants->addAction(tr("%1 (qty %2)").arg(name).arg(variant.quantity.value_or(0)), this,
                                [this, card, name] { emit add_variant_requested(card, name); });
        }
    }
    if (!card.psa_entries.isEmpty()) {
        QMenu *graded = menu->addMenu(tr("Add PSA"));
        for (const CardPSA &entry : card.psa_entries) {
            const int grade = entry.grade;
            graded->addAction(tr("PSA %1").arg(grade), this,
                              [this, card, grade] { emit add_psa_requested(card, grade); });
        }
    }

    menu->addAction(tr("Price Variants"), this, [this, card] { emit price_variants_requested(card); });
    menu->addAction(tr("Price PSA's"), this, [this, card] { emit price_psa_requested(card); });
    return menu;
}

void CardTileView::contextMenuEvent(QContextMenuEvent *event)
{
    // A keyboard menu event has no pointer position, so the current tile is used.
    const QModelIndex index =
        event->reason() == QContextMenuEvent::Keyboard ? currentIndex() : indexAt(event->pos());
    event->accept();
    QPointer<QMenu> menu = build_context_menu(index, this);
    if (!menu)
        return;
    menu->exec(event->globalPos());
    // A handler may have taken the view down with the menu.
    delete menu.data();
}

// ---------------------------------------------------------------- stacks

void CardTileView::start_hold(int row, const QPoint &pos)
{
    // Pressing another stack while one is held folds the first one back.
    if (m_hold_state != HoldState::NotPressed && m_hold_row != row)
        cancel_hold();
    m_hold_row = row;
    m_hold_state = HoldState::Holding;
    m_press_pos = pos;
    m_hold_start = now_ms();
    m_ring = 0;
    // The ring starts empty and fills on each tick of the tick timer.
    m_ring_shown = true;
    m_hold_timer->start();
    m_tick_timer->start();
    animate_peek(row, 1.0);
    update_row(row);
}

void CardTileView::cancel_hold()
{
    // m_hold_row stays set; update_row ignores -1 for a hold that never started.
    const int row = m_hold_row;
    m_hold_state = HoldState::NotPressed;
    m_hold_timer->stop();
    m_tick_timer->stop();
    m_ring = 0;
    m_ring_shown = false;
    if (row >= 0)
        animate_peek(row, 0.0);
    update_row(row);
}

void CardTileView::release_hold()
{
    const int row = m_hold_row;
    // The fan stays open for the cards to slide out of it.
    m_hold_state = HoldState::NotPressed;
    m_hold_timer->stop();
    m_tick_timer->stop();
    m_ring_shown = false;
    update_row(row);
    // Read before the emit, since the handler may change the model.
    const QString key = card_model()->row_at(row).stack_key;
    const int generation = m_generation;
    emit stack_open_requested(key);
    // The handler may have rebuilt the list; a stack no longer shown opens without the slide.
    if (generation != m_generation) {
        // Either way stack_open_committed follows stack_open_requested exactly once per release
        // that reaches this point.
        emit stack_open_committed(key);
        return;
    }
    slide_open(row, key);
}

void CardTileView::animate_peek(int row, qreal target)
{
    // Unlike animate_lift this does not check the row; callers pass a shown stack row.
    RowMotion &motion = m_motion[row];
    if (!motion.peek_anim) {
        motion.peek_anim = make_animation(this, kPeekMs);
        connect(motion.peek_anim, &QVariantAnimation::valueChanged, this, [this, row](const QVariant &value) {
            m_motion[row].peek = value.toReal();
            update_row(row);
        });
    }
    motion.peek_anim->stop();
    motion.peek_anim->setStartValue(motion.peek);
    motion.peek_anim->setEndValue(target);
    motion.peek_anim->start();
}

void CardTileView::slide_open(int row, const QString &key)
{
    const CardRow &stack = card_model()->row_at(row);
    const int sliding = CardTileDelegate::preview_count(stack);
    // A stack with no preview cards commits at once, without a slide.
    if (sliding == 0) {
        emit stack_open_committed(key);
        return;
    }
    RowMotion &motion = m_motion[row];
    // The fan is frozen at its current spread so the slide starts from where the cards are drawn.
    if (motion.peek_anim)
        motion.peek_anim->stop();
    // Toward where the opened copies will sit, under the stack and indented.
    const int height = visualRect(model()->index(row, 0)).height();
    m_slide_from.clear();
    m_slide_to.clear();
    for (int k = 0; k < sliding; ++k) {
        m_slide_from << QPointF(CardTileDelegate::preview_position(k + 1, motion.peek));
        // Example: card k=0 ends at (40 + 12, height + 8), just under the tile and indented like
        // an opened copy; each next card kOpenedRowHeight lower.
        m_slide_to << QPointF(CardTileDelegate::kOpenedIndent + 12, height + k * kOpenedRowHeight + 8);
    }
    m_slides = m_slide_from;
    m_slide_row = row;
    delete m_slide_anim;
    m_slide_anim = make_animation(this, kSlideMs);
    m_slide_anim->setStartValue(0.0);
    m_slide_anim->setEndValue(1.0);
    connect(m_slide_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const qreal t = value.toReal();
        for (int k = 0; k < m_slides.size(); ++k)
            m_slides[k] = m_slide_from.at(k) + (m_slide_to.at(k) - m_slide_from.at(k)) * t;
        update_row(m_slide_row);
    });
    connect(m_slide_anim, &QVariantAnimation::finished, this, [this, key] {
        const int done = m_slide_row;
        m_slide_row = -1;
        m_slides.clear();
        // deleteLater because this runs inside the animation's own finished signal.
        m_slide_anim->deleteLater();
        m_slide_anim = nullptr;
        // Closed again, should the list not be rebuilt open.
        m_motion[done].peek = 0;
        update_row(done);
        emit stack_open_committed(key);
    });
    m_slide_anim->start();
}

// ---------------------------------------------------------------- painting

void CardTileView::paintEvent(QPaintEvent *event)
{
    // The base pass paints cells in order, so a later neighbour covers a spread fan; each peeked
    // or sliding stack is painted again on top.
    QListView::paintEvent(event);
    // A spread fan lies over the next cell, as the held tile was raised above it.
    QPainter painter(viewport());
    for (auto it = m_motion.constBegin(); it != m_motion.constEnd(); ++it) {
        if (it->peek <= 0 && it.key() != m_slide_row)
            continue;
        if (!is_stack_row(it.key()))
            continue;
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        const QModelIndex index = model()->index(it.key(), 0);
        option.rect = visualRect(index);
        m_delegate->paint(&painter, option, index);
    }
    m_ahead_timer->start();
}

void CardTileView::paint_ahead()
{
    const CardListModel *m = card_model();
    const QBrush background = viewport()->palette().brush(viewport()->backgroundRole());
    // Kept tiles are painted over one flat colour, so only a solid background allows painting
    // ahead.
    if (!m || m->rowCount() == 0 || background.style() != Qt::SolidPattern)
        return;
    // Half a screen above and below, a few milliseconds at a time: the
    // event loop stays free for the next frame.
    const QRect area = viewport()->rect();
    const int reach = area.height() / 2;
    QSet<int> rows;
    // Probes closer than the narrowest tile (a stack) and its height.
    for (int y = area.top() - reach; y <= area.bottom() + reach; y += CardTileDelegate::kStackHeight / 3) {
        for (int x = area.left(); x <= area.right(); x += CardTileDelegate::kStackWidth / 2) {
            const QModelIndex index = indexAt(QPoint(x, y));
            // The current row and rows with motion are not at rest, so they are not painted ahead.
            if (index.isValid() && index != currentIndex() && !m_motion.contains(index.row()))
                rows.insert(index.row());
        }
    }
    QElapsedTimer clock;
    clock.start();
    for (const int row : std::as_const(rows)) {
        // Stops after 3 ms and continues on the next idle pass, so a long batch does not delay the
        // next frame.
        if (clock.elapsed() >= 3) {
            m_ahead_timer->start();
            return;
        }
        const QModelIndex index = m->index(row, 0);
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect = visualRect(index);
        option.state |= QStyle::State_Enabled;
        option.palette.setCurrentColorGroup(QPalette::Normal);
        m_delegate->paint_ahead(option, index, background.color());
    }
}

// ---------------------------------------------------------------- empty list

void CardTileView::set_empty_text(const QString &text)
{
    // Created on the first non-empty text; an empty text before that needs no label.
    if (!m_empty_label) {
        if (text.isEmpty())
            return;
        QWidget *area = viewport();
        m_empty_label = new QLabel(area);
        m_empty_label->setAlignment(Qt::AlignCenter);
        m_empty_label->setWordWrap(true);
        m_empty_label->setTextFormat(Qt::PlainText);
        m_empty_label->setMargin(24);
        // Across the whole viewport; the tiles are placed by the view itself.
        auto *layout = new QVBoxLayout(area);
        layout->addWidget(m_empty_label);
    }
    // Named after the view, so each view's empty label can be found and styled on its own.
    m_empty_label->setObjectName(objectName() + QStringLiteral("EmptyText"));
    m_empty_label->setText(text);
    m_empty_label->setAccessibleName(text);
    m_empty_label->setVisible(!text.isEmpty());
}

QString CardTileView::empty_text() const
{
    // A hidden label reports no text, even if it still holds the last one set.
    return m_empty_label && !m_empty_label->isHidden() ? m_empty_label->text() : QString();
}

} // namespace torva
