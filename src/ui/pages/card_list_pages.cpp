/*
 * Builds the two card-browsing pages: one with a toolbar of stock actions above a tile list and a
 * paging bar, the other with only the list and paging bar. Both lists come from make_card_list, so
 * each carries a fixed object name. The pages connect no signals themselves; their widgets are
 * public members for the owner to wire up, and the page size goes straight to the PagingBar.
 */
#include "ui/pages/card_list_pages.h"

#include "ui/widgets/card_tile_view.h"
#include "ui/widgets/paging_bar.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace torva {

CardTileView *make_card_list(QWidget *parent, const QString &object_name)
{
    // The parent takes ownership of the view under Qt's parent-child rules, so the caller never
    // deletes it.
    auto *list = new CardTileView(parent);
    list->setObjectName(object_name);
    return list;
}

MyCardsPage::MyCardsPage(int page_size, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    auto *toolbar = new QHBoxLayout;
    add_button = new QPushButton(QStringLiteral("Add"), this);
    edit_button = new QPushButton(QStringLiteral("Edit"), this);
    delete_button = new QPushButton(QStringLiteral("Delete"), this);
    attach_image_button = new QPushButton(QStringLiteral("Attach Image"), this);
    add_button->setObjectName(QStringLiteral("addCardButton"));
    edit_button->setObjectName(QStringLiteral("editCardButton"));
    delete_button->setObjectName(QStringLiteral("deleteCardButton"));
    attach_image_button->setObjectName(QStringLiteral("attachImageButton"));
    // The buttons keep this left-to-right order; the stretch after them keeps them packed at the
    // left edge.
    for (QPushButton *b : {add_button, edit_button, delete_button, attach_image_button})
        toolbar->addWidget(b);
    toolbar->addStretch(1);
    layout->addLayout(toolbar);

    list = make_card_list(this, QStringLiteral("myCardsList"));
    list->setAccessibleName(QStringLiteral("My Cards"));
    // Stretch factor 1 gives the list all spare height, while the paging bar keeps its natural
    // height.
    layout->addWidget(list, 1);

    paging = new PagingBar(page_size, this);
    paging->setObjectName(QStringLiteral("myCardsPaging"));
    layout->addWidget(paging);
}

CardsPage::CardsPage(int page_size, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    list = make_card_list(this, QStringLiteral("allCardsList"));
    list->setAccessibleName(QStringLiteral("Cards"));
    layout->addWidget(list, 1);
    paging = new PagingBar(page_size, this);
    paging->setObjectName(QStringLiteral("allCardsPaging"));
    layout->addWidget(paging);
}

} // namespace torva
