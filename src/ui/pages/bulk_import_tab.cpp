#include "ui/pages/bulk_import_tab.h"

#include "ui/dialogs/set_create_dialog.h"
#include "ui/pages/sync_page.h"
#include "ui/prompter.h"
#include "ui/widgets/wait_cursor.h"

#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

namespace {

constexpr int kPreviewRows = 50;

QTableWidget *read_only_table(QWidget *parent, const QString &object_name, const QString &accessible_name)
{
    auto *table = new QTableWidget(parent);
    table->setObjectName(object_name);
    table->setAccessibleName(accessible_name);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    return table;
}

QPushButton *button(const QString &text, const QString &object_name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(object_name);
    return b;
}

} // namespace

BulkImportTab::BulkImportTab(const FlowContext &context, bool server_mode, SyncPage *page, QWidget *parent)
    : QWidget(parent), m_ctx(context), m_server_mode(server_mode), m_page(page)
{
    auto *layout = new QVBoxLayout(this);

    auto *input_group = new QGroupBox(QStringLiteral("Bulk Add Cards (Paste CSV with Card columns)"), this);
    auto *input = new QVBoxLayout(input_group);
    const QString header = csv_template_text().section(QLatin1Char('\n'), 0, 0);
    auto *help = new QLabel(QStringList{QStringLiteral("Paste CSV with headers matching Card fields."),
                                        QStringLiteral("Required: id,name,set_id (set_id can be blank to use selected set)."),
                                        QStringLiteral("Example header:"), header}
                                .join(QLatin1Char('\n')),
                            input_group);
    help->setWordWrap(true);
    help->setTextInteractionFlags(Qt::TextSelectableByMouse);
    input->addWidget(help);

    m_text = new QPlainTextEdit(input_group);
    m_text->setObjectName(QStringLiteral("bulkCsvText"));
    m_text->setAccessibleName(QStringLiteral("CSV text"));
    m_text->setPlaceholderText(QStringLiteral("Paste CSV here (must include header row)..."));
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    input->addWidget(m_text, 1);

    auto *buttons = new QHBoxLayout;
    auto *preview = button(QStringLiteral("Preview CSV"), QStringLiteral("previewCsvButton"), input_group);
    auto *browse = button(QStringLiteral("Browse CSV…"), QStringLiteral("browseCsvButton"), input_group);
    m_import = button(QStringLiteral("Import CSV into DB"), QStringLiteral("importCsvButton"), input_group);
    m_import->setEnabled(false);
    auto *clear = button(QStringLiteral("Clear"), QStringLiteral("clearCsvButton"), input_group);
    auto *templ = button(QStringLiteral("Download CSV Template"), QStringLiteral("csvTemplateButton"), input_group);
    for (QPushButton *b : {preview, browse, m_import, clear, templ})
        buttons->addWidget(b);
    buttons->addStretch(1);
    input->addLayout(buttons);

    input->addWidget(new QLabel(QStringLiteral("Preview (first 50 rows):"), input_group));
    m_preview = read_only_table(input_group, QStringLiteral("bulkPreviewTable"), QStringLiteral("CSV preview"));
    input->addWidget(m_preview, 2);
    layout->addWidget(input_group, 1);

    auto *sets_group = new QGroupBox(QStringLiteral("Missing Sets (Referenced by CSV)"), this);
    auto *sets = new QVBoxLayout(sets_group);
    m_missing = read_only_table(sets_group, QStringLiteral("bulkMissingSetsTable"), QStringLiteral("Missing sets"));
    m_missing->setColumnCount(2);
    m_missing->setHorizontalHeaderLabels({QStringLiteral("Set ID"), QStringLiteral("Status")});
    m_missing->setMaximumHeight(150);
    sets->addWidget(m_missing);
    m_create_sets = button(QStringLiteral("Create Missing Sets (Placeholders)"), QStringLiteral("createMissingSetsButton"),
                           sets_group);
    m_create_sets->setEnabled(false);
    sets->addWidget(m_create_sets, 0, Qt::AlignLeft);
    layout->addWidget(sets_group);

    connect(preview, &QPushButton::clicked, this, &BulkImportTab::preview_csv);
    connect(browse, &QPushButton::clicked, this, &BulkImportTab::browse_csv);
    connect(m_import, &QPushButton::clicked, this, &BulkImportTab::import_csv);
    connect(clear, &QPushButton::clicked, this, &BulkImportTab::clear_input);
    connect(templ, &QPushButton::clicked, this, &BulkImportTab::download_template);
    connect(m_create_sets, &QPushButton::clicked, this, &BulkImportTab::create_missing_sets);
}

