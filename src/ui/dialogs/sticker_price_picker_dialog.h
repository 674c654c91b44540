#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <optional>

class QDoubleSpinBox;
class QPushButton;
class QTableWidget;

namespace torva {

// One variant offered in the picker.
struct StickerPriceRow {
    QString name;
    std::optional<double> new_current;     // the price just found, if any
    std::optional<double> current_sticker; // the sticker before the refresh
};

// One table row's choice after OK, in row order.
struct StickerPriceChoice {
    QString name;
    bool apply = false;
    double new_sticker = 0.0;
};

// Lets staff choose new sticker prices for a card's variants.
class StickerPricePickerDialog : public QDialog {
    Q_OBJECT
public:
    StickerPricePickerDialog(QWidget *parent, const QList<StickerPriceRow> &rows);

    QList<StickerPriceChoice> get_results() const;

    void select_all();
    void select_none();
    // Checked rows take their "New Current" amount as sticker.
    void set_sticker_to_new_current();

    QTableWidget *table() const { return m_table; }
    QDoubleSpinBox *sticker_box(int row) const;

private:
    void set_all_checked(bool checked);

    QTableWidget *m_table = nullptr;
    QList<QString> m_names;
};

} // namespace torva
