// The search field's filter language over the session store: a table of texts and the rows they
// keep, the terms it reports and ignores, texts without keys against the plain substring filter
// (randomised, fixed seed), and completion from the stored traffic.

#include "Model/TrafficFilter.h"

#include "Model/SessionStore.h"
#include "Model/TrafficList.h"
#include "TextSearchRows.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <string>
#include <vector>

using namespace qg;

namespace {

struct Row
{
    std::string method;
    std::string scheme;
    std::string host;
    std::string path;
    HTTPTransactionKind kind;
    HTTPTransactionState state;
    std::optional<std::int64_t> status;
    std::string contentType;
    std::size_t bodySize = 0;
    bool focused = false;
};

HTTPTransaction make(const Row& row)
{
    CapturedRequest request;
    request.method = row.method;
    request.scheme = row.scheme;
    request.host = row.host;
    request.port = row.scheme == "https" ? 443 : 80;
    request.path = row.path;
    HTTPTransaction t(Uuid::random(),
                      std::chrono::system_clock::now(),
                      request,
                      row.kind,
                      "127.0.0.1",
                      row.focused);
    t.state = row.state;
    if (!row.state.isInFlight())
        t.completedAt = t.startedAt;
    if (row.status) {
        CapturedResponse response;
        response.statusCode = *row.status;
        if (!row.contentType.empty())
            response.headers = {{"Content-Type", row.contentType}};
        response.body = Bytes(std::string(row.bodySize, 'x'));
        t.response = response;
    }
    return t;
}

const auto kLive = HTTPTransactionKind::live();
const auto kDone = HTTPTransactionState::completed();

// The fixed session, oldest first; g comes from a HAR file.
//   a GET    http://api.shop.test/items        200 application/json  2 KiB
//   b POST   http://api.shop.test/orders       404 text/html         100 B
//   c GET    https://cdn.shop.test/img/logo.png 200 image/png 19.5 KiB  mocked, focused
//   d GET    http://api.shop.test/slow         in flight
//   e CONNECT https://pay.test                 tunnel, focused
//   f DELETE http://upper.test/Path            502, failed
//   g GET    https://static.example.test/app.js?v=1  200 text/javascript 1.5 MiB  imported
std::vector<Uuid> fillSession(SessionStore& store)
{
    const std::vector<Row> rows{
        {"GET",
         "http",
         "api.shop.test",
         "/items",
         kLive,
         kDone,
         200,
         "application/json; charset=utf-8",
         2048},
        {"POST", "http", "api.shop.test", "/orders", kLive, kDone, 404, "text/html", 100},
        {"GET",
         "https",
         "cdn.shop.test",
         "/img/logo.png",
         HTTPTransactionKind::mocked("logo"),
         kDone,
         200,
         "image/png",
         20000,
         true},
        {"GET",
         "http",
         "api.shop.test",
         "/slow",
         kLive,
         HTTPTransactionState::inFlight(),
         std::nullopt,
         "",
         0},
        {"CONNECT",
         "https",
         "pay.test",
         "",
         HTTPTransactionKind::tunnel(),
         kDone,
         std::nullopt,
         "",
         0,
         true},
        {"DELETE",
         "http",
         "upper.test",
         "/Path",
         kLive,
         HTTPTransactionState::failed("Bad Gateway"),
         502,
         "text/plain",
         11},
    };
    std::vector<Uuid> ids;
    for (const auto& row : rows) {
        auto t = make(row);
        ids.push_back(t.id);
        store.apply(HTTPTransactionEvent::started(t));
    }
    auto imported = make({"GET",
                          "https",
                          "static.example.test",
                          "/app.js?v=1",
                          kLive,
                          kDone,
                          200,
                          "text/javascript",
                          1572864});
    ids.push_back(imported.id);
    store.importTransactions({imported});
    return ids;
}

QString letters(const std::vector<TransactionPtr>& list, const std::vector<Uuid>& ids)
{
    QString got;
    for (const auto& t : list)
        got += QChar(char16_t(u'a' + (std::find(ids.begin(), ids.end(), t->id) - ids.begin())));
    return got;
}

// What the field did before it knew any key: one trimmed, lower-cased substring.
bool plainFilterKeeps(const HTTPTransaction& t, const QString& searchText)
{
    QString query = searchText;
    while (!query.isEmpty() && (query.front() == u' ' || query.front() == u'\t'))
        query.remove(0, 1);
    while (!query.isEmpty() && (query.back() == u' ' || query.back() == u'\t'))
        query.chop(1);
    if (query.isEmpty())
        return true;
    const QString key =
        QString::fromStdString(t.request.urlString()) + u' ' +
        QString::fromStdString(t.request.method) + u' ' +
        (t.response ? QString::number(t.response->statusCode) : QStringLiteral("0"));
    return key.toLower().contains(query.toLower());
}

// Whether some word of the text starts with a known key and ":" (after one "-"), judged
// without the parser under test.
bool holdsKnownKey(const QString& text)
{
    static const QRegularExpression keyed(
        QStringLiteral("^-?(domain|host|method|status-code|status|mime-type|larger-than|"
                       "scheme|is|header|body):"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QString& word :
         text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        if (keyed.match(word).hasMatch())
            return true;
    return false;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<qg::TrafficFilter::TextTerm>)

class TrafficFilterTest : public QObject
{
    Q_OBJECT

  private slots:
    void rowsKept_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hideTunnels");
        QTest::addColumn<QString>("expected"); // letters of the rows kept, newest first

        QTest::newRow("empty keeps all") << "" << false << "gfedcba";
        QTest::newRow("domain: host and its subdomains") << "domain:shop.test" << false << "dcba";
        QTest::newRow("domain: exact host") << "domain:api.shop.test" << false << "dba";
        QTest::newRow("domain: star") << "domain:*.shop.test" << false << "dcba";
        QTest::newRow("domain: star at the end") << "domain:cdn.*" << false << "c";
        QTest::newRow("domain: quoted value") << "domain:\"api.shop.test\"" << false << "dba";
        QTest::newRow("negated domain") << "-domain:*.shop.test" << false << "gfe";
        QTest::newRow("method ignores case") << "method:get" << false << "gdca";
        QTest::newRow("every term must hold") << "method:GET method:POST" << false << "";
        QTest::newRow("key ignores case") << "Method:POST" << false << "b";
        QTest::newRow("status exact") << "status-code:404" << false << "b";
        QTest::newRow("status class") << "status-code:2xx" << false << "gca";
        QTest::newRow("status class 5xx") << "status-code:5XX" << false << "f";
        QTest::newRow("no response fails a status term") << "-status-code:2xx" << false << "fedb";
        QTest::newRow("mime exact") << "mime-type:image/png" << false << "c";
        QTest::newRow("mime glob") << "mime-type:image/*" << false << "c";
        QTest::newRow("mime part") << "mime-type:json" << false << "a";
        QTest::newRow("larger than k") << "larger-than:1k" << false << "gca";
        QTest::newRow("larger than 10k") << "larger-than:10k" << false << "gc";
        QTest::newRow("larger than M") << "larger-than:1M" << false << "g";
        QTest::newRow("larger is strict") << "larger-than:1.5M" << false << "";
        QTest::newRow("scheme") << "scheme:https" << false << "gec";
        QTest::newRow("is mocked") << "is:mocked" << false << "c";
        QTest::newRow("is tunnel") << "is:tunnel" << false << "e";
        QTest::newRow("is tunnel, tunnels hidden") << "is:tunnel" << true << "";
        QTest::newRow("is failed") << "is:failed" << false << "f";
        QTest::newRow("is in-flight") << "is:in-flight" << false << "d";
        QTest::newRow("is focused") << "is:focused" << false << "ec";
        QTest::newRow("is imported") << "is:imported" << false << "g";
        QTest::newRow("two negations") << "-is:imported -is:tunnel" << false << "fdcba";
        QTest::newRow("key and word") << "method:get items" << false << "a";
        QTest::newRow("key and negated word") << "method:get -items" << false << "gdc";
        QTest::newRow("key and quoted words") << "method:get \"logo.png get\"" << false << "c";
        QTest::newRow("unusable term ignored") << "status-code:abc method:post" << false << "b";
        QTest::newRow("only unusable terms keep all") << "is:big" << false << "gfedcba";
        QTest::newRow("no key: one substring with spaces") << "get 200" << false << "gca";
        QTest::newRow("no key: quotes are text") << "\"get 200\"" << false << "";
        QTest::newRow("no key: minus is text") << "-get" << false << "";
        QTest::newRow("unknown key is text") << "foo:bar" << false << "";
        QTest::newRow("a URL is no key") << "http://api" << false << "dba";
        // Other names of two keys, with everything the key itself takes.
        QTest::newRow("status is status-code") << "status:404" << false << "b";
        QTest::newRow("status class") << "Status:2xx" << false << "gca";
        QTest::newRow("negated status") << "-status:2xx method:get" << false << "d";
        QTest::newRow("host is domain") << "host:api.shop.test" << false << "dba";
        QTest::newRow("host star") << "HOST:*.shop.test method:post" << false << "b";
        QTest::newRow("negated host") << "-host:shop.test" << false << "gfe";
        QTest::newRow("host quoted") << "host:\"cdn.shop.test\"" << false << "c";
        // A word that only looks like a key, beside a real key, still searches the text.
        QTest::newRow("URL beside a key") << "https://cdn method:get" << false << "c";
        QTest::newRow("unknown key beside a key") << "status:200 shop.test/img" << false << "c";
        QTest::newRow("near alias is text") << "hosts:api" << false << "";
    }

    void rowsKept()
    {
        QFETCH(QString, text);
        QFETCH(bool, hideTunnels);
        QFETCH(QString, expected);
        SessionStore store;
        TrafficList list(store);
        const auto ids = fillSession(store);
        list.setHideTunnels(hideTunnels);
        list.setSearchText(text);
        QCOMPARE(letters(list.filtered(), ids), expected);
    }

    // header: and body: over header lines and the first 4 KB of decoded text bodies, and the
    // deeper filter (first 64 KB; plain words in header lines and bodies too). See
    // TextSearchRows.h for the rows.
    void textTermsKeep_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("deep");
        QTest::addColumn<QString>("expected"); // letters of the rows kept, newest first

        QTest::newRow("header name") << "header:x-trace" << false << "a";
        QTest::newRow("header line") << "header:\"X-Trace: alpha\"" << false << "a";
        QTest::newRow("header value, case") << "header:ALPHA-42" << false << "a";
        QTest::newRow("response header value") << "header:json" << false << "da";
        QTest::newRow("request header value") << "header:urlencoded" << false << "b";
        QTest::newRow("a URL is not a header") << "header:/items" << false << "";
        QTest::newRow("a status is not a header") << "header:201" << false << "";
        QTest::newRow("negated header") << "-header:x-trace" << false << "fedcb";
        QTest::newRow("response body") << "body:\"out of stock\"" << false << "a";
        QTest::newRow("body ignores ASCII case") << "body:BLUE" << false << "a";
        QTest::newRow("request body") << "body:qty=2" << false << "b";
        QTest::newRow("UTF-8 as typed") << "body:caf\u00e9" << false << "b";
        // Only ASCII letters are lowered, as on disk: É is not é.
        QTest::newRow("non-ASCII case is kept") << "body:CAF\u00c9" << false << "";
        QTest::newRow("decoded before it is searched") << "body:compressed-word" << false << "c";
        QTest::newRow("bytes that are not text") << "body:needle" << false << "";
        QTest::newRow("past the first 4 KB") << "body:late-word" << false << "";
        QTest::newRow("a body is not a header") << "header:blue" << false << "";
        QTest::newRow("with other keys") << "body:42 method:post" << false << "b";
        QTest::newRow("negated body and a key") << "-body:order method:post" << false << "";
        QTest::newRow("body and a negated key") << "body:o -method:get" << false << "b";
        QTest::newRow("plain words keep their meaning") << "alpha-42" << false << "";
        QTest::newRow("unusable empty term") << "header: body:" << false << "fedcba";
        QTest::newRow("deeper: past 4 KB") << "body:late-word" << true << "e";
        QTest::newRow("deeper: still not text") << "body:needle" << true << "";
        QTest::newRow("deeper: plain word in a header") << "alpha-42" << true << "a";
        QTest::newRow("deeper: plain word in a body") << "late-word" << true << "e";
        QTest::newRow("deeper: plain word in the URL") << "/zip" << true << "c";
        QTest::newRow("deeper: negated plain word") << "-stock method:get" << true << "fedc";
    }

    void textTermsKeep()
    {
        QFETCH(QString, text);
        QFETCH(bool, deep);
        QFETCH(QString, expected);
        SessionStore store;
        TrafficList list(store);
        std::vector<Uuid> ids;
        for (const auto& t : texttest::rows()) {
            ids.push_back(t.id);
            store.apply(HTTPTransactionEvent::started(t));
        }
        list.setSearchText(text);
        QVERIFY(!list.deepSearch());
        list.setDeepSearch(deep);
        QCOMPARE(list.searchFilter().isDeep(), deep);
        QCOMPARE(letters(list.filtered(), ids), expected);
        // A new text starts shallow again.
        list.setSearchText(text + u' ');
        QVERIFY(!list.deepSearch());
    }

    // The two parts a store on disk answers apart: the text terms (the session search's) and
    // the rest (the row's), each keeping what its own terms keep; together, the whole filter.
    void filterParts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("deep");
        QTest::addColumn<QString>("textKept");  // letters, newest first
        QTest::addColumn<QString>("otherKept"); // letters, newest first

        QTest::newRow("a body and a method") << "body:order method:get" << false << "b"
                                             << "fedca";
        QTest::newRow("a body and a negated method") << "body:o -method:get" << false << "cba"
                                                     << "b";
        QTest::newRow("shallow plain word: the row's") << "alpha-42" << false << "fedcba"
                                                       << "";
        QTest::newRow("deep plain word: the search's") << "alpha-42" << true << "a"
                                                       << "fedcba";
        QTest::newRow("deep negated word and a method") << "-stock method:get" << true << "fedcb"
                                                        << "fedca";
    }

