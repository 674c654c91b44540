// Card operations on the local database: editor, hold, delete, picture and
// the tile edits. Each write flow is one transaction.
#include "ui/modes/database_mode.h"

#include "core/log.h"
#include "core/paths.h"
#include "data/db/attached_images.h"
#include "data/db/card_repository.h"
#include "data/db/card_stock.h"
#include "ui/dialogs/card_dialog.h"
#include "ui/flow_helpers.h"
#include "ui/main_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLineEdit>
#include <QSaveFile>
#include <QSet>
#include <QSpinBox>

#include <stdexcept>

namespace torva {

namespace {

// The base fields as the dialog shows them, for Add and Edit alike.
void copy_base_fields(const CardDialog &dialog, Card &card)
{
    // The name and the three figures are taken from the dialog for both Add and Edit, overwriting
    // whatever `card` held.
    card.name = dialog.name->text();
    const QString set_text = dialog.set_name->text();
    // An empty set box becomes a missing set, unlike the number below, which is kept as an empty
    // string.
    card.set_id = set_text.isEmpty() ? std::nullopt : std::optional<QString>(set_text);
    // As typed: an empty box is an empty number, not NULL.
    const QString number = dialog.card_number->text();
    card.card_number = number.isNull() ? QStringLiteral("") : number;
    card.quantity = dialog.quantity->value();
    card.current_value = dialog.current_value();
    card.sticker_price = dialog.current_sticker_price();
}

// The extension of a file name, dot included and letter case kept; a leading
// dot (a hidden file) is no extension.
QString file_extension(const QString &path)
{
    // Only the file name is examined, so dots in folder names are never taken as an extension.
    const QString file_name = QFileInfo(path).fileName();
    qsizetype start = 0;
    while (start < file_name.size() && file_name.at(start) == QLatin1Char('.'))
        ++start;
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // "scan.PNG" gives ".PNG", "a.tar.gz" gives ".gz", "noext" gives "" (no dot), and ".hidden"
    // gives "" because the dot sits at the skipped start.
    return dot > start ? file_name.mid(dot) : QString();
}

// Copies `source` over `target` in one step, so a failed copy leaves the old picture.
void copy_replacing(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("%1: %2").arg(source, in.errorString()).toStdString());
    // The whole source file is read into memory before the target is touched.
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        throw std::runtime_error(QStringLiteral("%1: %2").arg(source, in.errorString()).toStdString());
    in.close();
    // QSaveFile writes to a temporary file and only replaces the target on commit, so any failure
    // leaves the old picture in place.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw std::runtime_error(QStringLiteral("%1: %2").arg(target, out.errorString()).toStdString());
}

} // namespace

void DatabaseMode::add_card(MainWindow &w)
{
    // A dialog with no card opens in add mode.
    CardDialog dialog(&w, std::nullopt, m_session.get());
    if (!w.prompter().exec_dialog(dialog))
        return;

    Card card;
    // Each new card gets a fresh id before its fields are filled.
    card.id = new_manual_card_id();
    copy_base_fields(dialog, card);
    // The graded and variant tables are not saved for a new card.
    try {
        insert_card(*m_session, card);
        m_session->commit();
    } catch (const std::exception &e) {
        // The rollback comes before the message box, so the session holds no half-written card
        // while the dialog waits.
        quiet_rollback(*m_session);
        w.prompter().critical(&w, QStringLiteral("DB Error"), QStringLiteral("Failed to save card:\n") + error_text(e));
        return;
    }
    // The whole list is reloaded so the new card appears in it.
    w.load_cards();
}

