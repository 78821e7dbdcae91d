// Breakpoints in the window: the paused editor's rules as tables (a response of the fields, a
// request that keeps its scheme, what the detail says afterwards), over the real proxy the
// detail of a paused request becoming the editor whose Continue sends the edit, and the
// Breakpoints list editing its rules.

#include "Views/detail/PausedEditor.h"

#include "../common/OriginServer.h"
#include "App/BreakpointControl.h"
#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Views/common/DisplayText.h"
#include "Views/common/Theme.h"
#include "Views/detail/PausedEditing.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/mocks/BreakpointList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>
#include <future>

using namespace qg;

namespace {

// The response as it was held, with a body of 5 bytes. The table and the trace test both measure
// their edits against it.
const CapturedResponse kHeld{200, "OK", {{"Content-Type", "text/plain"}}, Bytes("hello"), false};

} // namespace

// The first three tests call the rules directly on values, the next two send a real request
// through the proxy to a local origin, and the last drives the list against the model's
// breakpoints without traffic.
class PausedEditorTest final : public QObject
{
    Q_OBJECT

  private slots:
    // Runs once before the other tests, so the scheme is in place before a widget is built or a
    // badge colour is asked for.
    void initTestCase() { theme::applyScheme(false); }

    void aResponseOfTheFields()
    {
        struct Case
        {
            const char* what;
            QString status;
            QString headers;
            // Without a value the body has no text form, and the held bytes passed along with the
            // fields are sent instead.
            std::optional<QString> body;
            std::optional<CapturedResponse> expected; // nothing: refused
        };
        // The edited row shows three rules at once: " 201 " is trimmed to 201, the reason becomes
        // "Created" although the held response says "OK", and each line of the headers text
        // becomes one header. In the binary row an empty headers text gives no headers, not the
        // held ones.
        const Case cases[] = {
            {"unchanged fields give the held response back",
             "200",
             "Content-Type: text/plain",
             QStringLiteral("hello"),
             kHeld},
            {"a new status takes its own reason phrase",
             " 201 ",
             "Content-Type: text/plain\nX-Edited: yes",
             QStringLiteral("été"),
             CapturedResponse{201,
                              "Created",
                              {{"Content-Type", "text/plain"}, {"X-Edited", "yes"}},
                              Bytes("été"),
                              false}},
            {"a binary body is sent as held",
             "200",
             "",
             std::nullopt,
             CapturedResponse{200, "OK", {}, Bytes(std::string("\x00\x01", 2)), false}},
            {"a status that is no number", "two hundred", "", QString(), std::nullopt},
            {"a status past 599", "600", "", QString(), std::nullopt},
        };
        for (const Case& c : cases) {
            // The same two bytes go into each case, but they may only show up where the body has
            // no text. Their length is given because a C string would end at the leading zero
            // byte.
            PausedEditing::ResponseFields fields{
                c.status, c.headers, c.body, Bytes(std::string("\x00\x01", 2))};
            // The result is either the response to send or a sentence for the user, so a refusal
            // needs no exception.
            const auto made = PausedEditing::response(fields, kHeld);
            // "two hundred" and 600 are refused with the same sentence; 600 is the first number
            // past the range.
            if (!c.expected) {
                QVERIFY2(std::holds_alternative<QString>(made), c.what);
                QCOMPARE(std::get<QString>(made),
                         QStringLiteral("The status must be a number from 100 to 599."));
                continue;
            }
            QVERIFY2(std::holds_alternative<CapturedResponse>(made), c.what);
            // Compares the whole response, so a wrong reason phrase or a lost header fails as well
            // as a wrong status or body.
            QVERIFY2(std::get<CapturedResponse>(made) == *c.expected, c.what);
        }
        // The way back: what the editor is filled with from a held response, with a text body
        // given as a value.
        const auto fields = PausedEditing::fieldsOf(kHeld);
        QCOMPARE(fields.status, QStringLiteral("200"));
        QCOMPARE(fields.body, std::optional<QString>(QStringLiteral("hello")));
    }

