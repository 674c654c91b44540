/*
 * Shows the deal journal: a search field, a from/to date range, and a table holding one page of
 * matching deals, with Previous and Next. The panel keeps its own page number (m_page) and the
 * last total the backend reported (m_total); query() builds the request from the widgets and
 * m_page, and reload fetches it, pulls the page back when the total has shrunk, and updates the
 * label and buttons. Enter in the search field first tries the text as a deal number and opens
 * that deal, falling back to an ordinary search. Opening a deal only emits deal_opened with its
 * id.
 */
#include "ui/pages/deals_panel.h"

#include "core/log.h"
#include "ui/models/deal_list_model.h"
#include "ui/prompter.h"

#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace torva {

DealsPanel::DealsPanel(const FlowContext &context, QWidget *parent) : QWidget(parent), m_ctx(context)
{
    auto *layout = new QVBoxLayout(this);
    // No margins, so the panel sits flush inside the page that hosts it.
    layout->setContentsMargins(0, 0, 0, 0);

    auto *bar = new QHBoxLayout;
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("dealSearch"));
    m_search->setPlaceholderText(QStringLiteral("Deal number, card name or amount (or scan a receipt)"));
    m_search->setAccessibleName(QStringLiteral("Find a deal"));
    m_search->setClearButtonEnabled(true);
    bar->addWidget(m_search, 1);
    auto date_edit = [this](const QString &name, const QString &accessible) {
        // Both dates start at today, so the first search covers today's deals.
        auto *edit = new QDateEdit(QDate::currentDate(), this);
        edit->setObjectName(name);
        edit->setAccessibleName(accessible);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        return edit;
    };
    m_from = date_edit(QStringLiteral("dealsFrom"), QStringLiteral("Deals from"));
    m_to = date_edit(QStringLiteral("dealsTo"), QStringLiteral("Deals to"));
    auto *from_label = new QLabel(QStringLiteral("From"), this);
    from_label->setBuddy(m_from);
    auto *to_label = new QLabel(QStringLiteral("to"), this);
    to_label->setBuddy(m_to);
    bar->addWidget(from_label);
    bar->addWidget(m_from);
    bar->addWidget(to_label);
    bar->addWidget(m_to);
    auto *search = new QPushButton(QStringLiteral("Search"), this);
    search->setObjectName(QStringLiteral("dealSearchButton"));
    auto *today = new QPushButton(QStringLiteral("Today"), this);
    today->setObjectName(QStringLiteral("dealsTodayButton"));
    bar->addWidget(search);
    bar->addWidget(today);
    layout->addLayout(bar);

    m_model = new DealListModel(this);
    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("dealsTable"));
    m_table->setAccessibleName(QStringLiteral("Deals"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_table, 1);

    auto *paging = new QHBoxLayout;
    m_prev = new QPushButton(QStringLiteral("Previous"), this);
    m_prev->setObjectName(QStringLiteral("dealsPrevious"));
    m_next = new QPushButton(QStringLiteral("Next"), this);
    m_next->setObjectName(QStringLiteral("dealsNext"));
    m_page_label = new QLabel(this);
    m_page_label->setObjectName(QStringLiteral("dealsPageLabel"));
    auto *open = new QPushButton(QStringLiteral("Open\u2026"), this);
    open->setObjectName(QStringLiteral("openDealButton"));
    paging->addWidget(m_prev);
    paging->addWidget(m_page_label);
    paging->addWidget(m_next);
    paging->addStretch(1);
    paging->addWidget(open);
    layout->addLayout(paging);

    connect(search, &QPushButton::clicked, this, &DealsPanel::search_from_first_page);
    connect(today, &QPushButton::clicked, this, &DealsPanel::show_today);
    connect(m_search, &QLineEdit::returnPressed, this, [this] {
        // A receipt's number, scanned or typed, opens that deal.
        const QString text = m_search->text().trimmed();
        // Only text starting with "D-" in any case that parse_deal_number accepts is looked up. A
        // NotFound error falls through to the ordinary search, so a number that matches no deal is
        // still searched as text; any other error is reported and stops here.
        if (text.startsWith(QLatin1String("D-"), Qt::CaseInsensitive) && parse_deal_number(text)) {
            try {
                const JournalDeal deal = call_backend(m_ctx.runner, [&] { return m_ctx.backend.get_deal(text); });
                // Selecting the text lets the next scan or typed number replace it.
                m_search->selectAll();
                emit deal_opened(deal.id);
                return;
            } catch (const BackendError &e) {
                if (e.kind != BackendError::Kind::NotFound) {
                    report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Could not read the deal:"));
                    return;
                }
            }
        }
        search_from_first_page();
    });
    // go_to clamps the page, so a click beyond the first or last page does nothing.
    connect(m_prev, &QPushButton::clicked, this, [this] { go_to(m_page - 1); });
    connect(m_next, &QPushButton::clicked, this, [this] { go_to(m_page + 1); });
    connect(open, &QPushButton::clicked, this, &DealsPanel::open_current);
    connect(m_table, &QTableView::doubleClicked, this, &DealsPanel::open_current);
    // The label starts at page 1 of 1 until the first reload.
    m_page_label->setText(QStringLiteral("Page 1 / 1"));
}

