#include "ui/pages/session_page.h"

#include <QHeaderView>
#include <QLabel>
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

} // namespace

SessionPage::SessionPage(bool server_mode, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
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
}

} // namespace torva
