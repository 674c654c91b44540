#pragma once

#include "core/records.h"

#include <QSet>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace torva {

class Database;

// Column lists in table order, for SELECTs that read whole records.
QString card_columns(const QString &alias = QString());
QString set_columns(const QString &alias = QString());

// Reads a record from the current row, starting at column `first`.
Card read_card(const QSqlQuery &q, int first = 0);
Set read_set(const QSqlQuery &q, int first = 0);
CardPSA read_psa(const QSqlQuery &q, int first = 0);
CardVariant read_variant(const QSqlQuery &q, int first = 0);

// Writes. None of them commits: the calling flow owns the transaction.
// insert_card fills uuid (random v4), created_at and updated_at when absent.
void insert_card(Database &db, Card &card);
// Many new cards at once, with the same fills as insert_card. `written` is
// told now and then how many are written so far; it may throw to stop, and
// the caller's transaction then holds only part of them.
void insert_cards(Database &db, QList<Card> &cards, const std::function<void(qsizetype written)> &written = {});
// Which of the ids are stored cards, in one query.
QSet<QString> stored_card_ids(Database &db, const QStringList &ids);
// Writes every column and moves updated_at to now.
void update_card(Database &db, Card &card);
// Deletes the card's graded and variant rows, then the card.
void delete_card(Database &db, const QString &card_id);

// Runs an INSERT and returns the new row's id: RETURNING id on PostgreSQL,
// the driver's last insert id on SQLite. `what` names the row in the error.
qint64 insert_returning_id(Database &db, const QString &sql, const QVariantList &binds, const QString &what);

void insert_set(Database &db, Set &set);
void insert_psa(Database &db, CardPSA &psa);
void insert_variant(Database &db, CardVariant &variant);
void insert_price_history(Database &db, CardPriceHistory &row);

std::optional<Card> get_card(Database &db, const QString &card_id);
QList<CardPSA> get_psa_entries(Database &db, const QString &card_id);
QList<CardVariant> get_variants(Database &db, const QString &card_id);
qint64 count_cards(Database &db);

// Typed NULLs, so both drivers bind the right parameter type.
QVariant opt_value(const std::optional<QString> &v);
QVariant opt_value(const std::optional<int> &v);
QVariant opt_value(const std::optional<qint64> &v);
QVariant opt_value(const std::optional<double> &v);

} // namespace torva