void BulkImportTab::log(const QString &text, const QString &level)
{
    m_page->append_log(text, level);
}

void BulkImportTab::browse_csv()
{
    const std::optional<QString> path = m_ctx.prompter.open_file(this, QStringLiteral("Select CSV file to import"),
                                                                 QStringLiteral("CSV Files (*.csv *.txt);;All Files (*.*)"));
    if (!path)
        return;
    QString text;
    try {
        text = read_csv_file(*path);
    } catch (const CsvError &e) {
        const QString reason = QString::fromUtf8(e.what());
        m_ctx.prompter.critical(this, QStringLiteral("Read error"), QStringLiteral("Failed to read file:\n") + reason);
        log(QStringLiteral("[ERROR] Failed to read CSV file: ") + reason, QStringLiteral("error"));
        return;
    }
    m_file_path = *path;
    m_file_text = text;
    if (text.size() > kDisplayLimit) {
        m_truncated_display = text.left(kDisplayLimit) +
                              QStringLiteral("\n...\n[TRUNCATED DISPLAY — full file is loaded for preview/import]");
        m_text->setPlainText(m_truncated_display);
        // Kept as the box gives it back (no-break spaces come back as plain
        // ones), or preview would take it for edited text.
        m_truncated_display = m_text->toPlainText();
        log(QStringLiteral("[BULK] Loaded CSV file (display truncated): ") + *path);
    } else {
        m_truncated_display.clear();
        m_text->setPlainText(text);
        log(QStringLiteral("[BULK] Loaded CSV file: ") + *path);
    }
    preview_csv();
}

void BulkImportTab::preview_csv()
{
    const QString shown = m_text->toPlainText();
    const QString input =
        !m_truncated_display.isEmpty() && shown == m_truncated_display ? m_file_text : shown.trimmed();
    if (input.isEmpty()) {
        m_ctx.prompter.warning(this, QStringLiteral("No CSV"), QStringLiteral("Paste CSV text first."));
        return;
    }
    CsvTable table;
    try {
        table = parse_csv(input);
    } catch (const CsvError &e) {
        const QString reason = QString::fromUtf8(e.what());
        m_import->setEnabled(false);
        m_ctx.prompter.critical(this, QStringLiteral("CSV Error"), QStringLiteral("Failed to parse CSV:\n") + reason);
        log(QStringLiteral("[ERROR] CSV parse failed: ") + reason, QStringLiteral("error"));
        return;
    }
    QStringList missing;
    for (const QString &required : {QStringLiteral("id"), QStringLiteral("name")})
        if (!table.headers.contains(required))
            missing << required;
    if (!missing.isEmpty()) {
        m_import->setEnabled(false);
        m_ctx.prompter.warning(this, QStringLiteral("CSV Error"),
                               QStringLiteral("Missing required header(s): ") + missing.join(QStringLiteral(", ")));
        return;
    }
    NormalisedImport normalised;
    try {
        normalised = normalise_import_rows(table, m_page->current_set_id());
    } catch (const CsvError &e) {
        const QString reason = QString::fromUtf8(e.what());
        m_import->setEnabled(false);
        m_ctx.prompter.warning(this, QStringLiteral("CSV Error"), QStringLiteral("Validation failed:\n") + reason);
        log(QStringLiteral("[ERROR] CSV validation failed: ") + reason, QStringLiteral("error"));
        return;
    }
    _bulk_preview_cols = preview_columns(table.headers, normalised.rows);
    _bulk_preview_rows = std::move(normalised.rows);
    fill_preview_table();
    const ImportSummary &s = normalised.summary;
    log(QStringLiteral("[BULK PREVIEW] Rows parsed: %1 | Valid: %2 | Skipped: %3 | Missing set_id filled: %4 | "
                       "Duplicate ids in CSV: %5")
            .arg(s.rows_total)
            .arg(s.rows_valid)
            .arg(s.rows_skipped)
            .arg(s.filled_set_id)
            .arg(s.dup_in_csv));
    if (_bulk_preview_rows.isEmpty()) {
        m_import->setEnabled(false);
        m_ctx.prompter.information(this, QStringLiteral("Nothing to import"), QStringLiteral("No valid rows to import."));
        return;
    }
    m_import->setEnabled(true);
    show_missing_sets(missing_sets_of_preview());
}

