/*
 * Renders named symbols into pixmaps and reads single pixels back to check visibility, colour,
 * solid and hollow areas, and sharpness at a device pixel ratio of 2; it also compares
 * platform-dependent interface texts with their exact wording. The table-driven tests come in
 * pairs: a slot ending in _data fills rows, and Qt Test runs the slot of the same name once per
 * row. Pixmap tests pass the palette in directly, while the symbol icon tests first set the
 * application's palette, which stays set for whatever runs later. A test that depends on that
 * palette therefore has to set its own.
 */
#include "Views/common/Symbols.h"

#include "Views/common/PlatformWords.h"
#include "Views/common/Theme.h"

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
        // The column name and type have to match the QFETCH in the test slot, or the run aborts.
        QTest::addColumn<QString>("name");
        for (const char* name : {"arrow.left.arrow.right",
                                 "arrow.left.arrow.right.circle",
                                 "candybarphone",
                                 "checkmark",
                                 "checkmark.circle.fill",
                                 "clock",
                                 "doc.on.doc",
                                 "doc.zipper",
                                 "ellipsis.circle",
                                 "exclamationmark.triangle",
                                 "gearshape",
                                 "hourglass",
                                 "info.circle",
                                 "iphone",
                                 "lock.fill",
                                 "lock.open",
                                 "magnifyingglass",
                                 "minus",
                                 "minus.circle",
                                 "play.fill",
                                 "plus",
                                 "plus.circle",
                                 "scope",
                                 "stop.fill",
                                 "theatermasks",
                                 "theatermasks.fill",
                                 "timer",
                                 "trash",
                                 "xmark",
                                 "xmark.circle.fill"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    // Renders at 16 units with ratio 2, then scans the whole image. The test needs both enough
    // solid pixels and the right colour on each of them, so neither an empty picture nor one in a
    // wrong colour passes.
    void everySymbolDraws()
    {
        QFETCH(QString, name);
        const QPalette palette = theme::lightPalette();
        const QPixmap pm = symbols::pixmap(name.toStdString(), ColorRole::red, palette, 16, 2.0);
        QVERIFY2(!pm.isNull(), qPrintable(name));
        QCOMPARE(pm.width(), 32); // drawn at the device pixel ratio
        const QImage image = pm.toImage();
        // Taken from the same palette the pixmap was drawn with, so the test holds whatever shade
        // the theme gives to red.
        const QColor red = theme::color(ColorRole::red, palette);
        int painted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Only fully opaque pixels are judged. Antialiased edge pixels are partly
                // transparent, and their colour is less exact once premultiplied storage is
                // undone.
                if (c.alpha() == 255) {
                    ++painted;
                    // Premultiplied storage may round a channel by one step.
                    QVERIFY(qAbs(c.red() - red.red()) <= 2 && qAbs(c.green() - red.green()) <= 2 &&
                            qAbs(c.blue() - red.blue()) <= 2);
                }
            }
        }
        // The image has 32 x 32 = 1024 pixels, so a symbol needs only 21 solid ones. That leaves
        // room for thin marks such as the minus, yet still fails a blank or barely visible
        // picture. The message names the symbol.
        QVERIFY2(painted > 20, qPrintable(name));
    }

    // A ".fill" symbol is solid where its outline twin is hollow; a filled circle keeps its
    // mark cut out of it.
    void filledSymbolsAreSolid_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QPointF>("inside"); // in the 24-unit drawing: must be painted
        QTest::addColumn<QPointF>("cutOut"); // must stay clear (negative: no such point)
        QTest::newRow("play") << "play.fill" << QPointF(10, 12) << QPointF(-1, -1);
        QTest::newRow("stop") << "stop.fill" << QPointF(12, 12) << QPointF(-1, -1);
        // Points are in drawing units: (12, 17) is read at pixel (48, 68) and must be solid, (12,
        // 8.5) at pixel (48, 34) and must be clear.
        QTest::newRow("lock") << "lock.fill" << QPointF(12, 17) << QPointF(12, 8.5);
        QTest::newRow("check") << "checkmark.circle.fill" << QPointF(12, 5) << QPointF(11, 14.5);
        QTest::newRow("cross") << "xmark.circle.fill" << QPointF(12, 6) << QPointF(12, 12);
    }
    // Samples one or two chosen points per symbol instead of scanning the picture. The points are
    // tied to the shapes, so redrawing a symbol may mean moving them.
    void filledSymbolsAreSolid()
    {
        QFETCH(QString, name);
        QFETCH(QPointF, inside);
        QFETCH(QPointF, cutOut);
        // 24 units at ratio 4 give a 96 x 96 image, so one unit of the drawing covers exactly 4
        // pixels.
        const QImage image =
            symbols::pixmap(name.toStdString(), ColorRole::primary, theme::lightPalette(), 24, 4.0)
                .toImage();
        // pixelColor counts device pixels and ignores the image's ratio, hence the factor of 4.
        // Changing the ratio above means changing it here too.
        auto alphaAt = [&](QPointF p) { return image.pixelColor((p * 4).toPoint()).alpha(); };
        QCOMPARE(alphaAt(inside), 255);
        // The marker (-1, -1) would land at pixel (-4, -4), outside the image, so rows without a
        // cut-out skip this check.
        if (cutOut.x() >= 0)
            QCOMPARE(alphaAt(cutOut), 0);
    }

    // At 2x the symbol is drawn for the device pixels, not scaled up from its 1x picture: the
    // pixels are those of the symbol drawn at twice the size, also through the icon.
    void crispAtTwiceTheScale_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"play.fill", "scope", "theatermasks", "gearshape"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    // Draws the symbol by two routes that both end at 32 x 32 pixels, 16 units at ratio 2 and 32
    // units at ratio 1, and expects identical pixels. The icon then has to match the same
    // reference.
    void crispAtTwiceTheScale()
    {
        QFETCH(QString, name);
        const QPalette palette = theme::lightPalette();
        QApplication::setPalette(palette); // the icon's colours come from the application's
        const QImage twice =
            symbols::pixmap(name.toStdString(), ColorRole::accent, palette, 16, 2.0).toImage();
        const QImage large =
            symbols::pixmap(name.toStdString(), ColorRole::accent, palette, 32, 1.0).toImage();
        QCOMPARE(twice.size(), QSize(32, 32));
        QCOMPARE(twice.devicePixelRatio(), 2.0);
        // The pixels only; the ratio is what tells the two apart.
        auto pixels = [](QImage image) {
            // The image is passed by value, so resetting the ratio here leaves the caller's copy
            // as it was.
            image.setDevicePixelRatio(1.0);
            // QImage treats images of different formats as unequal, so both sides are brought to
            // one format before comparing.
            return image.convertToFormat(QImage::Format_ARGB32);
        };
        QCOMPARE(pixels(twice), pixels(large));
        const QIcon icon = symbols::icon(name.toStdString(), ColorRole::accent);
        // The size is in device-independent units: 16 at ratio 2 asks for 32 device pixels.
        const QImage fromIcon = icon.pixmap(QSize(16, 16), 2.0).toImage();
        QCOMPARE(fromIcon.size(), QSize(32, 32));
        QCOMPARE(pixels(fromIcon), pixels(large));
        // And a scaled-up 1x picture would differ.
        const QImage small =
            symbols::pixmap(name.toStdString(), ColorRole::accent, palette, 16, 1.0).toImage();
        // Guards the comparisons above: if enlarging the 16-pixel picture gave the same pixels,
        // they could not tell a crisp drawing from a stretched one.
        QVERIFY(pixels(small.scaled(32, 32)) != pixels(large));
    }

    // On a selected row the icon is in the highlighted-text colour.
    void selectedIconUsesHighlightedText()
    {
        // Set before the icon is drawn, since its colours come from the application's palette. An
        // earlier test may have left the light one.
        QApplication::setPalette(theme::darkPalette());
        // The icon is asked for in the accent colour, so finding highlighted text below shows that
        // selection overrides the requested role.
        const QIcon icon = symbols::icon("scope", ColorRole::accent);
        const QImage image = icon.pixmap(QSize(18, 18), 1.0, QIcon::Selected).toImage();
        const QColor expected = theme::darkPalette().color(QPalette::HighlightedText);
        bool found = false;
        // One opaque pixel of the exact colour is enough, and both loops stop there. rgb() leaves
        // out transparency, which is why alpha is tested separately.
        for (int y = 0; y < image.height() && !found; ++y)
            for (int x = 0; x < image.width() && !found; ++x)
                found = image.pixelColor(x, y).alpha() == 255 &&
                        image.pixelColor(x, y).rgb() == expected.rgb();
        QVERIFY(found);
    }

    // Checks the shape by two samples only, so the artwork may change as long as the face covers
    // (32, 10) and the corner at (1, 1) stays transparent.
    void applicationIconIsDrawn()
    {
        const QIcon icon = symbols::applicationIcon();
        QVERIFY(!icon.isNull());
        const QImage image = icon.pixmap(64).toImage();
        QCOMPARE(image.size(), QSize(64, 64));
        // Opaque face in the middle, clear corners.
        QCOMPARE(image.pixelColor(32, 10).alpha(), 255);
        QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
    }

    // An unknown name yields an empty resource path and a null pixmap, not a crash or a substitute
    // picture. This is what lets the null check in everySymbolDraws catch a misspelt or missing
    // symbol.
    void unknownNameGivesNothing()
    {
        QVERIFY(symbols::resourceFor("no.such.symbol").isEmpty());
        QVERIFY(symbols::pixmap("no.such.symbol", ColorRole::primary, theme::lightPalette(), 16, 1)
                    .isNull());
    }

    // Each key's two texts exactly; the views show this platform's column.
    void platformText_data()
    {
        QTest::addColumn<PlatformText::Key>("key");
        QTest::addColumn<QString>("mac");
        // Streaming a literal into a QString column decodes it as UTF-8, the same decoding the
        // test applies to the stored texts.
        QTest::addColumn<QString>("other");
        using Key = PlatformText::Key;
        QTest::newRow("footer on") << Key::systemProxyOn << "macOS proxy on"
                                   << "System proxy on";
        QTest::newRow("footer off") << Key::systemProxyOff << "macOS proxy off"
                                    << "System proxy off";
        QTest::newRow("menu item, on") << Key::enableSystemProxy << "Enable macOS Proxy"
                                       << "Enable System Proxy";
        QTest::newRow("menu item, off") << Key::disableSystemProxy << "Disable macOS Proxy"
                                        << "Disable System Proxy";
        QTest::newRow("action report")
            << Key::systemProxyNowOn << "macOS now sends HTTP and HTTPS traffic through Quillgate."
            << "The system now sends HTTP and HTTPS traffic through Quillgate.";
        // Here the phrase opens the sentence, so the second text has a capital "System"; inside a
        // sentence it is "the system proxy". The macOS wording is spelt alike in both places, so
        // swapping one phrase for the other would not produce these texts.
        QTest::newRow("report that starts with the phrase")
            << Key::systemProxyNowOff << "macOS proxy disabled."
            << "System proxy disabled.";
        QTest::newRow("placeholder") << Key::thisComputersIP << "<this Mac's IP>"
                                     << "<this computer's IP>";
        // Not ASCII: the middle dots survive the trip from UTF-8.
        QTest::newRow("code comment") << Key::flutterDeviceComment
                                      << "    // iOS Simulator: 127.0.0.1 · Android emulator: "
                                         "10.0.2.2 · real device: your Mac's IP"
                                      << "    // iOS Simulator: 127.0.0.1 · Android emulator: "
                                         "10.0.2.2 · real device: your computer's IP";
        // The %1 is part of the expected text: the lookup returns the template with its
        // placeholder unfilled.
        QTest::newRow("inside a sentence")
            << Key::emptyTrafficHint
            << "Point a device or the macOS proxy at <b>%1</b>, then add the hosts you care about "
               "in <b>Focus</b> to decrypt their HTTPS."
            << "Point a device or the system proxy at <b>%1</b>, then add the hosts you care "
               "about in <b>Focus</b> to decrypt their HTTPS.";
        QTest::newRow("hint")
            << Key::proxyCardCaption
            << "Requests from the macOS proxy or from devices on your Wi-Fi arrive here. Changing "
               "the port restarts the proxy."
            << "Requests from the system proxy or from devices on your Wi-Fi arrive here. "
               "Changing the port restarts the proxy.";
        QTest::newRow("card title")
            << Key::certificateCardTitle << "Trust the Quillgate certificate on this Mac"
            << "Trust the Quillgate certificate on this computer";
        QTest::newRow("card callout")
            << Key::certificateCardCallout
            << "Needed to read HTTPS. Each focused host gets a certificate signed by your private "
               "root, which never leaves this Mac."
            << "Needed to read HTTPS. Each focused host gets a certificate signed by your private "
               "root, which never leaves this computer.";
        // A button's "&&" shows one "&".
        QTest::newRow("button") << Key::installAndTrust << "Install && Trust on this Mac"
                                << "Install && Trust on this computer";
    }
    // Asks for both platforms by name, so a build on either one checks both columns. Only the
    // final comparison depends on where the test was compiled.
    void platformText()
    {
        QFETCH(PlatformText::Key, key);
        QFETCH(QString, mac);
        QFETCH(QString, other);
        QCOMPARE(QString::fromUtf8(PlatformText::get(key, PlatformText::Platform::macOS)), mac);
        QCOMPARE(QString::fromUtf8(PlatformText::get(key, PlatformText::Platform::other)), other);
#if defined(__APPLE__)
        // The shorthand without a platform argument has to agree with the column for the system
        // being compiled for.
        QCOMPARE(qg::platformText(key), mac);
#else
        QCOMPARE(qg::platformText(key), other);
#endif
    }
};

// Supplies main() with the application object that pixmaps and palettes need. The .moc include
// after it is required because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(SymbolsTest)
#include "SymbolsTest.moc"
