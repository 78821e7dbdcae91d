#include "AppModelFixture.h"
#include "DetailScenes.h"
#include "QuillgateCore/inspect/CurlExporter.h"
#include "Views/common/Theme.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/DetailWidgets.h"
#include "Views/detail/KeyValueSection.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/ReadOnlyTextView.h"
#include "Views/detail/TransactionDetailView.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

using namespace qg;
namespace scenes = qgtest::scenes;

namespace {

TransactionPtr shared(HTTPTransaction t)
{
    return std::make_shared<const HTTPTransaction>(std::move(t));
}

// Shows a transaction and waits until its body is on screen (compressed bodies are decoded
// on the pool).
void showAndWait(TransactionDetailView& view, HTTPTransaction t)
{
    BodyView* body = view.messageView()->bodyView();
    QSignalSpy shown(body, &BodyView::bodyShown);
    view.setTransaction(shared(std::move(t)));
    if (body->content() == BodyView::Content::busy)
        QVERIFY(shown.wait(10000));
}

QStringList actionTexts(const QMenu& menu)
{
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts << action->text();
    return texts;
}

HTTPTransaction withRequest(std::string path, HeaderList headers = {})
{
    HTTPTransaction t = scenes::inFlight();
    t.request.path = std::move(path);
    t.request.headers = std::move(headers);
    return t;
}

} // namespace

// The detail pane over the real application model with a scratch data folder.
class TransactionDetailTest final : public QObject
{
    Q_OBJECT

  private slots:
    // The application's style, as the window has it.
    void initTestCase() { theme::applyScheme(false); }

    void init()
    {
        setup_ = std::make_unique<qgtest::ModelSetup>();
        model_ = setup_->makeModel();
        view_ = std::make_unique<TransactionDetailView>(*model_);
        view_->resize(700, 700);
        view_->show();
    }
    void cleanup()
    {
        view_.reset();
        model_.reset();
        setup_.reset();
    }

    // A tunnel explains itself and offers to focus its host; there is no Request/Response
    // control; the button adds the host through the model and the transaction stays a tunnel.
    void tunnelPane()
    {
        view_->setTransaction(shared(scenes::tunnel("pinned.example.org")));
        QVERIFY(view_->showsTunnelExplanation());
        QVERIFY(!view_->showsPaneControl());
        QVERIFY(!view_->paneControl()->isVisibleTo(view_.get()));
        QCOMPARE(view_->tunnelExplanation(),
                 QStringLiteral("This HTTPS connection was passed through without decryption "
                                "because pinned.example.org is not in your Focus list."));
        QCOMPARE(view_->focusTunnelHostButton()->text(),
                 QStringLiteral("Focus pinned.example.org to decrypt it"));
        QVERIFY(!view_->mockButton()->isEnabled());
        // The long title keeps the button's padding instead of touching its border.
        QCoreApplication::processEvents();
        QPushButton* focus = view_->focusTunnelHostButton();
        QVERIFY2(focus->width() - focus->fontMetrics().horizontalAdvance(focus->text()) >= 2 * 8,
                 qPrintable(QString::number(focus->width())));

        QSignalSpy changed(&model_->settings(), &Settings::configurationChanged);
        view_->focusTunnelHostButton()->click();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(model_->settings().configuration().focusHosts,
                 std::vector<std::string>{"pinned.example.org"});
        QVERIFY(view_->transaction()->kind.isTunnel());
        QVERIFY(view_->showsTunnelExplanation());
    }

    void waitingForResponse()
    {
        view_->setTransaction(shared(scenes::inFlight()));
        QVERIFY(view_->showsPaneControl());
        QCOMPARE(view_->pane(), Pane::response);
        QVERIFY(view_->shownPlaceholder());
        QCOMPARE(view_->shownPlaceholder()->title(), QStringLiteral("Waiting for response…"));
        // No duration while in flight: start time and client only.
        QCOMPARE(view_->captionTexts().size(), 2);
        QCOMPARE(view_->captionTexts().back(), QStringLiteral("192.168.1.40"));
    }

    // The protocol shows in the header for HTTP/2 only; an HTTP/1.1 record's captions stay.
    void protocolInTheHeaderForHttp2()
    {
        HTTPTransaction t = scenes::jsonResponse();
        view_->setTransaction(shared(t));
        const QStringList http11 = view_->captionTexts();
        QVERIFY(!http11.contains(QStringLiteral("HTTP/1.1")));
        t.protocol = kHttp2Protocol;
        view_->setTransaction(shared(t));
        QCOMPARE(view_->captionTexts(), http11 + QStringList{QStringLiteral("HTTP/2")});
    }

