#include "Views/mocks/MocksView.h"

#include "App/AppModel.h"
#include "App/BreakpointControl.h"
#include "Views/common/ListContextMenu.h"
#include "Views/common/MockEditing.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/Symbols.h"
#include "Views/mocks/BreakpointList.h"
#include "Views/mocks/MockEditor.h"
#include "Views/mocks/MockRuleDelegate.h"
#include "Views/mocks/RewritesView.h"
#include "Views/mocks/models/MockRuleListModel.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

namespace {

namespace style = sectionstyle;

// The rule chosen for the editor: the selected id when some rule has it.
std::optional<Uuid> shownRule(const Mocks& mocks)
{
    const auto& id = mocks.selectedMockID();
    if (!id)
        return std::nullopt;
    for (const MockRule& rule : mocks.mockRules()) {
        if (rule.id == *id)
            return id;
    }
    return std::nullopt;
}

} // namespace

MocksView::MocksView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Mocks"));
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    QWidget* listPane = buildListPane();
    splitter->addWidget(listPane);
    detail_ = new QStackedWidget(splitter);
    detail_->setMinimumWidth(420);
    placeholder_ = buildPlaceholder();
    detail_->addWidget(placeholder_);
    splitter->addWidget(detail_);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({320, 900});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The section's lists, a tab each: the mock rules, then the rewrite rules.
    auto* tabs = new QTabWidget(this);
    tabs->setDocumentMode(true);
    tabs->setObjectName(QStringLiteral("mocksTabs"));
    tabs->addTab(splitter, QStringLiteral("Mocks"));
    tabs->addTab(new RewritesView(model_, tabs), QStringLiteral("Rewrites"));
    layout->addWidget(tabs);

    connect(rules_, &MockRuleListModel::followStarted, this, [this] { following_ = true; });
    connect(rules_, &MockRuleListModel::followFinished, this, [this] { following_ = false; });
    connect(&model_.mocks(), &Mocks::mockRulesChanged, this, &MocksView::follow);
    connect(&model_.mocks(), &Mocks::selectedMockIDChanged, this, &MocksView::follow);
    connect(list_->selectionModel(),
            &QItemSelectionModel::currentChanged,
            this,
            [this](const QModelIndex& current) {
                if (following_ || !current.isValid())
                    return;
                if (const auto rule = rules_->rule(current))
                    model_.mocks().setSelectedMockID(rule->id);
            });
    follow();
}

MocksView::~MocksView() = default;

QWidget* MocksView::buildListPane()
{
    auto* pane = new QWidget(this);
    pane->setMinimumWidth(280);
    pane->setMaximumWidth(420);
    auto* column = new QVBoxLayout(pane);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    rules_ = new MockRuleListModel(model_.mocks(), this);
    list_ = new QListView(pane);
    list_->setObjectName(QStringLiteral("ruleList"));
    list_->setAccessibleName(QStringLiteral("Mock rules"));
    list_->setModel(rules_);
    list_->setAlternatingRowColors(true);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setItemDelegate(new MockRuleDelegate([this](int row) { toggleRule(row); }, list_));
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
    add_ = style::iconButton("plus", QStringLiteral("New Mock"), ColorRole::primary, bar);
    remove_ = style::iconButton("minus", QStringLiteral("Delete"), ColorRole::primary, bar);
    count_ = style::label(QString(), style::caption(bar), ColorRole::secondary, bar);
    count_->setObjectName(QStringLiteral("activeCount"));
    row->addWidget(add_);
    row->addWidget(remove_);
    row->addStretch(1);
    row->addWidget(count_);
    column->addWidget(bar);
    // The breakpoint rules share the pane: both match requests by method and URL glob.
    auto* below = new QFrame(pane);
    below->setFrameShape(QFrame::HLine);
    below->setFrameShadow(QFrame::Plain);
    style::setTextRole(below, ColorRole::tertiary);
    column->addWidget(below);
    column->addWidget(new BreakpointList(model_.breakpoints(), pane));

    connect(add_, &QToolButton::clicked, this, &MocksView::addNewRule);
    connect(remove_, &QToolButton::clicked, this, [this] {
        if (const auto id = model_.mocks().selectedMockID())
            model_.mocks().removeMock(*id);
    });
    return pane;
}

