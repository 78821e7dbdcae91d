#include "Views/detail/TransactionDetailView.h"

#include "App/AppModel.h"
#include "Model/ReleasedBodies.h"
#include "QuillgateCore/inspect/CurlExporter.h"
#include "Views/common/DisplayText.h"
#include "Views/common/StatusBadgeView.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/DetailWidgets.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/PausedEditor.h"
#include "Views/detail/ResendEditor.h"
#include "Views/detail/WebSocketMessagesView.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

namespace qg {

namespace {
constexpr int kHeaderPadding = 12;
constexpr int kHeaderSpacing = 8;
constexpr int kCaptionSpacing = 14;
constexpr int kTunnelPadding = 14;
constexpr int kTunnelSpacing = 12;
constexpr int kPanePadding = 10;
constexpr int kMenuButtonWidth = 28;

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

QDateTime dateTimeOf(TimePoint time)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}
} // namespace

TransactionDetailView::TransactionDetailView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), badge_(new StatusBadgeView(this)), method_(new QLabel(this)),
      url_(new SelectableText(this, 3)),
      imported_(new SymbolLabel("square.and.arrow.down", ColorRole::secondary, this)),
      mockLabel_(new SymbolLabel("theatermasks.fill", ColorRole::purple, this)),
      failure_(new SymbolLabel("exclamationmark.triangle", ColorRole::red, this)),
      started_(new SymbolLabel("clock", ColorRole::secondary, this)),
      duration_(new SymbolLabel("timer", ColorRole::secondary, this)),
      client_(new SymbolLabel("iphone", ColorRole::secondary, this)),
      protocol_(new SymbolLabel("info.circle", ColorRole::secondary, this)),
      mockButton_(new QPushButton(QStringLiteral("Mock this"), this)),
      replayMark_(new QLabel(this)), replayChanges_(new QLabel(this)),
      menuButton_(new QToolButton(this)), menu_(new QMenu(this)),
      content_(new QStackedWidget(this)), tunnelPage_(new QWidget(content_)),
      tunnelText_(new QLabel(tunnelPage_)), focusHostButton_(new QPushButton(tunnelPage_)),
      messagePage_(new QWidget(content_)),
      paneControl_(
          new SegmentedControl({paneText(Pane::request), paneText(Pane::response)}, messagePage_)),
      paneContent_(new QStackedWidget(messagePage_)), messageView_(new MessageView(paneContent_)),
      webSocketPaneControl_(new SegmentedControl(
          {paneText(Pane::request), paneText(Pane::response), paneText(Pane::messages)},
          messagePage_)),
      webSocketView_(new WebSocketMessagesView(paneContent_)),
      failedPlaceholder_(new Placeholder(
          "exclamationmark.triangle", QStringLiteral("Request failed"), paneContent_)),
      waitingPlaceholder_(
          new Placeholder("hourglass", QStringLiteral("Waiting for response…"), paneContent_))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: badge, method and URL; then the caption row with the actions at its end.
    auto* header = new QWidget(this);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(
        kHeaderPadding, kHeaderPadding, kHeaderPadding, kHeaderPadding);
    headerColumn->setSpacing(kHeaderSpacing);
    auto* firstRow = new QHBoxLayout;
    firstRow->setSpacing(8);
    QFont mono = theme::monospace(font().pointSizeF() > 0 ? font().pointSizeF() : 0);
    QFont methodFont = mono;
    methodFont.setWeight(QFont::DemiBold);
    method_->setFont(methodFont);
    url_->setFont(mono);
    url_->setAccessibleName(QStringLiteral("URL"));
    firstRow->addWidget(badge_, 0, Qt::AlignTop);
    firstRow->addWidget(method_, 0, Qt::AlignTop);
    firstRow->addWidget(url_, 1, Qt::AlignTop);
    headerColumn->addLayout(firstRow);

    auto* captionRow = new QHBoxLayout;
    captionRow->setSpacing(kCaptionSpacing);
    imported_->setText(QStringLiteral("Imported"));
    imported_->setToolTip(QStringLiteral(
        "Read from a HAR file: history, not this run's traffic (Replay sends it again)"));
    protocol_->setToolTip(QStringLiteral("The protocol the app spoke to Quillgate"));
    protocol_->setAccessibleName(QStringLiteral("Protocol"));
    for (SymbolLabel* label :
         {imported_, mockLabel_, failure_, started_, duration_, client_, protocol_})
        captionRow->addWidget(label);
    // A long failure message shrinks with the pane: the labels elide (whole in their tooltip).
    started_->setShrinks(false);
    duration_->setShrinks(false);
    captionRow->addStretch(1);
    const QFont captionFont = theme::caption(font());
    mockButton_->setFont(captionFont);
    captionRow->addWidget(mockButton_);
    menuButton_->setIcon(symbols::icon("ellipsis.circle", ColorRole::secondary, menuButton_));
    menuButton_->setAutoRaise(true);
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    menuButton_->setFixedWidth(kMenuButtonWidth);
    menuButton_->setMenu(menu_);
    menuButton_->setToolTip(QStringLiteral("More actions"));
    menuButton_->setAccessibleName(QStringLiteral("More actions"));
    captionRow->addWidget(menuButton_);
    headerColumn->addLayout(captionRow);
    replayMark_->setFont(theme::caption(font()));
    replayMark_->setTextFormat(Qt::RichText);
    replayMark_->setAccessibleName(QStringLiteral("Replayed from"));
    replayMark_->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                         Qt::LinksAccessibleByKeyboard);
    replayChanges_->setFont(theme::caption(font()));
    replayChanges_->setWordWrap(true);
    replayChanges_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    replayChanges_->setAccessibleName(QStringLiteral("Changed in the sent request"));
    headerColumn->addWidget(replayMark_);
    headerColumn->addWidget(replayChanges_);
    breakpointTrace_ = new QLabel(this);
    headerColumn->addWidget(breakpointTrace_);
    rewrittenBy_ = new QLabel(this);
    rewrittenBy_->setFont(theme::caption(font()));
    rewrittenBy_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rewrittenBy_->setAccessibleName(QStringLiteral("Rewritten by"));
    setTextRole(rewrittenBy_, ColorRole::purple);
    rewrittenBy_->hide();
    headerColumn->addWidget(rewrittenBy_);
    replayMark_->hide();
    replayChanges_->hide();
    connect(replayMark_, &QLabel::linkActivated, this, [this] {
        if (transaction_)
            model_.replays().selectOriginal(transaction_->id);
    });
    // The engine tells which transaction a replay became after its row may be on screen.
    connect(&model_.replays(), &Replays::marked, this, [this](const Uuid& id) {
        if (transaction_ && transaction_->id == id)
            showReplayMark();
    });
    column->addWidget(header);
    column->addWidget(makeDivider(this));

    // Tunnel explanation.
    auto* tunnelColumn = new QVBoxLayout(tunnelPage_);
    tunnelColumn->setContentsMargins(
        kTunnelPadding, kTunnelPadding, kTunnelPadding, kTunnelPadding);
    tunnelColumn->setSpacing(kTunnelSpacing);
    tunnelText_->setWordWrap(true);
    tunnelText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* note = new QLabel(
        QStringLiteral("New connections to this host will be decrypted. Apps that pin certificates "
                       "will refuse the connection; leave those hosts out of Focus."),
        tunnelPage_);
    note->setWordWrap(true);
    note->setFont(captionFont);
    setTextRole(note, ColorRole::secondary);
    tunnelColumn->addWidget(tunnelText_);
    tunnelColumn->addWidget(focusHostButton_, 0, Qt::AlignLeft);
    tunnelColumn->addWidget(note);
    tunnelColumn->addStretch(1);

    // Request and response.
    auto* messageColumn = new QVBoxLayout(messagePage_);
    messageColumn->setContentsMargins(0, 0, 0, 0);
    messageColumn->setSpacing(0);
    auto* controlRow = new QHBoxLayout;
    controlRow->setContentsMargins(kPanePadding, kPanePadding, kPanePadding, kPanePadding);
    controlRow->addWidget(paneControl_);
    paneControl_->setAccessibleName(QStringLiteral("Request or response"));
    // A WebSocket transaction shows this one instead.
    controlRow->addWidget(webSocketPaneControl_);
    webSocketPaneControl_->setAccessibleName(QStringLiteral("Request, response or messages"));
    webSocketPaneControl_->hide();
    messageColumn->addLayout(controlRow);
    messageColumn->addWidget(paneContent_, 1);
    paneContent_->addWidget(messageView_);
    paneContent_->addWidget(webSocketView_);
    paneContent_->addWidget(failedPlaceholder_);
    paneContent_->addWidget(waitingPlaceholder_);
    paneControl_->setCurrent(static_cast<int>(pane_));

    content_->addWidget(tunnelPage_);
    content_->addWidget(messagePage_);
    pausedEditor_ = new PausedEditor(model_, content_);
    content_->addWidget(pausedEditor_);
    column->addWidget(content_, 1);

    connect(paneControl_, &SegmentedControl::chosen, this, [this](int index) {
        setPane(kAllPanes[static_cast<std::size_t>(index)]);
    });
    connect(webSocketPaneControl_, &SegmentedControl::chosen, this, [this](int index) {
        setPane(index == 2 ? Pane::messages : kAllPanes[static_cast<std::size_t>(index)]);
    });
    connect(mockButton_, &QPushButton::clicked, this, [this] {
        if (transaction_)
            model_.mocks().mockRule(*transaction_);
    });
    connect(focusHostButton_, &QPushButton::clicked, this, [this] {
        if (transaction_)
            model_.settings().addFocusHost(qt(transaction_->request.host));
    });
}