    void failedBeforeAnyResponse()
    {
        const HTTPTransaction failed = scenes::failed();
        view_->setTransaction(shared(failed));
        QVERIFY(view_->shownPlaceholder());
        QCOMPARE(view_->shownPlaceholder()->title(), QStringLiteral("Request failed"));
        QCOMPARE(view_->shownPlaceholder()->description(),
                 QString::fromStdString(failed.state.message));
        QCOMPARE(view_->headerFailureText(), QString::fromStdString(failed.state.message));
        QCOMPARE(view_->headerFailureColor(), theme::color(ColorRole::red, view_->palette()));
        QCOMPARE(view_->captionTexts().at(2), QStringLiteral("31 ms"));
    }

    // The query of the request path becomes name and value rows; no "?" means no section.
    void querySection()
    {
        view_->setPane(Pane::request);
        view_->setTransaction(shared(withRequest("/search?a=1&b=x%20y&c", {{"Host", "h"}})));
        MessageView* message = view_->messageView();
        QVERIFY(view_->showsMessage());
        QVERIFY(message->showsQuery());
        QCOMPARE(message->querySection()->title(), QStringLiteral("Query"));
        const KeyValuePairs expected{{"a", "1"}, {"b", "x y"}, {"c", ""}};
        QCOMPARE(message->querySection()->shownPairs(), expected);

        view_->setTransaction(shared(withRequest("/search", {{"Host", "h"}})));
        QVERIFY(!message->showsQuery());
        QVERIFY(!message->querySection()->isVisibleTo(view_.get()));
    }

    void headersInOrderOrNone()
    {
        view_->setPane(Pane::request);
        view_->setTransaction(shared(withRequest("/", {})));
        KeyValueSection* headers = view_->messageView()->headersSection();
        QCOMPARE(headers->title(), QStringLiteral("Headers (0)"));
        QVERIFY(headers->showsNone());
        QVERIFY(headers->shownPairs().empty());

        view_->setTransaction(shared(withRequest("/", {{"B", "2"}, {"a", "1"}, {"B", "3"}})));
        QCOMPARE(headers->title(), QStringLiteral("Headers (3)"));
        QVERIFY(!headers->showsNone());
        const KeyValuePairs expected{{"B", "2"}, {"a", "1"}, {"B", "3"}};
        QCOMPARE(headers->shownPairs(), expected);
    }

    // The response side says a capture was cut; the request side never does.
    void truncatedOnlyOnResponses()
    {
        HTTPTransaction t = scenes::jsonResponse();
        t.response->bodyTruncated = true;
        t.request.body = Bytes(std::string("{\"q\":1}"));
        showAndWait(*view_, t);
        BodyView* body = view_->messageView()->bodyView();
        QVERIFY(body->summaryText().endsWith(QStringLiteral(" · truncated for display")));
        QVERIFY(body->summaryText().contains(QStringLiteral("decompressed")));
        view_->setPane(Pane::request);
        QCOMPARE(body->summaryText(), QStringLiteral("7 B"));
    }

    void releasedBodySaysSo_data()
    {
        QTest::addColumn<int>("requestBytes");
        QTest::addColumn<bool>("requestPane");
        QTest::addColumn<QString>("shown");
        const QString released = QString::fromLatin1(kReleasedBodyText);
        QTest::newRow("response body released") << 0 << false << released;
        QTest::newRow("request body released") << 7 << true << released;
        // Nothing was lost with a body of no bytes.
        QTest::newRow("empty request stays empty") << 0 << true << QStringLiteral("Empty body");
    }
    // A released body is not shown as an empty one, and showing the same transaction with its
    // bodies again (an update that brought them back) shows them.
    void releasedBodySaysSo()
    {
        QFETCH(int, requestBytes);
        QFETCH(bool, requestPane);
        QFETCH(QString, shown);
        HTTPTransaction t = scenes::jsonResponse();
        t.request.body = Bytes(std::string(static_cast<std::size_t>(requestBytes), 'q'));
        view_->setPane(requestPane ? Pane::request : Pane::response);
        BodyView* body = view_->messageView()->bodyView();
        view_->setTransaction(withBodiesReleased(t));
        QCOMPARE(body->content(), BodyView::Content::empty);
        QCOMPARE(body->emptyLabel()->text(), shown);
        // Its size is still told, and there is no text to copy.
        if (shown != QStringLiteral("Empty body")) {
            QVERIFY2(body->summaryText().endsWith(QStringLiteral(" · released")),
                     qPrintable(body->summaryText()));
            QVERIFY(!body->summaryText().startsWith(QStringLiteral("0 B")));
            QVERIFY(!body->hasCopyButton());
        }

        showAndWait(*view_, t);
        if (requestBytes > 0 || !requestPane)
            QVERIFY(body->content() != BodyView::Content::empty);
        else
            QCOMPARE(body->emptyLabel()->text(), QStringLiteral("Empty body"));
    }