    void aPausedRequestKeepsItsScheme()
    {
        const CapturedRequest held{
            "GET", "https", "api.test", 443, "/a", {{"Host", "api.test"}}, {}};
        ResendEditing::Fields fields = ResendEditing::fieldsOf(held);
        // The URL names no port, yet the result has to have 443. The query stays part of the path,
        // giving "/b?x=1".
        fields.url = QStringLiteral("https://api.test/b?x=1");
        const auto same = PausedEditing::request(fields, held);
        QVERIFY(std::holds_alternative<CapturedRequest>(same));
        QCOMPARE(std::get<CapturedRequest>(same).scheme, std::string("https"));
        QCOMPARE(std::get<CapturedRequest>(same).port, std::int64_t{443});
        QCOMPARE(std::get<CapturedRequest>(same).path, std::string("/b?x=1"));
        // Only the scheme decides here, as host and path would be accepted. The refusal names the
        // scheme of the held request, not the one typed.
        fields.url = QStringLiteral("http://api.test/b");
        const auto other = PausedEditing::request(fields, held);
        QVERIFY(std::holds_alternative<QString>(other));
        QCOMPARE(std::get<QString>(other),
                 QStringLiteral("The URL must keep the scheme the request came with (https)."));
    }

    void whatTheDetailSaysAfterwards()
    {
        // The transaction itself carries what was finally sent, "/edited" and 201, while the trace
        // below keeps what was held, "/a" and kHeld. The lines are the difference between the two.
        HTTPTransaction t(Uuid::random(),
                          std::chrono::system_clock::now(),
                          {"GET", "http", "api.test", 80, "/edited", {}, {}},
                          HTTPTransactionKind::live(),
                          "127.0.0.1",
                          false);
        t.state = HTTPTransactionState::completed();
        t.response = CapturedResponse{201, "Created", {}, Bytes("new body"), false};
        t.breakpoint = BreakpointTrace{"Orders",
                                       BreakpointTrace::Stage::none,
                                       CapturedRequest{"GET", "http", "api.test", 80, "/a", {}, {}},
                                       kHeld,
                                       {"Continued unchanged: nobody answered within 300 s"}};
        // The status goes from 200 to 201, the held Content-Type is gone, and "hello" to "new
        // body" is 5 to 8 bytes. The rule's name comes first, then the request, the response and
        // last the notes as they were stored.
        QCOMPARE(PausedEditing::traceLines(t),
                 (QStringList{"Paused by Orders",
                              "Request edited: URL changed: http://api.test/a → "
                              "http://api.test/edited",
                              "Response edited: Status changed: 200 → 201; Headers changed; "
                              "Body changed: 5 → 8 bytes",
                              "Continued unchanged: nobody answered within 300 s"}));
        // Having a trace is not enough to count as paused: its stage is none here, so the
        // transaction was paused once but is no longer.
        QVERIFY(!StatusBadge::isPausedAtBreakpoint(t));
        t.state = HTTPTransactionState::inFlight();
        t.breakpoint->pausedAt = BreakpointTrace::Stage::response;
        QCOMPARE(StatusBadge::label(t), QStringLiteral("PAUSED"));
        QCOMPARE(StatusBadge::color(t), ColorRole::purple);
    }

    void thePausedDetailIsAnEditorWhoseContinueSendsTheEdit()
    {
        qg::test::OriginServer::Options options;
        options.answer = {
            qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(200, "ok"))};
        qg::test::OriginServer origin(std::move(options));
        qgtest::ModelSetup setup;
        auto model = setup.makeModel();
        // The proxy is waited for before its port is read, because boundPort() is dereferenced
        // below.
        QTRY_VERIFY(model->proxy().isRunning());
        // This is a copy of the new rule. Changing its members has no effect on the breakpoints
        // until updateRule hands it back.
        BreakpointRule rule = model->breakpoints().addRule();
        rule.name = "Orders";
        rule.urlPattern = "*/orders";
        model->breakpoints().updateRule(rule);
        const std::uint16_t port = *model->server()->boundPort();
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        // The exchange waits for an answer that cannot come before Continue is clicked on this
        // thread, so it runs on its own. It refers to port and authority, which have to live until
        // client.get().
        auto client = std::async(std::launch::async, [&] {
            return qgtest::exchange(port,
                                    "GET http://" + authority + "/orders HTTP/1.1\r\nHost: " +
                                        authority + "\r\nConnection: close\r\n\r\n");
        });
        SessionStore& store = model->session();
        // QTRY_VERIFY keeps the event loop running while it waits, so the record can arrive. The
        // size is tested first because at(0) needs an entry.
        QTRY_VERIFY(store.size() == 1 && BreakpointControl::pausedAt(*store.at(0)));

