/*
 * Builds a page of two panes: the left edits the focused hosts, the decryption scope and the
 * HTTP/2 offer, the right lists the hosts seen so far and adds one on request. User actions go to
 * the settings, and the widgets that mirror them are refreshed in showConfiguration, which runs
 * once at the end of construction and again on each configurationChanged. The host rows are
 * rebuilt only when the host list differs from the copy last shown. The seen hosts are painted by
 * a delegate, which therefore also has to work out clicks on its painted button.
 */
#include "Views/focus/FocusContent.h"

#include "App/AppModel.h"
#include "QuillgateCore/model/Rules.h"
#include "Views/common/EmptyRowListView.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/SetupText.h"
#include "Views/common/Symbols.h"
#include "Views/focus/FocusHostList.h"
#include "Views/focus/models/SeenHostsModel.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

namespace {

namespace style = sectionstyle;

// Painting, measuring and click testing share these two sizes, in pixels; changing them moves the
// button and its click area together.
constexpr int kSymbolSize = 16;
constexpr int kRowPadding = 8;

// The seen-hosts row: lock, host (middle-truncated), count, and the checkmark or the plus
// button, then the refused-certificate note (wrapped) under the host when there is one.
// Painted from the model's roles so hundreds of hosts cost no widgets.
class SeenHostDelegate final : public QStyledItemDelegate
{
  public:
    using AddHost = std::function<void(const QString&)>;
    // The delegate knows nothing of the settings: a click on the plus hands the host's text to
    // this callback.
    SeenHostDelegate(AddHost add, QObject* parent)
        : QStyledItemDelegate(parent), add_(std::move(add))
    {
    }

    // The host's line: the whole row unless a note follows it.
    static int lineHeight(const QWidget* widget)
    {
        const QFontMetrics metrics(style::monospaceBody(widget));
        // The 10 is the space above and below the content together. A font 14 high gives max(14,
        // 16) + 10 = 26, one 20 high gives 30.
        return std::max(metrics.height(), kSymbolSize) + 10;
    }

    // Given a widget, the button is centred on the host's line even if a note makes the row
    // taller; without one, the rectangle passed in is taken to be that line alone.
    static QRect buttonRect(const QRect& row, const QWidget* widget = nullptr)
    {
        const int line = widget ? std::min(row.height(), lineHeight(widget)) : row.height();
        // The + 1 is there because QRect::right() is the last pixel inside. A row 300 wide from 0
        // has right() 299, so the button starts at 276 and ends at 291, with 8 pixels left over.
        return QRect(row.right() - kRowPadding - kSymbolSize + 1,
                     row.top() + (line - kSymbolSize) / 2,
                     kSymbolSize,
                     kSymbolSize);
    }

    // Where the note goes in a row `width` wide: under the host, as far as the button's edge.
    static QRect noteRect(const QRect& row, const QWidget* widget, const QString& note)
    {
        // The same left edge as the host text in paint: padding, lock and gap, 8 + 16 + 8 = 32.
        const int left = row.left() + kRowPadding + kSymbolSize + 8;
        // At least 40, so that a very narrow list still gives the text a positive width to wrap
        // in.
        const int width = std::max(40, row.right() - kRowPadding - left);
        const QFontMetrics metrics(style::caption(widget));
        // The height of 100000 is just room enough for the wrapped text to be measured in full.
        const int height =
            metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, note).height();
        // Starts 4 pixels up, in the spare space at the bottom of the host's line, to keep the
        // note close to its host.
        return QRect(left, row.top() + lineHeight(widget) - 4, width, height);
    }