TransactionDetailView::~TransactionDetailView() = default;

void TransactionDetailView::setTransaction(TransactionPtr transaction)
{
    setTransaction(std::move(transaction), StoredBodySources{});
}

void TransactionDetailView::showStoredRecord(const SessionRecord& record,
                                             const std::shared_ptr<SessionBodyReader>& bodies)
{
    setTransaction(std::make_shared<const HTTPTransaction>(record.transaction),
                   storedBodySources(bodies, record));
}

void TransactionDetailView::setTransaction(TransactionPtr transaction, StoredBodySources bodies)
{
    if (!transaction)
        return;
    transaction_ = std::move(transaction);
    bodies_ = std::move(bodies);
    showHeader();
    rebuildMenu();
    showContent();
}

void TransactionDetailView::setPane(Pane pane)
{
    pane_ = pane;
    if (pane != Pane::messages)
        paneControl_->setCurrent(static_cast<int>(pane));
    webSocketPaneControl_->setCurrent(static_cast<int>(pane));
    if (transaction_)
        showContent();
}

void TransactionDetailView::resetViewState()
{
    messageView_->bodyView()->setPretty(true);
    setPane(Pane::response);
}

void TransactionDetailView::showHeader()
{
    const HTTPTransaction& t = *transaction_;
    badge_->setTransaction(t);
    method_->setText(qt(t.request.method));
    url_->setShownText(qt(t.request.urlString()));

    imported_->setVisible(model_.session().isImported(t.id));
    mockLabel_->setVisible(t.kind.isMocked());
    if (t.kind.isMocked())
        mockLabel_->setText(QStringLiteral("Mock: %1").arg(qt(t.kind.ruleName)));
    failure_->setVisible(t.state.isFailed());
    if (t.state.isFailed())
        failure_->setText(qt(t.state.message));
    started_->setText(timeOfDayText(dateTimeOf(t.startedAt)));
    duration_->setVisible(t.completedAt.has_value());
    if (t.completedAt)
        duration_->setText(durationText(t));
    client_->setText(qt(t.clientAddress));
    // Shown for HTTP/2 only: HTTP/1.1 is every other record's, and its header stays as it was.
    protocol_->setVisible(t.protocol != kHttp11Protocol);
    protocol_->setText(qt(t.protocol));
    mockButton_->setEnabled(!t.kind.isTunnel());
    const QStringList rewrites = Rewrites::rewrittenByLines(t);
    rewrittenBy_->setText(rewrites.join('\n'));
    rewrittenBy_->setVisible(!rewrites.isEmpty());
    showReplayMark();
}

