/*
 * Declares the set tile and the locale-independent number formatter it uses for worth. A tile
 * takes the set by value along with its owned count and worth, and builds every child once in the
 * constructor. The accessors return those children so callers can inspect what is displayed. The
 * two signals report a left press and the context-menu action, and both carry the stored set. The
 * hover and alternate flags together decide what paintEvent draws.
 */
#pragma once

#include "core/records.h"

#include <QColor>
#include <QMetaType>
#include <QSize>
#include <QWidget>

class QLabel;
class QMenu;
class QProgressBar;


namespace torva {

// "1,234.50": thousands separated by commas, two decimals, whatever the locale.
QString format_thousands(double value);

// One set on the Sets tab: logo, name, details, owned bar and worth.
class SetsWidget : public QWidget {
    Q_OBJECT
public:
    // The logo label is fixed to this size, and the same size is passed when the logo image is
    // requested.
    static constexpr QSize LOGO_SIZE{120, 80};

    // alternate selects the faint zebra shade. owned_count and worth are displayed exactly as
    // given.
    SetsWidget(const Set &set, int owned_count, double worth, QWidget *parent = nullptr, bool alternate = false);

    const Set &set() const { return m_set; }
    bool alternate() const { return m_alternate; }
    bool hovered() const { return m_hovered; }

    QLabel *logo_label() const { return m_logo; }
    QLabel *name_label() const { return m_name; }
    QLabel *details_label() const { return m_details; }
    QProgressBar *owned_bar() const { return m_bar; }
    QLabel *owned_label() const { return m_owned; }
    QLabel *worth_label() const { return m_worth; }

    // The menu contextMenuEvent shows; the caller owns it.
    QMenu *build_context_menu(QWidget *parent);

signals:
    // Emitted on a left-button press, not on release.
    void set_clicked(const torva::Set &set);
    void set_update_prices(const torva::Set &set);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // Held by value, so the signals can still pass the set after the caller's copy is gone.
    Set m_set;
    bool m_alternate = false;
    // True between enterEvent and leaveEvent; it makes paintEvent use the hover colour instead of
    // the alternate shade.
    bool m_hovered = false;
    QLabel *m_logo = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_details = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_owned = nullptr;
    QLabel *m_worth = nullptr;
};

} // namespace torva