    // Only a row with a note needs more than one line. With a line of 26 and a note 30 high the
    // row is 26 + 30 + 4 = 60; the note covers 22 to 52, which leaves 8 pixels below it.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QWidget* widget = option.widget;
        const int line = lineHeight(widget);
        const QString note = index.data(SeenHostsModel::RefusedNoteRole).toString();
        if (note.isEmpty())
            return QSize(200, line);
        const auto* view = qobject_cast<const QAbstractItemView*>(widget);
        // The note is measured at the list's visible width because paint wraps it across the row;
        // measured at another width, it could need more lines than the row has room for.
        const int width = view ? view->viewport()->width() : 200;
        return QSize(200, line + noteRect(QRect(0, 0, width, line), widget, note).height() + 4);
    }

    void paint(QPainter* painter,
               const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        // The style draws only the row's background and its selected or hovered state. Text, icon
        // and focus frame are taken out first, or the host would be drawn twice.
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.icon = QIcon();
        background.state &= ~QStyle::State_HasFocus;
        const QWidget* widget = option.widget;
        widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

        const QPalette& palette = option.palette;
        // Symbols are requested at the device's pixel ratio so that they stay sharp on a scaled
        // display.
        const qreal ratio = painter->device()->devicePixelRatioF();
        const QRect whole = option.rect;
        // Lock, host, count and button are placed in this first line; only the note uses the whole
        // rectangle.
        const QRect row(whole.topLeft(), QSize(whole.width(), lineHeight(widget)));
        const int middle = row.top() + (row.height() - kSymbolSize) / 2;
        int x = row.left() + kRowPadding;

        const bool encrypted = index.data(SeenHostsModel::EncryptedRole).toBool();
        painter->drawPixmap(x,
                            middle,
                            symbols::pixmap(encrypted ? "lock.fill" : "lock.open",
                                            encrypted ? ColorRole::secondary : ColorRole::green,
                                            palette,
                                            kSymbolSize,
                                            ratio));
        x += kSymbolSize + 8;

        // The row is already cut to one line, so no widget is passed. The result is the rectangle
        // editorEvent tests against, which has to stay so for clicks to hit what is drawn.
        const QRect button = buttonRect(row);
        const QFont mono = style::monospaceBody(widget);
        const QString count = index.data(SeenHostsModel::CountRole).toString();
        const QFontMetrics monoMetrics(mono);
        const int countWidth = monoMetrics.horizontalAdvance(count);
        // Laid out from the right, so the count is never shortened and the host gets what is left.
        // With the button at 276 and a count 20 wide, the count starts at 246 and the host has 246
        // - 12 - 32 = 202 pixels.
        const QRect countRect(button.left() - 10 - countWidth, row.top(), countWidth, row.height());
        painter->setFont(mono);
        painter->setPen(theme::color(ColorRole::secondary, palette));
        painter->drawText(countRect, Qt::AlignRight | Qt::AlignVCenter, count);

        const QRect hostRect(x, row.top(), countRect.left() - 12 - x, row.height());
        // Cutting the middle keeps both the start of the name and its domain ending readable.
        const QString host =
            monoMetrics.elidedText(index.data().toString(), Qt::ElideMiddle, hostRect.width());
        painter->setPen(palette.color(QPalette::Text));
        painter->drawText(hostRect, Qt::AlignLeft | Qt::AlignVCenter, host);

        if (const QString note = index.data(SeenHostsModel::RefusedNoteRole).toString();
            !note.isEmpty()) {
            painter->setFont(style::caption(widget));
            painter->setPen(theme::color(ColorRole::orange, palette));
            painter->drawText(noteRect(whole, widget, note),
                              Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                              note);
        }

        const bool focused = index.data(SeenHostsModel::FocusedRole).toBool();
        painter->drawPixmap(button.topLeft(),
                            symbols::pixmap(focused ? "checkmark.circle.fill" : "plus.circle",
                                            focused ? ColorRole::accent : ColorRole::primary,
                                            palette,
                                            kSymbolSize,
                                            ratio));
    }

    bool editorEvent(QEvent* event,
                     QAbstractItemModel*,
                     const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        // This check comes before the cast, as only a mouse event has a button and a position.
        // Acting on the release gives one call for each click.
        if (event->type() != QEvent::MouseButtonRelease)
            return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The 3 pixels on each side turn the 16 pixel symbol into a target of 22 by 22. A click
        // elsewhere returns false, so it isn't reported as handled here.
        if (mouse->button() != Qt::LeftButton || !buttonRect(option.rect, option.widget)
                                                      .adjusted(-3, -3, 3, 3)
                                                      .contains(mouse->position().toPoint()))
            return false;
        // The checkmark is not clickable.
        if (index.data(SeenHostsModel::FocusedRole).toBool())
            return false;
        add_(index.data().toString());
        return true;
    }

  private:
    AddHost add_;
};

} // namespace

