#include "Views/common/MockEditing.h"

#include <QtTest>

using namespace qg;

Q_DECLARE_METATYPE(qg::HeaderList)

namespace {

QString show(const HeaderList& headers)
{
    QStringList parts;
    for (const auto& h : headers)
        parts << QStringLiteral("[%1|%2]").arg(QString::fromStdString(h.name),
                                               QString::fromStdString(h.value));
    return parts.join(QString());
}

} // namespace

// The pure rules of the mocks editor.
class MockEditingTest final : public QObject
{
    Q_OBJECT

  private slots:
    void parseHeaders_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("headers");
        QTest::newRow("two lines around an empty one")
            << "Content-Type: application/json\n\nX-Trace: 1"
            << "[Content-Type|application/json][X-Trace|1]";
        QTest::newRow("spaces around the colon go") << "  Name  :   value  "
                                                    << "[Name|value]";
        QTest::newRow("no space around the colon") << "Name:value"
                                                   << "[Name|value]";
        QTest::newRow("tabs and no-break spaces trimmed") << "\tName\u00a0:\u2003value\t"
                                                          << "[Name|value]";
        QTest::newRow("ends with its first colon") << "Name:"
                                                   << "";
        QTest::newRow("colon and one space: empty value") << "Name: "
                                                          << "[Name|]";
        QTest::newRow("spaces and one colon") << "   :   "
                                              << "";
        QTest::newRow("leading colons dropped") << "::Name: v"
                                                << "[Name|v]";
        QTest::newRow("later colons belong to the value")
            << "Location: https://example.com:8443/a"
            << "[Location|https://example.com:8443/a]";
        QTest::newRow("no colon at all") << "just words"
                                         << "";
        QTest::newRow("duplicates and case kept") << "set-cookie: a\nSet-Cookie: b"
                                                  << "[set-cookie|a][Set-Cookie|b]";
        QTest::newRow("content-length kept here") << "Content-Length: 3"
                                                  << "[Content-Length|3]";
        QTest::newRow("empty text") << ""
                                    << "";
    }
    void parseHeaders()
    {
        QFETCH(QString, text);
        QFETCH(QString, headers);
        QCOMPARE(show(MockEditing::parseHeaders(text)), headers);
    }

    void headersText()
    {
        QCOMPARE(MockEditing::headersText({}), QString());
        QCOMPARE(MockEditing::headersText(HeaderList{{"A", "1"}, {"B", ""}}),
                 QStringLiteral("A: 1\nB: "));
    }

    void statusCode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code"); // -1: the rule keeps its code
        QTest::newRow("404") << "404" << 404;
        QTest::newRow("leading zero") << "0404" << 404;
        QTest::newRow("plus sign") << "+201" << 201;
        QTest::newRow("lowest") << "100" << 100;
        QTest::newRow("highest") << "599" << 599;
        QTest::newRow("99") << "99" << -1;
        QTest::newRow("600") << "600" << -1;
        QTest::newRow("negative") << "-404" << -1;
        QTest::newRow("letters") << "abc" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("space before") << " 404" << -1;
        QTest::newRow("two signs") << "+-404" << -1;
        QTest::newRow("huge") << "99999999999999999999999" << -1;
    }
    void statusCode()
    {
        QFETCH(QString, text);
        QFETCH(int, code);
        const auto parsed = MockEditing::statusCode(text);
        QCOMPARE(parsed.has_value() ? int(*parsed) : -1, code);
    }

    void reason_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("200") << 200 << "OK";
        QTest::newRow("404") << 404 << "Not Found";
        QTest::newRow("422") << 422 << "Unprocessable Entity";
        QTest::newRow("503") << 503 << "Service Unavailable";
        QTest::newRow("418 is not in the table") << 418 << "";
        QTest::newRow("299") << 299 << "";
    }
    void reason()
    {
        QFETCH(int, code);
        QFETCH(QString, phrase);
        QCOMPARE(HTTPStatusText::reason(code), phrase);
    }

    // The delay field reads and shows numbers in the user's locale, grouping included.
    void delayInLocales_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qlonglong>("delay"); // -1: does not read
        QTest::newRow("en grouped") << "en_US"
                                    << "1,500" << 1500LL;
        QTest::newRow("en plain") << "en_US"
                                  << "1500" << 1500LL;
        QTest::newRow("en negative") << "en_US"
                                     << "-20" << -20LL;
        QTest::newRow("en decimal") << "en_US"
                                    << "1.5" << -1LL;
        QTest::newRow("de grouped") << "de_DE"
                                    << "1.500" << 1500LL;
        QTest::newRow("de comma is a decimal mark") << "de_DE"
                                                    << "1,500" << -1LL;
        QTest::newRow("letters") << "de_DE"
                                 << "soon" << -1LL;
        QTest::newRow("empty") << "en_US"
                               << "" << -1LL;
    }
    void delayInLocales()
    {
        QFETCH(QString, locale);
        QFETCH(QString, text);
        QFETCH(qlonglong, delay);
        const auto read = MockEditing::delayMilliseconds(text, QLocale(locale));
        QCOMPARE(read.has_value() ? qlonglong(*read) : -1LL, delay);
    }
    void delayShownInLocale()
    {
        QCOMPARE(MockEditing::delayText(1500, QLocale(QStringLiteral("en_US"))),
                 QStringLiteral("1,500"));
        QCOMPARE(MockEditing::delayText(1500, QLocale(QStringLiteral("de_DE"))),
                 QStringLiteral("1.500"));
        QCOMPARE(MockEditing::delayText(0, QLocale(QStringLiteral("de_DE"))), QStringLiteral("0"));
    }

    void newAndDuplicate()
    {
        const MockRule rule = MockEditing::newRule();
        QCOMPARE(rule.name, std::string("New mock"));
        QCOMPARE(rule.method, std::string("ANY"));
        QCOMPARE(rule.statusCode, 200);
        QCOMPARE(rule.headers, (HeaderList{{"Content-Type", "application/json"}}));
        QCOMPARE(rule.body, std::string("{\n  \n}"));
        QVERIFY(rule.isEnabled && rule.urlPattern.empty() && rule.delayMilliseconds == 0);
        QVERIFY(!rule.id.isNil());

        MockRule copy = MockEditing::duplicate(rule);
        QVERIFY(copy.id != rule.id);
        QCOMPARE(copy.name, std::string("New mock copy"));
        copy.id = rule.id;
        copy.name = rule.name;
        QVERIFY(copy == rule);
    }

    void activeCount()
    {
        QCOMPARE(MockEditing::activeCountText({}), QStringLiteral("0 active"));
        MockRule on = MockEditing::newRule();
        MockRule off = MockEditing::newRule();
        off.isEnabled = false;
        QCOMPARE(MockEditing::activeCountText({on, off, on}), QStringLiteral("2 active"));
    }
};

QTEST_GUILESS_MAIN(MockEditingTest)
#include "MockEditingTest.moc"
