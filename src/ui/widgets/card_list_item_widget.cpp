/*
 * Builds a card tile for the inventory grid: picture, name, set, prices, an editable base
 * quantity, stock counts and an add button, inside a frame that lifts on hover. Quantity edits are
 * gathered and emitted once as quantity_changed_signal together with the card as last saved, and
 * take_saved_quantity feeds the stored value back without overwriting an edit in progress. A right
 * click opens an action menu whose choices are emitted as signals, after the relations loader
 * refreshes the card. A double click or drag starting away from the quantity box and add button
 * opens or drags the card, the drag carrying only its id.
 */
#include "ui/widgets/card_list_item_widget.h"

#include "core/bounds.h"
#include "ui/widgets/card_names.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/no_scroll_spinbox.h"

#include <QApplication>
#include <algorithm>
#include <QContextMenuEvent>
#include <QDrag>
#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace torva {

CardListItemWidget::CardListItemWidget(const Card &card, QWidget *parent,
                                       std::function<void(const Card &)> add_callback, int psa_qty, int var_qty,
                                       int hold_qty, int total_qty, const QString &view_mode)
    : QWidget(parent), card_(card), add_callback_(std::move(add_callback)), psa_qty_(psa_qty), var_qty_(var_qty),
      hold_qty_(hold_qty), total_qty_(total_qty)
{
    setAccessibleName(card_title(card_));
    build_ui();
    // After build_ui, because it shows or hides the price badge that build_ui creates.
    set_view_mode(view_mode);

    // Children swallow double-clicks before they could reach the tile.
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);
}

void CardListItemWidget::build_ui()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(0);

    frame_ = new TileFrame(this);
    outer->addWidget(frame_);

    auto *layout = new QVBoxLayout(frame_);
    layout->setContentsMargins(20, 12, 20, 12);
    layout->setSpacing(6);

    image_label_ = centred_label(QStringLiteral("cardImage"), frame_);
    image_label_->setFixedSize(kThumbnailSize);
    image_label_->setAccessibleName(card_.name);
    image_label_->setText(tr("Loading..."));
    layout->addWidget(image_label_, 0, Qt::AlignHCenter);
    load_small_image_for_list_async(image_label_, card_, kThumbnailSize);

    // One line, cut to the tile's width: a wrapped long name ran over the picture.
    auto *name = new ElidedLabel(frame_);
    name->setObjectName(QStringLiteral("cardName"));
    name->setAlignment(Qt::AlignCenter);
    name->set_text(card_.name);
    name_label_ = name;
    layout->addWidget(name_label_);

    set_label_ = centred_label(QStringLiteral("cardMeta"), frame_);
    set_label_->setText(tile_set_line(card_));
    layout->addWidget(set_label_);

    price_badge_ = new PriceBadge(frame_);
    layout->addWidget(price_badge_, 0, Qt::AlignHCenter);

    sticker_label_ = centred_label(QStringLiteral("cardStickerPrice"), frame_);
    layout->addWidget(sticker_label_);
    // Price texts are filled once from the card; set_view_mode decides afterwards whether the
    // badge is visible.
    update_price_labels_from_card();

    auto *qty_row = new QHBoxLayout;
    qty_row->setSpacing(6);
    auto *qty_caption = new QLabel(tr("Base Qty:"), frame_);
    qty_caption->setObjectName(QStringLiteral("cardMeta"));
    quantity_box_ = new NoScrollSpinBox(frame_);
    quantity_box_->setObjectName(QStringLiteral("cardQuantity"));
    quantity_box_->setAccessibleName(tr("Base quantity of %1").arg(card_.name));
    qty_caption->setBuddy(quantity_box_);
    // The editor's bound; a count stored above it is still shown as it is.
    quantity_box_->setRange(0, std::max(bounds::kMaxCopies, card_.plain_stock()));
    {
        // The stored stock is shown, not changed.
        const QSignalBlocker blocker(quantity_box_);
        quantity_box_->setValue(card_.plain_stock());
    }
    // The last value known to be stored; commit_quantity compares against it so an unchanged box
    // saves nothing.
    saved_quantity_ = card_.plain_stock();
    // Typing "12" is one change, saved once the user is done: when the box
    // loses focus, on Enter, or after a short pause.
    quantity_timer_ = new QTimer(this);
    quantity_timer_->setSingleShot(true);
    quantity_timer_->setInterval(kQuantitySaveDelayMs);
    connect(quantity_timer_, &QTimer::timeout, this, &CardListItemWidget::commit_quantity);
    // Each change restarts the single-shot timer; editingFinished, on focus loss or Enter, commits
    // at once, and the timeout commits after the pause. commit_quantity stops the timer, so
    // whichever comes first does the save and the other finds nothing new.
    connect(quantity_box_, &QSpinBox::valueChanged, this, &CardListItemWidget::on_quantity_changed);
    connect(quantity_box_, &QSpinBox::editingFinished, this, &CardListItemWidget::commit_quantity);
    qty_row->addStretch(1);
    qty_row->addWidget(qty_caption);
    qty_row->addWidget(quantity_box_);
    qty_row->addStretch(1);
    layout->addLayout(qty_row);

    inventory_label_ = centred_label(QStringLiteral("cardInventory"), frame_);
    layout->addWidget(inventory_label_);
    refresh_inventory_label();

    add_button_ = new TileButton(tr("Add to List"), frame_);
    add_button_->setAccessibleName(tr("Add %1 to list").arg(card_title(card_)));
    add_button_->setCursor(Qt::PointingHandCursor);
    // An empty callback makes the button do nothing.
    connect(add_button_, &QPushButton::clicked, this, [this] {
        if (add_callback_)
            add_callback_(card_);
    });
    layout->addWidget(add_button_);

    init_hover_lift(frame_);
    apply_card_tile_style(this);
}