FocusContent::FocusContent(AppModel& model, QString& newHost, QWidget* parent)
    : QWidget(parent), model_(model), newHost_(newHost)
{
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(buildLeftPane());
    splitter->addWidget(buildRightPane());
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    // Connected after both panes are built, since showConfiguration uses the left pane's widgets.
    connect(&model_.settings(),
            &Settings::configurationChanged,
            this,
            &FocusContent::showConfiguration);
    // The first fill; without it the choices and the host list would stay blank until a setting
    // changed.
    showConfiguration();
}

FocusContent::~FocusContent() = default;

QListWidget* FocusContent::focusList() const noexcept
{
    return focusList_;
}

QWidget* FocusContent::buildLeftPane()
{
    auto* pane = new QWidget(this);
    pane->setMinimumWidth(380);
    auto* column = new QVBoxLayout(pane);
    column->setSpacing(12);
    column->setContentsMargins(16, 16, 16, 16);
    column->setAlignment(Qt::AlignTop);

    auto* heading = style::label(QStringLiteral("Base URLs to decrypt and highlight"),
                                 style::headline(pane),
                                 ColorRole::primary,
                                 pane);
    column->addWidget(heading);
    column->addWidget(style::label(
        SetupText::inlineCodeMarkup(QStringLiteral(
            "HTTPS traffic for these hosts is decrypted so you can read and mock it. Everything "
            "else is tunnelled untouched, so apps with certificate pinning keep working. "
            "Subdomains are included; `*` wildcards are allowed.")),
        style::callout(pane),
        ColorRole::secondary,
        pane,
        true,
        true));

    auto* entry = new QHBoxLayout;
    hostField_ = new QLineEdit(pane);
    hostField_->setObjectName(QStringLiteral("hostField"));
    hostField_->setPlaceholderText(QStringLiteral("api.example.com or https://api.example.com/v1"));
    hostField_->setClearButtonEnabled(false);
    // Set before textChanged is connected, so restoring the text doesn't write it back.
    hostField_->setText(newHost_);
    // The heading is the field's label: a reader names the field by it.
    heading->setBuddy(hostField_);
    addButton_ = new QPushButton(QStringLiteral("Add"), pane);
    addButton_->setObjectName(QStringLiteral("addButton"));
    entry->addWidget(hostField_, 1);
    entry->addWidget(addButton_);
    column->addLayout(entry);

    // The button is enabled only if the typed text normalises to something that can be used as a
    // host pattern.
    const auto syncAdd = [this] {
        addButton_->setEnabled(!HostPattern::normalize(newHost_.toStdString()).empty());
    };
    connect(hostField_, &QLineEdit::textChanged, this, [this, syncAdd](const QString& text) {
        // Stored first, because syncAdd reads newHost_ and would otherwise judge the previous
        // text.
        newHost_ = text;
        syncAdd();
    });
    // Return adds even while "Add" is disabled: the model ignores what normalises to nothing.
    connect(hostField_, &QLineEdit::returnPressed, this, &FocusContent::addTypedHost);
    connect(addButton_, &QPushButton::clicked, this, &FocusContent::addTypedHost);
    // The restored text sent no signal to this pane, so the button's first state is set here.
    syncAdd();

    focusList_ = new FocusHostList(pane);
    focusList_->setObjectName(QStringLiteral("focusList"));
    focusList_->setAccessibleName(QStringLiteral("Focused hosts"));
    focusList_->setAlternatingRowColors(true);
    focusList_->setWordWrap(true);
    focusList_->setSelectionMode(QAbstractItemView::NoSelection);
    focusList_->setFocusPolicy(Qt::NoFocus);
    focusList_->setMinimumHeight(160);
    focusList_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(focusList_, 1);

    auto* scope = new QHBoxLayout;
    scope->setSpacing(12);
    auto* scopeLabel =
        style::label(QStringLiteral("Decrypt HTTPS for"), font(), ColorRole::primary, pane);
    scope->addWidget(scopeLabel, 0, Qt::AlignTop);
    auto* choices = new QVBoxLayout;
    choices->setSpacing(6);
    focusedOnly_ = new QRadioButton(QStringLiteral("Focused hosts only (recommended)"), pane);
    allHosts_ = new QRadioButton(QStringLiteral("All hosts"), pane);
    focusedOnly_->setObjectName(QStringLiteral("focusedHostsChoice"));
    allHosts_->setObjectName(QStringLiteral("allHostsChoice"));
    scopeGroup_ = new QButtonGroup(pane);
    // The enum values serve as button ids, so the handler below can cast an id straight back to a
    // scope.
    scopeGroup_->addButton(focusedOnly_, static_cast<int>(QuillgateScope::focusedHosts));
    scopeGroup_->addButton(allHosts_, static_cast<int>(QuillgateScope::allHosts));
    choices->addWidget(focusedOnly_);
    choices->addWidget(allHosts_);
    scope->addLayout(choices);
    scope->addStretch(1);
    column->addLayout(scope);
    // idClicked comes from a click and not from setChecked, so showing a configuration doesn't
    // write the scope back.
    connect(scopeGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        model_.settings().setInterceptScope(static_cast<QuillgateScope>(id));
    });

    warning_ = style::label(
        QStringLiteral("Decrypting everything will break apps and system services that pin "
                       "certificates. Use it briefly when you need to discover which hosts an "
                       "app talks to."),
        style::caption(pane),
        ColorRole::orange,
        pane,
        true);
    warning_->setObjectName(QStringLiteral("allHostsWarning"));
    // Added whatever the scope is; showConfiguration shows it only while all hosts are decrypted.
    column->addWidget(warning_);

    // Off for a user who wants every decrypted exchange in HTTP/1.1: the client is then offered
    // "http/1.1" only, from its next connection on.
    http2_ = new QCheckBox(QStringLiteral("Offer HTTP/2 to apps on decrypted hosts"), pane);
    http2_->setObjectName(QStringLiteral("offerHttp2Choice"));
    http2_->setAccessibleName(http2_->text());
    http2_->setToolTip(QStringLiteral("When off, apps speak HTTP/1.1 to decrypted hosts. "
                                      "Applies to new connections."));
    column->addWidget(http2_);
    connect(http2_, &QCheckBox::toggled, this, [this](bool on) {
        // toggled also fires when showConfiguration sets the box. The comparison stops that from
        // being written back as if the user had changed it.
        if (model_.settings().configuration().offerHttp2 != on)
            model_.settings().setOfferHttp2(on);
    });
    return pane;
}