QWidget* MocksView::buildPlaceholder()
{
    auto* pane = new QWidget(this);
    pane->setObjectName(QStringLiteral("noMockSelected"));
    auto* column = new QVBoxLayout(pane);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(10);
    auto* icon = new QLabel(pane);
    icon->setPixmap(
        symbols::pixmap("theatermasks", ColorRole::secondary, palette(), 40, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto* title = style::label(
        QStringLiteral("No mock selected"), theme::title(font(), 1.3), ColorRole::primary, pane);
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    column->addWidget(title);
    auto* description = style::label(
        QStringLiteral("Add a mock, or right-click a request in Traffic and choose \u201cMock this "
                       "request\u201d. Matching requests are answered locally without reaching "
                       "the server."),
        style::callout(pane),
        ColorRole::secondary,
        pane,
        true);
    description->setAlignment(Qt::AlignCenter);
    description->setMinimumWidth(380);
    description->setMaximumWidth(440);
    column->addWidget(description, 0, Qt::AlignHCenter);
    auto* button = new QPushButton(QStringLiteral("New Mock"), pane);
    button->setObjectName(QStringLiteral("newMockButton"));
    connect(button, &QPushButton::clicked, this, &MocksView::addNewRule);
    column->addWidget(button, 0, Qt::AlignHCenter);
    return pane;
}

bool MocksView::eventFilter(QObject* watched, QEvent* event)
{
    return popUpListMenu(list_,
                         watched,
                         event,
                         [this](const QModelIndex& index) { return contextMenu(index, this); }) ||
           QWidget::eventFilter(watched, event);
}

QMenu* MocksView::contextMenu(const QModelIndex& index, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    const auto rule = rules_->rule(index);
    if (!rule)
        return menu;
    const MockRule chosen = *rule;
    menu->addAction(QStringLiteral("Duplicate"), this, [this, chosen] {
        model_.mocks().addMock(MockEditing::duplicate(chosen));
    });
    QAction* remove = menu->addAction(
        QStringLiteral("Delete"), this, [this, id = chosen.id] { model_.mocks().removeMock(id); });
    // Destructive: drawn in red where the style allows.
    remove->setIcon(symbols::icon("trash", ColorRole::red, menu));
    return menu;
}

void MocksView::addNewRule()
{
    model_.mocks().addMock(MockEditing::newRule());
}

void MocksView::toggleRule(int row)
{
    MockRuleList rules = model_.mocks().mockRules();
    if (row < 0 || row >= static_cast<int>(rules.size()))
        return;
    MockRule& rule = rules[static_cast<std::size_t>(row)];
    rule.isEnabled = !rule.isEnabled;
    model_.mocks().setMockRules(rules);
}

void MocksView::follow()
{
    following_ = true;
    const auto& selected = model_.mocks().selectedMockID();
    const int row = selected ? rules_->row(*selected) : -1;
    QItemSelectionModel* selection = list_->selectionModel();
    if (row >= 0) {
        const QModelIndex index = rules_->index(row);
        if (selection->currentIndex() != index || !selection->isSelected(index))
            selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        selection->clear();
    }
    following_ = false;

    remove_->setEnabled(selected.has_value());
    count_->setText(MockEditing::activeCountText(model_.mocks().mockRules()));

    const auto shown = shownRule(model_.mocks());
    const std::optional<Uuid> current =
        editor_ ? std::optional<Uuid>(editor_->ruleId()) : std::nullopt;
    if (shown == current)
        return;
    if (editor_) {
        detail_->removeWidget(editor_);
        // Gone from the model's news at once; deleted once the event that led here is done.
        QObject::disconnect(&model_, nullptr, editor_, nullptr);
        editor_->deleteLater();
        editor_ = nullptr;
    }
    if (shown) {
        editor_ = new MockEditor(model_.mocks(), *shown, detail_);
        detail_->addWidget(editor_);
        detail_->setCurrentWidget(editor_);
    } else {
        detail_->setCurrentWidget(placeholder_);
    }
}

} // namespace qg
