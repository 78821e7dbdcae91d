/*
 * Builds the two-pane rewrites screen and keeps it in step with the Rewrites object that holds the
 * rules and the selected id. Buttons, the row switches, the menu and clicks in the list only call
 * into Rewrites; nothing here edits the list or the detail pane directly. The answer comes back
 * through two change signals, both leading to follow(), which sets the list's current row, the
 * Delete button, the count and the editor page. The following_ flag keeps that update from being
 * taken for a user's click.
 */
#include "Views/mocks/RewritesView.h"

#include "App/AppModel.h"
#include "Views/common/ListContextMenu.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/Symbols.h"
#include "Views/mocks/MockRuleDelegate.h"
#include "Views/mocks/RewriteEditor.h"
#include "Views/mocks/models/RewriteRuleListModel.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace qg {

namespace {

namespace style = sectionstyle;

// Disabled rules are left out of the count: three rules with one switched off give "2 active", and
// an empty list gives "0 active".
QString activeCountText(const std::vector<RewriteRule>& rules)
{
    const auto on = std::count_if(
        rules.begin(), rules.end(), [](const RewriteRule& rule) { return rule.isEnabled; });
    return QStringLiteral("%1 active").arg(on);
}

} // namespace

RewritesView::RewritesView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Rewrites"));
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    // The list pane has to be built before the connections below. It creates rules_, whose
    // constructor connects to rewriteRulesChanged first, and Qt calls slots in the order they were
    // connected. So the rows are already up to date when follow() looks up the selected id in
    // them.
    splitter->addWidget(buildListPane());
    detail_ = new QStackedWidget(splitter);
    detail_->setMinimumWidth(420);
    placeholder_ = buildPlaceholder();
    detail_->addWidget(placeholder_);
    splitter->addWidget(detail_);
    // Extra width goes to the detail pane; the list keeps its width, within the limits
    // buildListPane sets.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({320, 900});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    Rewrites& rewrites = model_.rewrites();
    connect(&rewrites, &Rewrites::rewriteRulesChanged, this, &RewritesView::follow);
    connect(&rewrites, &Rewrites::selectedRewriteIDChanged, this, &RewritesView::follow);
    connect(list_->selectionModel(),
            &QItemSelectionModel::currentChanged,
            this,
            [this](const QModelIndex& current) {
                // Two cases must not reach Rewrites: a change follow() itself is making, which
                // would echo back as a new choice, and the loss of a current row, which is not a
                // choice of another rule.
                if (following_ || !current.isValid())
                    return;
                if (const RewriteRule* rule = rules_->rule(current))
                    model_.rewrites().setSelectedRewriteID(rule->id);
            });
    // No signal has been sent for the state that already exists, so the first fill of selection,
    // count and detail page is done by hand.
    follow();
}

QWidget* RewritesView::buildListPane()
{
    auto* pane = new QWidget(this);
    pane->setMinimumWidth(280);
    pane->setMaximumWidth(420);
    auto* column = new QVBoxLayout(pane);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    // The model belongs to the view, not to the pane, and must exist before the delegate's
    // callback or follow() can ask it for rows.
    rules_ = new RewriteRuleListModel(model_.rewrites(), this);
    list_ = new QListView(pane);
    list_->setObjectName(QStringLiteral("rewriteList"));
    list_->setAccessibleName(QStringLiteral("Rewrite rules"));
    list_->setModel(rules_);
    list_->setAlternatingRowColors(true);
    // The view may measure one row and use its size for the others, so the delegate has to give
    // every row the same height.
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setFrameShape(QFrame::NoFrame);
    // A click on a row's switch arrives as a row number. The new state is the opposite of what
    // rules_ holds, and a row that no longer exists does nothing. The list is the delegate's
    // parent because setItemDelegate does not take ownership.
    list_->setItemDelegate(new MockRuleDelegate(
        [this](int row) {
            if (const RewriteRule* rule = rules_->rule(rules_->index(row)))
                model_.rewrites().setEnabled(rule->id, !rule->isEnabled);
        },
        list_));
    // Right-click reaches the viewport with the row under the pointer; the menu key reaches
    // the list itself and means the current row.
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);
    column->addWidget(list_, 1);

    auto* divider = new QFrame(pane);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    style::setTextRole(divider, ColorRole::tertiary);
    column->addWidget(divider);

    auto* bar = new QWidget(pane);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    add_ = style::iconButton("plus", QStringLiteral("New Rewrite"), ColorRole::primary, bar);
    remove_ = style::iconButton("minus", QStringLiteral("Delete"), ColorRole::primary, bar);
    add_->setAccessibleName(QStringLiteral("New Rewrite"));
    remove_->setAccessibleName(QStringLiteral("Delete rewrite"));
    count_ = style::label(QString(), style::caption(bar), ColorRole::secondary, bar);
    count_->setObjectName(QStringLiteral("activeRewrites"));
    row->addWidget(add_);
    row->addWidget(remove_);
    row->addStretch(1);
    row->addWidget(count_);
    column->addWidget(bar);

    connect(add_, &QToolButton::clicked, this, [this] { model_.rewrites().addRewrite(); });
    // The id is read at the time of the click and copied into a local, so it stays the same while
    // removeRewrite works. With nothing selected the click has no effect.
    connect(remove_, &QToolButton::clicked, this, [this] {
        if (const auto id = model_.rewrites().selectedRewriteID())
            model_.rewrites().removeRewrite(*id);
    });
    return pane;
}

