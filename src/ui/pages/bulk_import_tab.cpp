/*
 * Builds the bulk CSV import tab and drives its flow. Text pasted or loaded from a file is parsed
 * and normalised into rows and problems. It is then checked against the stored sets, card ids and
 * uuids, and shown in the preview, problems and missing-sets tables. Import repeats that stored
 * check, asks about problem rows, missing sets and the final count, creates any sets, then inserts
 * the new rows. In server mode that is one backend call; locally it runs under a cancellable
 * progress dialog. _bulk_preview_rows, _bulk_problems, m_summary and _bulk_missing_set_ids carry
 * state from preview to import, and only a preview that leaves valid rows enables Import.
 */
#include "ui/pages/bulk_import_tab.h"

#include "core/bounds.h"
#include "ui/dialogs/import_problems_dialog.h"
#include "ui/dialogs/missing_sets_dialog.h"
#include "ui/pages/sync_page.h"
#include "ui/prompter.h"
#include "ui/widgets/wait_cursor.h"

#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace torva {

namespace {

// Only this many rows are shown; every valid row is still kept for import.
constexpr int kPreviewRows = 50;

// Tables here are display-only: no editing, no row numbers, and the last column stretched.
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
    // Only the template's first line, its header, is shown as the example.
    const QString header = csv_template_text().section(QLatin1Char('\n'), 0, 0);
    auto *help = new QLabel(QStringList{QStringLiteral("Paste CSV with headers matching Card fields."),
                                        QStringLiteral("Required: id,name,set_id (set_id can be blank to use the set "
                                                       "chosen below)."),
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

    // Rows without a set_id go to a set chosen here, in sight, or nowhere.
    auto *set_row = new QHBoxLayout;
    auto *set_label = new QLabel(QStringLiteral("Rows without a set_id go to:"), input_group);
    m_default_set = new QComboBox(input_group);
    m_default_set->setObjectName(QStringLiteral("bulkDefaultSet"));
    m_default_set->setAccessibleName(QStringLiteral("Set for rows without a set_id"));
    m_default_set->setToolTip(QStringLiteral("Preview again after choosing another set."));
    m_default_set->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_default_set->setMinimumContentsLength(30);
    set_label->setBuddy(m_default_set);
    set_row->addWidget(set_label);
    set_row->addWidget(m_default_set, 1);
    input->addLayout(set_row);
    // Fills the box with only the None entry for now. The flag is reset after it because
    // fill_set_choices sets it, so the first showEvent still loads the real list.
    fill_set_choices({});
    m_set_choices_loaded = false;

    auto *buttons = new QHBoxLayout;
    auto *preview = button(QStringLiteral("Preview CSV"), QStringLiteral("previewCsvButton"), input_group);
    auto *browse = button(QStringLiteral("Browse CSV…"), QStringLiteral("browseCsvButton"), input_group);
    m_import = button(QStringLiteral("Import CSV into DB"), QStringLiteral("importCsvButton"), input_group);
    // Stays disabled until a preview finds valid rows.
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

    m_problems_group = new QGroupBox(QStringLiteral("Rows with Problems (not imported)"), this);
    m_problems_group->setObjectName(QStringLiteral("bulkProblemsGroup"));
    auto *problems = new QVBoxLayout(m_problems_group);
    m_problems = read_only_table(m_problems_group, QStringLiteral("bulkProblemsTable"),
                                 QStringLiteral("Rows with problems, not imported"));
    m_problems->setColumnCount(4);
    m_problems->setHorizontalHeaderLabels(
        {QStringLiteral("Line"), QStringLiteral("Column"), QStringLiteral("Value"), QStringLiteral("Problem")});
    m_problems->setMinimumHeight(120);
    m_problems->setMaximumHeight(200);
    problems->addWidget(m_problems);
    m_problems_group->hide();
    layout->addWidget(m_problems_group);

    auto *sets_group = new QGroupBox(QStringLiteral("Missing Sets (Referenced by CSV)"), this);
    auto *sets = new QVBoxLayout(sets_group);
    m_missing = read_only_table(sets_group, QStringLiteral("bulkMissingSetsTable"), QStringLiteral("Missing sets"));
    m_missing->setColumnCount(2);
    m_missing->setHorizontalHeaderLabels({QStringLiteral("Set ID"), QStringLiteral("Status")});
    m_missing->setMaximumHeight(150);
    sets->addWidget(m_missing);
    m_create_sets = button(QStringLiteral("Create Missing Sets (Placeholders)"), QStringLiteral("createMissingSetsButton"),
                           sets_group);
    // show_missing_sets enables this once the stored check finds sets that are not stored.
    m_create_sets->setEnabled(false);
    sets->addWidget(m_create_sets, 0, Qt::AlignLeft);
    layout->addWidget(sets_group);

    connect(preview, &QPushButton::clicked, this, &BulkImportTab::preview_csv);
    connect(browse, &QPushButton::clicked, this, &BulkImportTab::browse_csv);
    connect(m_import, &QPushButton::clicked, this, &BulkImportTab::import_csv);
    connect(clear, &QPushButton::clicked, this, &BulkImportTab::clear_input);
    connect(templ, &QPushButton::clicked, this, &BulkImportTab::download_template);
    connect(m_create_sets, &QPushButton::clicked, this, &BulkImportTab::create_missing_sets);
    // Sets added elsewhere on the sync page reload the choices.
    connect(page, &SyncPage::sets_added, this, &BulkImportTab::refresh_set_choices);
}

void BulkImportTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Loaded when first seen, not with the window: a server call then
    // waits until someone looks.
    if (!m_set_choices_loaded) {
        m_set_choices_loaded = true;
        // A zero-delay timer lets the tab paint before the backend call runs.
        QTimer::singleShot(0, this, &BulkImportTab::refresh_set_choices);
    }
}

void BulkImportTab::log(const QString &text, const QString &level)
{
    m_page->append_log(text, level);
}

QString BulkImportTab::default_set_id() const
{
    // The None entry carries an empty string, so an empty id means no default set was chosen.
    return m_default_set->currentData().toString();
}

void BulkImportTab::refresh_set_choices()
{
    try {
        // On failure the previous choices stay as they were and the error goes only to the log.
        fill_set_choices(call_backend(m_ctx.runner, [&] { return m_ctx.backend.sets_for_sync(QStringLiteral("all")); }));
    } catch (const BackendError &e) {
        log(QStringLiteral("[ERROR] Couldn't load the set list: %1").arg(e.text), QStringLiteral("error"));
    }
}

void BulkImportTab::fill_set_choices(const QList<Set> &sets)
{
    // The current choice is read before clearing and restored by id. If it is no longer listed,
    // findData returns -1 and the max picks index 0, the None entry.
    const QString chosen = default_set_id();
    // Signals are blocked so clearing and refilling does not report a changed choice.
    const QSignalBlocker quiet(m_default_set);
    m_default_set->clear();
    m_default_set->addItem(QStringLiteral("None: such rows are listed as problems"), QString());
    for (const Set &s : sets)
        m_default_set->addItem(QStringLiteral("%1 (%2)").arg(s.set_name, s.set_id), s.set_id);
    m_default_set->setCurrentIndex(std::max(0, m_default_set->findData(chosen)));
    // Marked loaded here as well, so a list already filled by read_stored spares the first-show
    // load.
    m_set_choices_loaded = true;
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
    // The full text is kept apart from what the box shows, so preview can use it while the box
    // holds the truncated copy.
    m_file_path = *path;
    m_file_text = text;
    // Files longer than kDisplayLimit characters show only their start plus a marker line.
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
    // Loading a file always previews it right away.
    preview_csv();
}

void BulkImportTab::preview_csv()
{
    const QString shown = m_text->toPlainText();
    // The full file text is used only while the box still shows the truncated copy unchanged; any
    // edit makes the trimmed box text the input.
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
        // Each failure path disables Import, so rows from an earlier preview cannot be imported
        // after a failed one.
        m_import->setEnabled(false);
        m_ctx.prompter.critical(this, QStringLiteral("CSV Error"), QStringLiteral("Failed to parse CSV:\n") + reason);
        log(QStringLiteral("[ERROR] CSV parse failed: ") + reason, QStringLiteral("error"));
        return;
    }
    QStringList missing;
    // Only id and name must appear as headers, since set_id can come from the default set.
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
        // The chosen default set id is passed for rows without one; it is empty when None is
        // chosen.
        normalised = normalise_import_rows(table, default_set_id());
    } catch (const CsvError &e) {
        const QString reason = QString::fromUtf8(e.what());
        m_import->setEnabled(false);
        m_ctx.prompter.warning(this, QStringLiteral("CSV Error"), QStringLiteral("Validation failed:\n") + reason);
        log(QStringLiteral("[ERROR] CSV validation failed: ") + reason, QStringLiteral("error"));
        return;
    }
    _bulk_preview_rows = std::move(normalised.rows);
    _bulk_problems = std::move(normalised.problems);
    m_summary = normalised.summary;

    // Rows that would clash with what is stored are named now, not by a
    // failed insert later.
    std::optional<BackendError> error;
    std::optional<StoredForImport> stored = read_stored(error);
    if (!stored) {
        // Sign-in and unknown errors get no box here; every other kind is shown as a warning.
        if (error->kind != BackendError::Kind::SignInRequired && error->kind != BackendError::Kind::Unknown)
            m_ctx.prompter.warning(this, QStringLiteral("Couldn't check sets"), error->text);
        stored.emplace(); // every set counts as missing; the import reads again
    }
    // apply_stored can move rows into problems and lists the missing sets, so the tables are
    // filled only after it.
    apply_stored(*stored);
    // Columns come from the CSV headers and from the rows that survived the check.
    _bulk_preview_cols = preview_columns(table.headers, _bulk_preview_rows);
    fill_preview_table();
    fill_problems_table();

    if (!_bulk_problems.isEmpty()) {
        log(QStringLiteral("[BULK PREVIEW] %1 row(s) have problems and are left out; fix the file, or import "
                           "without them:")
                .arg(problem_row_count(_bulk_problems)),
            QStringLiteral("warn"));
        // At most kLoggedProblems problems go to the log, with values cut to 80 characters; the
        // rest appear only in the table.
        for (qsizetype i = 0; i < std::min<qsizetype>(_bulk_problems.size(), kLoggedProblems); ++i) {
            const ImportProblem &p = _bulk_problems[i];
            log(QStringLiteral("  Line %1, %2 '%3': %4").arg(p.line).arg(p.column, p.value.left(80), p.reason),
                QStringLiteral("warn"));
        }
        if (_bulk_problems.size() > kLoggedProblems)
            log(QStringLiteral("  ... and %1 more, listed under Rows with Problems.")
                    .arg(_bulk_problems.size() - kLoggedProblems),
                QStringLiteral("warn"));
    }
    const ImportSummary &s = m_summary;
    log(QStringLiteral("[BULK PREVIEW] Rows parsed: %1 | Valid: %2 | Skipped: %3 | Missing set_id filled: %4 | "
                       "Duplicate ids in CSV: %5")
            .arg(s.rows_total)
            .arg(s.rows_valid)
            .arg(s.rows_skipped)
            .arg(s.filled_set_id)
            .arg(s.dup_in_csv));
    // With no valid rows, Import stays disabled and the message says how many rows had problems.
    if (_bulk_preview_rows.isEmpty()) {
        m_import->setEnabled(false);
        QString text = QStringLiteral("No valid rows to import.");
        if (!_bulk_problems.isEmpty())
            text += QStringLiteral("\n\n%1 row(s) have problems; they are listed under \"Rows with Problems\".")
                        .arg(problem_row_count(_bulk_problems));
        m_ctx.prompter.information(this, QStringLiteral("Nothing to import"), text);
        return;
    }
    m_import->setEnabled(true);
}

