/*
 * Lets the user find catalogue sets and cards that the database lacks and insert the ones they
 * tick. A generic checkable table model holds each list of pending rows. The page pairs one model
 * with a table on the Sets tab and one on the Cards tab, beside a Bulk Import tab and a shared
 * coloured log. A fetch runs in the background; its callback compares the result with the database
 * through run_apply and fills the table, and the apply buttons stay disabled until a table has
 * rows. The checked game radio button decides which game each fetch, comparison and insert is for,
 * and switching game clears both tables.
 */
#include "ui/pages/sync_page.h"

#include "services/catalogue_sync.h"
#include "ui/pages/bulk_import_tab.h"
#include "ui/prompter.h"
#include "ui/widgets/wait_cursor.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>

namespace torva {

namespace {

// Order of the game radio buttons; each button's id in the group is the enum value, which
// current_game casts back.
constexpr SyncGame kGames[] = {SyncGame::Pokemon, SyncGame::OnePiece, SyncGame::Mtg, SyncGame::Riftbound};

QLabel *bold_label(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The model needs at least one column, because the last column's index is taken from columnCount()
// - 1 to make it stretch.
QTableView *pending_table(QAbstractTableModel *model, const QString &object_name, QWidget *parent)
{
    auto *table = new QTableView(parent);
    table->setObjectName(object_name);
    table->setModel(model);
    // Columns fit their contents; the last takes the spare width.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(model->columnCount() - 1, QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->setVisible(false);
    return table;
}

// Absent and zero both give an empty string, so a set with total 0 shows a blank field in the log
// rather than 0.
QString number_text(std::optional<int> value)
{
    return value && *value != 0 ? QString::number(*value) : QString();
}

} // namespace

// ---------------------------------------------------------------- pending rows

template <typename Row>
PendingRowsModel<Row>::PendingRowsModel(QStringList headers, QList<Cell> cells, QObject *parent)
    : QAbstractTableModel(parent), m_headers(std::move(headers)), m_cells(std::move(cells))
{
}

// Replaces all rows and ticks every one, so a fresh check starts fully selected; the reset makes
// attached views reload.
template <typename Row>
void PendingRowsModel<Row>::set_rows(const QList<Row> &rows)
{
    beginResetModel();
    m_rows = rows;
    m_ticked = QList<bool>(rows.size(), true);
    endResetModel();
}

// The row must be in range. Only column 0 is reported as changed, since only its tick moved, and
// an unchanged tick emits nothing.
template <typename Row>
void PendingRowsModel<Row>::set_ticked(int row, bool ticked)
{
    if (m_ticked.at(row) == ticked)
        return;
    m_ticked[row] = ticked;
    emit dataChanged(index(row, 0), index(row, 0), {Qt::CheckStateRole});
}

template <typename Row>
void PendingRowsModel<Row>::set_all_ticked(bool ticked)
{
    // With no rows, rowCount() - 1 would be -1 and the index invalid, so the empty case returns
    // before emitting.
    if (m_rows.isEmpty())
        return;
    m_ticked.fill(ticked);
    emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
}

template <typename Row>
QList<Row> PendingRowsModel<Row>::ticked_rows() const
{
    QList<Row> out;
    // Keeps the rows' order; m_ticked matches m_rows in length because set_rows sets both
    // together.
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_ticked[i])
            out.append(m_rows[i]);
    return out;
}

template <typename Row>
int PendingRowsModel<Row>::rowCount(const QModelIndex &parent) const
{
    // A flat table: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

template <typename Row>
int PendingRowsModel<Row>::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_headers.size());
}

template <typename Row>
QVariant PendingRowsModel<Row>::data(const QModelIndex &index, int role) const
{
    // Invalid or out-of-range indexes give an empty QVariant.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    // Column 0 is the tick box and has no text. Each later column takes its text from the cell
    // function one place to the left, so with four cells the columns run 0 to 4 and column 4 uses
    // m_cells[3].
    if (index.column() == 0)
        return role == Qt::CheckStateRole ? QVariant(m_ticked[index.row()] ? Qt::Checked : Qt::Unchecked) : QVariant();
    // A header without a cell function gets no text instead of a read past the end of m_cells.
    if (role != Qt::DisplayRole || index.column() > m_cells.size())
        return {};
    return m_cells[index.column() - 1](m_rows[index.row()]);
}

template <typename Row>
bool PendingRowsModel<Row>::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Only the tick of column 0 can be edited; every other edit is refused with false.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid) || index.column() != 0 || role != Qt::CheckStateRole)
        return false;
    // Any state other than Checked, PartiallyChecked included, unticks the row.
    set_ticked(index.row(), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

template <typename Row>
Qt::ItemFlags PendingRowsModel<Row>::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Column 0 alone is user-checkable, which lets the view toggle the tick and call setData.
    return index.column() == 0 ? flags | Qt::ItemIsUserCheckable : flags;
}

