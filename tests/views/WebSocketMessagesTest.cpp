#include "AppModelFixture.h"
#include "DetailScenes.h"
#include "Views/common/Theme.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/DetailWidgets.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/detail/WebSocketMessageText.h"
#include "Views/detail/WebSocketMessagesView.h"
#include "Views/detail/models/WebSocketMessageModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTableView>
#include <QToolButton>
#include <QtTest>

using namespace qg;
namespace scenes = qgtest::scenes;

namespace {

TransactionPtr shared(HTTPTransaction t)
{
    return std::make_shared<const HTTPTransaction>(std::move(t));
}

WebSocketMessage message(std::uint8_t opcode, std::string payload, std::string malformed = {})
{
    WebSocketMessage m;
    m.opcode = opcode;
    m.length = payload.size();
    m.payload = Bytes(std::move(payload));
    m.malformed = std::move(malformed);
    return m;
}

} // namespace

// The Messages view of a WebSocket: its texts, its model as the socket grows, and the detail
// pane's third choice.
class WebSocketMessagesTest final : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase() { theme::applyScheme(false); }

    void firstLinesAndRendering()
    {
        const std::string longLine(300, 'x');
        const struct
        {
            const char* name;
            WebSocketMessage message;
            QString firstLine;
            const char* contentType; // what the body viewer is told
        } cases[] = {
            {"text: its first line",
             message(1, "line one\nline two"),
             "line one",
             "text/plain; charset=utf-8"},
            {"a JSON object is JSON", message(1, "  {\"a\":1}"), "  {\"a\":1}", "application/json"},
            {"a JSON array is JSON", message(1, "[1,2]"), "[1,2]", "application/json"},
            {"a long line is cut",
             message(1, longLine),
             QString(200, 'x') + QStringLiteral("…"),
             "text/plain; charset=utf-8"},
            {"binary", message(2, "\x01\x02"), "Binary message", "application/octet-stream"},
            {"ping", message(9, ""), "Ping", "application/octet-stream"},
            {"pong", message(10, "x"), "Pong", "application/octet-stream"},
            {"close with code and reason",
             message(8, "\x03\xe9going away"),
             "Close 1001 going away",
             "application/octet-stream"},
            {"close without a code", message(8, ""), "Close", "application/octet-stream"},
            {"malformed says why",
             message(1, "", "reserved opcode 3"),
             "Malformed: reserved opcode 3",
             "text/plain; charset=utf-8"},
        };
        for (const auto& c : cases) {
            QCOMPARE(messageFirstLine(c.message), c.firstLine);
            const HeaderList headers = messageBodyHeaders(c.message);
            QCOMPARE(headers.first("Content-Type").value_or(""), std::string(c.contentType));
        }
        QCOMPARE(messageArrow(WebSocketMessage::Direction::sent), QStringLiteral("↑"));
        QCOMPARE(messageArrow(WebSocketMessage::Direction::received), QStringLiteral("↓"));
    }

    void summaries()
    {
        WebSocketTrace trace;
        QCOMPARE(webSocketSummary(trace), QStringLiteral("0 messages"));
        trace.messages.push_back(message(1, "a"));
        QCOMPARE(webSocketSummary(trace), QStringLiteral("1 message"));
        trace.messages.push_back(message(1, "b"));
        trace.perMessageDeflate = true;
        trace.messagesNotKept = 5;
        trace.closeCode = 1000;
        trace.closeReason = "bye";
        QCOMPARE(webSocketSummary(trace),
                 QStringLiteral("2 messages · 5 not kept · permessage-deflate · closed 1000 bye"));
    }

    // Newer versions of the same socket add rows; the current row stays where it was.
    void modelGrowsByInsertsAndKeepsTheCurrentRow()
    {
        WebSocketMessagesView view;
        QAbstractItemModelTester tester(view.model(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy inserted(view.model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(view.model(), &QAbstractItemModel::modelReset);
        view.setTransaction(shared(scenes::webSocket(3)));
        QCOMPARE(view.model()->rowCount(), 3);
        QCOMPARE(reset.count(), 1);
        view.table()->setCurrentIndex(view.model()->index(1, WebSocketMessageModel::message));
        view.setTransaction(shared(scenes::webSocket(8)));
        QCOMPARE(view.model()->rowCount(), 8);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 3);
        QCOMPARE(inserted.at(0).at(2).toInt(), 7);
        QCOMPARE(reset.count(), 1);
        QCOMPARE(view.table()->currentIndex().row(), 1);
        // The same version again changes nothing.
        view.setTransaction(shared(scenes::webSocket(8)));
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(reset.count(), 1);
        // Another socket starts over.
        HTTPTransaction other = scenes::webSocket(2);
        other.id = Uuid::random();
        view.setTransaction(shared(std::move(other)));
        QCOMPARE(view.model()->rowCount(), 2);
        QCOMPARE(reset.count(), 2);

        const QModelIndex arrow = view.model()->index(0, WebSocketMessageModel::direction);
        QCOMPARE(arrow.data().toString(), QStringLiteral("↑"));
        QCOMPARE(arrow.data(Qt::AccessibleTextRole).toString(), QStringLiteral("Sent"));
    }

    // The detail pane: Messages beside Request and Response for a WebSocket only; a selected
    // message is shown in the body viewer.
    void detailShowsMessagesForAWebSocketOnly()
    {
        qgtest::ModelSetup setup;
        auto model = setup.makeModel();
        TransactionDetailView detail(*model);
        detail.resize(700, 700);
        detail.show();
        detail.setTransaction(shared(scenes::webSocket()));
        QVERIFY(detail.webSocketPaneControl()->isVisible());
        QVERIFY(!detail.paneControl()->isVisible());
        QCOMPARE(detail.webSocketPaneControl()->segment(2)->text(), QStringLiteral("Messages"));
        QVERIFY(!detail.webSocketPaneControl()->accessibleName().isEmpty());
        detail.webSocketPaneControl()->segment(2)->click();
        QCOMPARE(detail.pane(), Pane::messages);
        QVERIFY(detail.showsWebSocketMessages());
        QCOMPARE(detail.shownPlaceholder(), nullptr);
        WebSocketMessagesView* view = detail.webSocketView();
        QCOMPARE(view->model()->rowCount(), 9);
        QVERIFY(view->summaryText().contains(QStringLiteral("closed 1000 bye")));
        // Row 0 is chosen at first; a binary one shows as bytes, a JSON one pretty.
        QCOMPARE(view->table()->currentIndex().row(), 0);
        view->table()->setCurrentIndex(view->model()->index(3, 0));
        QTRY_COMPARE(view->bodyView()->content(), BodyView::Content::binary);
        view->table()->setCurrentIndex(view->model()->index(1, 0));
        QTRY_COMPARE(view->bodyView()->content(), BodyView::Content::text);
        QVERIFY(view->bodyView()->hasPrettyControl());

        // Another transaction, not a WebSocket: its response, with the two-choice control.
        detail.setTransaction(shared(scenes::jsonResponse()));
        QVERIFY(detail.paneControl()->isVisible());
        QVERIFY(!detail.webSocketPaneControl()->isVisible());
        QVERIFY(!detail.showsWebSocketMessages());
        QVERIFY(detail.showsMessage());
    }
};

QTEST_MAIN(WebSocketMessagesTest)
#include "WebSocketMessagesTest.moc"