std::optional<StoredForImport> BulkImportTab::read_stored(std::optional<BackendError> &error)
{
    // Every row id is collected, and the uuid of each row that has one. Then one backend call
    // reads all set ids plus only those ids and uuids already stored. An empty list skips its
    // query.
    QStringList ids;
    QStringList uuids;
    ids.reserve(_bulk_preview_rows.size());
    for (const ImportCardRow &row : std::as_const(_bulk_preview_rows)) {
        ids.append(row.id);
        if (row.uuid)
            uuids.append(*row.uuid);
    }
    try {
        QList<Set> sets;
        StoredForImport stored = call_backend(m_ctx.runner, [&] {
            StoredForImport found;
            sets = m_ctx.backend.sets_for_sync(QStringLiteral("all"));
            for (const Set &s : std::as_const(sets))
                found.set_ids.append(s.set_id);
            if (!ids.isEmpty())
                found.card_ids = m_ctx.backend.existing_card_ids(ids);
            if (!uuids.isEmpty())
                found.uuid_owners = m_ctx.backend.cards_with_uuids(uuids);
            return found;
        });
        // The set list read here also refreshes the default-set choices.
        fill_set_choices(sets);
        return stored;
    } catch (const BackendError &e) {
        // The error goes back through the out parameter; callers dereference it only when nullopt
        // comes back.
        error = e;
        return std::nullopt;
    }
}

