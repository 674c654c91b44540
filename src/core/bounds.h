#pragma once

// What the shop stores, and no more: copies of a stock line, prices, PSA
// grades and the lengths of texts. One set for every way in (the editor,
// deals, the import, the catalogue, the inventory server); the SQL backend
// checks them before it writes.

#include <QString>

namespace torva::bounds {

// Copies of one stock line of a card: the plain copies, one PSA grade, one
// variant ("On Hold" included). A deal's stock line takes 1 to this many.
inline constexpr int kMaxCopies = 10'000;
// A custom deal line (sleeves, a binder): no stock behind it.
inline constexpr int kMaxCustomQuantity = 1'000'000;
// Any price or amount, in dollars, stored to the cent.
inline constexpr double kMaxPrice = 1'000'000.00;
inline constexpr int kMinGrade = 1;
inline constexpr int kMaxGrade = 10;

// Longest texts, in characters (UTF-16 units). PostgreSQL indexes the ids,
// names and labels, and refuses an index row of more than about 2,700 bytes.
inline constexpr int kMaxIdChars = 100;    // card id, set id, deal id
inline constexpr int kMaxUuidChars = 36;   // a card's uuid
inline constexpr int kMaxNameChars = 200;  // card, set and series names, held lists, deal lines
inline constexpr int kMaxLabelChars = 100; // card number, variant, condition, rarity, rate label, device ...
inline constexpr int kMaxNoteChars = 2'000;  // card notes, held-list notes, price-history notes
inline constexpr int kMaxUrlChars = 2'048;   // picture, logo and symbol addresses

// Each says what is wrong with a value, naming `what` ("Quantity of PSA 9")
// and the bound, for the user; empty when the value is within bounds.
QString copies_problem(const QString &what, qint64 copies);
QString deal_quantity_problem(const QString &what, qint64 quantity, bool custom_line);
// Finite, 0 or more, at most kMaxPrice.
QString price_problem(const QString &what, double price);
QString grade_problem(const QString &what, qint64 grade);
QString text_problem(const QString &what, const QString &text, int max_chars);

// The price as stored: to the cent, ties to even.
double to_cents(double price);

// 10000 as "10,000", for the texts above.
QString grouped(qint64 number);

} // namespace torva::bounds
