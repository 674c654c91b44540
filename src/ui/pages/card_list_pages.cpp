#include "ui/pages/card_list_pages.h"

#include "ui/widgets/card_style.h"
#include "ui/widgets/paging_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace torva {

QListWidget *make_card_list(QWidget *parent, const QString &object_name)
{
    auto *list = new QListWidget(parent);
    list->setObjectName(object_name);
    list->setViewMode(QListView::IconMode);
    list->setResizeMode(QListView::Adjust);
    list->setMovement(QListView::Static);
    list->setSpacing(4);
    list->setIconSize(QSize(160, 240));
    list->setUniformItemSizes(false);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    apply_card_list_background(list);
    return list;
}

namespace {

QLabel *empty_label(const QListWidget *list)
{
    return list->viewport()->findChild<QLabel *>(list->objectName() + QStringLiteral("EmptyText"),
                                                 Qt::FindDirectChildrenOnly);
}

} // namespace

void set_empty_list_text(QListWidget *list, const QString &text)
{
    QLabel *label = empty_label(list);
    if (!label) {
        if (text.isEmpty())
            return;
        QWidget *viewport = list->viewport();
        label = new QLabel(viewport);
        label->setObjectName(list->objectName() + QStringLiteral("EmptyText"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setMargin(24);
        // Across the whole viewport; the tiles are placed by the list itself.
        auto *layout = new QVBoxLayout(viewport);
        layout->addWidget(label);
    }
    label->setText(text);
    label->setAccessibleName(text);
    label->setVisible(!text.isEmpty());
}

QString empty_list_text(const QListWidget *list)
{
    const QLabel *label = empty_label(list);
    return label && !label->isHidden() ? label->text() : QString();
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
    for (QPushButton *b : {add_button, edit_button, delete_button, attach_image_button})
        toolbar->addWidget(b);
    toolbar->addStretch(1);
    layout->addLayout(toolbar);

    list = make_card_list(this, QStringLiteral("myCardsList"));
    list->setAccessibleName(QStringLiteral("My Cards"));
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