void BulkImportTab::apply_stored(const StoredForImport &stored)
{
    // The state is moved into a NormalisedImport for check_against_stored and moved back
    // afterwards, so nothing is copied and the members hold their values again only after the move
    // back.
    NormalisedImport current{std::move(_bulk_preview_rows), std::move(_bulk_problems), m_summary};
    const QStringList missing = check_against_stored(current, stored);
    _bulk_preview_rows = std::move(current.rows);
    _bulk_problems = std::move(current.problems);
    m_summary = current.summary;
    // The missing set ids replace the previous list and table, and enable or disable the create
    // button.
    show_missing_sets(missing);
}

void BulkImportTab::fill_preview_table()
{
    m_preview->clear();
    m_preview->setColumnCount(static_cast<int>(_bulk_preview_cols.size()));
    m_preview->setHorizontalHeaderLabels(_bulk_preview_cols);
    // Only the first kPreviewRows rows are drawn: 120 valid rows show 50.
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

void BulkImportTab::fill_problems_table()
{
    // The table lists up to ImportProblemsDialog::kMostListed problems, while the group title
    // counts problem rows over the whole list.
    const int rows = static_cast<int>(std::min<qsizetype>(_bulk_problems.size(), ImportProblemsDialog::kMostListed));
    m_problems->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        const ImportProblem &p = _bulk_problems[r];
        // Values are cut to 200 characters in the cell, and the tooltip holds the same cut text.
        const QStringList cells{QString::number(p.line), p.column, p.value.left(200), p.reason};
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            item->setToolTip(cells[c]);
            m_problems->setItem(r, c, item);
        }
    }
    m_problems->resizeColumnsToContents();
    // The value column is capped at 220 pixels after fitting, so long values do not push the
    // reason out of view.
    m_problems->setColumnWidth(2, std::min(m_problems->columnWidth(2), 220));
    m_problems_group->setTitle(QStringLiteral("Rows with Problems (not imported): %1")
                                   .arg(bounds::grouped(problem_row_count(_bulk_problems))));
    // The group is hidden when there are no problems.
    m_problems_group->setVisible(!_bulk_problems.isEmpty());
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

