#pragma once

#include "core/records.h"
#include "ui/widgets/card_tile_delegate.h"

#include <QHash>
#include <QList>
#include <QListView>
#include <QPointF>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QVariantAnimation;

namespace torva {

class CardListModel;
class NoScrollSpinBox;
class TileButton;

// A card list (My Cards, Cards) as painted tiles over a CardListModel. The
// quantity box and "Add to List" exist once, over the tile under the pointer
// or the keyboard; stacks open by holding them.
class CardTileView : public QListView {
    Q_OBJECT
public:
    enum class HoldState { NotPressed, Holding, Ready };

    static constexpr int kQuantitySaveDelayMs = 800; // a pause in typing saves
    static constexpr int kLiftMs = 150;
    static constexpr int kHoldMs = 1000;
    static constexpr int kTickMs = 25;
    static constexpr int kPeekMs = 180;
    static constexpr int kSlideMs = 260;
    static constexpr int kOpenedRowHeight = 320; // where an opened copy sits below its stack
    static constexpr int kLayoutBatch = 100;      // tiles laid out before the first paint

    explicit CardTileView(QWidget *parent = nullptr);
    ~CardTileView() override;

    void setModel(QAbstractItemModel *model) override;
    CardListModel *card_model() const;
    CardTileDelegate *tile_delegate() const { return m_delegate; }

    // "Worker" (or empty) shows the current-price badge.
    void set_view_mode(const QString &mode);
    QString view_mode() const { return m_delegate->view_mode(); }
    // Fills psa_entries and variants before the card menu opens.
    void set_relations_loader(std::function<void(Card &)> loader);

    // A centred text over the empty list ("{objectName}EmptyText"); empty hides it.
    void set_empty_text(const QString &text);
    QString empty_text() const;

    // The card menu of a row, as the right button opens it; the caller owns it.
    QMenu *build_context_menu(const QModelIndex &index, QWidget *parent);

    // The live controls and the row they sit on (-1: hidden).
    NoScrollSpinBox *quantity_box() const { return m_quantity_box; }
    QPushButton *add_button() const;
    int controls_row() const { return m_controls_row; }
    // Saves a typed quantity now rather than after the pause.
    void commit_quantity();

    // What moves on a row now, as the delegate paints it.
    TileMotion motion_of(const QModelIndex &index) const;
    QVariantAnimation *lift_animation(int row) const;
    QVariantAnimation *peek_animation(int row) const;

    HoldState hold_state() const { return m_hold_state; }
    int hold_row() const { return m_hold_row; }
    int hold_start() const { return m_hold_start; }
    QTimer *hold_timer() const { return m_hold_timer; }
    QTimer *tick_timer() const { return m_tick_timer; }
    QVariantAnimation *slide_animation() const { return m_slide_anim; }
    bool is_transitioning() const { return m_slide_row >= 0; }
    // Milliseconds since midnight; the wall clock unless replaced.
    void set_clock(std::function<int()> clock);

signals:
    void double_clicked(const torva::Card &card);
    void quantity_changed(const torva::Card &from, int quantity);
    void add_requested(const torva::Card &card);
    void details_requested(const torva::Card &card);
    void price_requested(const torva::Card &card);
    void edit_requested(const torva::Card &card);
    void hold_requested(const torva::Card &card);
    void add_variant_requested(const torva::Card &card, const QString &name);
    void add_psa_requested(const torva::Card &card, int grade);
    void price_variants_requested(const torva::Card &card);
    void price_psa_requested(const torva::Card &card);
    void stack_open_requested(const QString &stack_key);
    void stack_open_committed(const QString &stack_key);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    struct RowMotion {
        qreal lift = 0;
        bool hovered = false;
        qreal peek = 0;
        QVariantAnimation *lift_anim = nullptr;
        QVariantAnimation *peek_anim = nullptr;
    };

    bool is_card_row(int row) const;
    bool is_stack_row(int row) const;
    Card card_of(int row) const;
    void update_row(int row);
    void forget_rows();

    void set_hover_row(int row);
    void follow_pointer();
    void animate_lift(int row, bool hovered);
    void update_controls();
    void place_controls(int row);
    void position_controls();
    void on_quantity_edited(int value);
    bool typing() const;

    int now_ms() const;
    void start_hold(int row, const QPoint &pos);
    void cancel_hold();
    void release_hold();
    void animate_peek(int row, qreal target);
    void slide_open(int row, const QString &key);

    CardTileDelegate *m_delegate = nullptr;
    std::function<void(Card &)> m_relations_loader;
    QPointer<QLabel> m_empty_label;

    NoScrollSpinBox *m_quantity_box = nullptr;
    TileButton *m_add_button = nullptr;
    QTimer *m_quantity_timer = nullptr;
    int m_controls_row = -1;
    QString m_controls_card_id;
    int m_saved_quantity = 0; // the stored quantity the next save changes from
    int m_hover_row = -1;
    bool m_keyboard = false; // the keyboard, not the pointer, moved last

    QHash<int, RowMotion> m_motion;
    int m_generation = 0; // counts the times the rows were replaced

    HoldState m_hold_state = HoldState::NotPressed;
    int m_hold_row = -1;
    int m_hold_start = 0;
    QPoint m_press_pos;
    qreal m_ring = 0;
    bool m_ring_shown = false;
    QTimer *m_hold_timer = nullptr;
    QTimer *m_tick_timer = nullptr;
    std::function<int()> m_clock;

    int m_slide_row = -1;
    QVariantAnimation *m_slide_anim = nullptr;
    QList<QPointF> m_slide_from, m_slide_to, m_slides;

    // Paints tiles just beyond the screen between frames, so a scroll copies them.
    void paint_ahead();
    QTimer *m_ahead_timer = nullptr;
};

} // namespace torva