void BulkImportTab::fill_preview_table()
{
    m_preview->clear();
    m_preview->setColumnCount(static_cast<int>(_bulk_preview_cols.size()));
    m_preview->setHorizontalHeaderLabels(_bulk_preview_cols);
    const int rows = static_cast<int>(std::min<qsizetype>(kPreviewRows, _bulk_preview_rows.size()));
    m_preview->setRowCount(rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < _bulk_preview_cols.size(); ++c)
            m_preview->setItem(r, c, new QTableWidgetItem(preview_text(_bulk_preview_rows[r].value(_bulk_preview_cols[c]))));
    m_preview->resizeColumnsToContents();
    // Sized to their contents, the last column then takes the spare width.
    if (m_preview->columnCount() > 0)
        m_preview->horizontalHeader()->setSectionResizeMode(m_preview->columnCount() - 1, QHeaderView::Stretch);
}

QStringList BulkImportTab::missing_sets_of_preview()
{
    const QStringList referenced = referenced_set_ids(_bulk_preview_rows);
    if (referenced.isEmpty())
        return {};
    try {
        return call_backend(m_ctx.runner, [&] { return m_ctx.backend.missing_set_ids(referenced); });
    } catch (const BackendError &e) {
        m_ctx.prompter.warning(this, QStringLiteral("Couldn't check sets"), e.text);
        return referenced;
    }
}

void BulkImportTab::show_missing_sets(const QStringList &ids)
{
    _bulk_missing_set_ids = ids;
    m_missing->setRowCount(static_cast<int>(ids.size()));
    for (int r = 0; r < ids.size(); ++r) {
        m_missing->setItem(r, 0, new QTableWidgetItem(ids[r]));
        m_missing->setItem(r, 1, new QTableWidgetItem(QStringLiteral("Not in DB")));
    }
    m_create_sets->setEnabled(!ids.isEmpty());
}

bool BulkImportTab::ask_to_create_sets_first(const QStringList &missing)
{
    if (missing.isEmpty())
        return false;
    m_ctx.prompter.warning(this, QStringLiteral("Missing sets"),
                           QStringLiteral("Some set_id values in the CSV do not exist in your DB yet.\n\n"
                                          "Click 'Create Missing Sets (Placeholders)' first, then import again.\n\n"
                                          "Missing: ") +
                               missing.join(QStringLiteral(", ")));
    return true;
}