void TransactionDetailView::showReplayMark()
{
    const Replays::Mark* mark = model_.replays().mark(transaction_->id);
    replayMark_->setVisible(mark != nullptr);
    replayChanges_->setVisible(mark != nullptr &&
                               !(mark->changes.isEmpty() && mark->notes.isEmpty()));
    if (!mark)
        return;
    const QColor secondary = theme::color(ColorRole::secondary, palette());
    replayMark_->setText(QStringLiteral("<span style=\"color:%1\">%2</span> · "
                                        "<a href=\"original\">Show original</a>")
                             .arg(secondary.name(), mark->text.toHtmlEscaped()));
    QStringList lines = mark->notes;
    if (!mark->changes.isEmpty())
        lines << QStringLiteral("Sent with changes:") << mark->changes;
    replayChanges_->setText(lines.join('\n'));
}

void TransactionDetailView::addReplayActions()
{
    // A saved session's record is not in the live store: there is nothing to send it from.
    const TransactionPtr live = model_.session().transaction(transaction_->id);
    if (!live)
        return;
    qg::addReplayActions(menu_, model_, live, this);
    menu_->addSeparator();
}

void TransactionDetailView::rebuildMenu()
{
    menu_->clear();
    addReplayActions();
    menu_->addAction(QStringLiteral("Copy URL"), this, [this] {
        copyToClipboard(qt(transaction_->request.urlString()));
    });
    menu_->addAction(QStringLiteral("Copy as cURL"), this, [this] {
        copyToClipboard(qt(CurlExporter::command(transaction_->request)));
    });
    if (!transaction_->isFocused) {
        const QString host = qt(transaction_->request.host);
        menu_->addAction(QStringLiteral("Focus %1").arg(host), this, [this, host] {
            model_.settings().addFocusHost(host);
        });
    }
}

