#pragma once

#include "core/records.h"
#include "ui/models/card_list_model.h"
#include "ui/widgets/hover_lift.h"

#include <QMetaType>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QContextMenuEvent;
class QEnterEvent;
class QFrame;
class QLabel;
class QMenu;
class QMimeData;
class QMouseEvent;
class QPushButton;
class QTimer;

namespace torva {

class NoScrollSpinBox;

// One card of the inventory list: picture, name, set, prices, plain stock
// box, stock summary and an "Add to List" button.
class CardListItemWidget : public QWidget, public HoverLift {
    Q_OBJECT

public:
    CardListItemWidget(const Card &card, QWidget *parent = nullptr,
                       std::function<void(const Card &)> add_callback = {}, int psa_qty = 0, int var_qty = 0,
                       int hold_qty = 0, int total_qty = 0, const QString &view_mode = QStringLiteral("Worker"));

    const Card &card() const { return card_; }
    Card &card() { return card_; }

    // Fills card.psa_entries and card.variants when the context menu opens.
    void set_relations_loader(std::function<void(Card &)> loader);
    // The base quantity was saved elsewhere (another tile of the card): the
    // next change here starts from it, and an idle box shows it.
    void take_saved_quantity(int quantity);

    // How long typing may pause before a typed quantity is saved.
    static constexpr int kQuantitySaveDelayMs = 800;

    // "Worker" (or empty) shows the price badge; any other mode hides it.
    void set_view_mode(const QString &view_mode);
    QString view_mode() const { return view_mode_; }

    void update_price_labels_from_card();
    void refresh_inventory_label();

    // The menu contextMenuEvent shows; the caller owns it.
    QMenu *build_context_menu(QWidget *parent);

    static QMimeData *make_card_mime(const Card &card);
    // "$12.50", or "$ --" when there is no price.
    static QString money_text(const std::optional<double> &value);

    QFrame *tile_frame() const { return frame_; }
    QLabel *image_label() const { return image_label_; }
    QLabel *name_label() const { return name_label_; }
    QLabel *set_label() const { return set_label_; }
    QLabel *price_badge() const { return price_badge_; }
    QLabel *sticker_label() const { return sticker_label_; }
    QLabel *inventory_label() const { return inventory_label_; }
    NoScrollSpinBox *quantity_box() const { return quantity_box_; }
    QPushButton *add_button() const { return add_button_; }

signals:
    void double_clicked(const torva::Card &card);
    void quantity_changed_signal(const torva::Card &card, int quantity);
    void details_requested(const torva::Card &card);
    void price_requested(const torva::Card &card);
    void edit_requested(const torva::Card &card);
    void hold_requested(const torva::Card &card);
    void add_variant_requested(const torva::Card &card, const QString &name);
    void add_psa_requested(const torva::Card &card, int grade);
    void price_variants_requested(const torva::Card &card);
    void price_psa_requested(const torva::Card &card);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void build_ui();
    void on_quantity_changed(int value);
    // Sends the typed quantity once, with the value it changes from.
    void commit_quantity();
    bool owned_by_control(QObject *watched) const;
    bool on_control(QWidget *widget, const QPoint &pos) const;
    void start_drag();

    Card card_;
    std::function<void(const Card &)> add_callback_;
    std::function<void(Card &)> relations_loader_;
    int psa_qty_ = 0;
    int var_qty_ = 0;
    int hold_qty_ = 0;
    int total_qty_ = 0;
    QString view_mode_;
    std::optional<QPoint> press_pos_;

    QFrame *frame_ = nullptr;
    QLabel *image_label_ = nullptr;
    QLabel *name_label_ = nullptr;
    QLabel *set_label_ = nullptr;
    QLabel *price_badge_ = nullptr;
    QLabel *sticker_label_ = nullptr;
    QLabel *inventory_label_ = nullptr;
    NoScrollSpinBox *quantity_box_ = nullptr;
    QTimer *quantity_timer_ = nullptr;
    int saved_quantity_ = 0; // the stored base quantity the next save changes from
    QPushButton *add_button_ = nullptr;
};

} // namespace torva

