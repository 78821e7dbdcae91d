// Edit and Resend: the editor's rules as tables (fields of a request and the request of the
// fields), and over the real proxy the edited request reaching a loopback origin, then the
// detail of the new transaction showing its mark, its changes and the link to the original.

#include "Views/detail/ResendEditor.h"

#include "../common/OriginServer.h"
#include "AppModelFixture.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "TrafficSection.h"
#include "Views/common/Theme.h"
#include "Views/detail/ResendEditing.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/traffic/TrafficContent.h"
#include "Views/traffic/models/TrafficTableModel.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

using namespace qg;

namespace {

// Sample request the tables start from; only the body varies. Host and port are kept apart from
// the path, which carries the query, and the Host header names port 8080 because it is not the
// http default.
CapturedRequest post(Bytes body)
{
    return {"POST",
            "http",
            "api.test",
            8080,
            "/orders?x=1",
            {{"Host", "api.test:8080"}, {"Content-Type", "application/json"}},
            std::move(body)};
}

} // namespace

class ResendEditorTest final : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase() { theme::applyScheme(false); }

    // Request to fields: the URL is put together from scheme, host, port and path, and the body is
    // an optional text that stays unset when the bytes cannot be edited as text.
    void fieldsOfARequest()
    {
        const auto text = ResendEditing::fieldsOf(post(Bytes("{\"qty\":2}")));
        QCOMPARE(text.method, QStringLiteral("POST"));
        QCOMPARE(text.url, QStringLiteral("http://api.test:8080/orders?x=1"));
        QCOMPARE(text.headers,
                 QStringLiteral("Host: api.test:8080\nContent-Type: application/json"));
        QCOMPARE(text.body, std::optional<QString>(QStringLiteral("{\"qty\":2}")));
        // Bytes that are no text stay bytes: the editor shows a note, not mojibake.
        const std::string binary("\x89PNG\r\n\x1a\n\x00\x01", 10);
        // The explicit length of 10 matters: the ninth byte is a NUL, and a string built from the
        // pointer alone would stop after eight.
        const auto bytes = ResendEditing::fieldsOf(post(Bytes(binary)));
        QVERIFY(!bytes.body);
        QCOMPARE(bytes.bytes.view(), std::string_view(binary));
        struct Case
        {
            const char* what;
            std::string body;
            bool text;
        };
        // Being valid UTF-8 is not enough: a NUL and an escape byte are valid too, yet they make
        // the body binary, while tab, CR and LF do not. An empty body counts as text.
        const Case cases[] = {
            {"empty", "", true},
            {"UTF-8 with line ends and tabs", "é\tü\r\n", true},
            {"a NUL byte", std::string("a\0b", 3), false},
            {"invalid UTF-8", "\xff\xfe", false},
            {"an escape byte", "\x1b[0m", false},
        };
        for (const Case& c : cases)
            QVERIFY2(ResendEditing::isTextBody(Bytes(c.body)) == c.text, c.what);
    }

    // Fields to request: the result is a variant holding either the request or the message for the
    // user. Each row changes at most one field of a valid set, so an error can come only from that
    // field.
    void requestOfTheFields()
    {
        const CapturedRequest original = post(Bytes("{}"));
        struct Case
        {
            const char* what;
            std::function<void(ResendEditing::Fields&)> edit;
            std::optional<QString> error; // nothing: a request comes out
        };
        // Blanks around a method are accepted but one inside it is not, and port 70000 is refused
        // because ports end at 65535.
        const Case cases[] = {
            {"unchanged", [](ResendEditing::Fields&) {}, std::nullopt},
            {"a lower-case method is a method",
             [](auto& f) { f.method = " patch "; },
             std::nullopt},
            {"two words",
             [](auto& f) { f.method = "GET NOW"; },
             QStringLiteral("The method must be one word, such as GET or POST.")},
            {"no method",
             [](auto& f) { f.method = ""; },
             QStringLiteral("The method must be one word, such as GET or POST.")},
            {"CONNECT",
             [](auto& f) { f.method = "CONNECT"; },
             QStringLiteral("A CONNECT has no request to send.")},
            {"a path alone",
             [](auto& f) { f.url = "/orders"; },
             QStringLiteral("The URL must be a whole http address, such as "
                            "http://example.com/path.")},
            {"a port out of range",
             [](auto& f) { f.url = "http://api.test:70000/"; },
             QStringLiteral("The URL must be a whole http address, such as "
                            "http://example.com/path.")},
            {"https: sent through a tunnel",
             [](auto& f) { f.url = "https://api.test/"; },
             std::nullopt},
            {"another scheme",
             [](auto& f) { f.url = "ftp://api.test/"; },
             QStringLiteral("The URL must be a whole http address, such as "
                            "http://example.com/path.")},
        };
        for (const Case& c : cases) {
            ResendEditing::Fields fields = ResendEditing::fieldsOf(original);
            c.edit(fields);
            const auto made = ResendEditing::request(fields);
            if (c.error) {
                // QVERIFY2 leaves the test when the variant holds the other type, before std::get
                // could throw on it.
                QVERIFY2(std::holds_alternative<QString>(made), c.what);
                QCOMPARE(std::get<QString>(made), *c.error);
            } else {
                QVERIFY2(std::holds_alternative<CapturedRequest>(made), c.what);
            }
        }
        // Unchanged fields give the request back; edits land where they belong.
        QCOMPARE(
            std::get<CapturedRequest>(ResendEditing::request(ResendEditing::fieldsOf(original))),
            original);
        // The method keeps its lower case, a URL without a port gets 80, and the text é becomes
        // the two UTF-8 bytes c3 a9.
        ResendEditing::Fields fields = ResendEditing::fieldsOf(original);
        fields.method = "put";
        fields.url = "http://other.test/x";
        // The line without a colon is dropped and raises no error. No Host header is added for the
        // new URL either: the request carries just the headers typed.
        fields.headers = "X-New: 1\nbroken line";
        fields.body = QStringLiteral("é");
        const auto edited = std::get<CapturedRequest>(ResendEditing::request(fields));
        QCOMPARE(edited.method, std::string("put"));
        QCOMPARE(edited.host, std::string("other.test"));
        QCOMPARE(edited.port, 80);
        QCOMPARE(edited.path, std::string("/x"));
        QCOMPARE(edited.headers, HeaderList({{"X-New", "1"}}));
        QCOMPARE(edited.body.view(), std::string_view("\xc3\xa9"));
    }

    // A first request through the proxy gives the editor a captured transaction to work on. The
    // test then follows one edited request through its stages: refused, accepted, marked, received
    // by the origin, and shown in the detail view.
    void anEditedResendReachesTheOriginAndItsDetailShowsWhatChanged()
    {
        qg::test::OriginServer::Options options;
        options.answer = {
            qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(200, "ok"))};
        qg::test::OriginServer origin(std::move(options));
        qgtest::ModelSetup setup;
        auto model = setup.makeModel();
        // The port is dereferenced unchecked below, so the proxy has to be running before it is
        // read.
        QTRY_VERIFY(model->proxy().isRunning());
        const auto port = model->server()->boundPort();
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        // A client gives a proxy the absolute URL in the request line. X-Token is there for the
        // edit below to change.
        qgtest::exchange(*port,
                         "GET http://" + authority + "/a HTTP/1.1\r\nHost: " + authority +
                             "\r\nX-Token: old\r\n\r\n");
        SessionStore& store = model->session();
        // The capture arrives asynchronously. The size is tested first, so at(0) is not reached on
        // an empty store.
        QTRY_VERIFY(store.size() == 1 && store.at(0)->state.isCompleted());
        const TransactionPtr original = store.at(0);

        ResendEditor editor(*model, original);
        editor.show();
        QCOMPARE(editor.urlField()->text(), QString::fromStdString("http://" + authority + "/a"));
        // A bad URL says why and sends nothing.
        editor.urlField()->setText(QStringLiteral("not a url"));
        editor.sendButton()->click();
        QVERIFY(editor.errorLabel()->isVisible());
        QVERIFY(editor.isVisible());

        // The spy is attached before the click that sends, since a signal emitted earlier would be
        // lost to it.
        QSignalSpy marked(&model->replays(), &Replays::marked);
        editor.urlField()->setText(QString::fromStdString("http://" + authority + "/a?edited=1"));
        editor.headersEditor()->setPlainText(
            QString::fromStdString("Host: " + authority + "\nX-Token: new"));
        editor.bodyEditor()->setPlainText(QStringLiteral("{\"a\": 1}"));
        editor.methodField()->setCurrentText(QStringLiteral("POST"));
        editor.sendButton()->click();
        // An accepted send hides the editor within the click itself, so this is checked without
        // waiting, unlike the mark and the origin's request.
        QVERIFY(!editor.isVisible());
        QTRY_VERIFY(marked.count() == 1);
        QVERIFY(origin.waitForRequests(2));
        // Connection 0 was the first exchange, so 1 is the replay. The path goes out without
        // scheme and host, and Connection and Content-Length are added although they were not
        // typed; {"a": 1} is 8 bytes long.
        QCOMPARE(
            origin.connections()[1].received,
            "POST /a?edited=1 HTTP/1.1\r\nHost: " + authority +
                "\r\nX-Token: new\r\nConnection: close\r\nContent-Length: 8\r\n\r\n{\"a\": 1}");

        const Uuid replayId = marked.at(0).at(0).value<Uuid>();
        QTRY_VERIFY(store.transaction(replayId));
        TransactionDetailView detail(*model);
        detail.resize(700, 600);
        detail.show();
        detail.setTransaction(store.transaction(replayId));
        QLabel* markLabel = nullptr;
        QLabel* changesLabel = nullptr;
        for (QLabel* label : detail.findChildren<QLabel*>()) {
            if (label->accessibleName() == QStringLiteral("Replayed from"))
                markLabel = label;
            if (label->accessibleName() == QStringLiteral("Changed in the sent request"))
                changesLabel = label;
        }
        QVERIFY(markLabel && markLabel->isVisible());
        QVERIFY2(markLabel->text().contains(QStringLiteral(" GET /a</span>")),
                 qPrintable(markLabel->text()));
        QVERIFY(changesLabel && changesLabel->isVisible());
        // Just what differs from the original is listed: Host is the same on both sides and does
        // not appear, nor do the added Connection and Content-Length. The one arg call fills both
        // %1 places.
        QCOMPARE(changesLabel->text(),
                 QStringLiteral("Sent with changes:\nMethod changed: GET → POST\n"
                                "URL changed: http://%1/a → http://%1/a?edited=1\n"
                                "Header changed: X-Token: old → new\n"
                                "Body changed: 0 → 8 bytes")
                     .arg(QString::fromStdString(authority)));
        // Emitting the label's signal stands in for a click on the link; the view answers by
        // selecting the original in the store.
        Q_EMIT markLabel->linkActivated(QStringLiteral("original"));
        QCOMPARE(store.selectedID(), std::optional<Uuid>(original->id));
        // The original itself carries no mark.
        detail.setTransaction(original);
        // The pointer was found while the replay was shown, so this relies on the view hiding its
        // label, not making a new one.
        QVERIFY(!markLabel->isVisible());
    }

    // The row menu's Replay sends the request again; the new row carries the mark in its path
    // cell (the original's stays plain), once the engine has said which row it is.
    void theRowMenusReplayMarksTheNewRow()
    {
        qg::test::OriginServer::Options options;
        options.answer = {
            qg::test::OriginServer::Step::send(qg::test::OriginServer::answer(200, "ok"))};
        // Declared before the section, so it is destroyed after it and outlives the model and its
        // proxy.
        qg::test::OriginServer origin(std::move(options));
        qgtest::TrafficSection section;
        QTRY_VERIFY(section.model->proxy().isRunning());
        const auto port = section.model->server()->boundPort();
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        qgtest::exchange(*port,
                         "GET http://" + authority + "/again HTTP/1.1\r\nHost: " + authority +
                             "\r\n\r\n");
        QTRY_VERIFY(section.store().size() == 1 && section.store().at(0)->state.isCompleted());
        const TransactionPtr original = section.store().at(0);
        QTRY_COMPARE(section.rows().rowCount(), 1);

        std::unique_ptr<QMenu> menu(TrafficContent::rowMenu(*section.model, original, nullptr));
        QAction* replay = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Replay"))
                replay = action;
        QVERIFY(replay && replay->isEnabled());
        replay->trigger();
        QVERIFY(origin.waitForRequests(2));
        QTRY_COMPARE(section.rows().rowCount(), 2);
        // An id without a row gives a text of its own, because an unmarked row gives an empty
        // string and the last check would otherwise pass for a row that is not there.
        const auto markOf = [&](const Uuid& id) {
            const auto row = section.rows().rowOf(id);
            return row ? section.rows()
                             .index(*row, TrafficTableModel::pathColumn)
                             .data(TrafficTableModel::ReplayedRole)
                             .toString()
                       : QStringLiteral("(not shown)");
        };
        Uuid replayId;
        // The mark can come after the row, so the whole lambda runs again on each try, looking up
        // the new id and its mark afresh.
        QTRY_VERIFY([&] {
            for (const TransactionPtr& t : section.store().transactions())
                if (t->id != original->id)
                    replayId = t->id;
            return markOf(replayId).startsWith(QStringLiteral("Replayed from "));
        }());
        QVERIFY2(markOf(replayId).endsWith(QStringLiteral(" GET /again")),
                 qPrintable(markOf(replayId)));
        QCOMPARE(markOf(original->id), QString());
    }

    void aBinaryBodyIsKeptWithANote()
    {
        qgtest::ModelSetup setup;
        auto model = setup.makeModel();
        // Length 3 is passed because the first byte is a NUL: from the pointer alone the body
        // would be empty, which counts as text, and no note would appear.
        HTTPTransaction t(Uuid::random(),
                          std::chrono::system_clock::now(),
                          post(Bytes(std::string("\x00\x01\x02", 3))),
                          HTTPTransactionKind::live(),
                          "127.0.0.1",
                          false);
        ResendEditor editor(*model, std::make_shared<const HTTPTransaction>(t));
        editor.show();
        QVERIFY(!editor.bodyEditor()->isVisible());
        bool noted = false;
        for (QLabel* label : editor.findChildren<QLabel*>())
            noted = noted || (label->isVisible() && label->text().startsWith("The body is binary"));
        QVERIFY(noted);
    }
};

QTEST_MAIN(ResendEditorTest)
#include "ResendEditorTest.moc"