std::optional<QList<Set>> BulkImportTab::ask_for_sets(const QStringList &ids, bool before_import)
{
    MissingSetsDialog dialog(this, ids, before_import);
    // The dialog reopens after each warning until its fields have no problems, or until it is
    // cancelled, which returns nullopt.
    while (m_ctx.prompter.exec_dialog(dialog)) {
        const QStringList problems = dialog.problems();
        if (problems.isEmpty())
            return dialog.sets();
        m_ctx.prompter.warning(this, QStringLiteral("Missing fields"), problems.join(QLatin1Char('\n')));
    }
    return std::nullopt;
}

bool BulkImportTab::create_sets(const QList<Set> &sets, bool stop_on_failure, int &created, int &skipped)
{
    // Sets are created one at a time and counted into the caller's counters. A false from
    // create_set counts as skipped; an error counts as skipped and makes the result false.
    const QString failure_title = m_server_mode ? QStringLiteral("Server Error") : QStringLiteral("DB Error");
    bool all = true;
    for (const Set &set : sets) {
        try {
            WaitCursor wait;
            if (call_backend(m_ctx.runner, [&] { return m_ctx.backend.create_set(set); })) {
                ++created;
                log(QStringLiteral("[SETS] Created set: %1 (%2)").arg(set.set_id, set.set_name));
            } else {
                ++skipped; // stored meanwhile, by another counter
                log(QStringLiteral("[SETS] Set %1 is stored already.").arg(set.set_id));
            }
        } catch (const BackendError &e) {
            m_ctx.prompter.critical(this, failure_title,
                                    QStringLiteral("Failed to create set %1:\n%2").arg(set.set_id, e.text));
            log(QStringLiteral("[ERROR] Failed creating set %1: %2").arg(set.set_id, e.text), QStringLiteral("error"));
            ++skipped;
            all = false;
            // Import stops at the first failure, while the missing-sets button carries on through
            // the rest.
            if (stop_on_failure)
                break;
        }
    }
    // The sync page's set selector is refreshed even when some sets failed.
    m_page->populate_set_selector();
    return all;
}

