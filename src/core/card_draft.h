#pragma once

// A card as the editor leaves it, handed to the backend in either data mode.

#include <QList>
#include <QString>

#include <optional>

namespace torva {

// What the card editor holds when OK is pressed.
struct CardDraft {
    struct Graded {
        int grade = 0;
        int quantity = 0;
        double current_price = 0.0;
        double sticker_price = 0.0;
    };
    struct Variant {
        QString name; // as typed; trimmed when saved
        int quantity = 0;
        double current_price = 0.0;
        double sticker_price = 0.0;
    };

    QString name;
    std::optional<QString> set_id;
    QString card_number;
    int quantity = 0;
    std::optional<double> current_value;
    std::optional<double> sticker_price;
    QList<Graded> psa;        // an all-zero row means "no such line"
    QList<Variant> variants;  // rows with an empty name are ignored
};

} // namespace torva
