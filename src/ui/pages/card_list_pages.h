#pragma once

#include <QWidget>

class QPushButton;

namespace torva {

class CardTileView;
class PagingBar;

// The tile view of My Cards or Cards, named for tests and screen readers.
CardTileView *make_card_list(QWidget *parent, const QString &object_name);

// Stock in hand: "Add", "Edit", "Delete", "Attach Image", the list, paging.
class MyCardsPage : public QWidget {
    Q_OBJECT
public:
    MyCardsPage(int page_size, QWidget *parent = nullptr);

    CardTileView *list = nullptr;
    PagingBar *paging = nullptr;
    QPushButton *add_button = nullptr;
    QPushButton *edit_button = nullptr;
    QPushButton *delete_button = nullptr;
    QPushButton *attach_image_button = nullptr;
};

// The whole catalogue: the list and paging, no toolbar.
class CardsPage : public QWidget {
    Q_OBJECT
public:
    CardsPage(int page_size, QWidget *parent = nullptr);

    CardTileView *list = nullptr;
    PagingBar *paging = nullptr;
};

} // namespace torva