        TransactionDetailView detail(*model);
        detail.resize(700, 640);
        detail.show();
        detail.setTransaction(store.at(0));
        QVERIFY(detail.showsPausedEditor());
        PausedEditor* editor = detail.pausedEditor();
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("Request paused"));
        // One editor serves both kinds of pause: a request shows the method field and hides the
        // status field, a response the reverse.
        QVERIFY(editor->methodField()->isVisible() && !editor->statusField()->isVisible());
        QCOMPARE(editor->urlField()->text(),
                 QString::fromStdString("http://" + authority + "/orders"));
        // Each control needs a name for screen readers; the class name in the message tells which
        // one lacks it.
        for (QWidget* control : std::initializer_list<QWidget*>{editor->methodField(),
                                                                editor->urlField(),
                                                                editor->headersEditor(),
                                                                editor->bodyEditor(),
                                                                editor->continueButton(),
                                                                editor->unchangedButton(),
                                                                editor->abortButton()})
            QVERIFY2(!control->accessibleName().isEmpty(), control->metaObject()->className());

        // A URL that is no address says why and answers nothing.
        editor->urlField()->setText(QStringLiteral("not a url"));
        editor->continueButton()->click();
        QVERIFY(editor->errorLabel()->isVisible());
        // No connection at the origin shows that the request is still held back after the refused
        // Continue.
        QCOMPARE(origin.connectionCount(), std::size_t{0});
        // The same pause again (an update of the record) keeps what was typed.
        detail.setTransaction(store.at(0));
        QCOMPARE(editor->urlField()->text(), QStringLiteral("not a url"));

        editor->urlField()->setText(
            QString::fromStdString("http://" + authority + "/orders?edited=1"));
        // The text replaces the whole set of headers, so leaving out "Connection: close" removes
        // it from the edited request.
        editor->headersEditor()->setPlainText(
            QString::fromStdString("Host: " + authority + "\nX-Edited: yes"));
        editor->continueButton()->click();
        QVERIFY(origin.waitForRequests(1));
        // The edited headers have no Connection line, yet the origin receives one at the end: it
        // is added on the way out. The trace further down still says "Header removed: Connection",
        // because it compares the edit with the held request and not the bytes sent.
        QCOMPARE(origin.connections()[0].received,
                 "GET /orders?edited=1 HTTP/1.1\r\nHost: " + authority +
                     "\r\nX-Edited: yes\r\nConnection: close\r\n\r\n");
        // get() waits until the client has its answer; rfind from position 0 is a test for a
        // prefix.
        QVERIFY(client.get().rfind("HTTP/1.1 200", 0) == 0);

        // The record may complete after the client has its answer, so this waits. The detail is
        // then given the record again to leave the editor and show the trace.
        QTRY_VERIFY(store.at(0)->state.isCompleted());
        detail.setTransaction(store.at(0));
        QVERIFY(!detail.showsPausedEditor());
        // A single arg() fills all three places marked %1.
        QCOMPARE(detail.breakpointTraceText(),
                 QStringLiteral("Paused by Orders\nRequest edited: URL changed: http://%1/orders "
                                "→ http://%1/orders?edited=1; Header added: X-Edited: yes; Header "
                                "removed: Connection")
                     .arg(QString::fromStdString(authority)));
    }

    void aPausedResponseEditedReachesTheClientEdited()
    {
        qg::test::OriginServer::Options options;
        options.answer = {qg::test::OriginServer::Step::send(
            qg::test::OriginServer::answer(200, "{\"ok\":true}"))};
        qg::test::OriginServer origin(std::move(options));
        qgtest::ModelSetup setup;
        auto model = setup.makeModel();
        QTRY_VERIFY(model->proxy().isRunning());
        BreakpointRule rule = model->breakpoints().addRule();
        rule.urlPattern = "*/reply";
        // With requests let through, the first and only stop is at the response. The rule keeps
        // its default name, which the trace shows below as "New breakpoint".
        rule.pauseRequests = false;
        rule.pauseResponses = true;
        model->breakpoints().updateRule(rule);
        const std::uint16_t port = *model->server()->boundPort();
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        auto client = std::async(std::launch::async, [&] {
            return qgtest::exchange(port,
                                    "GET http://" + authority + "/reply HTTP/1.1\r\nHost: " +
                                        authority + "\r\nConnection: close\r\n\r\n");
        });
        SessionStore& store = model->session();
        QTRY_VERIFY(store.size() == 1 && BreakpointControl::pausedAt(*store.at(0)));

        TransactionDetailView detail(*model);
        detail.resize(700, 640);
        detail.show();
        detail.setTransaction(store.at(0));
        PausedEditor* editor = detail.pausedEditor();
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("Response paused"));
        QVERIFY(editor->statusField()->isVisible() && !editor->methodField()->isVisible());
        QCOMPARE(editor->statusField()->text(), QStringLiteral("200"));
        QCOMPARE(editor->bodyEditor()->toPlainText(), QStringLiteral("{\"ok\":true}"));
        // A refused status leaves the pause open, so the same editor can be corrected and
        // continued while the client still waits.
        editor->statusField()->setText(QStringLiteral("abc"));
        editor->continueButton()->click();
        QCOMPARE(editor->errorLabel()->text(),
                 QStringLiteral("The status must be a number from 100 to 599."));
        editor->statusField()->setText(QStringLiteral("503"));
        editor->bodyEditor()->setPlainText(QStringLiteral("{\"ok\":false}"));
        editor->continueButton()->click();
        // get() blocks this thread without running its event loop, so the edited answer has to
        // reach the client without further help from here.
        const std::string answer = client.get();
        // Only the number was typed; the reason phrase follows from it.
        QVERIFY2(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0, answer.c_str());
        // The length is that of the edited body: {"ok":false} has 12 bytes, where the held
        // {"ok":true} had 11.
        QVERIFY2(answer.find("\r\nContent-Length: 12\r\n") != std::string::npos, answer.c_str());
        QVERIFY2(answer.find("{\"ok\":false}") != std::string::npos, answer.c_str());
        QTRY_VERIFY(store.at(0)->state.isCompleted());
        detail.setTransaction(store.at(0));
        // The headers field was never touched, yet the trace has to list the headers as changed,
        // next to the status and the body's 11 to 12 bytes.
        QCOMPARE(detail.breakpointTraceText(),
                 QStringLiteral("Paused by New breakpoint\nResponse edited: Status changed: "
                                "200 → 503; Headers changed; Body changed: 11 → 12 bytes"));
    }

    void theBreakpointListEditsItsRules()
    {
        qgtest::ModelSetup setup;
        auto model = setup.makeModel();
        BreakpointControl& control = model->breakpoints();
        BreakpointList list(control);
        list.resize(360, 420);
        list.show();
        QVERIFY2(!list.nameField()->isVisible(), "no fields without a rule");
        // Adding a rule also makes it the current one, which is why its fields appear without a
        // click on the row.
        list.addButton()->click();
        QCOMPARE(list.list()->count(), 1);
        QVERIFY(list.nameField()->isVisible());
        list.nameField()->setText(QStringLiteral("Login"));
        // setText() does not emit editingFinished, so the test emits it as leaving the field
        // would. The combo box and the check boxes signal changes made from code themselves.
        Q_EMIT list.nameField()->editingFinished();
        // The spaces around the pattern are to be dropped before it reaches the rule.
        list.patternField()->setText(QStringLiteral(" https://auth.test/* "));
        Q_EMIT list.patternField()->editingFinished();
        list.methodField()->setCurrentText(QStringLiteral("POST"));
        // A new rule pauses requests, so ticking responses before unticking requests keeps at
        // least one stage chosen at each step.
        list.responsesBox()->setChecked(true);
        list.requestsBox()->setChecked(false);
        // A copy taken after the edits, used for the checks that follow. Later changes are read
        // from control.rules() again.
        const BreakpointRule edited = control.rules().front();
        QCOMPARE(edited.name, std::string("Login"));
        QCOMPARE(edited.urlPattern, std::string("https://auth.test/*"));
        QCOMPARE(edited.method, std::string("POST"));
        QVERIFY(edited.pauseResponses && !edited.pauseRequests && edited.isEnabled);
        // The row sums up the rule as method, pattern and stages; on a failure the actual text is
        // printed.
        QVERIFY2(list.list()->item(0)->text().contains(QStringLiteral("POST https://auth.test/* "
                                                                      "· Responses")),
                 qPrintable(list.list()->item(0)->text()));
        // The row's check is the rule's Enabled.
        list.list()->item(0)->setCheckState(Qt::Unchecked);
        QVERIFY(!control.rules().front().isEnabled);
        // The box in the fields has to follow the row, as both show the same member of the rule.
        QVERIFY(!list.enabledBox()->isChecked());
        // Removes the current rule, the only one here, from the control and the list alike.
        list.removeButton()->click();
        QVERIFY(control.rules().empty());
        QCOMPARE(list.list()->count(), 0);
    }
};

// Supplies main() with the application object that the widgets need. The .moc file is included
// because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(PausedEditorTest)
#include "PausedEditorTest.moc"