void BulkImportTab::import_csv()
{
    if (_bulk_preview_rows.isEmpty()) {
        m_ctx.prompter.warning(this, QStringLiteral("No preview"), QStringLiteral("Preview CSV first."));
        return;
    }
    // Checked first, all of it, before a question: another counter may have
    // stored cards, sets or uuids since the preview.
    std::optional<BackendError> error;
    const std::optional<StoredForImport> stored = read_stored(error);
    if (!stored) {
        // A failed read stops the import; with an empty row list no row number can be mapped into
        // the message.
        report_insert_failure(*error, {});
        return;
    }
    const qsizetype problems_before = _bulk_problems.size();
    apply_stored(*stored);
    // The tables are redrawn only if the re-check moved rows into problems.
    if (_bulk_problems.size() != problems_before) {
        fill_preview_table();
        fill_problems_table();
    }
    if (_bulk_preview_rows.isEmpty()) {
        m_import->setEnabled(false);
        m_ctx.prompter.information(this, QStringLiteral("Nothing to import"), QStringLiteral("No valid rows to import."));
        return;
    }
    QList<ImportCardRow> to_insert;
    int existing = 0;
    for (const ImportCardRow &row : std::as_const(_bulk_preview_rows)) {
        // Rows whose id is already stored are counted and left out; the rest are sent.
        if (stored->card_ids.contains(row.id))
            ++existing;
        else
            to_insert.append(row);
    }
    if (to_insert.isEmpty()) {
        m_ctx.prompter.information(this, QStringLiteral("No inserts"), QStringLiteral("All rows already exist in the DB."));
        log(QStringLiteral("[BULK IMPORT] No rows inserted (all duplicates)."));
        return;
    }
    const qsizetype problem_rows = problem_row_count(_bulk_problems);
    if (problem_rows > 0) {
        // With problem rows, this dialog must be accepted to go on without them.
        ImportProblemsDialog report(this, _bulk_problems, to_insert.size());
        if (!m_ctx.prompter.exec_dialog(report)) {
            log(QStringLiteral("[BULK IMPORT] Stopped to fix the file: %1 row(s) have problems.").arg(problem_rows));
            return;
        }
    }
    QList<Set> new_sets;
    if (!_bulk_missing_set_ids.isEmpty()) {
        // Missing sets must be filled in before the final question; cancelling stops the import.
        const std::optional<QList<Set>> sets = ask_for_sets(_bulk_missing_set_ids, true);
        if (!sets) {
            log(QStringLiteral("[BULK IMPORT] User cancelled (missing sets)."));
            return;
        }
        new_sets = *sets;
    }

    // In server mode the count is an upper bound, since the server skips ids stored meanwhile.
    // Locally, the already-stored count is shown.
    QString question = m_server_mode
                           ? QStringLiteral("Insert up to %1 card(s)?\nCards whose id already exists are skipped.")
                                 .arg(to_insert.size())
                           : QStringLiteral("Insert %1 new card(s)?\nSkipped (already in DB): %2")
                                 .arg(to_insert.size())
                                 .arg(existing);
    if (!new_sets.isEmpty())
        question += QStringLiteral("\nSets created first: %1").arg(_bulk_missing_set_ids.join(QStringLiteral(", ")));
    if (problem_rows > 0)
        question += QStringLiteral("\nLeft out for problems: %1 row(s)").arg(problem_rows);
    if (!m_ctx.prompter.question(this, QStringLiteral("Confirm bulk insert"), question)) {
        log(QStringLiteral("[BULK IMPORT] User cancelled."));
        return;
    }

    if (!new_sets.isEmpty()) {
        int created = 0;
        int skipped = 0;
        // A failed set stops the import before any card is written.
        if (!create_sets(new_sets, true, created, skipped))
            return;
        // The missing-sets table is cleared once every set was created.
        show_missing_sets({});
    }
    try {
        BulkCreateResult result;
        if (m_server_mode) {
            result = call_backend(
                m_ctx.runner, [&] { return m_ctx.backend.bulk_create_cards(to_insert); },
                QStringLiteral("Importing %1 card(s)…").arg(bounds::grouped(to_insert.size())));
        } else {
            ProgressOptions options;
            options.title = QStringLiteral("Importing cards");
            options.label = QStringLiteral("Writing cards: 0 of %1").arg(bounds::grouped(to_insert.size()));
            options.cancel_text = QStringLiteral("Cancel");
            options.maximum = static_cast<int>(to_insert.size());
            // Application-modal, so nothing else in the application can be used while cards are
            // written.
            options.application_modal = true;
            options.object_name = QStringLiteral("bulkImportProgress");
            const std::unique_ptr<ProgressHandle> progress = m_ctx.prompter.progress(this, options);
            // The guard closes the dialog on every way out, including a throw from the callback.
            const auto close = qScopeGuard([&progress] { progress->close(); });
            // Each report from the backend updates the label and value with the cards written so
            // far out of the total.
            result = m_ctx.backend.bulk_create_cards_reporting(to_insert, [&progress](qsizetype written, qsizetype total) {
                progress->set_label(
                    QStringLiteral("Writing cards: %1 of %2").arg(bounds::grouped(written), bounds::grouped(total)));
                progress->set_value(static_cast<int>(written));
                // Stopping rolls the whole insert back.
                if (progress->was_canceled())
                    throw BackendError::refused(QStringLiteral("Import cancelled"),
                                                QStringLiteral("The import was stopped; no card was imported."));
            });
        }
        // Skipped adds the rows found stored before the insert to those the backend skipped as
        // already existing.
        finish_import(result.inserted, existing + static_cast<int>(result.skipped_existing.size()));
        if (problem_rows > 0)
            log(QStringLiteral("[BULK IMPORT] Left out for problems: %1 row(s).").arg(problem_rows),
                QStringLiteral("warn"));
    } catch (const BackendError &e) {
        report_insert_failure(e, to_insert);
    }
}

