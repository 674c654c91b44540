#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <algorithm>

class QAbstractItemModel;
class QBoxLayout;
class QLabel;
class QPushButton;
class QTableView;
class QWidget;

namespace torva {

// A read-only table of records, one selected row at a time, as the
// customer and ledger lists show them; `stretch_column` takes the spare
// width (-1: the last column).
QTableView *record_table(QAbstractItemModel *model, const QString &object_name, const QString &accessible_name,
                         QWidget *parent, int stretch_column = -1);

// "Previous", "Page 2 / 5 (212 customers)", "Next" under a record table:
// which page is shown, and the steps to the others.
class PageSteps : public QObject {
    Q_OBJECT
public:
    // Adds the buttons and the label to `row`, named `prefix` + "Previous",
    // "Next" and "PageLabel"; `noun` counts the rows ("customers").
    PageSteps(QBoxLayout *row, QWidget *parent, const QString &prefix, const QString &noun, int per_page);

    int page() const { return m_page; }
    int per_page() const { return m_per_page; }
    void set_page(int page) { m_page = std::max(1, page); }
    // The last page for `total` rows (1 when there are none).
    int last(qint64 total) const;
    // Shows the page among `total` rows; false (and the last page chosen)
    // when the page no longer exists and must be read again.
    bool show(qint64 total);

    QLabel *label() const { return m_label; }

signals:
    // The user stepped to another page: read it.
    void page_changed();

private:
    void step(int delta);

    QPushButton *m_prev = nullptr;
    QPushButton *m_next = nullptr;
    QLabel *m_label = nullptr;
    QString m_noun;
    int m_per_page = 50;
    int m_page = 1;
    qint64 m_total = 0;
};

} // namespace torva