DealQuery DealsPanel::query() const
{
    DealQuery q;
    QDate from = m_from->date();
    QDate to = m_to->date();
    // Dates entered the wrong way round are swapped rather than giving an empty range.
    if (to < from)
        std::swap(from, to);
    // The dates are the shop's local days.
    q.from = QDateTime(from, QTime(0, 0)).toUTC();
    // The end is local midnight at the start of the day after `to`, so the whole last day is
    // included; both ends are converted from local time to UTC, and equal dates give one local
    // day.
    q.to = QDateTime(to.addDays(1), QTime(0, 0)).toUTC();
    q.text = m_search->text().trimmed();
    q.page = m_page;
    q.per_page = kPerPage;
    return q;
}

void DealsPanel::show_today()
{
    m_search->clear();
    m_from->setDate(QDate::currentDate());
    m_to->setDate(QDate::currentDate());
    search_from_first_page();
}

void DealsPanel::search_from_first_page()
{
    m_page = 1;
    reload();
}

void DealsPanel::go_to(int page)
{
    // Ceiling division with at least one page: a total of 120 gives (120 + 49) / 50 = 3 pages, 100
    // gives 2, and 0 gives 1.
    const int last = std::max<int>(1, static_cast<int>((m_total + kPerPage - 1) / kPerPage));
    const int wanted = std::clamp(page, 1, last);
    // Going to the current page again skips a needless backend call.
    if (wanted == m_page)
        return;
    m_page = wanted;
    reload();
}

void DealsPanel::reload()
{
    DealPage page;
    try {
        // query() reads m_page at call time, so a page change made just before reload takes
        // effect.
        page = call_backend(m_ctx.runner, [&] { return m_ctx.backend.search_deals(query()); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] deals not loaded: ") + e.text);
        // CallNotMade errors are only logged; other errors are also shown, and the table keeps its
        // old rows.
        if (!dynamic_cast<const CallNotMade *>(&e))
            report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Could not read the deals:"));
        return;
    }
    m_total = page.total;
    const int last = std::max<int>(1, static_cast<int>((m_total + kPerPage - 1) / kPerPage));
    // When the total has shrunk below the current page, the panel drops to the last page and
    // fetches again. For example, on page 3 with the total falling to 90, last is 2, so page 2 is
    // loaded; the second call then has m_page equal to last.
    if (m_page > last && m_total > 0) {
        m_page = last;
        reload();
        return;
    }
    m_model->set_deals(page.items);
    m_table->resizeColumnsToContents();
    // For example, "Page 2 / 3 (120 deals)".
    m_page_label->setText(QStringLiteral("Page %1 / %2 (%3 deals)").arg(m_page).arg(last).arg(m_total));
    m_prev->setEnabled(m_page > 1);
    m_next->setEnabled(m_page < last);
}

void DealsPanel::open_current()
{
    const QModelIndex index = m_table->currentIndex();
    if (!index.isValid())
        return;
    // Nothing happens without a current row; otherwise only the deal's id leaves the panel.
    emit deal_opened(m_model->deal_at(index).id);
}

} // namespace torva
