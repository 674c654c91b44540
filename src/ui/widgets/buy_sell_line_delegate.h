#pragma once

#include <QPersistentModelIndex>
#include <QRect>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;

namespace torva {

class BuySellModel;

// Asks for a whole number: (title, text, preset, minimum, maximum) -> value, or nullopt on Cancel.
using AskInt = std::function<std::optional<int>(const QString &, const QString &, int, int, int)>;

// Where the parts of a line sit in its row: the name and total (taking the
// spare width), the quantity and condition, "Opt" and "X". Painted rows and
// the live editor share it, so a row looks the same with or without controls.
struct LineGeometry {
    QRect label;
    QRect info;
    QRect options;
    QRect remove;
};
LineGeometry line_geometry(const QRect &row, const QWidget *widget, const QString &info_text);
// The height of one line's row.
int line_row_height(const QWidget *widget);

// The line's menu: quantity, bulk rate, a custom whole-dollar price and the
// conditions, acting on the model's row `index`. Owned by `parent`.
QMenu *build_line_menu(BuySellModel &model, const QPersistentModelIndex &index, const AskInt &ask_int,
                       QWidget *parent);
// The "Custom" entry: asks for the unit price in whole dollars, preset to
// the current one cut to dollars.
void ask_custom_line_price(BuySellModel &model, int row, const AskInt &ask_int, QWidget *parent);

// The live controls of one line ("Opt" and "X"), laid over the painted row
// the user is at. It holds no state of its own: it acts on the model's row
// through the model's setters.
class BuySellLineEditor : public QWidget {
    Q_OBJECT
public:
    BuySellLineEditor(BuySellModel &model, const QModelIndex &index, AskInt ask_int, QWidget *parent);

    // Names the controls after the row as the model has it now.
    void refresh();
    QModelIndex index() const { return m_index; }

    QPushButton *options_button() const { return m_options_button; }
    QPushButton *remove_button() const { return m_remove_button; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    BuySellModel &m_model;
    QPersistentModelIndex m_index;
    AskInt m_ask_int;
    QPushButton *m_options_button = nullptr;
    QPushButton *m_remove_button = nullptr;
};

// Paints each buy/sell line; the view opens a BuySellLineEditor only on the
// row the user is at.
class BuySellLineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    BuySellLineDelegate(BuySellModel &model, QObject *parent = nullptr);

    // How the editors' "Custom" entry asks for a price.
    AskInt ask_int;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;

private:
    BuySellModel &m_model;
};

// What fits of `text` in `width`: the head gives way behind "…", `tail` (the
// end of `text`) stays whole; when not even the tail fits, its end does.
QString elide_keeping_tail(const QFontMetrics &metrics, const QString &text, const QString &tail, int width);

} // namespace torva