void CardListItemWidget::set_relations_loader(std::function<void(Card &)> loader)
{
    relations_loader_ = std::move(loader);
}

void CardListItemWidget::set_view_mode(const QString &view_mode)
{
    view_mode_ = view_mode;
    // Customers see the sticker price only.
    price_badge_->setVisible(view_mode.isEmpty() || view_mode == QLatin1String("Worker"));
}

QString CardListItemWidget::money_text(const std::optional<double> &value)
{
    return torva::money_text(value);
}

void CardListItemWidget::update_price_labels_from_card()
{
    price_badge_->setText(tr("Current: ") + money_text(card_.current_value));
    sticker_label_->setText(tr("Sticker: ") + money_text(card_.sticker_price));
}

void CardListItemWidget::refresh_inventory_label()
{
    inventory_label_->setText(QStringLiteral("Base: %1 | PSA: %2 | H: %3 | V: %4 | Total: %5")
                                  .arg(quantity_box_->value())
                                  .arg(psa_qty_)
                                  .arg(hold_qty_)
                                  .arg(var_qty_)
                                  .arg(total_qty_));
}

void CardListItemWidget::on_quantity_changed(int value)
{
    // The total is rebuilt from the box, not adjusted: box 3 with PSA 1, V 2 and H 0 gives 6,
    // shown before the save happens.
    total_qty_ = value + psa_qty_ + var_qty_ + hold_qty_;
    refresh_inventory_label();
    quantity_timer_->start();
}

void CardListItemWidget::commit_quantity()
{
    quantity_timer_->stop();
    const int value = quantity_box_->value();
    // A box back at the saved value, or a second commit from the other trigger, emits nothing.
    if (value == saved_quantity_)
        return;
    // The card as it was read: the save changes from that quantity.
    Card from = card_;
    // For example saved 2 and box 5: the signal carries the card with quantity 2 and the value 5,
    // and afterwards both card_ and saved_quantity_ hold 5.
    from.quantity = saved_quantity_;
    saved_quantity_ = value;
    card_.quantity = value;
    emit quantity_changed_signal(from, value);
}

void CardListItemWidget::take_saved_quantity(int quantity)
{
    // Stored before the early return, so the next commit compares against the backend's value even
    // while the user is typing.
    saved_quantity_ = quantity;
    card_.quantity = quantity;
    if (quantity_box_->hasFocus() || quantity_timer_->isActive())
        return; // the user is typing here; their value wins the next save
    // Blocked so setting the box neither restarts the timer nor counts as a user edit.
    const QSignalBlocker blocker(quantity_box_);
    quantity_box_->setValue(quantity);
    total_qty_ = quantity + psa_qty_ + var_qty_ + hold_qty_;
    refresh_inventory_label();
}

