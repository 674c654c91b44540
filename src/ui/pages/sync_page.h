#pragma once

#include "services/background.h"
#include "services/catalogue_sync.h"
#include "ui/flows/flow_context.h"

#include <QAbstractTableModel>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class QTextEdit;

namespace torva {

class BulkImportTab;

// The rows a check found, each with its "Add?" tick in the first column.
// The Sync page's tables are views on it; what a selection or an apply
// reads is the row's record, never the text a cell shows.
template <typename Row>
class PendingRowsModel final : public QAbstractTableModel {
public:
    using Cell = std::function<QString(const Row &)>;
    // `headers` names every column; `cells` gives the text of the columns
    // after the tick.
    PendingRowsModel(QStringList headers, QList<Cell> cells, QObject *parent = nullptr);

    // Replaces the rows, every one ticked.
    void set_rows(const QList<Row> &rows);
    void clear() { set_rows({}); }
    const QList<Row> &rows() const { return m_rows; }
    const Row &row_at(int row) const { return m_rows.at(row); }
    bool is_ticked(int row) const { return m_ticked.at(row); }
    void set_ticked(int row, bool ticked);
    void set_all_ticked(bool ticked);
    // The ticked rows, in table order.
    QList<Row> ticked_rows() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QStringList m_headers;
    QList<Cell> m_cells;
    QList<Row> m_rows;
    QList<bool> m_ticked;
};

using SyncSetRowsModel = PendingRowsModel<SyncSetRow>;
using SyncCardRowsModel = PendingRowsModel<SyncCardRow>;

// The Sync tab: new sets and cards from the card catalogue, always checked
// first (fetched off the GUI thread, compared here) and applied after a
// confirmation; the Bulk Import tab; one log for all of it.
class SyncPage : public QWidget {
    Q_OBJECT
public:
    SyncPage(const FlowContext &context, bool server_mode, QWidget *parent = nullptr);

    QTabWidget *inner_tabs() const { return m_tabs; }
    QTextEdit *log_view() const { return m_log; }
    QButtonGroup *game_group() const { return m_games; }
    BulkImportTab *bulk_import() const { return m_bulk; }

    SyncGame current_game() const;
    // Fills the set selector with the current game's sets, newest first.
    void populate_set_selector();
    // The selector's set id; empty when none is chosen.
    QString current_set_id() const;
    // level: "info", "error", "success" or "warn".
    void append_log(const QString &text, const QString &level = QStringLiteral("info"));

    // The pending rows of each table: the rows of the last check, until an
    // apply or a game switch clears them.
    SyncSetRowsModel *sets_model() const { return m_sets_model; }
    SyncCardRowsModel *cards_model() const { return m_cards_model; }
    KeepAliveSet _active_workers;

public slots:
    void check_missing_sets();
    void apply_selected_sets();
    void add_latest_set_only();
    void unselect_all_sets();
    void fetch_set();
    void check_missing_cards();
    void select_rr_plus();
    void unselect_all_cards();
    void apply_selected_cards();

signals:
    // Sets were stored: the Sets tab should reload.
    void sets_added();
    // Cards were stored: the card lists should reload.
    void cards_added();

private:
    QWidget *build_sets_tab();
    QWidget *build_cards_tab();
    void on_game_changed();
    // New sets are offered at once; the chosen set stays chosen.
    void refresh_set_selector_keeping_choice();
    void set_sets_busy(bool busy);
    void set_cards_busy(bool busy);
    void fetch_missing_sets(const QString &start_line,
                            const std::function<void(SyncGame, const QList<SyncSetRow> &)> &on_rows);
    void fill_sets_table(const QList<SyncSetRow> &rows);
    void fill_cards_table(const QString &set_id, const QList<SyncCardRow> &rows);
    // Server mode: a signed-in session before work goes to a pool thread,
    // which cannot ask for the password.
    bool ensure_signed_in();
    // The stored set; none when missing or when the lookup failed (logged).
    std::optional<Set> look_up_set(const QString &set_id);
    // Runs the catalogue sync's apply under the wait cursor; false (reported) on failure.
    template <typename F>
    bool run_apply(F &&apply, const QString &failed);

    FlowContext m_ctx;
    bool m_server_mode;

    QButtonGroup *m_games = nullptr;
    QTabWidget *m_tabs = nullptr;
    QTextEdit *m_log = nullptr;
    BulkImportTab *m_bulk = nullptr;

    QPushButton *m_unselect_sets = nullptr;
    QPushButton *m_latest_set = nullptr;
    QPushButton *m_check_sets = nullptr;
    QPushButton *m_apply_sets = nullptr;
    QProgressBar *m_sets_busy = nullptr;
    SyncSetRowsModel *m_sets_model = nullptr;
    QTableView *m_sets_table = nullptr;

    QLineEdit *m_jump_set = nullptr;
    QPushButton *m_fetch_set = nullptr;
    QPushButton *m_select_rr = nullptr;
    QPushButton *m_unselect_cards = nullptr;
    QComboBox *m_set_selector = nullptr;
    QPushButton *m_refresh_sets = nullptr;
    QPushButton *m_check_cards = nullptr;
    QPushButton *m_apply_cards = nullptr;
    QCheckBox *m_reverse_holo = nullptr;
    QProgressBar *m_cards_busy = nullptr;
    SyncCardRowsModel *m_cards_model = nullptr;
    QTableView *m_cards_table = nullptr;
};

} // namespace torva
