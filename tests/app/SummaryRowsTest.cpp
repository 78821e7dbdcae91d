#include "Model/SummaryRows.h"

#include "Model/ReleasedBodies.h"

#include <QTest>
#include <chrono>
#include <string>
#include <vector>

using namespace qg;
using namespace std::chrono_literals;

namespace {

HTTPTransaction finished(std::string method, std::string host, std::string path)
{
    CapturedRequest request;
    request.method = std::move(method);
    request.scheme = "https";
    request.host = std::move(host);
    request.port = 8443;
    request.path = std::move(path);
    request.headers = {{"Cookie", "a=1"}};
    request.body = Bytes(std::string(70, 'q'));
    HTTPTransaction t(Uuid::random(),
                      std::chrono::system_clock::now(),
                      std::move(request),
                      HTTPTransactionKind::live(),
                      "10.0.2.15:51234",
                      true);
    t.completedAt = t.startedAt + 35ms;
    t.state = HTTPTransactionState::completed();
    CapturedResponse& response = t.response.emplace();
    response.statusCode = 201;
    response.reasonPhrase = "Created";
    response.headers = {{"set-cookie", "b=2"}, {"content-TYPE", "application/json"}};
    response.body = Bytes(std::string(300, 'x'));
    return t;
}

} // namespace

class SummaryRowsTest final : public QObject
{
    Q_OBJECT

  private slots:
    // A row gives back the record summaryKeptOnDisk() makes, field for field, with the bodies'
    // sizes it had, for every shape a stored record takes.
    void aRowMakesTheSummaryOfItsRecord()
    {
        struct Case
        {
            const char* what;
            HTTPTransaction record;
            bool released; // the bodies were released before the record became durable
            std::size_t requestBytes;
            std::size_t responseBytes;
        };
        std::vector<Case> cases;
        cases.push_back({"finished, content type in odd case",
                         finished("GET", "api", "/a?b=c"),
                         false,
                         70,
                         300});
        {
            HTTPTransaction t = finished("POST", "::1", "/upload");
            t.response.reset();
            t.state = HTTPTransactionState::failed("The origin closed the connection");
            cases.push_back({"failed without a response, IPv6 host", std::move(t), false, 70, 0});
        }
        {
            HTTPTransaction t = finished("GET", "mocked.test", "/m");
            t.kind = HTTPTransactionKind::mocked("Stub items");
            t.response->headers.clear();
            t.isFocused = false;
            cases.push_back({"mocked, no response headers", std::move(t), false, 70, 300});
        }
        {
            HTTPTransaction t = finished("CONNECT", "tunnel.test", "");
            t.kind = HTTPTransactionKind::tunnel();
            t.completedAt.reset();
            cases.push_back({"tunnel, empty path, no completion", std::move(t), false, 70, 300});
        }
        cases.push_back(
            {"bodies released before", finished("PUT", "big.test", "/put"), true, 70, 300});

        SummaryRows rows;
        for (const Case& c : cases) {
            const TransactionPtr whole = c.released ? withBodiesReleased(c.record)
                                                    : std::make_shared<HTTPTransaction>(c.record);
            const SummaryRow* row = rows.add(whole);
            const TransactionPtr made = SummaryRows::record(*row);
            QVERIFY2(isKeptOnDisk(made), c.what);
            QVERIFY2(*made == *summaryKeptOnDisk(c.record), c.what);
            QCOMPARE(releasedBodies(made),
                     std::optional(ReleasedBodies{c.requestBytes, c.responseBytes}));
            QCOMPARE(row->path(), std::string_view(c.record.request.path));
        }
    }

    // Rows and their texts never move: a row handed out early still reads right after many
    // more were added (new chunks, a grown set of shared texts), and a path longer than a text
    // chunk is kept whole.
    void rowsHandedOutStayValidAsMoreArrive()
    {
        SummaryRows rows;
        const HTTPTransaction first = finished("GET", "first.test", "/first");
        const SummaryRow* early = rows.add(std::make_shared<HTTPTransaction>(first));
        const std::string longPath = "/" + std::string(300 * 1024, 'p');
        const SummaryRow* longRow =
            rows.add(std::make_shared<HTTPTransaction>(finished("GET", "long.test", longPath)));
        for (int i = 0; i < 20000; ++i)
            rows.add(std::make_shared<HTTPTransaction>(finished(
                "GET", "host" + std::to_string(i) + ".test", "/item/" + std::to_string(i))));
        QCOMPARE(*SummaryRows::record(*early), *summaryKeptOnDisk(first));
        QCOMPARE(longRow->path(), std::string_view(longPath));
    }
};

QTEST_GUILESS_MAIN(SummaryRowsTest)
#include "SummaryRowsTest.moc"