QMenu *CardListItemWidget::build_context_menu(QWidget *parent)
{
    // Stock rows change behind the list's back; read them fresh.
    if (relations_loader_)
        relations_loader_(card_);

    auto *menu = new QMenu(parent);
    menu->setAccessibleName(tr("Actions for %1").arg(card_title(card_)));
    menu->addAction(tr("View Details"), this, [this] { emit details_requested(card_); });
    menu->addAction(tr("Price"), this, [this] { emit price_requested(card_); });
    menu->addAction(tr("Edit"), this, [this] { emit edit_requested(card_); });
    menu->addAction(tr("Hold"), this, [this] { emit hold_requested(card_); });

    if (!card_.variants.isEmpty()) {
        QMenu *variants = menu->addMenu(tr("Add Variant"));
        for (const CardVariant &variant : card_.variants) {
            const QString name = variant.name;
            // Each variant shows its count, 0 when unknown; name and grade are copied into the
            // lambdas so each action keeps its own value after the loop.
            variants->addAction(tr("%1 (qty %2)").arg(name).arg(variant.quantity.value_or(0)), this,
                                [this, name] { emit add_variant_requested(card_, name); });
        }
    }
    if (!card_.psa_entries.isEmpty()) {
        QMenu *graded = menu->addMenu(tr("Add PSA"));
        for (const CardPSA &entry : card_.psa_entries) {
            const int grade = entry.grade;
            graded->addAction(tr("PSA %1").arg(grade), this, [this, grade] { emit add_psa_requested(card_, grade); });
        }
    }

    menu->addAction(tr("Price Variants"), this, [this] { emit price_variants_requested(card_); });
    menu->addAction(tr("Price PSA's"), this, [this] { emit price_psa_requested(card_); });
    return menu;
}

void CardListItemWidget::contextMenuEvent(QContextMenuEvent *event)
{
    QPointer<QMenu> menu = build_context_menu(this);
    // exec blocks until the menu closes; if it was deleted meanwhile the QPointer is null, and
    // deleting null does nothing.
    menu->exec(event->globalPos());
    // A handler may have rebuilt the list and taken the menu with the tile.
    delete menu.data();
    event->accept();
}

QMimeData *CardListItemWidget::make_card_mime(const Card &card)
{
    auto *mime = new QMimeData;
    // Only the id travels; the receiving list reads the card itself.
    mime->setData(QString::fromLatin1(CARD_MIME_TYPE), card.id.toUtf8());
    return mime;
}

bool CardListItemWidget::owned_by_control(QObject *watched) const
{
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return false;
    // Covers the quantity box and add button and any widget inside them, such as the spin box's
    // line edit.
    for (QWidget *control : {static_cast<QWidget *>(quantity_box_), static_cast<QWidget *>(add_button_)})
        if (widget == control || control->isAncestorOf(widget))
            return true;
    return false;
}

bool CardListItemWidget::on_control(QWidget *widget, const QPoint &pos) const
{
    // A click a control leaves unhandled travels up through its parents;
    // the point still tells where it started.
    QWidget *hit = widget->childAt(pos);
    // childAt takes a point relative to widget; when no child is there, the widget itself is
    // tested.
    return owned_by_control(hit ? hit : widget);
}

bool CardListItemWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        auto *widget = qobject_cast<QWidget *>(watched);
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Double clicks on a control go on to that control; anywhere else on the tile they emit
        // double_clicked and are consumed.
        if (widget && !on_control(widget, mouse->position().toPoint())) {
            emit double_clicked(card_);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CardListItemWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (on_control(this, event->position().toPoint())) {
        // Ignored so the tile does not claim a double click that belongs to a control.
        event->ignore();
        return;
    }
    emit double_clicked(card_);
    event->accept();
}

void CardListItemWidget::mousePressEvent(QMouseEvent *event)
{
    // Records a possible drag start only for left presses away from the controls, so pressing in
    // the spin box never starts a drag.
    if (event->button() == Qt::LeftButton && !on_control(this, event->position().toPoint()))
        press_pos_ = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void CardListItemWidget::mouseMoveEvent(QMouseEvent *event)
{
    // No recorded press, or the left button no longer held: ordinary move handling.
    if (!press_pos_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // Below the platform's drag distance nothing happens yet, so a click with a small tremor stays
    // a click.
    if ((event->position().toPoint() - *press_pos_).manhattanLength() < QApplication::startDragDistance())
        return;
    // Cleared before the drag starts so later moves cannot begin a second drag.
    press_pos_.reset();
    start_drag();
}

void CardListItemWidget::mouseReleaseEvent(QMouseEvent *event)
{
    press_pos_.reset();
    QWidget::mouseReleaseEvent(event);
}

void CardListItemWidget::start_drag()
{
    auto *drag = new QDrag(this);
    drag->setMimeData(make_card_mime(card_));
    const QPixmap picture = image_label_->pixmap();
    // The drag image is the thumbnail shrunk to 80 pixels wide, used only once a picture has
    // loaded.
    if (!picture.isNull())
        drag->setPixmap(picture.scaledToWidth(80, Qt::SmoothTransformation));
    // Only copying is offered, matching the list's default drop action.
    drag->exec(Qt::CopyAction);
}

void CardListItemWidget::enterEvent(QEnterEvent *event)
{
    animate_lift(true);
    QWidget::enterEvent(event);
}

void CardListItemWidget::leaveEvent(QEvent *event)
{
    animate_lift(false);
    QWidget::leaveEvent(event);
}

} // namespace torva