void BulkImportTab::report_insert_failure(const BackendError &e, const QList<ImportCardRow> &rows)
{
    QString text = e.text;
    // A refusal names a row by its place in what was sent ("cards[3].uuid");
    // the user looks for it in the file.
    static const QRegularExpression place(QStringLiteral("^cards\\[(\\d+)\\]"));
    if (const QRegularExpressionMatch m = place.match(e.field); m.hasMatch()) {
        const qsizetype i = m.captured(1).toLongLong();
        // An index past the list, or a row with no line number, keeps the plain text.
        if (i < rows.size() && rows[i].line > 0)
            text = QStringLiteral("Line %1 of the file: %2").arg(rows[i].line).arg(text);
    }
    // Server errors go through report_backend_error with the line-mapped text. Locally, refusals
    // such as a cancel are warnings and every other error is critical.
    if (m_server_mode) {
        BackendError shown = e;
        shown.text = text;
        report_backend_error(m_ctx.prompter, this, shown, QStringLiteral("Bulk insert failed"));
        log(QStringLiteral("[ERROR] Bulk insert failed."), QStringLiteral("error"));
    } else if (e.kind == BackendError::Kind::Refused) {
        m_ctx.prompter.warning(this, e.title.isEmpty() ? QStringLiteral("Bulk insert failed") : e.title, text);
        log(QStringLiteral("[BULK IMPORT] %1: %2").arg(e.title, text), QStringLiteral("warn"));
    } else {
        m_ctx.prompter.critical(this, QStringLiteral("DB Error"), QStringLiteral("Bulk insert failed:\n") + text);
        log(QStringLiteral("[ERROR] Bulk insert failed: ") + text, QStringLiteral("error"));
    }
}

