#include "Views/detail/DetailText.h"

#include "QuillgateCore/inspect/BodyDecoder.h"

#include <QtTest>

using namespace qg;

Q_DECLARE_METATYPE(qg::KeyValuePairs)

class DetailTextTest final : public QObject
{
    Q_OBJECT

  private slots:
    void queryItems_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<KeyValuePairs>("expected");
        auto row = [](const char* name, const char* path, KeyValuePairs pairs) {
            QTest::newRow(name) << QString::fromUtf8(path) << pairs;
        };
        // The pairs of the example, a name without "=" has an empty value.
        row("decoded pairs", "/p?a=1&b=x%20y&c", {{"a", "1"}, {"b", "x y"}, {"c", ""}});
        row("no question mark", "/p/a=1", {});
        row("nothing after the mark", "/p?", {});
        row("only a mark", "?", {});
        // A query with no path before it: one piece is left once the empty one is dropped.
        row("query without a path", "?a=1", {});
        // Only the first "?" splits; the rest belongs to the query.
        row("second question mark", "/p?a=1?b=2", {{"a", "1?b=2"}});
        row("leading question mark in the query", "/p??a=1", {{"?a", "1"}});
        // Empty pieces between "&" are dropped.
        row("empty items", "/p?&a=1&&b=2&", {{"a", "1"}, {"b", "2"}});
        // Only the first "=" splits.
        row("equals in the value", "/p?q=a=b", {{"q", "a=b"}});
        row("double equals", "/p?q==b", {{"q", "=b"}});
        // An empty name is dropped as an empty piece, so the value becomes the name.
        row("no name", "/p?=v", {{"v", ""}});
        row("no value", "/p?k=", {{"k", ""}});
        row("plus stays plus", "/p?q=a+b", {{"q", "a+b"}});
        row("invalid escape kept",
            "/p?q=100%&r=%zz&s=%4",
            {{"q", "100%"}, {"r", "%zz"}, {"s", "%4"}});
        // A sign is no hex digit, and one bad escape keeps the whole part as written.
        row("signed escapes kept",
            "/p?a=%+1&b=%-1&c=x%20%zz",
            {{"a", "%+1"}, {"b", "%-1"}, {"c", "x%20%zz"}});
        // An escape of bytes that are not UTF-8 is as invalid as a broken one.
        row("escape of a lone byte", "/p?q=%FF", {{"q", "%FF"}});
        row("escape of UTF-8", "/p?city=K%C3%B6ln&%6Bey=%2B", {{"city", "Köln"}, {"key", "+"}});
        row("duplicates and order kept", "/p?b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}});
    }
    void queryItems()
    {
        QFETCH(QString, path);
        QFETCH(KeyValuePairs, expected);
        QCOMPARE(qg::queryItems(path.toStdString()), expected);
    }