void TransactionDetailView::showContent()
{
    if (showBreakpoint())
        return;
    const HTTPTransaction& t = *transaction_;
    if (t.kind.isTunnel()) {
        const QString host = qt(t.request.host);
        tunnelText_->setText(QStringLiteral("This HTTPS connection was passed through without "
                                            "decryption because %1 is not in your Focus list.")
                                 .arg(host));
        focusHostButton_->setText(QStringLiteral("Focus %1 to decrypt it").arg(host));
        content_->setCurrentWidget(tunnelPage_);
        return;
    }
    content_->setCurrentWidget(messagePage_);
    const bool webSocket = t.webSocket.has_value();
    paneControl_->setVisible(!webSocket);
    webSocketPaneControl_->setVisible(webSocket);
    if (webSocket && pane_ == Pane::messages) {
        webSocketView_->setTransaction(transaction_);
        paneContent_->setCurrentWidget(webSocketView_);
        return;
    }
    const std::optional<ReleasedBodies> released = releasedBodies(transaction_);
    // A body of no bytes lost nothing in a release: it still shows as empty.
    auto nonEmpty = [](const std::optional<ReleasedBodies>& r,
                       std::size_t ReleasedBodies::*side) -> std::optional<std::size_t> {
        if (r && (*r).*side > 0)
            return (*r).*side;
        return std::nullopt;
    };
    // Messages chosen on a WebSocket, then another transaction: its response.
    if (pane_ == Pane::request) {
        messageView_->setMessage(t.request.headers,
                                 t.request.body,
                                 t.request.path,
                                 false,
                                 nonEmpty(released, &ReleasedBodies::requestBytes),
                                 bodies_.request);
        paneContent_->setCurrentWidget(messageView_);
    } else if (t.response) {
        messageView_->setMessage(t.response->headers,
                                 t.response->body,
                                 std::nullopt,
                                 t.response->bodyTruncated,
                                 nonEmpty(released, &ReleasedBodies::responseBytes),
                                 bodies_.response,
                                 t.response->trailers);
        paneContent_->setCurrentWidget(messageView_);
    } else if (t.state.isFailed()) {
        failedPlaceholder_->setDescription(qt(t.state.message));
        paneContent_->setCurrentWidget(failedPlaceholder_);
    } else {
        paneContent_->setCurrentWidget(waitingPlaceholder_);
    }
}

void TransactionDetailView::copyToClipboard(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

bool TransactionDetailView::showsTunnelExplanation() const
{
    return content_->currentWidget() == tunnelPage_;
}

QString TransactionDetailView::tunnelExplanation() const
{
    return showsTunnelExplanation() ? tunnelText_->text() : QString();
}

bool TransactionDetailView::showsPaneControl() const
{
    return content_->currentWidget() == messagePage_;
}

bool TransactionDetailView::showsWebSocketMessages() const
{
    return showsPaneControl() && paneContent_->currentWidget() == webSocketView_;
}

bool TransactionDetailView::showsMessage() const
{
    return showsPaneControl() && paneContent_->currentWidget() == messageView_;
}

const Placeholder* TransactionDetailView::shownPlaceholder() const
{
    if (!showsPaneControl() || paneContent_->currentWidget() == messageView_ ||
        paneContent_->currentWidget() == webSocketView_)
        return nullptr;
    return static_cast<const Placeholder*>(paneContent_->currentWidget());
}

QString TransactionDetailView::urlText() const
{
    return url_->toPlainText();
}

QString TransactionDetailView::methodText() const
{
    return method_->text();
}

QStringList TransactionDetailView::captionTexts() const
{
    QStringList texts;
    for (const SymbolLabel* label :
         {imported_, mockLabel_, failure_, started_, duration_, client_, protocol_})
        if (!label->isHidden())
            texts << label->text();
    return texts;
}

QString TransactionDetailView::headerFailureText() const
{
    return failure_->isHidden() ? QString() : failure_->text();
}

QColor TransactionDetailView::headerFailureColor() const
{
    return failure_->textColor();
}

} // namespace qg
