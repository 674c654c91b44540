#pragma once

#include <QListWidget>
#include <QWidget>

class QPushButton;

namespace torva {

class PagingBar;

// Icon-mode list of card tiles shared by My Cards and Cards.
QListWidget *make_card_list(QWidget *parent, const QString &object_name);

// The text a card list shows across its empty middle (why it is empty);
// an empty text takes it away. The label is named "{list name}EmptyText".
void set_empty_list_text(QListWidget *list, const QString &text);
QString empty_list_text(const QListWidget *list);

// Stock in hand: "Add", "Edit", "Delete", "Attach Image", the list, paging.
class MyCardsPage : public QWidget {
    Q_OBJECT
public:
    MyCardsPage(int page_size, QWidget *parent = nullptr);

    QListWidget *list = nullptr;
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

    QListWidget *list = nullptr;
    PagingBar *paging = nullptr;
};

} // namespace torva
