#pragma once

#include "services/csv_import.h"
#include "ui/flows/flow_context.h"

#include <QWidget>

#include <optional>

class QComboBox;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace torva {

class SyncPage;

// The Sync page's "Bulk Import" tab: cards from CSV text, previewed first
// with every row that cannot be imported as given named, checked against
// what is stored, their missing sets created together from one table, then
// inserted in one go.
class BulkImportTab : public QWidget {
    Q_OBJECT
public:
    // The text box shows at most this much of a loaded file.
    static constexpr qsizetype kDisplayLimit = 500000;
    // The log names this many problems; the table and its dialog have all.
    static constexpr int kLoggedProblems = 20;

    BulkImportTab(const FlowContext &context, bool server_mode, SyncPage *page, QWidget *parent = nullptr);

    QPlainTextEdit *text_box() const { return m_text; }
    QTableWidget *preview_table() const { return m_preview; }
    QTableWidget *problems_table() const { return m_problems; }
    QGroupBox *problems_group() const { return m_problems_group; }
    QTableWidget *missing_sets_table() const { return m_missing; }
    QComboBox *default_set_box() const { return m_default_set; }
    QPushButton *import_button() const { return m_import; }
    QPushButton *create_sets_button() const { return m_create_sets; }

    // The set that rows without a set_id go to; empty when none is chosen.
    QString default_set_id() const;

    QStringList _bulk_preview_cols;
    QList<ImportCardRow> _bulk_preview_rows;
    QList<ImportProblem> _bulk_problems;
    QStringList _bulk_missing_set_ids;

public slots:
    void browse_csv();
    void preview_csv();
    void import_csv();
    void clear_input();
    void download_template();
    void create_missing_sets();
    // Refills the set choice for rows without a set_id, keeping the choice.
    void refresh_set_choices();

signals:
    void cards_added();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void log(const QString &text, const QString &level = QStringLiteral("info"));
    void fill_preview_table();
    void fill_problems_table();
    void fill_set_choices(const QList<Set> &sets);
    // What the data source holds for the preview rows; nullopt when it could
    // not be read (the error is in `error`).
    std::optional<StoredForImport> read_stored(std::optional<BackendError> &error);
    // Checks the preview rows against `stored` again: rows that clash move
    // to the problems, and the missing sets are shown anew.
    void apply_stored(const StoredForImport &stored);
    void show_missing_sets(const QStringList &ids);
    // The missing sets' details from one table; nullopt when cancelled.
    std::optional<QList<Set>> ask_for_sets(const QStringList &ids, bool before_import);
    // Creates the sets one by one; false (reported) at the first failure
    // when `stop_on_failure`. Counts what became of them.
    bool create_sets(const QList<Set> &sets, bool stop_on_failure, int &created, int &skipped);
    void report_insert_failure(const BackendError &e, const QList<ImportCardRow> &rows);
    void finish_import(int inserted, int skipped);

    FlowContext m_ctx;
    bool m_server_mode;
    SyncPage *m_page;

    QPlainTextEdit *m_text = nullptr;
    QComboBox *m_default_set = nullptr;
    QTableWidget *m_preview = nullptr;
    QGroupBox *m_problems_group = nullptr;
    QTableWidget *m_problems = nullptr;
    QTableWidget *m_missing = nullptr;
    QPushButton *m_import = nullptr;
    QPushButton *m_create_sets = nullptr;
    bool m_set_choices_loaded = false;

    ImportSummary m_summary;

    // After a file load: its path, whole text and what the box was given.
    QString m_file_path;
    QString m_file_text;
    QString m_truncated_display;
};

} // namespace torva