QWidget* FocusContent::buildRightPane()
{
    auto* pane = new QWidget(this);
    pane->setMinimumWidth(300);
    auto* column = new QVBoxLayout(pane);
    column->setSpacing(8);
    column->setContentsMargins(16, 16, 16, 16);
    column->setAlignment(Qt::AlignTop);

    const QString heading = QStringLiteral("Hosts seen in this session");
    column->addWidget(style::label(heading, style::headline(pane), ColorRole::primary, pane));
    column->addWidget(style::label(QStringLiteral("Click + to focus a host. Grey lock means its "
                                                  "HTTPS was tunnelled without decryption."),
                                   style::caption(pane),
                                   ColorRole::secondary,
                                   pane,
                                   true));

    seenModel_ = new SeenHostsModel(model_, this);
    seenList_ = new EmptyRowListView(pane);
    seenList_->setObjectName(QStringLiteral("seenHostsList"));
    seenList_->setAccessibleName(heading);
    seenList_->setModel(seenModel_);
    seenList_->setEmptyText(
        QStringLiteral("Nothing seen yet. Start using the app you want to debug."));
    seenList_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Lets the list follow the pointer with no button held, so rows can show their hover state.
    seenList_->setMouseTracking(true);
    // A row with a refused-certificate note is taller, and its note wraps to the list's width.
    seenList_->setUniformItemSizes(false);
    seenList_->setResizeMode(QListView::Adjust);
    // Owned by the list through its parent, as setItemDelegate doesn't take ownership.
    auto* delegate = new SeenHostDelegate(
        [this](const QString& host) { model_.settings().addFocusHost(host); }, seenList_);
    seenList_->setItemDelegate(delegate);
    // From the keyboard: Return on a row that is not covered yet focuses its host.
    connect(seenList_, &QListView::activated, this, [this](const QModelIndex& index) {
        // The same rule as for the painted button: a row that shows the checkmark does nothing.
        if (!index.data(SeenHostsModel::FocusedRole).toBool())
            model_.settings().addFocusHost(index.data().toString());
    });
    column->addWidget(seenList_, 1);
    return pane;
}

QRect FocusContent::seenHostButtonRect(int row) const
{
    // In the coordinates of the list's viewport. The full row and the list are passed just as in
    // editorEvent, so the result is where a click counts. The row has to exist in the model.
    return SeenHostDelegate::buttonRect(seenList_->visualRect(seenModel_->index(row)), seenList_);
}