template <typename Row>
QVariant PendingRowsModel<Row>::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_headers.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    return m_headers[section];
}

// The member definitions live in this file, so only these two row types are instantiated for use
// elsewhere.
template class PendingRowsModel<SyncSetRow>;
template class PendingRowsModel<SyncCardRow>;

// ---------------------------------------------------------------- the page

SyncPage::SyncPage(const FlowContext &context, bool server_mode, QWidget *parent)
    : QWidget(parent), m_ctx(context), m_server_mode(server_mode)
{
    // One style sheet on the page reaches every tab, button and group box inside it.
    setStyleSheet(QStringLiteral("QTabWidget::pane { border: 1px solid palette(mid); }"
                                 "QPushButton { padding: 4px 10px; }"
                                 "QGroupBox { font-weight: bold; margin-top: 8px; }"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto *games = new QHBoxLayout;
    games->addWidget(new QLabel(QStringLiteral("Game:"), this));
    m_games = new QButtonGroup(this);
    // Exclusive, so exactly one game is current once Pokemon is checked below.
    m_games->setExclusive(true);
    for (SyncGame game : kGames) {
        auto *radio = new QRadioButton(game_label(game), this);
        radio->setObjectName(QStringLiteral("syncGame_") + to_string(game));
        m_games->addButton(radio, static_cast<int>(game));
        // Pokemon is checked before idToggled is connected, so this first check does not run
        // on_game_changed; the constructor loads the set list itself at the end.
        if (game == SyncGame::Pokemon)
            radio->setChecked(true);
        // Outside server mode, server-only games stay visible but disabled, so they cannot become
        // current_game.
        if (server_only_game(game) && !server_mode) {
            radio->setEnabled(false);
            radio->setToolTip(QStringLiteral("Sign in (API mode) to sync this game"));
        }
        games->addWidget(radio);
    }
    games->addStretch(1);
    layout->addLayout(games);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("syncTabs"));
    // Both tabs must be built before the idToggled connection and populate_set_selector below,
    // which use the models and set selector these tabs create.
    m_tabs->addTab(build_sets_tab(), style()->standardIcon(QStyle::SP_DriveNetIcon), QStringLiteral("Sets"));
    m_tabs->addTab(build_cards_tab(), style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Cards"));
    m_bulk = new BulkImportTab(m_ctx, server_mode, this, m_tabs);
    m_tabs->addTab(m_bulk, style()->standardIcon(QStyle::SP_FileIcon), QStringLiteral("Bulk Import"));
    layout->addWidget(m_tabs, 1);

    auto *log_header = bold_label(QStringLiteral("Log:"), this);
    QFont font = log_header->font();
    // pointSizeF is -1 when the font is sized in pixels; the guard leaves such a font unchanged.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() + 2);
    log_header->setFont(font);
    layout->addWidget(log_header);
    m_log = new QTextEdit(this);
    m_log->setObjectName(QStringLiteral("syncLog"));
    m_log->setAccessibleName(QStringLiteral("Sync log"));
    m_log->setReadOnly(true);
    m_log->setMaximumHeight(160);
    layout->addWidget(m_log);

    // idToggled fires for the button losing its check as well; only the newly checked one triggers
    // the reset.
    connect(m_games, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            on_game_changed();
    });
    // Re-emits the tab's signal as this page's own, so listeners need only connect to SyncPage.
    connect(m_bulk, &BulkImportTab::cards_added, this, &SyncPage::cards_added);
    // Fills the Cards tab's set selector for the initially checked game.
    populate_set_selector();
}

QWidget *SyncPage::build_sets_tab()
{
    auto *tab = new QWidget(this);
    auto *layout = new QVBoxLayout(tab);
    layout->addWidget(bold_label(QStringLiteral("Database Sync"), tab));
    layout->addWidget(new QLabel(QStringLiteral("Use this page to check for new sets from the Pokémon TCG API and "
                                                "insert them into the database."),
                                 tab));

    auto *buttons = new QHBoxLayout;
    m_unselect_sets = new QPushButton(QStringLiteral("Unselect All Sets"), tab);
    m_unselect_sets->setObjectName(QStringLiteral("unselectSetsButton"));
    m_latest_set = new QPushButton(QStringLiteral("Add Latest Set Only"), tab);
    m_latest_set->setObjectName(QStringLiteral("latestSetButton"));
    m_check_sets = new QPushButton(QStringLiteral("Check for Missing Sets"), tab);
    m_check_sets->setObjectName(QStringLiteral("checkSetsButton"));
    m_apply_sets = new QPushButton(QStringLiteral("Apply Selected Set Changes"), tab);
    m_apply_sets->setObjectName(QStringLiteral("applySetsButton"));
    // Apply stays disabled until a check fills the table; set_sets_busy and fill_sets_table enable
    // it only when there are rows.
    m_apply_sets->setEnabled(false);
    for (QPushButton *b : {m_unselect_sets, m_latest_set, m_check_sets, m_apply_sets})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    m_sets_busy = new QProgressBar(tab);
    m_sets_busy->setObjectName(QStringLiteral("setsBusyBar"));
    m_sets_busy->setAccessibleName(QStringLiteral("Checking for missing sets"));
    // A 0..0 range makes the bar an indeterminate busy indicator; it is shown only while a fetch
    // runs.
    m_sets_busy->setRange(0, 0);
    m_sets_busy->hide();
    layout->addWidget(m_sets_busy);

    layout->addWidget(bold_label(QStringLiteral("Missing Sets (from API, not in DB):"), tab));
    // Five headers for four cell functions: the Add? column is the model's own tick column.
    m_sets_model = new SyncSetRowsModel(
        {QStringLiteral("Add?"), QStringLiteral("Set ID"), QStringLiteral("Name"), QStringLiteral("Release Date"),
         QStringLiteral("Total Cards")},
        {[](const SyncSetRow &s) { return s.set_id; }, [](const SyncSetRow &s) { return s.name; },
         [](const SyncSetRow &s) {
             // Sets without a release date show an empty cell.
             return s.release_date ? s.release_date->toString(QStringLiteral("yyyy-MM-dd")) : QString();
         },
         [](const SyncSetRow &s) { return QString::number(s.total); }},
        this);
    m_sets_table = pending_table(m_sets_model, QStringLiteral("missingSetsTable"), tab);
    m_sets_table->setAccessibleName(QStringLiteral("Missing sets"));
    layout->addWidget(m_sets_table, 1);

    connect(m_unselect_sets, &QPushButton::clicked, this, &SyncPage::unselect_all_sets);
    connect(m_latest_set, &QPushButton::clicked, this, &SyncPage::add_latest_set_only);
    connect(m_check_sets, &QPushButton::clicked, this, &SyncPage::check_missing_sets);
    connect(m_apply_sets, &QPushButton::clicked, this, &SyncPage::apply_selected_sets);
    return tab;
}

QWidget *SyncPage::build_cards_tab()
{
    auto *tab = new QWidget(this);
    auto *layout = new QVBoxLayout(tab);
    layout->addWidget(bold_label(QStringLiteral("Card Sync (per set)"), tab));

    auto *jump = new QHBoxLayout;
    auto *jump_label = new QLabel(QStringLiteral("Jump to Set (by ID):"), tab);
    m_jump_set = new QLineEdit(tab);
    m_jump_set->setObjectName(QStringLiteral("jumpSetEdit"));
    m_jump_set->setPlaceholderText(QStringLiteral("Enter Set ID (e.g. sv3, swsh12, base1)"));
    jump_label->setBuddy(m_jump_set);
    m_fetch_set = new QPushButton(QStringLiteral("Fetch Set"), tab);
    m_fetch_set->setObjectName(QStringLiteral("fetchSetButton"));
    jump->addWidget(jump_label);
    jump->addWidget(m_jump_set, 1);
    jump->addWidget(m_fetch_set);
    layout->addLayout(jump);

    auto *row = new QHBoxLayout;
    m_select_rr = new QPushButton(QStringLiteral("Select RR+"), tab);
    m_select_rr->setObjectName(QStringLiteral("selectRrButton"));
    // Select RR+ and Apply start disabled; set_cards_busy and fill_cards_table enable them only
    // when the card table has rows.
    m_select_rr->setEnabled(false);
    m_unselect_cards = new QPushButton(QStringLiteral("Unselect"), tab);
    m_unselect_cards->setObjectName(QStringLiteral("unselectCardsButton"));
    auto *set_label = new QLabel(QStringLiteral("Set:"), tab);
    m_set_selector = new QComboBox(tab);
    m_set_selector->setObjectName(QStringLiteral("syncSetSelector"));
    m_set_selector->setAccessibleName(QStringLiteral("Set"));
    m_set_selector->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_set_selector->setMinimumContentsLength(20);
    set_label->setBuddy(m_set_selector);
    m_refresh_sets = new QPushButton(QStringLiteral("Refresh Set List"), tab);
    m_refresh_sets->setObjectName(QStringLiteral("refreshSetListButton"));
    m_check_cards = new QPushButton(QStringLiteral("Check Missing Cards for Set"), tab);
    m_check_cards->setObjectName(QStringLiteral("checkCardsButton"));
    m_apply_cards = new QPushButton(QStringLiteral("Apply Selected Card Changes"), tab);
    m_apply_cards->setObjectName(QStringLiteral("applyCardsButton"));
    m_apply_cards->setEnabled(false);
    row->addWidget(m_select_rr);
    row->addWidget(m_unselect_cards);
    row->addWidget(set_label);
    row->addWidget(m_set_selector, 1);
    row->addWidget(m_refresh_sets);
    row->addWidget(m_check_cards);
    row->addWidget(m_apply_cards);
    layout->addLayout(row);

    m_reverse_holo = new QCheckBox(QStringLiteral("Also generate reverse holo variants"), tab);
    m_reverse_holo->setObjectName(QStringLiteral("reverseHoloCheck"));
    // Checked by default, but apply_selected_cards acts on it only for Pokemon.
    m_reverse_holo->setChecked(true);
    m_reverse_holo->setToolTip(QStringLiteral(
        "Adds a second \"[Reverse]\" card entry for Common/Uncommon/Rare/Rare Holo cards when applying selected "
        "changes. Secret rares (card number beyond the set's printed total) and other rarities are skipped."));
    layout->addWidget(m_reverse_holo);

    m_cards_busy = new QProgressBar(tab);
    m_cards_busy->setObjectName(QStringLiteral("cardsBusyBar"));
    m_cards_busy->setAccessibleName(QStringLiteral("Checking for missing cards"));
    m_cards_busy->setRange(0, 0);
    m_cards_busy->hide();
    layout->addWidget(m_cards_busy);

    // As for sets, column 0 ticks and the five cells fill the rest. Prices show with two decimals,
    // so 3.5 becomes $3.50.
    m_cards_model = new SyncCardRowsModel(
        {QStringLiteral("Add?"), QStringLiteral("Card ID"), QStringLiteral("Name"), QStringLiteral("Number"),
         QStringLiteral("Rarity"), QStringLiteral("Initial Price")},
        {[](const SyncCardRow &c) { return c.id; }, [](const SyncCardRow &c) { return c.name; },
         [](const SyncCardRow &c) { return c.number; }, [](const SyncCardRow &c) { return c.rarity; },
         [](const SyncCardRow &c) { return QStringLiteral("$%1").arg(c.initial_price, 0, 'f', 2); }},
        this);
    m_cards_table = pending_table(m_cards_model, QStringLiteral("missingCardsTable"), tab);
    m_cards_table->setAccessibleName(QStringLiteral("Missing cards"));
    layout->addWidget(m_cards_table, 1);

    // Pressing Enter in the ID box and clicking the button run the same lookup.
    connect(m_jump_set, &QLineEdit::returnPressed, this, &SyncPage::fetch_set);
    connect(m_fetch_set, &QPushButton::clicked, this, &SyncPage::fetch_set);
    connect(m_select_rr, &QPushButton::clicked, this, &SyncPage::select_rr_plus);
    connect(m_unselect_cards, &QPushButton::clicked, this, &SyncPage::unselect_all_cards);
    connect(m_refresh_sets, &QPushButton::clicked, this, &SyncPage::populate_set_selector);
    connect(m_check_cards, &QPushButton::clicked, this, &SyncPage::check_missing_cards);
    connect(m_apply_cards, &QPushButton::clicked, this, &SyncPage::apply_selected_cards);
    return tab;
}

SyncGame SyncPage::current_game() const
{
    // checkedId is -1 when no button is checked, and Pokemon is then assumed.
    const int id = m_games->checkedId();
    return id < 0 ? SyncGame::Pokemon : static_cast<SyncGame>(id);
}

void SyncPage::append_log(const QString &text, const QString &level)
{
    static const QHash<QString, QString> colours = {{QStringLiteral("error"), QStringLiteral("#c0392b")},
                                                    {QStringLiteral("success"), QStringLiteral("#1e8449")},
                                                    {QStringLiteral("warn"), QStringLiteral("#b9770e")}};
    // Escaping comes first so logged text cannot act as markup; the replacements after it add the
    // only tags. For example, two leading spaces become two &nbsp; entities, and each newline
    // becomes a line break.
    QString html = text.toHtmlEscaped();
    // Runs of spaces (the indented lines of a set's details) stay as typed.
    html.replace(QStringLiteral("  "), QStringLiteral("&nbsp;&nbsp;"));
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // Always a span: text without tags would be taken as plain, entities and all.
    const auto it = colours.constFind(level);
    // A level missing from the table, whatever the string, gets an uncoloured span.
    m_log->append(it != colours.cend() ? QStringLiteral("<span style=\"color:%1\">%2</span>").arg(*it, html)
                                       : QStringLiteral("<span>%1</span>").arg(html));
    // Keeps the newest line in view.
    m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
}

void SyncPage::on_game_changed()
{
    // Select RR+ and reverse holo generation only apply to Pokemon, so they are hidden for other
    // games.
    const bool pokemon = current_game() == SyncGame::Pokemon;
    m_select_rr->setVisible(pokemon);
    m_reverse_holo->setVisible(pokemon);
    // Rows fetched for the previous game are dropped, and both apply buttons disabled, so they
    // cannot be applied under the new one.
    m_sets_model->clear();
    m_cards_model->clear();
    m_apply_sets->setEnabled(false);
    m_apply_cards->setEnabled(false);
    m_select_rr->setEnabled(false);
    populate_set_selector();
    append_log(QStringLiteral("Switched to %1 sync mode.").arg(game_label(current_game())));
}

void SyncPage::populate_set_selector()
{
    // Cleared before the fetch, so on a backend error the selector stays empty and only the log
    // says why.
    m_set_selector->clear();
    QList<Set> sets;
    try {
        const QString game = to_string(current_game());
        sets = call_backend(m_ctx.runner, [&] { return m_ctx.backend.sets_for_sync(game); });
    } catch (const BackendError &e) {
        append_log(QStringLiteral("[ERROR] Couldn't load the set list: %1").arg(e.text), QStringLiteral("error"));
    }
    // Each item shows name and id; the id is stored as item data for current_set_id and findData.
    for (const Set &s : sets)
        m_set_selector->addItem(QStringLiteral("%1 (%2)").arg(s.set_name, s.set_id), s.set_id);
}

void SyncPage::refresh_set_selector_keeping_choice()
{
    // Read before the reload, because populate_set_selector clears the combo box.
    const QString chosen = current_set_id();
    populate_set_selector();
    // If the set is no longer listed, the combo keeps whatever item the reload left current.
    if (const int index = m_set_selector->findData(chosen); index >= 0)
        m_set_selector->setCurrentIndex(index);
}

QString SyncPage::current_set_id() const
{
    // Empty when the selector has no items, which check_missing_cards treats as no set chosen.
    return m_set_selector->currentData().toString();
}

bool SyncPage::ensure_signed_in()
{
    // Outside server mode nothing is checked.
    if (!m_server_mode)
        return true;
    // The fetches run on pool threads, which cannot ask for a sign-in; a
    // server that cannot be used says why here.
    try {
        call_backend(m_ctx.runner, [&] { m_ctx.backend.require_online(); });
        return true;
    } catch (const BackendError &e) {
        // Shows the error to the user; the caller then abandons its fetch.
        report_backend_error(m_ctx.prompter, this, e, QStringLiteral("TORVA server"));
        return false;
    }
}

std::optional<Set> SyncPage::look_up_set(const QString &set_id)
{
    try {
        // Errors are logged and become nullopt, so callers treat them like a set that was not
        // found.
        return call_backend(m_ctx.runner, [&] { return m_ctx.backend.find_set(set_id); });
    } catch (const BackendError &e) {
        append_log(QStringLiteral("[ERROR] Couldn't look up set %1: %2").arg(set_id, e.text), QStringLiteral("error"));
        return std::nullopt;
    }
}

template <typename F>
bool SyncPage::run_apply(F &&apply, const QString &failed)
{
    try {
        // The wait cursor lives inside the try block, so it is restored before the catch handler
        // opens the error dialog.
        WaitCursor wait;
        apply();
        return true;
    } catch (const BackendError &e) {
        // The error is shown both as a dialog, after the caller's failed text, and as a red log
        // line; false tells the caller to stop.
        m_ctx.prompter.critical(this, QStringLiteral("DB Error"), failed + QLatin1Char('\n') + e.text);
        append_log(QStringLiteral("[ERROR] ") + e.text, QStringLiteral("error"));
        return false;
    }
}

// ---------------------------------------------------------------- sets

void SyncPage::set_sets_busy(bool busy)
{
    // Apply is left as it is while busy; when the fetch ends it is enabled exactly when the table
    // has rows.
    for (QPushButton *b : {m_check_sets, m_latest_set, m_unselect_sets})
        b->setEnabled(!busy);
    m_sets_busy->setVisible(busy);
    if (!busy)
        m_apply_sets->setEnabled(!m_sets_model->rows().isEmpty());
}

// Fetches the game's catalogue sets off the GUI thread, compares them with
// the stored ones, and hands the missing rows to `on_rows`; failures are
// reported here.
void SyncPage::fetch_missing_sets(const QString &start_line,
                                  const std::function<void(SyncGame, const QList<SyncSetRow> &)> &on_rows)
{
    if (!ensure_signed_in())
        return;
    // Captured now, so a game switch during the fetch does not change which game the results are
    // compared for.
    const SyncGame game = current_game();
    append_log(start_line);
    set_sets_busy(true);
    // The page may be destroyed before the fetch ends; each callback checks this guard and does
    // nothing if it is gone.
    QPointer<SyncPage> self(this);
    run_in_background<QJsonArray>(
        m_ctx.backend.catalogue_sync().fetch_sets(game),
        [self, game, on_rows](QJsonArray fetched) {
            if (!self)
                return;
            SyncPage &page = *self;
            // The busy state ends before the comparison, which can itself fail and return early.
            page.set_sets_busy(false);
            QList<SyncSetRow> rows;
            // On a failed comparison run_apply has already reported the error, so on_rows is not
            // called.
            if (!page.run_apply([&] { rows = page.m_ctx.backend.catalogue_sync().missing_sets(game, fetched); },
                                QStringLiteral("Failed to compare sets with the database:")))
                return;
            on_rows(game, rows);
        },
        [self](const QString &message, const QString &) {
            if (!self)
                return;
            self->set_sets_busy(false);
            self->append_log(QStringLiteral("[ERROR] Fetching sets failed: ") + message, QStringLiteral("error"));
            self->m_ctx.prompter.critical(self, QStringLiteral("Network Error"),
                                          QStringLiteral("Failed to fetch sets from API:\n") + message);
        },
        &_active_workers);
}

void SyncPage::check_missing_sets()
{
    // Shows every missing row, all ticked; nothing is written until Apply is pressed.
    fetch_missing_sets(QStringLiteral("Checking API for sets and comparing with DB..."),
                       [this](SyncGame, const QList<SyncSetRow> &rows) {
                           set_sets_busy(false);
                           fill_sets_table(rows);
                       });
}

void SyncPage::fill_sets_table(const QList<SyncSetRow> &rows)
{
    // set_rows ticks every row, so all missing sets start selected.
    m_sets_model->set_rows(rows);
    if (rows.isEmpty()) {
        append_log(QStringLiteral("No missing sets found. DB is up to date."));
        m_apply_sets->setEnabled(false);
        return;
    }
    append_log(QStringLiteral("Found %1 missing set(s).").arg(rows.size()), QStringLiteral("success"));
    m_apply_sets->setEnabled(true);
}

void SyncPage::apply_selected_sets()
{
    // Nothing to do before a check has filled the table.
    if (m_sets_model->rows().isEmpty())
        return;
    const QList<SyncSetRow> chosen = m_sets_model->ticked_rows();
    if (chosen.isEmpty()) {
        m_ctx.prompter.information(this, QStringLiteral("No selection"), QStringLiteral("No sets are selected to be added."));
        return;
    }
    // Declining only logs; the rows and ticks stay as they were.
    if (!m_ctx.prompter.question(this, QStringLiteral("Confirm changes"),
                                 QStringLiteral("Add %1 new set(s) to the database?").arg(chosen.size()))) {
        append_log(QStringLiteral("User cancelled applying set changes."));
        return;
    }
    append_log(QStringLiteral("Applying %1 set(s) to DB...").arg(chosen.size()));
    int added = 0;
    // On failure the rows stay in the table, so the apply can be tried again.
    if (!run_apply([&] { added = m_ctx.backend.catalogue_sync().apply_sets(current_game(), chosen); },
                   QStringLiteral("Failed to apply set changes:")))
        return;
    append_log(QStringLiteral("Inserted %1 set(s) into DB.").arg(added), QStringLiteral("success"));
    m_ctx.prompter.information(this, QStringLiteral("Sets added"),
                               QStringLiteral("Inserted %1 set(s) into the database.").arg(added));
    // Other pages are told about the new sets, and the selector is reloaded so they appear on the
    // Cards tab while the chosen set is kept.
    emit sets_added();
    refresh_set_selector_keeping_choice();
    m_sets_model->clear();
    m_apply_sets->setEnabled(false);
}

void SyncPage::add_latest_set_only()
{
    fetch_missing_sets(QStringLiteral("Checking API for newest set..."), [this](SyncGame game,
                                                                                 const QList<SyncSetRow> &rows) {
        if (rows.isEmpty()) {
            // Unlike a plain check, an empty result here also opens a dialog.
            m_ctx.prompter.information(this, QStringLiteral("No new sets"), QStringLiteral("No missing sets found."));
            append_log(QStringLiteral("No missing sets found."));
            return;
        }
        // Takes the first row in the order missing_sets returned; the other rows are ignored.
        const SyncSetRow newest = rows.first();
        if (!m_ctx.prompter.question(this, QStringLiteral("Add newest set?"),
                                     QStringLiteral("Add newest set:\n\n%1 - %2 ?").arg(newest.set_id, newest.name))) {
            append_log(QStringLiteral("User cancelled adding newest set."));
            return;
        }
        int added = 0;
        // Uses the game captured when the fetch began rather than current_game.
        if (!run_apply([&] { added = m_ctx.backend.catalogue_sync().apply_sets(game, {newest}); },
                       QStringLiteral("Failed to apply set changes:")))
            return;
        // The info level has no colour in append_log, so a count of 0 logs in plain text and also
        // skips the signal and the refresh.
        append_log(QStringLiteral("Inserted %1 set(s) (latest only).").arg(added),
                   added > 0 ? QStringLiteral("success") : QStringLiteral("info"));
        if (added > 0) {
            emit sets_added();
            refresh_set_selector_keeping_choice();
        }
    });
}

void SyncPage::unselect_all_sets()
{
    m_sets_model->set_all_ticked(false);
    append_log(QStringLiteral("Unselected all sets."));
}

// ---------------------------------------------------------------- cards

void SyncPage::fetch_set()
{
    // Surrounding spaces are dropped, so " sv3 " looks up sv3.
    const QString set_id = m_jump_set->text().trimmed();
    if (set_id.isEmpty()) {
        m_ctx.prompter.information(this, QStringLiteral("Missing Set ID"), QStringLiteral("Please enter a Set ID."));
        return;
    }
    // A backend error and a set that is absent both lead to the Not found message.
    const std::optional<Set> found = look_up_set(set_id);
    if (!found) {
        m_ctx.prompter.information(this, QStringLiteral("Not found"),
                                   QStringLiteral("No set with set_id='%1' found in your database.").arg(set_id));
        append_log(QStringLiteral("[FETCH SET] Not found in DB: ") + set_id);
        return;
    }
    const Set &s = *found;
    // Each detail line starts with two spaces, which append_log keeps as &nbsp; pairs so the lines
    // stay indented.
    append_log(QStringList{QStringLiteral("[FETCH SET] Found:"), QStringLiteral("  set_id: ") + s.set_id,
                           QStringLiteral("  name: ") + s.set_name, QStringLiteral("  series: ") + s.series.value_or(QString()),
                           QStringLiteral("  release_date: ") +
                               (s.release_date ? s.release_date->toString(QStringLiteral("yyyy-MM-dd")) : QString()),
                           QStringLiteral("  total: ") + number_text(s.total),
                           QStringLiteral("  printed_total: ") + number_text(s.total_printed)}
                   .join(QLatin1Char('\n')));
    int index = m_set_selector->findData(s.set_id);
    // Already listed: select it without reloading the list.
    if (index >= 0) {
        m_set_selector->setCurrentIndex(index);
        append_log(QStringLiteral("[FETCH SET] Selected in dropdown: ") + s.set_id);
        return;
    }
    // A set of the other game is never listed: the choice must survive the refresh.
    refresh_set_selector_keeping_choice();
    index = m_set_selector->findData(s.set_id);
    // If the set is still absent after the reload, nothing is selected and nothing more is logged.
    if (index >= 0) {
        m_set_selector->setCurrentIndex(index);
        append_log(QStringLiteral("[FETCH SET] Selected in dropdown after refresh: ") + s.set_id);
    }
}

void SyncPage::set_cards_busy(bool busy)
{
    // The selector is disabled too, but the Fetch Set controls and the game buttons stay usable,
    // so the chosen set can still change during a fetch.
    for (QWidget *w : std::initializer_list<QWidget *>{m_check_cards, m_refresh_sets, m_unselect_cards, m_set_selector})
        w->setEnabled(!busy);
    m_cards_busy->setVisible(busy);
    if (!busy) {
        // Both buttons follow whether the table has rows when the fetch ends.
        m_apply_cards->setEnabled(!m_cards_model->rows().isEmpty());
        m_select_rr->setEnabled(!m_cards_model->rows().isEmpty());
    }
}

void SyncPage::check_missing_cards()
{
    if (!ensure_signed_in())
        return;
    // Captured so the result callback can tell whether another set was chosen meanwhile.
    const QString set_id = current_set_id();
    if (set_id.isEmpty()) {
        m_ctx.prompter.information(this, QStringLiteral("No set selected"), QStringLiteral("Please choose a set first."));
        return;
    }
    const SyncGame game = current_game();
    append_log(QStringLiteral("Checking missing cards in set %1...").arg(set_id));
    set_cards_busy(true);
    QPointer<SyncPage> self(this);
    run_in_background<QJsonArray>(
        m_ctx.backend.catalogue_sync().fetch_cards(game, set_id),
        [self, game, set_id](QJsonArray fetched) {
            if (!self)
                return;
            SyncPage &page = *self;
            page.set_cards_busy(false);
            // Results for a set that is no longer chosen are dropped rather than shown under the
            // wrong set.
            if (page.current_set_id() != set_id) {
                page.append_log(
                    QStringLiteral("[INFO] Set selection changed during fetch; discarding stale results for %1.").arg(set_id),
                    QStringLiteral("warn"));
                return;
            }
            QList<SyncCardRow> rows;
            if (!page.run_apply([&] { rows = page.m_ctx.backend.catalogue_sync().missing_cards(game, set_id, fetched); },
                                QStringLiteral("Failed to compare cards with the database:")))
                return;
            page.fill_cards_table(set_id, rows);
        },
        [self](const QString &message, const QString &) {
            if (!self)
                return;
            self->set_cards_busy(false);
            self->append_log(QStringLiteral("[ERROR] Fetching cards failed: ") + message, QStringLiteral("error"));
            self->m_ctx.prompter.critical(self, QStringLiteral("Network Error"),
                                          QStringLiteral("Failed to fetch cards from API:\n") + message);
        },
        &_active_workers);
}

void SyncPage::fill_cards_table(const QString &set_id, const QList<SyncCardRow> &rows)
{
    // Every missing card starts ticked; Select RR+ or Unselect narrows the choice.
    m_cards_model->set_rows(rows);
    if (rows.isEmpty()) {
        append_log(QStringLiteral("No missing cards found for set %1.").arg(set_id));
        m_apply_cards->setEnabled(false);
        m_select_rr->setEnabled(false);
        return;
    }
    append_log(QStringLiteral("Found %1 missing card(s) in %2.").arg(rows.size()).arg(set_id),
               QStringLiteral("success"));
    m_apply_cards->setEnabled(true);
    m_select_rr->setEnabled(true);
}

void SyncPage::select_rr_plus()
{
    // Without rows there is nothing to tick, and no lookup is made.
    if (m_cards_model->rows().isEmpty())
        return;
    const QString set_id = current_set_id();
    std::optional<int> printed_total;
    // A printed total of 0 counts as unknown, so no card is then treated as secret.
    if (const std::optional<Set> s = look_up_set(set_id); s && s->total_printed && *s->total_printed != 0)
        printed_total = *s->total_printed;
    int rr_count = 0;
    int secret_count = 0;
    int selected_count = 0;
    for (int row = 0; row < m_cards_model->rowCount(); ++row) {
        const SyncCardRow &card = m_cards_model->row_at(row);
        // Matching ignores case: the name is trimmed and lowercased, so "Charizard EX" contains
        // "ex".
        const QString name = card.name.trimmed().toLower();
        const QString &number = card.number;
        // Any "v" counts, as in Eevee: the list errs on the side of ticking.
        const bool rare = name.contains(QLatin1String("ex")) || name.contains(QLatin1Char('v')) ||
                          name.contains(QLatin1String("gx"));
        // Worked case: with a printed total of 165 and a leading number of 182, the card is
        // secret; without a leading number or a printed total it is not.
        const std::optional<int> leading = leading_card_number(number);
        const bool secret = printed_total && leading && *leading > *printed_total;
        rr_count += rare ? 1 : 0;
        secret_count += secret ? 1 : 0;
        // Every row is ticked again from scratch, so cards that are neither rare nor secret are
        // unticked. A card that is both adds to rr_count and secret_count but only once to
        // selected_count.
        const bool tick = rare || secret;
        selected_count += tick ? 1 : 0;
        m_cards_model->set_ticked(row, tick);
    }
    // Without a printed total the secret count stays 0, so only the name matches are reported.
    if (!printed_total)
        append_log(QStringLiteral("Selected %1 cards with 'ex'/'V'/'gx' in name (printed total unknown for %2).")
                       .arg(selected_count)
                       .arg(set_id));
    else
        append_log(QStringLiteral("Selected %1 cards (rr+=%2, secrets>%3=%4) for set %5.")
                       .arg(selected_count)
                       .arg(rr_count)
                       .arg(*printed_total)
                       .arg(secret_count)
                       .arg(set_id));
}

void SyncPage::unselect_all_cards()
{
    m_cards_model->set_all_ticked(false);
    append_log(QStringLiteral("Unselected all cards."));
}

void SyncPage::apply_selected_cards()
{
    if (m_cards_model->rows().isEmpty())
        return;
    // Only ticked rows are sent, and the confirmation counts them.
    const QList<SyncCardRow> chosen = m_cards_model->ticked_rows();
    if (chosen.isEmpty()) {
        m_ctx.prompter.information(this, QStringLiteral("No selection"),
                                   QStringLiteral("No cards are selected to be added."));
        return;
    }
    if (!m_ctx.prompter.question(this, QStringLiteral("Confirm card insert"),
                                 QStringLiteral("Add %1 new card(s) to the database?").arg(chosen.size()))) {
        append_log(QStringLiteral("User cancelled applying card changes."));
        return;
    }
    const SyncGame game = current_game();
    // For other games the check box is only hidden and may still be checked, so the game test is
    // needed as well.
    const bool reverse = game == SyncGame::Pokemon && m_reverse_holo->isChecked();
    append_log(QStringLiteral("Applying %1 card(s) to DB...").arg(chosen.size()));
    CardApplyCounts counts;
    if (!run_apply([&] { counts = m_ctx.backend.catalogue_sync().apply_cards(game, chosen, reverse); },
                   QStringLiteral("Failed to apply card changes:")))
        return;
    // The reverse holo count appears only when variants were requested.
    const QString summary =
        reverse ? QStringLiteral("Inserted %1 card(s) + %2 reverse holo variant(s) into DB.").arg(counts.cards).arg(counts.reverse)
                : QStringLiteral("Inserted %1 card(s) into DB.").arg(counts.cards);
    append_log(summary, QStringLiteral("success"));
    m_ctx.prompter.information(this, QStringLiteral("Cards added"), summary);
    emit cards_added();
    // After a successful insert the table is cleared and both buttons are disabled until the next
    // check.
    m_cards_model->clear();
    m_apply_cards->setEnabled(false);
    m_select_rr->setEnabled(false);
}

} // namespace torva