void DatabaseMode::edit_card(MainWindow &w, const Card &card)
{
    CardDialog dialog(&w, card, m_session.get());
    if (!w.prompter().exec_dialog(dialog)) {
        // A cancelled edit still ends the read the dialog's session may have begun.
        end_read();
        return;
    }

    // Editing starts from the card as shown, so fields the dialog does not cover keep their
    // values.
    Card edited = card;
    copy_base_fields(dialog, edited);
    Database &db = *m_session;
    try {
        // A false result means no row matched; throwing sends control to the catch, which rolls
        // back.
        if (!update_card_base_fields(db, edited))
            throw DatabaseError(QStringLiteral("card %1 no longer exists").arg(card.id));

        // Graded stock, matched against the rows as they stand now.
        QHash<int, CardPSA> by_grade;
        for (const CardPSA &psa : get_psa_entries(db, card.id))
            by_grade.insert(psa.grade, psa);
        for (const CardDialogPsaRow &row : dialog.psa_rows()) {
            const auto existing = by_grade.constFind(row.grade);
            // A row with quantity and both prices at zero deletes its grade; if that grade was
            // never stored, nothing is written.
            if (row.quantity == 0 && row.current_price == 0.0 && row.sticker_price == 0.0) {
                if (existing != by_grade.constEnd())
                    delete_psa(db, *existing->id);
                continue;
            }
            // A matched grade keeps its id and is updated; an unmatched one has no id and is
            // inserted.
            CardPSA psa = existing != by_grade.constEnd() ? *existing : CardPSA{};
            psa.card_id = card.id;
            psa.grade = row.grade;
            psa.quantity = row.quantity;
            psa.current_price = row.current_price;
            psa.sticker_price = row.sticker_price;
            if (psa.id)
                update_psa(db, psa);
            else
                insert_psa(db, psa);
        }

        // Variants by exact name. Only the rows that existed before this save
        // are matched: two new rows of one name both insert and the unique
        // rule refuses the whole save.
        const QList<CardVariant> current_variants = get_variants(db, card.id);
        QHash<QString, CardVariant> by_name;
        for (const CardVariant &v : current_variants)
            by_name.insert(v.name, v);
        QSet<QString> seen;
        for (const CardDialogVariantRow &row : dialog.variant_rows()) {
            // Names are trimmed, and blank rows are skipped without entering `seen`, so a shown
            // variant whose name was cleared is removed below.
            const QString variant_name = row.name.trimmed();
            if (variant_name.isEmpty())
                continue;
            seen.insert(variant_name);
            CardVariant variant;
            const auto existing = by_name.constFind(variant_name);
            if (existing != by_name.constEnd()) {
                variant = *existing;
            } else {
                log_line(QStringLiteral("[EDIT] Creating variant '%1' for card %2").arg(variant_name, card.id));
                variant.card_id = card.id;
                variant.name = variant_name;
            }
            variant.quantity = row.quantity;
            variant.current_price = row.current_price;
            variant.sticker_price = row.sticker_price;
            if (variant.id)
                update_variant(db, variant);
            else
                insert_variant(db, variant);
            log_line(QStringLiteral("[EDIT] Variant '%1' saved: qty=%2, current=%3, sticker=%4")
                         .arg(variant_name)
                         .arg(row.quantity)
                         .arg(console_number(row.current_price), console_number(row.sticker_price)));
        }

        // Variants the dialog showed and no row names any more. One another
        // counter added while the dialog was open was never shown and stays.
        QSet<qint64> shown;
        // The variants the dialog was opened with, as passed in `card`.
        for (const CardVariant &v : card.variants)
            if (v.id)
                shown.insert(*v.id);
        for (const CardVariant &v : current_variants) {
            // A variant is deleted only if no row names it, it has an id, and the dialog showed
            // it.
            if (seen.contains(v.name) || !v.id || !shown.contains(*v.id))
                continue;
            log_line(QStringLiteral("[EDIT] Removing variant '%1' that is no longer in the dialog").arg(v.name));
            delete_variant(db, *v.id);
        }

        // All grade and variant writes commit together or, on any throw, roll back together.
        db.commit();
    } catch (const std::exception &e) {
        quiet_rollback(db);
        w.prompter().critical(&w, QStringLiteral("DB Error"), QStringLiteral("Failed to save card:\n") + error_text(e));
        return;
    }
    w.refresh_views_after_data_change();
}

void DatabaseMode::hold_card(MainWindow &w, const Card &card)
{
    Database &db = *m_session;
    const QString failed = QStringLiteral("Failed to put card on hold:");
    QString name = card.name;
    try {
        // The tile's card may be old: read the stock as it stands now.
        const std::optional<Card> fresh = torva::get_card(db, card.id);
        if (!fresh)
            throw std::runtime_error(QStringLiteral("card %1 not found").arg(card.id).toStdString());
        name = fresh->name;
        // Either no base copy is left or taking one failed; the rollback undoes anything taken
        // before the warning.
        if (fresh->quantity.value_or(0) < 1 || !take_one_base_copy(db, card.id)) {
            quiet_rollback(db);
            w.prompter().warning(nullptr, QStringLiteral("Error"), failed + QStringLiteral(" Quantity is 0"));
            return;
        }
        std::optional<CardVariant> hold;
        for (const CardVariant &v : get_variants(db, card.id)) {
            // The first variant named "on hold", in any letter case, receives the copy.
            if (v.name.compare(QStringLiteral("on hold"), Qt::CaseInsensitive) == 0) {
                hold = v;
                break;
            }
        }
        if (hold) {
            // One copy is added to the existing hold variant at the card's current prices.
            add_variant_copies(db, *hold->id, 1, fresh->current_value, fresh->sticker_price);
        } else {
            CardVariant created;
            created.card_id = card.id;
            created.name = ON_HOLD_VARIANT;
            created.quantity = 1;
            created.current_price = fresh->current_value;
            created.sticker_price = fresh->sticker_price;
            insert_variant(db, created);
        }
        db.commit();
    } catch (const DatabaseError &e) {
        quiet_rollback(db);
        w.prompter().critical(&w, QStringLiteral("DB Error"), failed + QLatin1Char('\n') + error_text(e));
        return;
    } catch (const std::exception &e) {
        quiet_rollback(db);
        log_line(QStringLiteral("Failed to hold: ") + error_text(e));
        w.prompter().warning(nullptr, QStringLiteral("Error"), failed);
        return;
    }
    // The name is the stored one, read fresh, falling back to the tile's name.
    log_line(QStringLiteral("Card %1 put on hold").arg(name));
    w.refresh_views_after_data_change();
}