void BulkImportTab::finish_import(int inserted, int skipped)
{
    log(QStringLiteral("[BULK IMPORT] Inserted %1 cards. Skipped existing: %2").arg(inserted).arg(skipped),
        QStringLiteral("success"));
    m_ctx.prompter.information(this, QStringLiteral("Bulk import complete"),
                               QStringLiteral("Inserted %1 cards.").arg(inserted));
    // Listeners are told new cards exist so they can reload.
    emit cards_added();
    // Import is disabled after success so the same preview cannot be inserted twice.
    m_import->setEnabled(false);
}

void BulkImportTab::clear_input()
{
    // The text and tables are cleared, but the loaded file text, its truncated copy and the
    // missing-set list are kept; a later preview still reads the now-empty box.
    m_text->clear();
    m_preview->clear();
    m_preview->setRowCount(0);
    m_preview->setColumnCount(0);
    _bulk_preview_cols.clear();
    _bulk_preview_rows.clear();
    _bulk_problems.clear();
    // Refilling from the emptied list clears the problems table and hides its group.
    fill_problems_table();
    m_import->setEnabled(false);
    log(QStringLiteral("Cleared bulk CSV input."));
}

void BulkImportTab::download_template()
{
    const QString text = csv_template_text();
    // The template is put on the clipboard before the save dialog, so it is there even when saving
    // is cancelled or fails.
    QGuiApplication::clipboard()->setText(text);
    const std::optional<QString> path = m_ctx.prompter.save_file(
        this, QStringLiteral("Save CSV Template"), QStringLiteral("cards_template.csv"),
        QStringLiteral("CSV Files (*.csv);;All Files (*.*)"));
    if (!path) {
        log(QStringLiteral("[TEMPLATE] Copied CSV template to clipboard (save cancelled)."));
        m_ctx.prompter.information(this, QStringLiteral("Template copied"), QStringLiteral("CSV template copied to clipboard."));
        return;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any existing file as it was.
    QSaveFile file(*path);
    const QByteArray bytes = text.toUtf8();
    // A short write counts as a failure, the same as a failed open or commit.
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
    const std::optional<QList<Set>> sets = ask_for_sets(_bulk_missing_set_ids, false);
    if (!sets) {
        log(QStringLiteral("[SETS] User cancelled."));
        return;
    }
    int created = 0;
    int skipped = 0;
    // Failures do not stop the loop and the return value is not checked, since the counts are
    // reported below.
    create_sets(*sets, false, created, skipped);
    std::optional<BackendError> error;
    // The stored state is read again, so the tables and the still-missing count reflect the new
    // sets; on a read error they stay as they were.
    if (const std::optional<StoredForImport> stored = read_stored(error)) {
        apply_stored(*stored);
        fill_preview_table();
        fill_problems_table();
    }
    m_ctx.prompter.information(this, QStringLiteral("Done"),
                               QStringLiteral("Created: %1\nSkipped: %2\nStill missing: %3")
                                   .arg(created)
                                   .arg(skipped)
                                   .arg(_bulk_missing_set_ids.size()));
}

} // namespace torva