    void filterParts()
    {
        QFETCH(QString, text);
        QFETCH(bool, deep);
        QFETCH(QString, textKept);
        QFETCH(QString, otherKept);
        TrafficFilter filter = TrafficFilter::parse(text);
        if (deep)
            filter = filter.deeper();
        const auto rows = texttest::rows();
        auto kept = [&](std::optional<TrafficFilter::Part> part) {
            QString letters;
            for (std::size_t i = rows.size(); i-- > 0;) {
                const std::string key = TrafficFilter::searchKeyOf(rows[i]);
                if (part ? filter.matches(*part, rows[i], key, false)
                         : filter.matches(rows[i], key, false))
                    letters += QChar(u'a' + char16_t(i));
            }
            return letters;
        };
        QCOMPARE(kept(TrafficFilter::Part::textTerms), textKept);
        QCOMPARE(kept(TrafficFilter::Part::otherTerms), otherKept);
        QString both;
        for (QChar letter : textKept)
            if (otherKept.contains(letter))
                both += letter;
        QCOMPARE(kept(std::nullopt), both);
    }

    // Which filters a store on disk answers with a session search, and when "Search deeper"
    // would change the answer.
    void textTermsForASessionSearch_data()
    {
        using Field = TrafficFilter::TextTerm::Field;
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("deep");
        QTest::addColumn<bool>("canSearchDeeper");
        QTest::addColumn<std::vector<TrafficFilter::TextTerm>>("terms");

        QTest::newRow("keys on rows only")
            << "method:get status:200" << false << false << std::vector<TrafficFilter::TextTerm>{};
        QTest::newRow("plain words are the rows' own")
            << "items" << false << true << std::vector<TrafficFilter::TextTerm>{};
        QTest::newRow("header and negated body")
            << "header:Gzip -body:\"Out Of\" method:get" << false << true
            << std::vector<TrafficFilter::TextTerm>{{Field::header, false, "gzip"},
                                                    {Field::body, true, "out of"}};
        QTest::newRow("deep: plain words too")
            << "get items body:x" << true << false
            << std::vector<TrafficFilter::TextTerm>{{Field::word, false, "get"},
                                                    {Field::word, false, "items"},
                                                    {Field::body, false, "x"}};
        QTest::newRow("deep: words beside a key")
            << "-items method:get" << true << false
            << std::vector<TrafficFilter::TextTerm>{{Field::word, true, "items"}};
    }