void FocusContent::addTypedHost()
{
    // A copy is needed: clear() sends textChanged, whose handler empties newHost_ before the host
    // is added.
    const QString typed = newHost_;
    hostField_->clear();
    model_.settings().addFocusHost(typed);
}

void FocusContent::showConfiguration()
{
    const ProxyConfiguration& configuration = model_.settings().configuration();
    // An unchanged list keeps its row widgets, and with them any selected text and keyboard focus,
    // when only another setting changes. everShown_ covers the first call, where an empty host
    // list would equal the empty copy and the "No hosts yet" row would never appear.
    if (!everShown_ || configuration.focusHosts != shownHosts_)
        showFocusList();
    const bool all = configuration.interceptScope == QuillgateScope::allHosts;
    (all ? allHosts_ : focusedOnly_)->setChecked(true);
    // Follows the stored scope, not the click, so it is right however the scope was changed.
    warning_->setVisible(all);
    http2_->setChecked(configuration.offerHttp2);
}

void FocusContent::showFocusList()
{
    everShown_ = true;
    // The copy that showConfiguration compares with next time; it has to match the rows built
    // below.
    shownHosts_ = model_.settings().configuration().focusHosts;
    // The row whose button has the keyboard focus, if one has.
    int focusRow = -1;
    // Looked up before clear() takes the rows away, after which the focused button could no longer
    // be found.
    const QList<QWidget*> rows = focusList_->hostRows();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i]->isAncestorOf(QApplication::focusWidget()))
            focusRow = static_cast<int>(i);
    }
    focusList_->clear();
    if (shownHosts_.empty()) {
        auto* item = new QListWidgetItem(
            QStringLiteral("No hosts yet. Add one above or pick from the hosts seen on the right."),
            focusList_);
        // Enabled but not selectable, as this row is a hint and not a host.
        item->setFlags(Qt::ItemIsEnabled);
        item->setForeground(theme::color(ColorRole::secondary, focusList_->palette()));
        // The last host was removed from the keyboard and no button is left to take the focus, so
        // it goes to the field where a new one can be typed.
        if (focusRow >= 0)
            hostField_->setFocus(Qt::TabFocusReason);
        return;
    }
    QList<QToolButton*> removeButtons;
    for (const std::string& stored : shownHosts_) {
        const QString host = QString::fromStdString(stored);
        auto* row = new QWidget(focusList_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(kRowPadding, 2, 4, 2);
        line->setSpacing(8);
        auto* scope = new QLabel(row);
        scope->setPixmap(symbols::pixmap(
            "scope", ColorRole::accent, focusList_->palette(), kSymbolSize, devicePixelRatioF()));
        line->addWidget(scope);
        auto* text = style::label(host, style::monospaceBody(row), ColorRole::primary, row);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(text, 1);
        auto* remove =
            style::iconButton("minus.circle", QStringLiteral("Remove"), ColorRole::secondary, row);
        remove->setAccessibleName(QStringLiteral("Remove %1").arg(host));
        // Reached by Tab but not focused by a click, so removing a host with the mouse doesn't
        // pull the keyboard focus into the list.
        remove->setFocusPolicy(Qt::TabFocus);
        // The host is captured by value because the variable ends with this pass of the loop. The
        // row isn't taken out here; it goes when the changed configuration rebuilds the list.
        connect(remove, &QToolButton::clicked, this, [this, host] {
            model_.settings().removeFocusHost(host);
        });
        line->addWidget(remove);
        focusList_->addHostRow(host, row);
        removeButtons << remove;
    }
    // Tab goes from the field through the rows' buttons, top to bottom, to the scope choice (the
    // rows are made after everything else, so by creation order they would come last).
    QWidget* previous = addButton_;
    // For two hosts the chain is Add, first Remove, second Remove, then the "Focused hosts only"
    // choice.
    for (QToolButton* remove : removeButtons) {
        QWidget::setTabOrder(previous, remove);
        previous = remove;
    }
    QWidget::setTabOrder(previous, focusedOnly_);
    // A row removed from the keyboard hands the focus to the row now in its place.
    if (focusRow >= 0)
        removeButtons[std::min<qsizetype>(focusRow, removeButtons.size() - 1)]->setFocus(
            Qt::TabFocusReason);
}

} // namespace qg