    void bodySummary_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("contentType"); // "-" for none
        QTest::addColumn<bool>("compressed");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<QString>("expected");
        QTest::newRow("size only") << qint64(0) << "-" << false << false << "0 B";
        QTest::newRow("parameters dropped")
            << qint64(2048) << "application/json; charset=utf-8" << true << false
            << "2.0 KB · application/json · decompressed";
        QTest::newRow("type without parameters")
            << qint64(1023) << "text/plain" << false << false << "1023 B · text/plain";
        QTest::newRow("everything") << qint64(1048576) << "image/png;x=1;y=2" << true << true
                                    << "1.00 MB · image/png · decompressed · truncated for display";
        QTest::newRow("truncated without a type")
            << qint64(10) << "-" << false << true << "10 B · truncated for display";
        QTest::newRow("empty type kept") << qint64(1) << ";charset=x" << false << false << "1 B · ";
    }
    void bodySummary()
    {
        QFETCH(qint64, size);
        QFETCH(QString, contentType);
        QFETCH(bool, compressed);
        QFETCH(bool, truncated);
        QFETCH(QString, expected);
        const std::optional<std::string> type =
            contentType == "-" ? std::nullopt : std::optional(contentType.toStdString());
        QCOMPARE(qg::bodySummary(size, type, compressed, truncated), expected);
    }

    // The size is that of the decoded data, not of the stored bytes.
    void summaryOfDecodedBody()
    {
        DecodedBody body;
        body.data = Bytes(std::string(3000, 'x'));
        body.contentType = "text/plain";
        body.wasCompressed = true;
        QCOMPARE(qg::bodySummary(body, false),
                 QStringLiteral("2.9 KB · text/plain · decompressed"));
    }

    void shownBodyText_data()
    {
        QTest::addColumn<QString>("unit"); // one character, repeated
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("cut");
        QTest::newRow("ascii at the limit") << "a" << 1'000'000 << false;
        QTest::newRow("ascii over the limit") << "a" << 1'200'000 << true;
        QTest::newRow("two-byte letters over") << "é" << 1'000'001 << true;
        QTest::newRow("outside the basic plane") << "😀" << 1'000'001 << true;
        QTest::newRow("short") << "x" << 10 << false;
    }
    void shownBodyText()
    {
        QFETCH(QString, unit);
        QFETCH(int, count);
        QFETCH(bool, cut);
        const std::string one = unit.toStdString();
        std::string text;
        text.reserve(one.size() * static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            text += one;
        const QString shown = qg::shownBodyText(text);
        const QString tail = QStringLiteral("\n… (truncated)");
        if (!cut) {
            QCOMPARE(shown, QString::fromStdString(text));
            return;
        }
        QVERIFY(shown.endsWith(tail));
        const QString kept = shown.left(shown.size() - tail.size());
        // Counted in characters, never splitting one.
        QCOMPARE(kept.toUcs4().size(), qsizetype(1'000'000));
        QVERIFY(kept.toUcs4().count(unit.toUcs4().front()) == 1'000'000);
    }

    void timeOfDay_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("twelve-hour clock") << "en_US"
                                           << "2:03:27\u202fPM";
        QTest::newRow("24-hour clock") << "de_DE"
                                       << "14:03:27";
    }
    void timeOfDay()
    {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        const QDateTime time(QDate(2026, 12, 18), QTime(14, 3, 27));
        QString shown = qg::timeOfDayText(time, QLocale(locale));
        // Locale data differs in the space before the day period; the digits and order do not.
        shown.replace(QLatin1Char(0x20), QChar(0x202f));
        QCOMPARE(shown, expected);
        QVERIFY(!shown.contains(QLatin1String("2026"))); // no date
    }

    // A row of the hex view: offset, bytes and ASCII, with short last rows still aligned.
    void hexRow_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("rowBytes");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("ascii");
        // a full row: two spaces after the eighth byte, lowercase digits, no trailing space
        QTest::newRow("full row") << QByteArray("Hello, world!\x00\x7f\xff", 16) << 16
                                  << "48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 00 7f ff"
                                  << "Hello, world!...";
        // a short last row keeps the width of a full one, so the ASCII column lines up
        QTest::newRow("short row")
            << QByteArray("\x01\x41", 2) << 16 << "01 41                                           "
            << ".A";
        // exactly eight bytes: the gap after the eighth is padding too
        QTest::newRow("eight bytes")
            << QByteArray("ABCDEFGH") << 16 << "41 42 43 44 45 46 47 48                         "
            << "ABCDEFGH";
        // space and tilde are the printable ends; tab, newline and DEL are not
        QTest::newRow("printable ends") << QByteArray(" ~\t\n\x7f", 5) << 16
                                        << "20 7e 09 0a 7f                                  "
                                        << " ~...";
        // a narrow row of eight has no gap and no padding when full
        QTest::newRow("narrow full") << QByteArray("ABCDEFGH") << 8 << "41 42 43 44 45 46 47 48"
                                     << "ABCDEFGH";
        QTest::newRow("narrow short") << QByteArray("AB") << 8 << "41 42                  "
                                      << "AB";
    }
    void hexRow()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, rowBytes);
        QFETCH(QString, hex);
        QFETCH(QString, ascii);
        const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
        QCOMPARE(qg::hexBytesText(view, std::size_t(rowBytes)), hex);
        QCOMPARE(qg::hexAsciiText(view), ascii);
    }

    void hexOffsets_data()
    {
        QTest::addColumn<qulonglong>("offset");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0ull << 16ull << "00000000";
        QTest::newRow("late row of 10 MiB") << 0x9ffff0ull << 10ull * 1024 * 1024 << "009ffff0";
        // a body past 4 GiB gets a ninth digit on every row, the first one included
        QTest::newRow("past 4 GiB, first row") << 0ull << 0x100000010ull << "000000000";
        QTest::newRow("past 4 GiB, last row") << 0x100000000ull << 0x100000010ull << "100000000";
        QTest::newRow("exactly 4 GiB") << 0xfffffff0ull << 0x100000000ull << "fffffff0";
    }
    void hexOffsets()
    {
        QFETCH(qulonglong, offset);
        QFETCH(qulonglong, size);
        QFETCH(QString, text);
        QCOMPARE(qg::hexOffsetText(offset, size), text);
    }

    void hexRowCounts()
    {
        QCOMPARE(qg::hexRowCount(0), std::size_t(0));
        QCOMPARE(qg::hexRowCount(1), std::size_t(1));
        QCOMPARE(qg::hexRowCount(16), std::size_t(1));
        QCOMPARE(qg::hexRowCount(17), std::size_t(2));
        QCOMPARE(qg::hexRowCount(17, qg::kHexNarrowRowBytes), std::size_t(3));
    }

    void paneTexts()
    {
        QCOMPARE(paneText(kAllPanes[0]), QStringLiteral("Request"));
        QCOMPARE(paneText(kAllPanes[1]), QStringLiteral("Response"));
    }
};

QTEST_MAIN(DetailTextTest)
#include "DetailTextTest.moc"