    void textTermsForASessionSearch()
    {
        QFETCH(QString, text);
        QFETCH(bool, deep);
        QFETCH(bool, canSearchDeeper);
        QFETCH(std::vector<TrafficFilter::TextTerm>, terms);
        auto filter = TrafficFilter::parse(text);
        if (deep)
            filter = filter.deeper();
        QCOMPARE(filter.canSearchDeeper(), canSearchDeeper);
        QVERIFY(filter.textTerms() == terms);
    }

    void unusableTermsAreReported_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("terms");  // the reported terms, in order
        QTest::addColumn<QString>("reasonPart"); // in the first reason

        QTest::newRow("status letters")
            << "status-code:abc" << QStringList{"status-code:abc"} << "404";
        QTest::newRow("status too short")
            << "status-code:40" << QStringList{"status-code:40"} << "4xx";
        QTest::newRow("size unit") << "larger-than:10x" << QStringList{"larger-than:10x"} << "10k";
        QTest::newRow("negative size")
            << "larger-than:-5" << QStringList{"larger-than:-5"} << "size";
        QTest::newRow("is word") << "is:big" << QStringList{"is:big"} << "in-flight";
        QTest::newRow("scheme") << "scheme:ftp" << QStringList{"scheme:ftp"} << "https";
        QTest::newRow("empty values")
            << "method: domain: -mime-type:" << QStringList{"method:", "domain:", "-mime-type:"}
            << "GET";
        QTest::newRow("method with a space")
            << "method:\"G T\"" << QStringList{"method:\"G T\""} << "G T";
        QTest::newRow("good terms")
            << "method:get status-code:4xx larger-than:2kb" << QStringList{} << "";
        QTest::newRow("no key") << "status-code abc -x" << QStringList{} << "";
    }

    void unusableTermsAreReported()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, terms);
        QFETCH(QString, reasonPart);
        const auto filter = TrafficFilter::parse(text);
        QStringList got;
        for (const auto& p : filter.problems()) {
            got << p.term;
            QCOMPARE(text.mid(p.begin, p.length), p.term);
        }
        QCOMPARE(got, terms);
        if (!terms.isEmpty()) {
            QVERIFY2(filter.problems().front().reason.contains(reasonPart),
                     qPrintable(filter.problems().front().reason));
            QVERIFY(filter.problemText().contains(terms.front()));
        } else {
            QVERIFY(filter.problemText().isEmpty());
        }
    }

    void problemPositionsPointAtTheTerm()
    {
        SessionStore store;
        TrafficList list(store);
        list.setSearchText("get  status-code:abc");
        const auto& problems = list.searchFilter().problems();
        QCOMPARE(problems.size(), std::size_t(1));
        QCOMPARE(problems[0].begin, qsizetype(5));
        QCOMPARE(problems[0].length, qsizetype(15));
    }

    // Texts without a known key keep exactly what the plain substring filter keeps.
    void textsWithoutKeysFilterAsBefore()
    {
        QRandomGenerator random(19);
        const QString alphabet = QStringLiteral("aAbegGtTpPsSilmhoOdn0124:/.-?\"  \t\n");
        auto randomText = [&](int maxLength) {
            QString text;
            const int length = random.bounded(maxLength + 1);
            for (int i = 0; i < length; ++i)
                text += alphabet[random.bounded(alphabet.size())];
            return text;
        };
        SessionStore store;
        TrafficList list(store);
        list.setHideTunnels(false);
        std::vector<HTTPTransaction> session;
        const char* methods[] = {"GET", "POST", "Get", "DELETE", "OPTIONS"};
        for (int i = 0; i < 60; ++i) {
            Row row{methods[random.bounded(5)],
                    random.bounded(2) ? "http" : "https",
                    "h" + std::to_string(random.bounded(4)) + ".test",
                    "/" + randomText(10).toStdString(),
                    kLive,
                    kDone,
                    std::nullopt,
                    "",
                    0};
            if (random.bounded(3))
                row.status = 100 + random.bounded(500);
            row.path.erase(
                std::remove_if(row.path.begin(), row.path.end(), [](char c) { return c == '\n'; }),
                row.path.end());
            auto t = make(row);
            session.push_back(t);
            store.apply(HTTPTransactionEvent::started(t));
        }
        int compared = 0;
        int keyed = 0;
        int nonEmpty = 0;
        for (int iteration = 0; iteration < 3000; ++iteration) {
            // Random characters, a piece of the traffic's own text (so that many texts keep
            // some rows), the piece between blanks, or both.
            const int shape = random.bounded(4);
            QString text = shape == 0 || shape == 3 ? randomText(12) : QString();
            if (shape > 0) {
                const auto& t = session[random.bounded(int(session.size()))];
                const QString key =
                    QString::fromStdString(t.request.urlString() + " " + t.request.method);
                const int from = random.bounded(key.size());
                QString piece = key.mid(from, random.bounded(1, 12));
                if (shape == 2)
                    piece = QStringLiteral(" \t") + piece.toUpper() + QStringLiteral("\t ");
                text += piece;
            }
            // Words that come close to a key without being one.
            static const QStringList nearKeys{"is",
                                              "domains:x",
                                              "scheme",
                                              "\"is:x\"",
                                              "i s:",
                                              "statuses:4",
                                              "hosts:x",
                                              "\"host:x\"",
                                              "http:",
                                              "--is:x",
                                              "is-:",
                                              "d\"omain:a\"",
                                              "larger-than"};
            if (random.bounded(3) == 0)
                text += u' ' + nearKeys[random.bounded(nearKeys.size())];
            if (holdsKnownKey(text)) {
                ++keyed;
                continue;
            }
            list.setSearchText(text);
            std::vector<Uuid> expected;
            for (auto it = session.rbegin(); it != session.rend(); ++it)
                if (plainFilterKeeps(*it, text))
                    expected.push_back(it->id);
            std::vector<Uuid> got;
            for (const auto& t : list.filtered())
                got.push_back(t->id);
            if (got != expected)
                QFAIL(qPrintable(QStringLiteral("text \"%1\" keeps %2 rows, the plain filter %3")
                                     .arg(text)
                                     .arg(got.size())
                                     .arg(expected.size())));
            QVERIFY(!list.searchFilter().usesKeys());
            QVERIFY(list.searchFilter().problems().empty());
            ++compared;
            if (!expected.empty() && expected.size() < session.size())
                ++nonEmpty;
        }
        // The generator must not be so tame that the comparison proves nothing.
        QVERIFY2(compared > 2500, qPrintable(QString::number(compared)));
        QVERIFY2(nonEmpty > 500, qPrintable(QString::number(nonEmpty)));
        qInfo("compared %d texts (%d kept some but not all rows); %d had a key and were skipped",
              compared,
              nonEmpty,
              keyed);
    }

    // Words with a colon that is no key's (a host with its port, a URL) search the URL, alone
    // or beside a key; each is listed as read as plain text.
    void unknownKeysStayText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // rows kept: l(ocal), s(ecure), o(ther)
        QTest::addColumn<QStringList>("plain"); // plainTerms()
        QTest::addColumn<bool>("usesKeys");

        QTest::newRow("host and port") << "localhost:8080"
                                       << "l" << QStringList{"localhost:8080"} << false;
        QTest::newRow("URL") << "https://a.test"
                             << "s" << QStringList{"https://a.test"} << false;
        QTest::newRow("whole text, trimmed, as typed")
            << "  LOCALHOST:8080/x y\t"
            << "" << QStringList{"LOCALHOST:8080/x y"} << false;
        QTest::newRow("host and port beside a key") << "method:get localhost:8080"
                                                    << "l" << QStringList{"localhost:8080"} << true;
        QTest::newRow("URL beside an alias") << "status:200 https://a.test"
                                             << "s" << QStringList{"https://a.test"} << true;
        QTest::newRow("negated word, as typed") << "host:*.test -https://a.test"
                                                << "o" << QStringList{"-https://a.test"} << true;
        QTest::newRow("keys only") << "host:a.test status:200"
                                   << "s" << QStringList{} << true;
        QTest::newRow("unusable key is no plain text") << "status:abc localhost"
                                                       << "l" << QStringList{"localhost"} << true;
    }

    void unknownKeysStayText()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(QStringList, plain);
        QFETCH(bool, usesKeys);
        SessionStore store;
        TrafficList list(store);
        std::vector<Uuid> ids;
        for (const auto& row : std::vector<Row>{
                 {"GET", "http", "localhost", "/x", kLive, kDone, 200, "", 0},
                 {"GET", "https", "a.test", "/", kLive, kDone, 200, "", 0},
                 {"POST", "http", "other.test", "/", kLive, kDone, 500, "", 0},
             }) {
            auto t = make(row);
            if (row.host == "localhost")
                t.request.port = 8080;
            ids.push_back(t.id);
            store.apply(HTTPTransactionEvent::started(t));
        }
        list.setSearchText(text);
        QString got;
        for (const auto& t : list.filtered())
            got += QStringLiteral("lso")[std::find(ids.begin(), ids.end(), t->id) - ids.begin()];
        std::sort(got.begin(), got.end());
        QCOMPARE(got, expected);
        QCOMPARE(list.searchFilter().plainTerms(), plain);
        QCOMPARE(list.searchFilter().usesKeys(), usesKeys);
    }

    // The field's tooltip while nothing passes names the terms read as plain text, and every
    // key with its other names; the problems come first.
    void noMatchText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");

        const QString keys = QStringLiteral(
            "Keys: domain: (or host:), method:, status-code: (or status:), mime-type:, "
            "larger-than:, scheme:, is:, header:, body:");
        QTest::newRow("a key misspelt")
            << "stat:404"
            << QStringList{"No requests match.",
                           "Read as plain text (part of the URL, method or status): \"stat:404\"",
                           keys};
        QTest::newRow("words beside a key")
            << "method:get stat:404 -x"
            << QStringList{"No requests match.",
                           "Read as plain text (part of the URL, method or status): "
                           "\"stat:404\", \"-x\"",
                           keys};
        QTest::newRow("keys only") << "host:none.test" << QStringList{"No requests match.", keys};
        QTest::newRow("a problem first")
            << "status:abc zz"
            << QStringList{"status:abc: needs a status code, such as 404, or a class, such as "
                           "4xx (ignored)",
                           "No requests match.",
                           "Read as plain text (part of the URL, method or status): \"zz\"",
                           keys};
    }

    void noMatchText()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QCOMPARE(TrafficFilter::parse(text).noMatchText().split(u'\n'), lines);
    }

    // A deep filter's plain words reach further, and its tooltip says so.
    void noMatchTextOfADeepFilter()
    {
        const QStringList lines =
            TrafficFilter::parse(QStringLiteral("body:x zz")).deeper().noMatchText().split(u'\n');
        QVERIFY(lines.contains(QStringLiteral("Read as plain text (part of the URL, method, "
                                              "status, a header or the first 64 KB of a body): "
                                              "\"zz\"")));
    }

    void completions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("replaceFrom");
        QTest::addColumn<QStringList>("candidates");

        QTest::newRow("a partial key") << "dom" << 0 << QStringList{"domain:"};
        QTest::newRow("keys after a word")
            << "get -m" << 4 << QStringList{"-method:", "-mime-type:"};
        // api.shop.test three times, then the others in alphabetical order.
        QTest::newRow("hosts by count") << "domain:" << 0
                                        << QStringList{"domain:api.shop.test",
                                                       "domain:cdn.shop.test",
                                                       "domain:pay.test",
                                                       "domain:static.example.test",
                                                       "domain:upper.test"};
        QTest::newRow("hosts containing")
            << "x domain:SHOP" << 2 << QStringList{"domain:api.shop.test", "domain:cdn.shop.test"};
        QTest::newRow("methods") << "method:" << 0
                                 << QStringList{"method:GET",
                                                "method:CONNECT",
                                                "method:DELETE",
                                                "method:POST"};
        QTest::newRow("negated mime")
            << "-mime-type:im" << 0 << QStringList{"-mime-type:image/png"};
        QTest::newRow("status codes")
            << "status-code:" << 0
            << QStringList{"status-code:200", "status-code:404", "status-code:502"};
        QTest::newRow("is words") << "is:i" << 0
                                  << QStringList{"is:failed", "is:in-flight", "is:imported"};
        QTest::newRow("nothing after a space") << "method:get " << 11 << QStringList{};
        QTest::newRow("no values for a size") << "larger-than:" << 0 << QStringList{};
        // Other names complete values under the name typed, and are not offered as keys.
        QTest::newRow("values after an alias") << "status:4" << 0 << QStringList{"status:404"};
        QTest::newRow("hosts after an alias")
            << "host:cdn" << 0 << QStringList{"host:cdn.shop.test"};
        QTest::newRow("a partial key, not its alias") << "st" << 0 << QStringList{"status-code:"};
        QTest::newRow("text keys") << "-b" << 0 << QStringList{"-body:"};
        // Content-Type on every row with a response, lower-cased; no values for a body.
        QTest::newRow("header names") << "header:co" << 0 << QStringList{"header:content-type"};
        QTest::newRow("no values for a body") << "body:" << 0 << QStringList{};
    }

    void completions()
    {
        QFETCH(QString, text);
        QFETCH(int, replaceFrom);
        QFETCH(QStringList, candidates);
        SessionStore store;
        fillSession(store);
        const auto completion = store.searchCompletions(text);
        QCOMPARE(completion.candidates, candidates);
        QCOMPARE(completion.replaceFrom, qsizetype(replaceFrom));
    }
};

QTEST_GUILESS_MAIN(TrafficFilterTest)
#include "TrafficFilterTest.moc"
