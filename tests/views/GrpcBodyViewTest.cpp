/*
 * Feeds hand-built gRPC bodies to the message viewers and checks the decoded text, the summary
 * line, the trailers section, the saved file and the kind of view chosen. One constant protobuf
 * message is wrapped in gRPC framing and handed over together with its headers and trailers. The
 * tests then wait until the view reports the body as shown, because preparation may finish after
 * the setter returns, and read the widgets afterwards. The tests share nothing but that constant,
 * since each builds its own view.
 */
#include "Deflate.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/KeyValueSection.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/ReadOnlyTextView.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace qg;
using Content = BodyView::Content;

namespace {

// Puts the five-byte gRPC prefix before a payload: one flag byte, then the payload's length. For
// kUser, 18 bytes long, the prefix is 00 00 00 00 12. The flag is written as given and the payload
// is not compressed here, so a caller passing true must hand in compressed bytes.
std::string framed(const std::string& payload, bool compressed = false)
{
    std::string out(1, compressed ? '\1' : '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    // Highest byte first, as gRPC lengths are big-endian on the wire; shifting the number keeps
    // this independent of the machine's byte order.
    for (int shift : {24, 16, 8, 0})
        out += static_cast<char>((n >> shift) & 0xff);
    return out + payload;
}

// field 1 "alice", field 2 42, field 3 { field 1 "admin" }
const std::string kUser = std::string("\x0a\x05"
                                      "alice"
                                      "\x10\x2a\x1a\x07\x0a\x05"
                                      "admin");

// Sets the body and returns once it is shown. A timeout is recorded as a failure but leaves this
// helper alone, so the calling test still runs on to its own checks.
void showBody(BodyView& view,
              const Bytes& data,
              const HeaderList& headers,
              const HeaderList& trailers = {})
{
    // Connected before setBody, so a signal emitted inside that call is counted as well.
    QSignalSpy shown(&view, &BodyView::bodyShown);
    view.setBody(data, headers, false, std::nullopt, trailers);
    // Waits just when nothing has arrived yet: after a body shown at once, wait would sit out its
    // ten seconds for a second signal.
    if (shown.isEmpty())
        QVERIFY(shown.wait(10000));
}

} // namespace

// The body viewer's choice for gRPC bodies: their messages as text, the stored bytes kept.
class GrpcBodyViewTest final : public QObject
{
    Q_OBJECT

  private slots:
    void showsEachMessageDecodedWithTheStatusInTheSummary()
    {
        struct Case
        {
            const char* what;
            HeaderList headers;
            HeaderList trailers;
            std::string body;
            // Compared with the end of the summary alone, so whatever the view puts before it is
            // left open.
            QString summaryEnd;
        };
        // Window bits 15 plus 16 is zlib's request for a gzip wrapper, matching the grpc-encoding
        // header of the stream case, where each frame carries a complete gzip stream of its own.
        const std::string gzip = test::deflated(kUser, 15 + 16);
        const std::vector<Case> cases = {
            {"a trailers-only answer",
             {{"content-type", "application/grpc"},
              {"grpc-status", "5"},
              {"grpc-message", "no%20such user"}},
             {},
             framed(kUser),
             QStringLiteral("application/grpc · 1 message · grpc-status 5 (NOT_FOUND): no "
                            "such user")},
            // Compressed messages are prepared off the main thread.
            {"a compressed stream of two",
             {{"Content-Type", "application/grpc+proto"}, {"grpc-encoding", "gzip"}},
             {},
             framed(gzip, true) + framed(gzip, true),
             QStringLiteral("application/grpc+proto · 2 messages")},
            // The status of a call that sent messages comes in the trailers.
            {"an answer with its trailers",
             {{"content-type", "application/grpc"}},
             {{"grpc-status", "0"}, {"grpc-message", ""}},
             framed(kUser),
             QStringLiteral("application/grpc · 1 message · grpc-status 0 (OK)")},
        };
        for (const Case& c : cases) {
            BodyView view;
            view.resize(600, 400);
            showBody(view, Bytes(c.body), c.headers, c.trailers);
            QCOMPARE(view.content(), Content::text);
            QVERIFY2(view.summaryText().endsWith(c.summaryEnd), qPrintable(view.summaryText()));
            const QString text = view.textView()->text();
            // The bytes 10 2a become "2: 42", and the seven bytes after 1a 07 become the nested
            // block. One match is enough here, so for the stream of two it is the summary that
            // proves the count.
            QVERIFY2(text.contains(QStringLiteral("1: \"alice\"\n2: 42\n3 {\n  1: \"admin\"\n}")),
                     qPrintable(text));
            QVERIFY(!view.hasPrettyControl());
            // Copying gives the decoded text on screen, while saving gives the stored bytes, as
            // savesTheBytesAsTheyWereSent checks.
            QCOMPARE(view.textToCopy(), text);
        }
    }

    // A response's trailers are listed under their own title below its headers, and its body's
    // summary reads the status from them; a message without trailers shows no such section.
    void theResponseShowsItsTrailersBelowItsHeaders()
    {
        MessageView view;
        view.resize(700, 500);
        const HeaderList headers{{"content-type", "application/grpc"}};
        const HeaderList trailers{{"grpc-status", "7"}, {"grpc-message", "not%20yours"}};
        // Watches the inner body view, as that is what emits the signal, and again before the
        // message is set.
        QSignalSpy shown(view.bodyView(), &BodyView::bodyShown);
        view.setMessage(
            headers, Bytes(framed(kUser)), std::nullopt, false, std::nullopt, nullptr, trailers);
        if (shown.isEmpty())
            QVERIFY(shown.wait(10000));
        QVERIFY(!view.trailersSection()->isHidden());
        QCOMPARE(view.trailersSection()->title(), QStringLiteral("Trailers (2)"));
        QCOMPARE(view.headersSection()->title(), QStringLiteral("Headers (1)"));
        QVERIFY2(view.bodyView()->summaryText().endsWith(
                     QStringLiteral("1 message · grpc-status 7 (PERMISSION_DENIED): not yours")),
                 qPrintable(view.bodyView()->summaryText()));

        // The same view is used again without trailers, so a section or status left over from the
        // first message would show up here.
        view.setMessage(headers, Bytes(framed(kUser)), std::nullopt, false);
        QVERIFY(view.trailersSection()->isHidden());
        QVERIFY2(view.bodyView()->summaryText().endsWith(QStringLiteral("· 1 message")),
                 qPrintable(view.bodyView()->summaryText()));
    }

    void savesTheBytesAsTheyWereSent()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("call.bin"));
        const std::string body = framed(kUser);
        BodyView view;
        // The chooser reads path by reference, which works because path is declared before the
        // view and outlives it.
        view.setSaveFileChooser([&](QWidget*, const QString&) { return path; });
        showBody(view, Bytes(body), {{"content-type", "application/grpc"}});
        view.saveBody();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The size is passed explicitly because the body starts with a zero byte; built from the
        // pointer alone, the expected array would be empty.
        QCOMPARE(saved.readAll(), QByteArray(body.data(), static_cast<qsizetype>(body.size())));
    }

    // The bytes are the same framed message as in the other tests, so the content type alone makes
    // the difference.
    void anotherContentTypeKeepsTheBinaryView()
    {
        BodyView view;
        showBody(view, Bytes(framed(kUser)), {{"content-type", "application/octet-stream"}});
        QCOMPARE(view.content(), Content::binary);
    }
};

QTEST_MAIN(GrpcBodyViewTest)

#include "GrpcBodyViewTest.moc"
