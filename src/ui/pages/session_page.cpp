#include "ui/pages/session_page.h"

#include "services/session_report.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

namespace {

QTableWidget *make_table(QWidget *parent, const QStringList &headers, const QString &name)
{
    auto *table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

QString money_cell(double value)
{
    return QStringLiteral("$") + money2(value);
}

void set_row(QTableWidget *table, int row, const QStringList &cells)
{
    for (int col = 0; col < cells.size(); ++col)
        table->setItem(row, col, new QTableWidgetItem(cells.at(col)));
}

} // namespace

SessionPage::SessionPage(bool server_mode, QWidget *parent) : QWidget(parent), shared(server_mode)
{
    auto *layout = new QVBoxLayout(this);
    if (server_mode) {
        auto *header = new QHBoxLayout;
        m_header = new QLabel(QStringLiteral("Shared session: loading..."), this);
        m_header->setObjectName(QStringLiteral("sharedSessionHeader"));
        m_header->setWordWrap(true);
        m_header->setTextFormat(Qt::RichText);
        header->addWidget(m_header, 1);
        m_refresh = new QPushButton(QStringLiteral("Refresh"), this);
        m_refresh->setObjectName(QStringLiteral("sharedSessionRefreshButton"));
        header->addWidget(m_refresh);
        m_end = new QPushButton(QStringLiteral("End shared session..."), this);
        m_end->setObjectName(QStringLiteral("endSharedSessionButton"));
        m_end->setToolTip(QStringLiteral("End the session for everyone and email the summary"));
        header->addWidget(m_end);
        layout->addLayout(header);
        connect(m_refresh, &QPushButton::clicked, this, &SessionPage::refresh_requested);
        connect(m_end, &QPushButton::clicked, this, &SessionPage::end_requested);
    }
    layout->addWidget(new QLabel(server_mode ? QStringLiteral("Transactions (all devices)") : QStringLiteral("Sessions"), this));
    QStringList columns = {QStringLiteral("Time"), QStringLiteral("Mode"), QStringLiteral("Type"),
                           QStringLiteral("Total Price"), QStringLiteral("Final Amount")};
    if (server_mode)
        columns.insert(1, QStringLiteral("Device"));
    m_transactions = make_table(this, columns, QStringLiteral("sessionTransactionsTable"));
    m_transactions->setAccessibleName(QStringLiteral("Transactions"));
    m_transactions->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_transactions->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_transactions, 1);

    layout->addWidget(new QLabel(QStringLiteral("Session Details"), this));
    m_details = make_table(this,
                           {QStringLiteral("Card Name"), QStringLiteral("Set"), QStringLiteral("Number"),
                            QStringLiteral("Variant/PSA"), QStringLiteral("Condition"), QStringLiteral("Base Price"),
                            QStringLiteral("Quantity"), QStringLiteral("Line Price")},
                           QStringLiteral("sessionDetailsTable"));
    m_details->setAccessibleName(QStringLiteral("Session Details"));
    layout->addWidget(m_details, 1);

    connect(m_transactions, &QTableWidget::itemSelectionChanged, this, &SessionPage::on_selection_changed);
}

void SessionPage::append_transaction_row(const SessionTransaction &t)
{
    const int row = m_transactions->rowCount();
    m_transactions->insertRow(row);
    QStringList cells = {t.timestamp, t.mode, t.rate_label, money_cell(t.total_price), money_cell(t.final_amount)};
    if (shared)
        cells.insert(1, t.device);
    set_row(m_transactions, row, cells);
}

void SessionPage::add_transaction(const SessionTransaction &record)
{
    _sessions.append(record);
    {
        // The row is selected below, once it is complete.
        const QSignalBlocker block(m_transactions);
        append_transaction_row(record);
    }
    // Times and amounts on one line each.
    m_transactions->resizeColumnsToContents();
    const int row = m_transactions->rowCount() - 1;
    m_transactions->selectRow(row);
    m_transactions->setCurrentCell(row, 0);
    show_session_details(static_cast<int>(_sessions.size()) - 1);
}

void SessionPage::on_selection_changed()
{
    const QList<QTableWidgetItem *> selected = m_transactions->selectedItems();
    show_session_details(selected.isEmpty() ? -1 : selected.first()->row());
}

void SessionPage::show_session_details(int index)
{
    m_details->setRowCount(0);
    if (index < 0 || index >= _sessions.size())
        return;
    const QList<SessionLine> &items = _sessions.at(index).items;
    m_details->setRowCount(static_cast<int>(items.size()));
    for (int row = 0; row < items.size(); ++row) {
        const SessionLine &l = items.at(row);
        set_row(m_details, row,
                {l.name, l.set.value_or(QString()), l.number.value_or(QString()), l.variant_or_psa, l.condition,
                 money_cell(l.base_price), QString::number(l.quantity), money_cell(l.line_price)});
    }
    m_details->resizeColumnsToContents();
}

std::pair<double, double> SessionPage::get_summary_totals() const
{
    double sales = 0.0;
    double purchases = 0.0;
    for (const SessionTransaction &t : _sessions) {
        if (t.mode == QLatin1String("Sell"))
            sales += t.final_amount;
        else if (t.mode == QLatin1String("Buy"))
            purchases += t.final_amount;
    }
    return {sales, purchases};
}

QString SessionPage::build_detailed_report() const
{
    return torva::build_detailed_report(_sessions);
}

void SessionPage::load_shared(const SharedSessionState &state)
{
    shared_session_id = state.id;
    QString header = QStringLiteral("<b>Shared session</b>");
    if (state.opened_at)
        header += QStringLiteral(" · started ") +
                  state.opened_at->toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toHtmlEscaped();
    if (!state.opened_by.isEmpty())
        header += QStringLiteral(" by ") + state.opened_by.toHtmlEscaped();
    header += QStringLiteral(" · %1 transaction%2 · Sales $%3 · Purchases $%4")
                  .arg(state.count)
                  .arg(state.count == 1 ? QString() : QStringLiteral("s"), money2(state.sales), money2(state.purchases));
    m_header->setText(header);

    // Keep the selected transaction selected when it is still listed.
    std::optional<QString> selected;
    const QList<QTableWidgetItem *> items = m_transactions->selectedItems();
    if (!items.isEmpty() && items.first()->row() < _sessions.size())
        selected = _sessions.at(items.first()->row()).id;
    _sessions = state.transactions;
    int row_to_select = static_cast<int>(_sessions.size()) - 1;
    {
        const QSignalBlocker block(m_transactions);
        m_transactions->setRowCount(0);
        for (int i = 0; i < _sessions.size(); ++i) {
            append_transaction_row(_sessions.at(i));
            if (selected && _sessions.at(i).id == selected)
                row_to_select = i;
        }
        m_transactions->resizeColumnsToContents();
        if (row_to_select >= 0) {
            m_transactions->selectRow(row_to_select);
            m_transactions->setCurrentCell(row_to_select, 0);
        }
    }
    show_session_details(row_to_select);
}

} // namespace torva
