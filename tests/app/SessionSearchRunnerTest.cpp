// The runner that answers a filter's header:, body: and deep terms over a session on disk: it
// gives the memory-only store's answer for the same transactions (a table of texts), streams
// one search newest first with its progress, drops what a replaced search still sends, and
// reports a folder that is not a session.

#include "Model/SessionSearchRunner.h"

#include "Model/SessionStore.h"
#include "Model/TrafficList.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "TextSearchRows.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <set>

using namespace qg;

namespace {

// A session folder holding the transactions, written and closed.
QString writeSession(const QTemporaryDir& root,
                     const std::vector<HTTPTransaction>& rows,
                     std::size_t blockBytes = 1 << 20)
{
    auto folder = sessionFolder::create(root.path().toStdString());
    if (!folder)
        return {};
    SessionWriterOptions options;
    options.searchBlockBytes = blockBytes;
    auto writer = SessionWriter::open(*folder, options);
    if (!writer)
        return {};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        (*writer)->submit(HTTPTransactionEvent::started(rows[i]));
        if (i % 50 == 49)
            (*writer)->flush();
    }
    return QString::fromStdString(folder->string());
}

struct Answer
{
    std::vector<std::int64_t> rows; // every batch, in the order streamed
    std::vector<double> fractions;
    bool excludes = false;
    bool cancelled = false;
    QString error;
};

Answer run(SessionSearchRunner& runner, const TrafficFilter& filter, const QString& folder)
{
    Answer answer;
    QSignalSpy finished(&runner, &SessionSearchRunner::finished);
    auto rows = QObject::connect(&runner, &SessionSearchRunner::rowsFound, &runner, [&](auto seqs) {
        answer.rows.insert(answer.rows.end(), seqs.begin(), seqs.end());
    });
    auto progress =
        QObject::connect(&runner, &SessionSearchRunner::progress, &runner, [&](double f) {
            answer.fractions.push_back(f);
        });
    runner.start(filter, folder, SessionSearchRunner::Session::saved, 3);
    answer.excludes = runner.excludes();
    if (finished.isEmpty() && !finished.wait(30000))
        answer.error = QStringLiteral("no finished signal");
    else {
        answer.cancelled = finished.front().at(0).toBool();
        answer.error = finished.front().at(1).toString();
    }
    QObject::disconnect(rows);
    QObject::disconnect(progress);
    return answer;
}

} // namespace

class SessionSearchRunnerTest : public QObject
{
    Q_OBJECT

  private slots:
    // The rows a session on disk keeps for a filter's text terms are the rows the memory-only
    // store keeps for the same filter: one language, two stores, one answer.
    void sessionOnDiskAnswersAsTheMemoryStore_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("deep");
        QTest::addColumn<QString>("expected"); // letters, newest first (TextSearchRows.h)