void DatabaseMode::delete_card(MainWindow &w, const Card &card)
{
    if (!w.prompter().question(&w, QStringLiteral("Confirm"), QStringLiteral("Delete %1?").arg(card.name))) {
        // A declined delete still ends the read.
        end_read();
        return;
    }
    Database &db = *m_session;
    try {
        torva::delete_card(db, card.id);
        db.commit();
    } catch (const std::exception &e) {
        quiet_rollback(db);
        w.prompter().critical(&w, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to delete card:\n") + error_text(e));
        return;
    }
    // Only once the card is really gone: a refused delete keeps its picture.
    try {
        // The card is already deleted here, so a failure to drop its picture is only logged and
        // the list still reloads.
        remove_attached_image(card.id);
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[ERROR] Could not forget the picture of %1: %2").arg(card.id, error_text(e)));
    }
    w.load_cards();
}

void DatabaseMode::attach_image(MainWindow &w, const Card &card)
{
    // The read ends before the file dialog, so no transaction stays open while a file is being
    // picked.
    end_read();
    const std::optional<QString> chosen = w.prompter().open_file(&w, QStringLiteral("Select image"),
                                                                 QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp)"));
    if (!chosen || chosen->isEmpty())
        return;
    try {
        // The card's uuid names the stored picture, so without one there is no target.
        if (card.uuid.isEmpty())
            throw std::runtime_error("the card has no uuid");
        // A uuid of "abc" and a chosen "x.png" give "abc.png" in the images folder.
        const QString target =
            QDir(paths().images_dir).absoluteFilePath(card.uuid + file_extension(*chosen));
        // The old path is read before the copy, so it can be removed afterwards.
        const std::optional<QString> previous = attached_image_path(card.id);
        copy_replacing(*chosen, target);
        // Nothing of the picture lives in the tables; the commit only ends
        // the transaction, and the map is written once it went through.
        m_session->commit();
        set_attached_image_path(card.id, target);
        // The old file is removed only when its path differs, e.g. a .jpg replaced by a .png; the
        // same path has already been overwritten.
        if (previous && QFileInfo(*previous).absoluteFilePath() != QFileInfo(target).absoluteFilePath())
            QFile::remove(*previous);
    } catch (const std::exception &e) {
        quiet_rollback(*m_session);
        w.prompter().warning(&w, QStringLiteral("Error"), QStringLiteral("Failed to attach image: ") + error_text(e));
        return;
    }
    w.load_cards();
}

void DatabaseMode::handle_quantity_change(MainWindow &w, const Card &card, int new_quantity)
{
    Database &db = *m_session;
    bool crossed_zero = false;
    try {
        const std::optional<Card> stored = torva::get_card(db, card.id);
        if (!stored) {
            log_line(QStringLiteral("Card with id=%1 not found in DB").arg(card.id));
            end_read();
            return;
        }
        // The stored quantity before the save; a missing quantity counts as 0.
        const int before = stored->quantity.value_or(0);
        // Only this column: another counter may have changed the others.
        update_card_quantity(db, card.id, new_quantity);
        db.commit();
        log_line(QStringLiteral("Saved new quantity for %1: %2").arg(stored->name).arg(new_quantity));
        // 0→3 and 1→0 cross zero, while 2→5 does not.
        crossed_zero = (before > 0) != (new_quantity > 0);
    } catch (const std::exception &e) {
        quiet_rollback(db);
        log_line(QStringLiteral("Error saving quantity: ") + error_text(e));
        return;
    }
    // The card enters or leaves My Cards.
    if (crossed_zero)
        w.reload_my_cards_view_only();
}

void DatabaseMode::handle_price_change(MainWindow &, const Card &card, double new_price)
{
    Database &db = *m_session;
    try {
        const std::optional<Card> stored = torva::get_card(db, card.id);
        if (!stored) {
            log_line(QStringLiteral("Card with id=%1 not found in DB").arg(card.id));
            end_read();
            return;
        }
        // Only the current value column is written, leaving columns that another counter may have
        // changed.
        update_card_current_value(db, card.id, new_price);
        db.commit();
        log_line(QStringLiteral("Saved new price for %1: %2").arg(stored->name, console_number(new_price)));
    } catch (const std::exception &e) {
        quiet_rollback(db);
        // A failed price save is only logged and rolled back; no message is shown.
        log_line(QStringLiteral("Error saving price: ") + error_text(e));
    }
}

} // namespace torva
