#include "Views/frame/ContentView.h"

#include "App/AppModel.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/Symbols.h"
#include "Views/focus/FocusView.h"
#include "Views/frame/SessionFailureBanner.h"
#include "Views/frame/StatusFooter.h"
#include "Views/mocks/MocksView.h"
#include "Views/setup/SetupView.h"
#include "Views/traffic/TrafficView.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

namespace {

struct SectionLook
{
    const char* title;
    const char* symbol;
};

constexpr SectionLook look(SidebarItem item)
{
    switch (item) {
    case SidebarItem::traffic:
        return {"Traffic", "arrow.left.arrow.right"};
    case SidebarItem::focus:
        return {"Focus", "scope"};
    case SidebarItem::mocks:
        return {"Mocks", "theatermasks"};
    case SidebarItem::setup:
        return {"Setup", "gearshape"};
    }
    return {"Traffic", "arrow.left.arrow.right"};
}

// Sidebar rows as a source list draws them: the symbol and the title inset from the column's
// edges, the selection a rounded highlight that leaves a margin on both sides.
class SidebarDelegate final : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kInset = 6;
    static constexpr int kIconSize = 18;

    void paint(QPainter* painter,
               const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect row = option.rect.adjusted(kInset, 1, -kInset, -1);
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& palette = option.palette;
        if (selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(palette.color(QPalette::Highlight));
            painter->drawRoundedRect(row, 6, 6);
        } else if (option.state & QStyle::State_MouseOver) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(theme::color(ColorRole::primary, palette, 0.07));
            painter->drawRoundedRect(row, 6, 6);
        }
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        const QRect iconRect(
            row.left() + 8, row.center().y() - kIconSize / 2 + 1, kIconSize, kIconSize);
        icon.paint(painter, iconRect, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
        const QRect textRect = row.adjusted(8 + kIconSize + 8, 0, -6, 0);
        painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::WindowText));
        painter->setFont(option.font);
        painter->drawText(textRect,
                          Qt::AlignVCenter | Qt::AlignLeft,
                          option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                        Qt::ElideRight,
                                                        textRect.width()));
        if (option.state & QStyle::State_HasFocus && option.state & QStyle::State_Active &&
            option.widget && option.widget->hasFocus()) {
            painter->setPen(QPen(theme::color(ColorRole::accent, palette), 1));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(row).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return {0, qMax(30, option.fontMetrics.height() + 12)};
    }
};

int rowOf(SidebarItem item)
{
    for (std::size_t i = 0; i < kAllSidebarItems.size(); ++i) {
        if (kAllSidebarItems[i] == item)
            return static_cast<int>(i);
    }
    return 0;
}

} // namespace

QWidget* ContentView::makeSectionView(SidebarItem item, AppModel& model, QWidget* parent)
{
    switch (item) {
    case SidebarItem::traffic:
        return new TrafficView(model, parent);
    case SidebarItem::focus:
        return new FocusView(model, parent);
    case SidebarItem::mocks:
        return new MocksView(model, parent);
    case SidebarItem::setup:
        return new SetupView(model, parent);
    }
    return new TrafficView(model, parent);
}