// This page is made once and stays in the stack for the life of the view; follow() only switches
// to it when no rule is selected.
QWidget* RewritesView::buildPlaceholder()
{
    auto* pane = new QWidget(this);
    pane->setObjectName(QStringLiteral("noRewriteSelected"));
    auto* column = new QVBoxLayout(pane);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(10);
    auto* title = style::label(
        QStringLiteral("No rewrite selected"), theme::title(font(), 1.3), ColorRole::primary, pane);
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    column->addWidget(title);
    auto* description = style::label(
        QStringLiteral("A rewrite changes matching requests on their way to the server, and their "
                       "responses on the way back: another host, headers, body text, the status."),
        style::callout(pane),
        ColorRole::secondary,
        pane,
        true);
    description->setAlignment(Qt::AlignCenter);
    description->setMinimumWidth(380);
    description->setMaximumWidth(440);
    column->addWidget(description, 0, Qt::AlignHCenter);
    auto* button = new QPushButton(QStringLiteral("New Rewrite"), pane);
    button->setObjectName(QStringLiteral("newRewriteButton"));
    // Same request as the plus button in the bottom bar.
    connect(button, &QPushButton::clicked, this, [this] { model_.rewrites().addRewrite(); });
    column->addWidget(button, 0, Qt::AlignHCenter);
    return pane;
}

bool RewritesView::eventFilter(QObject* watched, QEvent* event)
{
    // A true result from popUpListMenu ends the handling here; other events go on to the base
    // class.
    return popUpListMenu(list_,
                         watched,
                         event,
                         [this](const QModelIndex& index) { return contextMenu(index, this); }) ||
           QWidget::eventFilter(watched, event);
}

QMenu* RewritesView::contextMenu(const QModelIndex& index, QWidget* parent)
{
    // An index without a rule still yields a menu, only an empty one, so the caller gets an object
    // to own either way.
    auto* menu = new QMenu(parent);
    const RewriteRule* rule = rules_->rule(index);
    if (!rule)
        return menu;
    // The actions capture a copy of the id, not the rule pointer: that points into the rows of
    // rules_, which may be replaced while the menu is open.
    const Uuid id = rule->id;
    menu->addAction(
        QStringLiteral("Duplicate"), this, [this, id] { model_.rewrites().duplicateRewrite(id); });
    QAction* remove = menu->addAction(
        QStringLiteral("Delete"), this, [this, id] { model_.rewrites().removeRewrite(id); });
    // Destructive: drawn in red where the style allows.
    remove->setIcon(symbols::icon("trash", ColorRole::red, menu));
    return menu;
}

// Serves both signals and may run more than once for one edit, so each step compares or sets state
// and can be repeated without harm.
void RewritesView::follow()
{
    Rewrites& rewrites = model_.rewrites();
    following_ = true;
    const auto& selected = rewrites.selectedRewriteID();
    // The row is -1 both when nothing is selected and when rules_ has no row with the selected id.
    const int row = selected ? rules_->row(*selected) : -1;
    QItemSelectionModel* selection = list_->selectionModel();
    if (row >= 0) {
        const QModelIndex index = rules_->index(row);
        // After a model reset the current index is invalid, so the row is selected again here. The
        // second test covers a row that is current but not highlighted.
        if (selection->currentIndex() != index || !selection->isSelected(index))
            selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        selection->clear();
    }
    // Cleared only after the selection calls, since currentChanged is emitted from inside them.
    following_ = false;
    remove_->setEnabled(row >= 0);
    count_->setText(activeCountText(rewrites.rewriteRules()));

    const RewriteRule* shown = rewrites.selectedRule();
    const std::optional<Uuid> current =
        editor_ ? std::optional<Uuid>(editor_->ruleId()) : std::nullopt;
    // Two empty optionals compare equal, so "no rule and no editor" also stops here. When the same
    // rule stays selected its editor is kept; otherwise a change to the rules, such as one typed
    // in that editor, would replace the fields under the user's cursor.
    if ((shown ? std::optional<Uuid>(shown->id) : std::nullopt) == current)
        return;
    if (editor_) {
        // removeWidget takes the page out of the stack but does not delete it. Deletion waits for
        // the event loop because this call may have started in a signal from the editor itself,
        // and editor_ is cleared at once so that editor() does not return a widget about to go.
        detail_->removeWidget(editor_);
        editor_->deleteLater();
        editor_ = nullptr;
    }
    if (shown) {
        editor_ = new RewriteEditor(rewrites, *shown, detail_);
        detail_->addWidget(editor_);
        detail_->setCurrentWidget(editor_);
    } else {
        detail_->setCurrentWidget(placeholder_);
    }
}

} // namespace qg
