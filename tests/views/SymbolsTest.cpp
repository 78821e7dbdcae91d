#include "Views/PlatformWords.h"
#include "Views/Symbols.h"
#include "Views/Theme.h"

#include <QApplication>
#include <QImage>
#include <QtTest>

using namespace qg;

class SymbolsTest final : public QObject
{
    Q_OBJECT

  private slots:
    // Every name the window uses draws something visible in its role's colour.
    void everySymbolDraws_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name :
             {"arrow.left.arrow.right", "arrow.left.arrow.right.circle", "candybarphone", "checkmark",
              "checkmark.circle.fill", "clock", "doc.on.doc", "doc.zipper", "ellipsis.circle",
              "exclamationmark.triangle", "gearshape", "hourglass", "info.circle", "iphone",
              "lock.fill", "lock.open", "magnifyingglass", "minus", "minus.circle", "play.fill",
              "plus", "plus.circle", "scope", "stop.fill", "theatermasks", "theatermasks.fill",
              "timer", "trash", "xmark", "xmark.circle.fill"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void everySymbolDraws()
    {
        QFETCH(QString, name);
        const QPalette palette = theme::lightPalette();
        const QPixmap pm = symbols::pixmap(name.toStdString(), ColorRole::red, palette, 16, 2.0);
        QVERIFY2(!pm.isNull(), qPrintable(name));
        QCOMPARE(pm.width(), 32); // drawn at the device pixel ratio
        const QImage image = pm.toImage();
        const QColor red = theme::color(ColorRole::red, palette);
        int painted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() == 255) {
                    ++painted;
                    // Premultiplied storage may round a channel by one step.
                    QVERIFY(qAbs(c.red() - red.red()) <= 2 && qAbs(c.green() - red.green()) <= 2 &&
                            qAbs(c.blue() - red.blue()) <= 2);
                }
            }
        }
        QVERIFY2(painted > 20, qPrintable(name));
    }

    void unknownNameGivesNothing()
    {
        QVERIFY(symbols::resourceFor("no.such.symbol").isEmpty());
        QVERIFY(symbols::pixmap("no.such.symbol", ColorRole::primary, theme::lightPalette(), 16, 1)
                    .isNull());
    }

    // Only the Mac's names change; everything else in a text stays as written.
    void platformWords_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("here");
        QTest::newRow("menu item") << "Enable macOS Proxy" << "Enable System Proxy";
        QTest::newRow("footer") << "macOS proxy on" << "System proxy on";
        QTest::newRow("inside a sentence")
            << "Point a device or the macOS proxy at 127.0.0.1:9090"
            << "Point a device or the system proxy at 127.0.0.1:9090";
        QTest::newRow("placeholder") << "http://<this Mac's IP>:9090" << "http://<this computer's IP>:9090";
        QTest::newRow("unrelated") << "Certificate trusted" << "Certificate trusted";
    }
    void platformWords()
    {
        QFETCH(QString, mac);
        QFETCH(QString, here);
#if defined(__APPLE__)
        QCOMPARE(qg::platformWords(mac), mac);
#else
        QCOMPARE(qg::platformWords(mac), here);
#endif
    }
};

QTEST_MAIN(SymbolsTest)
#include "SymbolsTest.moc"
