/*
 * Shows a caption over a scrolling column of set tiles and rebuilds that column from the backend's
 * sets overview each time load_sets runs. The constructor leaves only a stretch in the tile
 * layout. load_sets reports the read through signals, then swaps the old tiles for new ones and
 * forwards each tile's signals as the page's own.
 */
#include "ui/pages/sets_page.h"

#include "core/log.h"
#include "ui/widgets/sets_widget.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace torva {

SetsPage::SetsPage(const FlowContext &context, QWidget *parent) : QWidget(parent), m_context(context)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Sets Page"), this));
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("setsScrollArea"));
    m_scroll->setAccessibleName(QStringLiteral("Sets"));
    m_scroll->setWidgetResizable(true);
    auto *content = new QWidget(m_scroll);
    m_tiles = new QVBoxLayout(content);
    m_tiles->setSpacing(2);
    m_tiles->addStretch(1);
    m_scroll->setWidget(content);
    layout->addWidget(m_scroll, 1);
}

QList<SetsWidget *> SetsPage::tiles() const
{
    QList<SetsWidget *> out;
    for (int i = 0; i < m_tiles->count(); ++i) {
        // Stretch items have no widget, so the cast gives null and they are skipped.
        if (auto *tile = qobject_cast<SetsWidget *>(m_tiles->itemAt(i)->widget()))
            out.append(tile);
    }
    return out;
}

void SetsPage::load_sets()
{
    QList<SetSummary> sets;
    try {
        sets = call_backend(m_context.runner, [&] { return m_context.backend.sets_overview(); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] load_sets failed: ") + e.text);
        // A CallNotMade error is only logged. Either way the old tiles stay, since the return
        // comes before they are cleared.
        if (!dynamic_cast<const CallNotMade *>(&e))
            emit read_failed(QStringLiteral("Sets not loaded: ") + e.text);
        return;
    }
    emit read_succeeded();

    QWidget *content = m_scroll->widget();
    // Painting is off while the column is emptied and refilled, so it redraws once.
    content->setUpdatesEnabled(false);
    while (QLayoutItem *item = m_tiles->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (qsizetype i = 0; i < sets.size(); ++i) {
        const SetSummary &row = sets.at(i);
        // The last argument is true for rows 1, 3, 5 and false for rows 0, 2, 4.
        auto *tile = new SetsWidget(row.set, row.owned, row.worth, content, i % 2 == 1);
        connect(tile, &SetsWidget::set_clicked, this, [this](const Set &set) { emit set_opened(set.set_id); });
        connect(tile, &SetsWidget::set_update_prices, this, &SetsPage::set_prices_requested);
        m_tiles->addWidget(tile);
    }
    // Few sets stay at the top instead of spreading over the page.
    m_tiles->addStretch(1);
    content->setUpdatesEnabled(true);
}

} // namespace torva