        QTest::newRow("header name") << "header:X-Trace" << false << "a";
        QTest::newRow("header value") << "header:json" << false << "da";
        QTest::newRow("URL is not a header") << "header:/items" << false << "";
        QTest::newRow("status is not a header") << "header:201" << false << "";
        QTest::newRow("body") << "body:\"out of stock\"" << false << "a";
        QTest::newRow("request body, UTF-8") << "body:caf\u00e9" << false << "b";
        QTest::newRow("non-ASCII case is kept") << "body:CAF\u00c9" << false << "";
        QTest::newRow("gzip body") << "body:compressed-word" << false << "c";
        QTest::newRow("not text") << "body:needle" << false << "";
        QTest::newRow("past 4 KB") << "body:late-word" << false << "";
        QTest::newRow("two terms") << "header:json body:blue" << false << "a";
        QTest::newRow("a term and a negated one") << "header:json -body:blue" << false << "d";
        QTest::newRow("negated only") << "-body:order -header:x-trace" << false << "fedc";
        QTest::newRow("deep: past 4 KB") << "body:late-word" << true << "e";
        QTest::newRow("deep: word in a header") << "alpha-42" << true << "a";
        QTest::newRow("deep: word in a body") << "late-word" << true << "e";
        QTest::newRow("deep: word in the URL") << "/zip" << true << "c";
        QTest::newRow("deep: word and header") << "order header:urlencoded" << true << "b";
    }

    void sessionOnDiskAnswersAsTheMemoryStore()
    {
        QFETCH(QString, text);
        QFETCH(bool, deep);
        QFETCH(QString, expected);
        const auto rows = texttest::rows();
        QTemporaryDir root;
        const QString folder = writeSession(root, rows);
        QVERIFY(!folder.isEmpty());

        SessionStore store;
        TrafficList list(store);
        for (const auto& t : rows)
            store.apply(HTTPTransactionEvent::started(t));
        list.setSearchText(text);
        list.setDeepSearch(deep);
        QString inMemory;
        for (const auto& t : list.filtered())
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].id == t->id)
                    inMemory += QChar(char16_t(u'a' + i));
        QCOMPARE(inMemory, expected);

        SessionSearchRunner runner;
        const Answer answer = run(runner, list.searchFilter(), folder);
        QCOMPARE(answer.error, QString());
        QVERIFY(!answer.cancelled);
        // Seqs count from 1 in arrival order: row i is seq i + 1.
        std::set<std::int64_t> streamed(answer.rows.begin(), answer.rows.end());
        QCOMPARE(streamed.size(), answer.rows.size()); // each row once
        QString onDisk;
        for (std::int64_t seq = static_cast<std::int64_t>(rows.size()); seq >= 1; --seq)
            if (streamed.contains(seq) != answer.excludes)
                onDisk += QChar(char16_t(u'a' + (seq - 1)));
        QCOMPARE(onDisk, expected);
        QVERIFY(!runner.isRunning());
    }

    // One term over many blocks: the batches together are the whole answer, newest first, the
    // progress grows to 1, and a filter without text terms finishes at once with nothing.
    void streamsNewestFirstWithProgress()
    {
        std::vector<HTTPTransaction> rows;
        for (int n = 0; n < 600; ++n) {
            auto t = texttest::row(n, "GET", "/n/" + std::to_string(n), "text/plain", "body");
            t.request.headers.push_back({"X-Tag", n % 3 == 0 ? "third" : "other"});
            rows.push_back(std::move(t));
        }
        QTemporaryDir root;
        const QString folder = writeSession(root, rows, 1024);
        QVERIFY(!folder.isEmpty());

        SessionSearchRunner runner;
        const Answer answer = run(runner, TrafficFilter::parse("header:\"x-tag: third\""), folder);
        QCOMPARE(answer.error, QString());
        std::vector<std::int64_t> expected;
        for (std::int64_t seq = 600; seq >= 1; --seq)
            if ((seq - 1) % 3 == 0)
                expected.push_back(seq);
        QVERIFY(answer.rows == expected);
        QVERIFY(!answer.fractions.empty());
        QVERIFY(std::is_sorted(answer.fractions.begin(), answer.fractions.end()));
        QCOMPARE(answer.fractions.back(), 1.0);

        const Answer none = run(runner, TrafficFilter::parse("method:get items"), folder);
        QCOMPARE(none.error, QString());
        QVERIFY(none.rows.empty());
        QVERIFY(!none.excludes);
    }

    // start() again replaces the search: only the second one's rows and its one finished
    // signal arrive. Destroying a runner mid-search joins its thread.
    void aNewStartDropsTheOldSearch()
    {
        std::vector<HTTPTransaction> rows;
        for (int n = 0; n < 400; ++n) {
            auto t = texttest::row(n, "GET", "/n", "text/plain", n % 2 ? "odd body" : "even body");
            rows.push_back(std::move(t));
        }
        QTemporaryDir root;
        const QString folder = writeSession(root, rows, 1024);
        QVERIFY(!folder.isEmpty());

        SessionSearchRunner runner;
        std::vector<std::int64_t> seen;
        connect(&runner, &SessionSearchRunner::rowsFound, this, [&](const QList<qint64>& seqs) {
            seen.insert(seen.end(), seqs.begin(), seqs.end());
        });
        QSignalSpy finished(&runner, &SessionSearchRunner::finished);
        runner.start(
            TrafficFilter::parse("body:even"), folder, SessionSearchRunner::Session::saved, 2);
        runner.start(
            TrafficFilter::parse("body:odd"), folder, SessionSearchRunner::Session::saved, 2);
        QVERIFY(finished.wait(30000));
        QTest::qWait(50); // anything of the first search still queued would arrive now
        QCOMPARE(finished.size(), 1);
        QCOMPARE(seen.size(), std::size_t(200));
        for (auto seq : seen)
            QVERIFY2(seq % 2 == 0, "an even seq is an odd row (row n is seq n + 1)");

        auto doomed = std::make_unique<SessionSearchRunner>();
        doomed->start(
            TrafficFilter::parse("body:body"), folder, SessionSearchRunner::Session::saved, 2);
        doomed.reset();
    }

    void aFolderThatIsNotASessionIsReported()
    {
        QTemporaryDir root;
        QFile garbage(root.filePath(QStringLiteral("session.db")));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not a database at all");
        garbage.close();
        SessionSearchRunner runner;
        const Answer answer = run(runner, TrafficFilter::parse("body:x"), root.path());
        QVERIFY(!answer.error.isEmpty());
        QVERIFY2(answer.error.contains(root.path()), qPrintable(answer.error));
        QVERIFY(answer.rows.empty());
    }
};

QTEST_GUILESS_MAIN(SessionSearchRunnerTest)
#include "SessionSearchRunnerTest.moc"