ContentView::ContentView(AppModel& model, QWidget* parent) : QMainWindow(parent), model_(model)
{
    setObjectName(QStringLiteral("mainWindow"));

    sidebar_ = new QListWidget;
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setAccessibleName(QStringLiteral("Sections"));
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(SidebarDelegate::kIconSize, SidebarDelegate::kIconSize));
    sidebar_->setItemDelegate(new SidebarDelegate(sidebar_));
    sidebar_->setMouseTracking(true);
    sidebar_->setContentsMargins(0, 6, 0, 0);
    sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The sidebar sits on the window's own background, as a column apart from the content.
    sidebar_->setBackgroundRole(QPalette::Window);
    sidebar_->viewport()->setBackgroundRole(QPalette::Window);
    for (SidebarItem item : kAllSidebarItems) {
        auto* row = new QListWidgetItem(QString::fromLatin1(look(item).title), sidebar_);
        row->setData(Qt::UserRole,
                     QString::fromLatin1(rawValue(item).data(), qsizetype(rawValue(item).size())));
    }

    footer_ = new StatusFooter(model_);

    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("sidebarColumn"));
    column->setMinimumWidth(kSidebarMinimumWidth);
    column->setMaximumWidth(kSidebarMaximumWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    columnLayout->addWidget(sidebar_, 1);
    columnLayout->addWidget(footer_, 0);

    detail_ = new QWidget;
    detail_->setObjectName(QStringLiteral("detail"));
    auto* detailLayout = new QVBoxLayout(detail_);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    // Above whichever section is shown: the session's write failure concerns them all.
    banner_ = new SessionFailureBanner(model_, detail_);
    detailLayout->addWidget(banner_);

    splitter_ = new QSplitter(Qt::Horizontal);
    splitter_->setObjectName(QStringLiteral("split"));
    splitter_->setChildrenCollapsible(false);
    splitter_->addWidget(column);
    splitter_->addWidget(detail_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({kSidebarIdealWidth, 1100});
    // A hairline between the columns instead of the style's dotted grip; still draggable.
    splitter_->setHandleWidth(1);
    if (QSplitterHandle* handle = splitter_->handle(1)) {
        handle->setBackgroundRole(QPalette::Mid);
        handle->setAutoFillBackground(true);
    }
    setCentralWidget(splitter_);

    auto* toolbar = addToolBar(QStringLiteral("Proxy"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    startStop_ = toolbar->addAction(QString());
    startStop_->setObjectName(QStringLiteral("startStop"));
    // A tool bar keeps its buttons out of the Tab chain; this one is the window's main command.
    if (auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(startStop_))) {
        button->setFocusPolicy(Qt::TabFocus);
        sectionstyle::showKeyboardFocus(button);
    }
    connect(startStop_, &QAction::triggered, &model_.proxy(), &ProxyController::toggleRunning);
    setContextMenuPolicy(Qt::NoContextMenu);

    // The row just selected is the choice, whoever selected it. Assistive technology selects
    // through the selection model, which does not keep to one row: it may clear the list first
    // (put back at once below) and then add a row, or add one beside the shown one.
    connect(sidebar_->selectionModel(),
            &QItemSelectionModel::selectionChanged,
            this,
            [this](const QItemSelection& selected, const QItemSelection&) {
                const QModelIndexList chosen = selected.indexes();
                if (chosen.isEmpty()) {
                    // The list always shows the section on screen; a click that clears it is
                    // undone.
                    if (!sidebar_->selectionModel()->hasSelection())
                        followSelection();
                    return;
                }
                const auto item = sidebarItemFromRawValue(
                    chosen.constLast().data(Qt::UserRole).toString().toStdString());
                if (!item)
                    return;
                if (*item != model_.selection())
                    model_.setSelection(*item);
                else
                    followSelection();
            });
    connect(&model_, &AppModel::selectionChanged, this, [this] {
        followSelection();
        showSelectedSection();
    });
    connect(
        &model_.proxy(), &ProxyController::isRunningChanged, this, &ContentView::updateStartStop);
    connect(&model_.proxy(),
            &ProxyController::startupErrorChanged,
            this,
            &ContentView::updateStartupAlert);

    resize(1280, 800);
    setMinimumSize(980, 600);
    updateIcons();
    updateStartStop();
    followSelection();
    showSelectedSection();
}

ContentView::~ContentView() = default;

QMessageBox* ContentView::startupAlert() const
{
    return alert_ && alert_->isVisible() ? alert_ : nullptr;
}

void ContentView::followSelection()
{
    const int row = rowOf(model_.selection());
    QListWidgetItem* item = sidebar_->item(row);
    if (!item->isSelected() || sidebar_->currentRow() != row ||
        sidebar_->selectedItems().size() != 1)
        sidebar_->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
}

void ContentView::showSelectedSection()
{
    if (section_) {
        // The old view may be the one whose button changed the selection, and its handler is
        // still running: take it off screen now and delete it once control is back here.
        section_->removeEventFilter(this);
        section_->hide();
        section_->deleteLater();
    }
    section_ = makeSectionView(model_.selection(), model_, detail_);
    section_->installEventFilter(this);
    detail_->layout()->addWidget(section_);
    section_->show();
    setWindowTitle(section_->windowTitle());
}

bool ContentView::eventFilter(QObject* watched, QEvent* event)
{
    // A section may change its title later (the traffic counts); the window follows it.
    if (watched == section_ && event->type() == QEvent::WindowTitleChange)
        setWindowTitle(section_->windowTitle());
    return QMainWindow::eventFilter(watched, event);
}

void ContentView::updateStartStop()
{
    const bool running = model_.proxy().isRunning();
    startStop_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    startStop_->setToolTip(running ? QStringLiteral("Stop the proxy")
                                   : QStringLiteral("Start the proxy"));
    startStop_->setIcon(
        symbols::icon(running ? "stop.fill" : "play.fill", ColorRole::primary, this));
}

void ContentView::updateIcons()
{
    for (int row = 0; row < sidebar_->count(); ++row)
        sidebar_->item(row)->setIcon(symbols::icon(
            look(kAllSidebarItems[static_cast<std::size_t>(row)]).symbol, ColorRole::accent, this));
    updateStartStop();
}

void ContentView::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // A certificate failure is known before the window exists.
    updateStartupAlert();
}

void ContentView::updateStartupAlert()
{
    const auto& error = model_.proxy().startupError();
    if (!error) {
        if (alert_ && alert_->isVisible())
            alert_->close();
        return;
    }
    if (!isVisible())
        return;
    if (!alert_) {
        alert_ = new QMessageBox(this);
        alert_->setObjectName(QStringLiteral("startupAlert"));
        alert_->setWindowTitle(QStringLiteral("Something went wrong"));
        alert_->setTextFormat(Qt::PlainText);
        alert_->setText(QStringLiteral("Something went wrong"));
        if (auto* heading = alert_->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
        }
        alert_->setStandardButtons(QMessageBox::Ok);
        alert_->setWindowModality(Qt::WindowModal);
        // However it goes away (the button, Escape, the window's close box), the error is
        // dismissed; a later failed start shows it again.
        connect(
            alert_, &QMessageBox::finished, &model_.proxy(), &ProxyController::dismissStartupError);
    }
    alert_->setIconPixmap(symbols::pixmap(
        "exclamationmark.triangle", ColorRole::orange, palette(), 40, devicePixelRatioF()));
    alert_->setInformativeText(*error);
    if (auto* message = alert_->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        message->setTextFormat(Qt::PlainText);
        // Wide enough that a listening error reads in two or three lines, not six.
        message->setMinimumWidth(380);
    }
    alert_->open();
}

void ContentView::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The icons are drawn in the palette's colours, so a scheme change draws them again (from
    // the window's palette: the children hear of the change after the window does).
    if (event->type() == QEvent::PaletteChange)
        updateIcons();
}

} // namespace qg
