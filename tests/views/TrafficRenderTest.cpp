// The traffic section drawn offscreen in the light and the dark palette, with a few hundred
// mixed transactions, with rows read from a HAR file and with none: the badge colours of every
// kind reach the screen in both schemes, an ignored search term outlines the field in red, and
// the empty section draws its hint. With QG_SCREENSHOT_DIR set the pictures are
// also written there as PNG files, for looking at.

#include "TrafficScenes.h"
#include "TrafficSection.h"
#include "Views/common/DisplayText.h"
#include "Views/common/StatusBadgeView.h"
#include "Views/common/Theme.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/traffic/TrafficFilterBar.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QStyleFactory>
#include <QtTest>

using namespace qg;
using namespace qgtest;

namespace {

// Pixels within a small distance of the colour (badge text is antialiased, so exact matches
// are few but present).
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) + qAbs(c.green() - colour.green()) +
                    qAbs(c.blue() - colour.blue()) <=
                24)
                ++count;
        }
    }
    return count;
}

void keep(const QImage& image, const QString& name)
{
    const QString dir = qEnvironmentVariable("QG_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QVERIFY(image.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

} // namespace

class TrafficRenderTest final : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    void mixedTrafficInBothSchemes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void mixedTrafficInBothSchemes()
    {
        QFETCH(bool, dark);
        const QPalette palette = dark ? theme::darkPalette() : theme::lightPalette();
        QApplication::setPalette(palette);
        TrafficSection section({1100, 760});
        section.list().setHideTunnels(false);
        fillMixedTraffic(section.store(), 300, 1);
        QTRY_COMPARE(section.rows().rowCount(), 300);
        // One selected row in the middle of the screen, as a user would have it.
        section.store().setSelectedID(section.idAt(4));
        QTest::qWait(50);
        const QImage image = section.view->grab().toImage();
        keep(image, QStringLiteral("traffic-mixed-%1").arg(dark ? "dark" : "light"));

        QTableView& table = section.table();
        const QRect badges(table.mapTo(section.view.get(), QPoint(0, 0)),
                           QSize(52, table.viewport()->height()));
        for (ColorRole role :
             {ColorRole::green, ColorRole::orange, ColorRole::red, ColorRole::gray})
            QVERIFY2(pixelsNear(image, badges, theme::color(role, palette)) > 20,
                     qPrintable(QStringLiteral("badge colour %1 missing").arg(int(role))));
        // The mock and focus symbols are drawn in their colours too.
        const QRect cells(table.mapTo(section.view.get(), QPoint(52, 0)),
                          QSize(table.viewport()->width() - 52, table.viewport()->height()));
        QVERIFY(pixelsNear(image, cells, theme::color(ColorRole::purple, palette)) > 10);
        QVERIFY(pixelsNear(image, cells, theme::color(ColorRole::accent, palette)) > 10);
    }

    // The in-flight badge reads as three dots on its middle line in both schemes: the caption-size
    // ellipsis glyph sat on the baseline and blurred into one low dash.
    void inFlightBadgeShowsThreeDots_data() { mixedTrafficInBothSchemes_data(); }
    void inFlightBadgeShowsThreeDots()
    {
        QFETCH(bool, dark);
        const QPalette palette = dark ? theme::darkPalette() : theme::lightPalette();
        const HTTPTransaction inFlight =
            makeTransaction({.state = HTTPTransactionState::inFlight()});
        const QFont base = QApplication::font();
        const QSize size = StatusBadge::sizeHint(inFlight, base);
        QImage image(size * 4, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(4);
        image.fill(palette.color(QPalette::Base));
        QPainter painter(&image);
        StatusBadge::paint(painter, QRect(QPoint(0, 0), size), inFlight, palette, base);
        painter.end();

        // Ink is what stands out from the badge's own tint (the mark's colour may be
        // translucent, so it is found by contrast, not by value).
        const int middle = image.height() / 2;
        const QColor tint = image.pixelColor(6, middle);
        auto isInk = [&](int x, int y) {
            const QColor c = image.pixelColor(x, y);
            return qAbs(c.red() - tint.red()) + qAbs(c.green() - tint.green()) +
                       qAbs(c.blue() - tint.blue()) >
                   90;
        };
        int top = image.height();
        int bottom = -1;
        QList<int> columns;
        for (int x = 8; x < image.width() - 8; ++x) {
            for (int y = 8; y < image.height() - 8; ++y) {
                if (!isInk(x, y))
                    continue;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                if (columns.isEmpty() || columns.back() != x)
                    columns << x;
            }
        }
        QVERIFY2(bottom >= 0, "no mark drawn");
        int runs = 0;
        for (int i = 0; i < columns.size(); ++i)
            runs += (i == 0 || columns[i] != columns[i - 1] + 1) ? 1 : 0;
        QCOMPARE(runs, 3);
        // Centred on the badge's middle line, within one pixel (four at this scale).
        QVERIFY2(std::abs((top + bottom) / 2 - middle) <= 4,
                 qPrintable(QStringLiteral("dots at rows %1-%2 of %3")
                                .arg(top)
                                .arg(bottom)
                                .arg(image.height())));
    }

    // Rows from a HAR file that another recorder wrote, one of them open in the detail pane,
    // under a search text with a term that is ignored: the field's outline is red.
    void importedRowsAndFlaggedFieldInBothSchemes_data() { mixedTrafficInBothSchemes_data(); }
    void importedRowsAndFlaggedFieldInBothSchemes()
    {
        QFETCH(bool, dark);
        const QPalette palette = dark ? theme::darkPalette() : theme::lightPalette();
        QApplication::setPalette(palette);
        TrafficSection section({1100, 760});
        section.model->work().importHar(qEnvironmentVariable("QG_TEST_DATA") +
                                        QStringLiteral("/har/chrome-har-capturer.har"));
        QTRY_COMPARE(section.rows().rowCount(), 12);
        section.store().setSelectedID(section.idAt(3));
        TrafficFilterBar& bar = *section.content().filterBar();
        bar.searchField()->setText(QStringLiteral("status-code:abc"));
        QTest::qWait(50);
        QVERIFY(section.content().detail()->captionTexts().contains(QStringLiteral("Imported")));
        const QImage image = section.view->grab().toImage();
        keep(image, QStringLiteral("traffic-imported-%1").arg(dark ? "dark" : "light"));

        QWidget* field = bar.searchField()->parentWidget();
        const QRect area(field->mapTo(section.view.get(), QPoint(0, 0)), field->size());
        QVERIFY(pixelsNear(image, area, theme::color(ColorRole::red, palette)) > 100);
        bar.searchField()->clear();
        QTest::qWait(20);
        const QImage plain = section.view->grab().toImage();
        QVERIFY(pixelsNear(plain, area, theme::color(ColorRole::red, palette)) < 10);
    }

    void emptySectionInBothSchemes_data() { mixedTrafficInBothSchemes_data(); }
    void emptySectionInBothSchemes()
    {
        QFETCH(bool, dark);
        const QPalette palette = dark ? theme::darkPalette() : theme::lightPalette();
        QApplication::setPalette(palette);
        TrafficSection section({1100, 760});
        QTest::qWait(50);
        const QImage image = section.view->grab().toImage();
        keep(image, QStringLiteral("traffic-empty-%1").arg(dark ? "dark" : "light"));
        // The hint's text and button stand out from the pane's background.
        QWidget* hint = reinterpret_cast<QWidget*>(section.content().hint());
        const QRect area(hint->mapTo(section.view.get(), QPoint(0, 0)), hint->size());
        const QColor background = image.pixelColor(area.topLeft() + QPoint(4, 4));
        QVERIFY(area.width() * area.height() - pixelsNear(image, area, background) > 2000);
    }
};

QTEST_MAIN(TrafficRenderTest)
#include "TrafficRenderTest.moc"
