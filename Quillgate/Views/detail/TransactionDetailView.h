#pragma once

#include "Model/SessionStore.h"
#include "QuillgateCore/session/StoredBodySource.h"
#include "Views/detail/DetailText.h"

#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace qg {

class AppModel;
class MessageView;
class PausedEditor;
class Placeholder;
class SegmentedControl;
class SelectableText;
class StatusBadgeView;
class SymbolLabel;
class WebSocketMessagesView;

// The detail pane of the traffic section: one transaction's header, then the tunnel
// explanation or its request and response. One instance lives as long as the pane shows
// transactions, so the Request/Response choice and Pretty/Raw survive moving the selection.
// Main thread only; it changes nothing except through the application model.
class TransactionDetailView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransactionDetailView)

  public:
    explicit TransactionDetailView(AppModel& model, QWidget* parent = nullptr);
    ~TransactionDetailView() override;

    // The transaction shown (never null); called again with a new value when the stored
    // transaction is updated or the selection moves.
    void setTransaction(TransactionPtr transaction);
    // Shows a record read back from a session with SessionReader::record(id, wholeBodyCap):
    // the bodies the record holds show as setTransaction() shows them; a body it left out
    // (larger than the cap) is read from the session through bodies, off the main thread,
    // whole up to BodyView::kWholeBodyLimit and by window beyond it. Called again for the same
    // record (an update, or another read of it), the body view keeps its place. One reader per
    // session serves every record shown from it.
    void showStoredRecord(const SessionRecord& record,
                          const std::shared_ptr<SessionBodyReader>& bodies);
    // The same with the sources made already (storedBodySources()); null ones are the
    // transaction's own bodies.
    void setTransaction(TransactionPtr transaction, StoredBodySources bodies);
    const TransactionPtr& transaction() const noexcept { return transaction_; }

    Pane pane() const noexcept { return pane_; }
    void setPane(Pane pane);
    // Back to the Response side and Pretty, as when the pane first shows a transaction (for a
    // holder that showed something else in between).
    void resetViewState();

    // The parts, for the window's tests.
    bool showsTunnelExplanation() const;
    QString tunnelExplanation() const;
    QPushButton* focusTunnelHostButton() const noexcept { return focusHostButton_; }
    SegmentedControl* paneControl() const noexcept { return paneControl_; }
    bool showsPaneControl() const;
    MessageView* messageView() const noexcept { return messageView_; }
    // A WebSocket transaction's control (Request, Response, Messages) and its Messages view.
    SegmentedControl* webSocketPaneControl() const noexcept { return webSocketPaneControl_; }
    WebSocketMessagesView* webSocketView() const noexcept { return webSocketView_; }
    bool showsWebSocketMessages() const;
    bool showsMessage() const;
    // The placeholder shown instead of a response, or null.
    const Placeholder* shownPlaceholder() const;
    QString urlText() const;
    QString methodText() const;
    // The caption row's texts in order (only the items shown).
    QStringList captionTexts() const;
    // The failure message in the header, empty when hidden.
    QString headerFailureText() const;
    QColor headerFailureColor() const;
    QPushButton* mockButton() const noexcept { return mockButton_; }
    QToolButton* menuButton() const noexcept { return menuButton_; }
    QMenu* actionsMenu() const noexcept { return menu_; }
    PausedEditor* pausedEditor() const noexcept { return pausedEditor_; }
    bool showsPausedEditor() const;
    QString breakpointTraceText() const;

  private:
    void showHeader();
    void showContent();
    void rebuildMenu();
    void showReplayMark();
    // Replay and Edit and Resend, for a transaction of the live session that can be sent again.
    void addReplayActions();
    void copyToClipboard(const QString& text);
    // A paused exchange's editor instead of the content (true then), and what a breakpoint did
    // under the header (TransactionDetailBreakpoint.cpp).
    bool showBreakpoint();

    AppModel& model_;
    TransactionPtr transaction_;
    StoredBodySources bodies_; // where bodies the transaction does not hold are read from
    Pane pane_ = Pane::response;

    StatusBadgeView* badge_;
    QLabel* method_;
    SelectableText* url_;
    SymbolLabel* imported_;
    SymbolLabel* mockLabel_;
    SymbolLabel* failure_;
    SymbolLabel* started_;
    SymbolLabel* duration_;
    SymbolLabel* client_;
    SymbolLabel* protocol_;
    QPushButton* mockButton_;
    // "Replayed from {time} {method} {path}" with the link to the original, and an edit's
    // changes below it; hidden for any other transaction.
    QLabel* replayMark_;
    QLabel* replayChanges_;
    QToolButton* menuButton_;
    QMenu* menu_;

    QStackedWidget* content_;
    QWidget* tunnelPage_;
    QLabel* tunnelText_;
    QPushButton* focusHostButton_;
    QWidget* messagePage_;
    SegmentedControl* paneControl_;
    QStackedWidget* paneContent_;
    MessageView* messageView_;
    SegmentedControl* webSocketPaneControl_;
    WebSocketMessagesView* webSocketView_;
    Placeholder* failedPlaceholder_;
    Placeholder* waitingPlaceholder_;
    PausedEditor* pausedEditor_ = nullptr;
    QLabel* breakpointTrace_ = nullptr;
    // "Rewritten by {rule}", a line per rewrite rule applied; hidden when none was.
    QLabel* rewrittenBy_ = nullptr;
};

} // namespace qg
