/*
 * Lays out the Session tab: a transactions table backed by SessionLogModel above a details table
 * backed by SessionLinesModel, where the details show the lines of the selected transaction. In
 * server mode it adds a rich-text header with Refresh and End buttons that only emit signals, and
 * load_shared fills the header and transactions from a SharedSessionState. User selection changes,
 * rows inserted into the log, and load_shared all end in show_session_details. select_row blocks
 * the selection model's signals while it moves the selection, so the details are filled once,
 * directly. add_deals_panel appends a further widget below the two tables.
 */
#include "ui/pages/session_page.h"

#include "services/session_report.h"
#include "ui/models/session_lines_model.h"
#include "ui/models/session_log_model.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QVBoxLayout>

namespace torva {

// Outside server mode m_header, m_refresh and m_end stay null, so header_label and end_button
// return null.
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
        // The buttons only re-emit; whoever owns the page does the refreshing and ending.
        connect(m_refresh, &QPushButton::clicked, this, &SessionPage::refresh_requested);
        connect(m_end, &QPushButton::clicked, this, &SessionPage::end_requested);
    }
    layout->addWidget(new QLabel(server_mode ? QStringLiteral("Transactions (all devices)") : QStringLiteral("Sessions"), this));
    // The log model is given the same server_mode flag as the page.
    m_log = new SessionLogModel(server_mode, this);
    m_transactions = new QTableView(this);
    m_transactions->setObjectName(QStringLiteral("sessionTransactionsTable"));
    m_transactions->setModel(m_log);
    m_transactions->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_transactions->horizontalHeader()->setStretchLastSection(true);
    m_transactions->setAccessibleName(QStringLiteral("Transactions"));
    m_transactions->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_transactions->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_transactions, 1);

    layout->addWidget(new QLabel(QStringLiteral("Session Details"), this));
    m_lines = new SessionLinesModel(this);
    m_details = new QTableView(this);
    m_details->setObjectName(QStringLiteral("sessionDetailsTable"));
    m_details->setModel(m_lines);
    m_details->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_details->horizontalHeader()->setStretchLastSection(true);
    m_details->setAccessibleName(QStringLiteral("Session Details"));
    layout->addWidget(m_details, 1);

    // User clicks reach the details through this connection; selection changes made in select_row
    // bypass it because their signals are blocked.
    connect(m_transactions->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SessionPage::on_selection_changed);
    // A deal just committed is the one to look at.
    connect(m_log, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int, int last) {
        // Times and amounts on one line each.
        m_transactions->resizeColumnsToContents();
        // `last` is the final inserted row, so inserting several rows at once selects the last of
        // them.
        select_row(last);
    });
}

void SessionPage::add_deals_panel(QWidget *panel)
{
    auto *caption = new QLabel(QStringLiteral("Deals (find a deal to return or reprint)"), this);
    caption->setBuddy(panel);
    // layout() is the QVBoxLayout made in the constructor, which the cast below relies on; stretch
    // 1 lets the panel share spare height with the two tables.
    layout()->addWidget(caption);
    layout()->addWidget(panel);
    static_cast<QVBoxLayout *>(layout())->setStretchFactor(panel, 1);
}

int SessionPage::selected_row() const
{
    const QModelIndexList rows = m_transactions->selectionModel()->selectedRows();
    // Only the first selected row counts, and single selection means there is at most one.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void SessionPage::select_row(int row)
{
    {
        // The details follow once, below.
        const QSignalBlocker block(m_transactions->selectionModel());
        // A negative row clears the selection instead of selecting one.
        if (row >= 0) {
            m_transactions->selectRow(row);
            m_transactions->setCurrentIndex(m_log->index(row, 0));
        } else {
            m_transactions->clearSelection();
        }
    }
    // The viewport is repainted explicitly after a selection change made with its signals blocked.
    m_transactions->viewport()->update();
    show_session_details(row);
}

void SessionPage::on_selection_changed()
{
    show_session_details(selected_row());
}

void SessionPage::show_session_details(int row)
{
    // Any row outside the log, including -1, empties the details table.
    if (row < 0 || row >= m_log->rowCount()) {
        m_lines->set_lines({});
        return;
    }
    m_lines->set_lines(m_log->record_at(row).items);
    m_details->resizeColumnsToContents();
}

void SessionPage::load_shared(const SharedSessionState &state)
{
    shared_session_id = state.id;
    // The header is rich text, so the name and time are HTML-escaped and characters such as < or &
    // show as typed.
    QString header = QStringLiteral("<b>Shared session</b>");
    if (state.opened_at)
        header += QStringLiteral(" · started ") +
                  state.opened_at->toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toHtmlEscaped();
    if (!state.opened_by.isEmpty())
        header += QStringLiteral(" by ") + state.opened_by.toHtmlEscaped();
    // A count of 1 reads "1 transaction" and 3 reads "3 transactions"; both amounts are formatted
    // by money2.
    header += QStringLiteral(" · %1 transaction%2 · Sales $%3 · Purchases $%4")
                  .arg(state.count)
                  .arg(state.count == 1 ? QString() : QStringLiteral("s"), money2(state.sales), money2(state.purchases));
    m_header->setText(header);

    // Keep the selected transaction selected when it is still listed.
    std::optional<QString> selected;
    // The id is read before replace because row numbers may change with the new list.
    if (const int row = selected_row(); row >= 0)
        selected = m_log->record_at(row).id;
    {
        // Reset clears the selection; the details follow the row chosen below.
        const QSignalBlocker block(m_transactions->selectionModel());
        m_log->replace(state.transactions);
    }
    m_transactions->resizeColumnsToContents();
    // With nothing selected before, or the id no longer listed, the last row is selected; an empty
    // log gives rowCount() - 1 = -1, which clears the selection and the details.
    std::optional<int> row = selected ? m_log->row_of_id(*selected) : std::nullopt;
    select_row(row.value_or(m_log->rowCount() - 1));
}

} // namespace torva