    // The chosen side stays while the selection moves, also across a tunnel in between; the
    // control works from the keyboard.
    void paneChoiceSurvivesSelection()
    {
        view_->setTransaction(shared(scenes::jsonResponse()));
        view_->paneControl()->segment(0)->click();
        QCOMPARE(view_->pane(), Pane::request);
        QCOMPARE(view_->messageView()->headersSection()->title(), QStringLiteral("Headers (5)"));

        view_->setTransaction(shared(scenes::binaryResponse()));
        QCOMPARE(view_->pane(), Pane::request);
        QCOMPARE(view_->paneControl()->current(), 0);
        QCOMPARE(view_->messageView()->headersSection()->title(), QStringLiteral("Headers (2)"));
        view_->setTransaction(shared(scenes::tunnel()));
        view_->setTransaction(shared(scenes::inFlight()));
        QCOMPARE(view_->pane(), Pane::request);
        QVERIFY(view_->showsMessage());

        view_->paneControl()->segment(0)->setFocus();
        QTest::keyClick(view_->paneControl()->segment(0), Qt::Key_Right);
        QCOMPARE(view_->pane(), Pane::response);
        QCOMPARE(view_->shownPlaceholder()->title(), QStringLiteral("Waiting for response…"));
        view_->resetViewState();
        QCOMPARE(view_->pane(), Pane::response);
    }

    // The Raw choice also survives moving between JSON responses.
    void prettyChoiceSurvivesSelection()
    {
        showAndWait(*view_, scenes::jsonResponse());
        BodyView* body = view_->messageView()->bodyView();
        QVERIFY(body->hasPrettyControl());
        body->prettyControl()->segment(1)->click();
        showAndWait(*view_, scenes::jsonResponse(600));
        QVERIFY(!body->isPretty());
        QVERIFY(!body->textView()->text().contains(QLatin1Char('\n')));
    }

    void headerAndMockButton()
    {
        const HTTPTransaction image = scenes::imageResponse();
        view_->setTransaction(shared(image));
        QCOMPARE(view_->methodText(), QStringLiteral("GET"));
        QCOMPARE(view_->urlText(), QStringLiteral("https://cdn.example.com/avatars/42.png"));
        QCOMPARE(view_->captionTexts().front(),
                 QStringLiteral("Mock: GET cdn.example.com/avatars/42.png"));
        QCOMPARE(view_->captionTexts().at(2), QStringLiteral("3 ms"));
        QVERIFY(view_->mockButton()->isEnabled());
        view_->mockButton()->click();
        QCOMPARE(model_->mocks().mockRules().size(), std::size_t(1));
        QCOMPARE(model_->mocks().mockRules().front().name,
                 std::string("GET cdn.example.com/avatars/42.png"));
        QCOMPARE(model_->mocks().mockRules().front().headers.first("Content-Type"),
                 std::string("image/png"));
    }

    // Copy URL and Copy as cURL always; Focus {host} only for a host not focused.
    void actionsMenu()
    {
        QToolButton* button = view_->menuButton();
        QCOMPARE(button->width(), 28);
        QVERIFY(!button->toolTip().isEmpty());
        QVERIFY(!button->accessibleName().isEmpty());

        const HTTPTransaction binary = scenes::binaryResponse(); // not focused
        view_->setTransaction(shared(binary));
        QCOMPARE(actionTexts(*view_->actionsMenu()),
                 (QStringList{"Copy URL", "Copy as cURL", "Focus files.example.com"}));
        view_->actionsMenu()->actions().at(1)->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString::fromStdString(CurlExporter::command(binary.request)));
        view_->actionsMenu()->actions().at(0)->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("https://files.example.com/upload/export"));
        view_->actionsMenu()->actions().at(2)->trigger();
        QCOMPARE(model_->settings().configuration().focusHosts,
                 std::vector<std::string>{"files.example.com"});

        view_->setTransaction(shared(scenes::jsonResponse())); // focused
        QCOMPARE(actionTexts(*view_->actionsMenu()), (QStringList{"Copy URL", "Copy as cURL"}));
    }

    // An update of the shown transaction (in flight, then completed) shows the response.
    void updateOfTheSameTransaction()
    {
        HTTPTransaction t = scenes::inFlight();
        view_->setTransaction(shared(t));
        QCOMPARE(view_->shownPlaceholder()->title(), QStringLiteral("Waiting for response…"));
        CapturedResponse response;
        response.statusCode = 204;
        t.response = response;
        t.completedAt = t.startedAt + std::chrono::milliseconds(1500);
        t.state = HTTPTransactionState::completed();
        view_->setTransaction(shared(t));
        QVERIFY(view_->showsMessage());
        QCOMPARE(view_->messageView()->bodyView()->content(), BodyView::Content::empty);
        QCOMPARE(view_->captionTexts().at(1), QStringLiteral("1.50 s"));
    }

  private:
    std::unique_ptr<qgtest::ModelSetup> setup_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<TransactionDetailView> view_;
};

QTEST_MAIN(TransactionDetailTest)
#include "TransactionDetailTest.moc"
