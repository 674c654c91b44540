/*
 * Declares PagingBar, a row of paging controls that keeps no page state of its own: it creates its
 * buttons, label and size box and hands them out, so the owner connects their signals and updates
 * the label.
 */
#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace torva {

// "⏮ First", "◀ Prev", the page label, "Next ▶", "Last ⏭", "Page size:" and its box.
class PagingBar : public QWidget {
    Q_OBJECT
public:
    explicit PagingBar(int page_size, QWidget *parent = nullptr);

    QPushButton *first_button() const { return m_first; }
    QPushButton *prev_button() const { return m_prev; }
    QPushButton *next_button() const { return m_next; }
    QPushButton *last_button() const { return m_last; }
    QLabel *page_label() const { return m_label; }
    QComboBox *page_size_combo() const { return m_size; }

private:
    // Children of the bar, created in the constructor.
    QPushButton *m_first;
    QPushButton *m_prev;
    QLabel *m_label;
    QPushButton *m_next;
    QPushButton *m_last;
    QComboBox *m_size;
};

} // namespace torva