void BulkImportTab::import_csv()
{
    if (_bulk_preview_rows.isEmpty()) {
        m_ctx.prompter.warning(this, QStringLiteral("No preview"), QStringLiteral("Preview CSV first."));
        return;
    }
    if (m_server_mode) {
        // The server decides what exists at insert time.
        if (!m_ctx.prompter.question(this, QStringLiteral("Confirm bulk insert"),
                                     QStringLiteral("Insert up to %1 card(s)?\nCards whose id already exists are skipped.")
                                         .arg(_bulk_preview_rows.size()))) {
            log(QStringLiteral("[BULK IMPORT] User cancelled."));
            return;
        }
        if (ask_to_create_sets_first(missing_sets_of_preview()))
            return;
        try {
            WaitCursor wait;
            const BulkCreateResult result = call_backend(
                m_ctx.runner, [&] { return m_ctx.backend.bulk_create_cards(_bulk_preview_rows); });
            finish_import(result.inserted, static_cast<int>(result.skipped_existing.size()));
        } catch (const BackendError &e) {
            report_backend_error(m_ctx.prompter, this, e, QStringLiteral("Bulk insert failed"));
            log(QStringLiteral("[ERROR] Bulk insert failed."), QStringLiteral("error"));
        }
        return;
    }

    QStringList ids;
    ids.reserve(_bulk_preview_rows.size());
    for (const ImportCardRow &row : _bulk_preview_rows)
        ids.append(row.id);
    QSet<QString> existing;
    try {
        existing = m_ctx.backend.existing_card_ids(ids);
    } catch (const BackendError &e) {
        m_ctx.prompter.critical(this, QStringLiteral("DB Error"), QStringLiteral("Bulk insert failed:\n") + e.text);
        log(QStringLiteral("[ERROR] Bulk insert failed: ") + e.text, QStringLiteral("error"));
        return;
    }
    QList<ImportCardRow> to_insert;
    for (const ImportCardRow &row : _bulk_preview_rows)
        if (!existing.contains(row.id))
            to_insert.append(row);
    if (to_insert.isEmpty()) {
        m_ctx.prompter.information(this, QStringLiteral("No inserts"), QStringLiteral("All rows already exist in the DB."));
        log(QStringLiteral("[BULK IMPORT] No rows inserted (all duplicates)."));
        return;
    }
    if (!m_ctx.prompter.question(this, QStringLiteral("Confirm bulk insert"),
                                 QStringLiteral("Insert %1 new card(s)?\nSkipped (already in DB): %2")
                                     .arg(to_insert.size())
                                     .arg(existing.size()))) {
        log(QStringLiteral("[BULK IMPORT] User cancelled."));
        return;
    }
    if (ask_to_create_sets_first(missing_sets_of_preview()))
        return;
    try {
        WaitCursor wait;
        const BulkCreateResult result = m_ctx.backend.bulk_create_cards(to_insert);
        // Rows another counter stored since the count above are skipped too.
        finish_import(result.inserted, static_cast<int>(existing.size() + result.skipped_existing.size()));
    } catch (const BackendError &e) {
        m_ctx.prompter.critical(this, QStringLiteral("DB Error"), QStringLiteral("Bulk insert failed:\n") + e.text);
        log(QStringLiteral("[ERROR] Bulk insert failed: ") + e.text, QStringLiteral("error"));
    }
}

void BulkImportTab::finish_import(int inserted, int skipped)
{
    log(QStringLiteral("[BULK IMPORT] Inserted %1 cards. Skipped existing: %2").arg(inserted).arg(skipped),
        QStringLiteral("success"));
    m_ctx.prompter.information(this, QStringLiteral("Bulk import complete"),
                               QStringLiteral("Inserted %1 cards.").arg(inserted));
    emit cards_added();
    m_import->setEnabled(false);
}

void BulkImportTab::clear_input()
{
    m_text->clear();
    m_preview->clear();
    m_preview->setRowCount(0);
    m_preview->setColumnCount(0);
    _bulk_preview_cols.clear();
    _bulk_preview_rows.clear();
    m_import->setEnabled(false);
    log(QStringLiteral("Cleared bulk CSV input."));
}

