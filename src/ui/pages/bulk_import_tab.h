#pragma once

#include "services/csv_import.h"
#include "ui/flows/flow_context.h"

#include <QWidget>

class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace torva {

class SyncPage;

// The Sync page's "Bulk Import" tab: cards from CSV text, previewed first,
// their missing sets created one form at a time, then inserted in one go.
class BulkImportTab : public QWidget {
    Q_OBJECT
public:
    // The text box shows at most this much of a loaded file.
    static constexpr qsizetype kDisplayLimit = 500000;

    BulkImportTab(const FlowContext &context, bool server_mode, SyncPage *page, QWidget *parent = nullptr);

    QPlainTextEdit *text_box() const { return m_text; }
    QTableWidget *preview_table() const { return m_preview; }
    QTableWidget *missing_sets_table() const { return m_missing; }
    QPushButton *import_button() const { return m_import; }
    QPushButton *create_sets_button() const { return m_create_sets; }

    QStringList _bulk_preview_cols;
    QList<ImportCardRow> _bulk_preview_rows;
    QStringList _bulk_missing_set_ids;

public slots:
    void browse_csv();
    void preview_csv();
    void import_csv();
    void clear_input();
    void download_template();
    void create_missing_sets();

signals:
    void cards_added();

private:
    void log(const QString &text, const QString &level = QStringLiteral("info"));
    void fill_preview_table();
    // The preview rows' set ids the data source lacks (all of them when it
    // cannot say).
    QStringList missing_sets_of_preview();
    void show_missing_sets(const QStringList &ids);
    bool ask_to_create_sets_first(const QStringList &missing);
    void finish_import(int inserted, int skipped);

    FlowContext m_ctx;
    bool m_server_mode;
    SyncPage *m_page;

    QPlainTextEdit *m_text = nullptr;
    QTableWidget *m_preview = nullptr;
    QTableWidget *m_missing = nullptr;
    QPushButton *m_import = nullptr;
    QPushButton *m_create_sets = nullptr;

    // After a file load: its path, whole text and what the box was given.
    QString m_file_path;
    QString m_file_text;
    QString m_truncated_display;
};

} // namespace torva