void BulkImportTab::download_template()
{
    const QString text = csv_template_text();
    QGuiApplication::clipboard()->setText(text);
    const std::optional<QString> path = m_ctx.prompter.save_file(
        this, QStringLiteral("Save CSV Template"), QStringLiteral("cards_template.csv"),
        QStringLiteral("CSV Files (*.csv);;All Files (*.*)"));
    if (!path) {
        log(QStringLiteral("[TEMPLATE] Copied CSV template to clipboard (save cancelled)."));
        m_ctx.prompter.information(this, QStringLiteral("Template copied"), QStringLiteral("CSV template copied to clipboard."));
        return;
    }
    QSaveFile file(*path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        const QString reason = file.errorString();
        log(QStringLiteral("[ERROR] Failed to save template: ") + reason, QStringLiteral("error"));
        m_ctx.prompter.critical(this, QStringLiteral("Save failed"),
                                QStringLiteral("Could not save template:\n%1\n\nTemplate is still copied to clipboard.")
                                    .arg(reason));
        return;
    }
    log(QStringLiteral("[TEMPLATE] Saved CSV template to: ") + *path);
    m_ctx.prompter.information(this, QStringLiteral("Template saved"),
                               QStringLiteral("Template copied to clipboard and saved successfully."));
}

void BulkImportTab::create_missing_sets()
{
    if (_bulk_missing_set_ids.isEmpty()) {
        m_ctx.prompter.information(this, QStringLiteral("No missing sets"),
                                   QStringLiteral("All referenced sets already exist in DB."));
        return;
    }
    if (!m_ctx.prompter.question(this, QStringLiteral("Create missing sets?"),
                                 QStringLiteral("CSV references %1 set_id value(s) not in DB.\n\n"
                                                "You will be prompted to enter fields for each set.\n\nProceed?")
                                     .arg(_bulk_missing_set_ids.size()))) {
        log(QStringLiteral("[SETS] User cancelled (before dialog loop)."));
        return;
    }
    int created = 0;
    int skipped = 0;
    const QString failure_title = m_server_mode ? QStringLiteral("Server Error") : QStringLiteral("DB Error");
    for (const QString &sid : std::as_const(_bulk_missing_set_ids)) {
        if (sid.isEmpty())
            continue;
        if (!m_server_mode) {
            try {
                if (m_ctx.backend.find_set(sid))
                    continue; // created meanwhile
            } catch (const BackendError &) {
                // The create below reports the storage failure.
            }
        }
        SetCreateDialog::Defaults defaults;
        defaults.set_name = sid;
        SetCreateDialog dialog(this, sid, defaults);
        if (!m_ctx.prompter.exec_dialog(dialog)) {
            ++skipped;
            continue;
        }
        const Set set = dialog.get_data();
        if (set.set_name.isEmpty()) {
            m_ctx.prompter.warning(this, QStringLiteral("Missing fields"), QStringLiteral("set_name is required."));
            ++skipped;
            continue;
        }
        try {
            WaitCursor wait;
            if (call_backend(m_ctx.runner, [&] { return m_ctx.backend.create_set(set); })) {
                ++created;
                log(QStringLiteral("[SETS] Created set: %1 (%2)").arg(sid, set.set_name));
            } else {
                ++skipped; // it exists already
            }
        } catch (const BackendError &e) {
            m_ctx.prompter.critical(this, failure_title, QStringLiteral("Failed to create set %1:\n%2").arg(sid, e.text));
            log(QStringLiteral("[ERROR] Failed creating set %1: %2").arg(sid, e.text), QStringLiteral("error"));
            ++skipped;
        }
    }
    m_page->populate_set_selector();
    show_missing_sets(missing_sets_of_preview());
    m_ctx.prompter.information(this, QStringLiteral("Done"),
                               QStringLiteral("Created: %1\nSkipped: %2\nStill missing: %3")
                                   .arg(created)
                                   .arg(skipped)
                                   .arg(_bulk_missing_set_ids.size()));
}

} // namespace torva
