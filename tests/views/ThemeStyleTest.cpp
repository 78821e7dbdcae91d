#include "Views/common/ThemeStyle.h"

#include "Views/common/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyleOption>
#include <QVBoxLayout>
#include <QtTest>
#include <cmath>
#include <memory>

using namespace qg;

namespace {

// The largest lightness difference between the surface colour and a pixel on the rectangle's
// edge (one pixel in from it), where an outline is drawn. A control that shows no edge on its
// surface gives a few hundredths.
float edgeContrast(const QImage& image, QRect rect, const QColor& surface)
{
    float most = 0;
    auto look = [&](int x, int y) {
        if (!image.rect().contains(x, y))
            return;
        most =
            std::max(most, std::abs(QColor(image.pixel(x, y)).lightnessF() - surface.lightnessF()));
    };
    for (int inset = 0; inset <= 1; ++inset) {
        const QRect r = rect.adjusted(inset, inset, -inset, -inset);
        for (int x = r.left(); x <= r.right(); ++x) {
            look(x, r.top());
            look(x, r.bottom());
        }
        for (int y = r.top(); y <= r.bottom(); ++y) {
            look(r.left(), y);
            look(r.right(), y);
        }
    }
    return most;
}

} // namespace

class ThemeStyleTest final : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase() { theme::applyScheme(false); }
    void cleanupTestCase() { theme::applyScheme(false); }

    // Unchecked check boxes and radio buttons and empty fields show their edge in both schemes,
    // on the window and on the text background the Setup cards are drawn in. Fusion's edge was
    // the window colour made darker: on the dark text background it all but vanished.
    void uncheckedControlsShowTheirEdge_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("onBase");
        QTest::addColumn<QString>("control");
        for (bool dark : {false, true})
            for (bool onBase : {false, true})
                for (const char* control : {"check box", "radio button", "field"})
                    QTest::addRow(
                        "%s %s on %s", dark ? "dark" : "light", control, onBase ? "base" : "window")
                        << dark << onBase << QString(control);
    }
    void uncheckedControlsShowTheirEdge()
    {
        QFETCH(bool, dark);
        QFETCH(bool, onBase);
        QFETCH(QString, control);
        theme::applyScheme(dark);
        QVERIFY(qobject_cast<ThemeStyle*>(QApplication::style()));

        QWidget surface;
        const QPalette::ColorRole role = onBase ? QPalette::Base : QPalette::Window;
        surface.setBackgroundRole(role);
        surface.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&surface);
        QWidget* widget = nullptr;
        if (control == "check box")
            widget = new QCheckBox(QStringLiteral("Hide tunnels"), &surface);
        else if (control == "radio button")
            widget = new QRadioButton(QStringLiteral("All hosts"), &surface);
        else
            widget = new QLineEdit(&surface);
        column->addWidget(widget);
        surface.resize(240, 60);
        surface.setAttribute(Qt::WA_DontShowOnScreen);
        surface.show();
        QCoreApplication::processEvents();
        const QImage image = surface.grab().toImage();

        QRect edge = widget->geometry();
        if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            QStyleOptionButton option;
            option.initFrom(box);
            edge = QApplication::style()
                       ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                       .translated(widget->pos());
        } else if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
            QStyleOptionButton option;
            option.initFrom(radio);
            edge = QApplication::style()
                       ->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio)
                       .translated(widget->pos());
            // A circle's edge touches its square only at the middle of each side.
            const QPoint centre = edge.center();
            edge = QRect(QPoint(centre.x() - 1, edge.top()), QPoint(centre.x() + 1, edge.bottom()));
        }
        const QColor background = surface.palette().color(role);
        const float contrast = edgeContrast(image, edge, background);
        QVERIFY2(contrast >= 0.15, qPrintable(QString::number(contrast)));
    }

    // Every part of a coloured JSON text reads on the text background of both schemes: a
    // contrast ratio of at least 4.5 to 1, what body text needs.
    void syntaxColoursAreReadable()
    {
        auto luminance = [](const QColor& c) {
            auto channel = [](qreal v) {
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
                   0.0722 * channel(c.blueF());
        };
        for (const QPalette& palette : {theme::lightPalette(), theme::darkPalette()}) {
            const QColor base = palette.color(QPalette::Base);
            for (SyntaxRole role : {SyntaxRole::key,
                                    SyntaxRole::string,
                                    SyntaxRole::number,
                                    SyntaxRole::literal,
                                    SyntaxRole::punctuation}) {
                QColor colour = theme::syntaxColor(role, palette);
                // A translucent colour is seen mixed with the background.
                const qreal a = colour.alphaF();
                colour = QColor::fromRgbF(colour.redF() * a + base.redF() * (1 - a),
                                          colour.greenF() * a + base.greenF() * (1 - a),
                                          colour.blueF() * a + base.blueF() * (1 - a));
                const qreal lighter = std::max(luminance(colour), luminance(base));
                const qreal darker = std::min(luminance(colour), luminance(base));
                const qreal ratio = (lighter + 0.05) / (darker + 0.05);
                QVERIFY2(
                    ratio >= 4.5,
                    qPrintable(
                        QStringLiteral("%1 on %2: %3").arg(colour.name(), base.name()).arg(ratio)));
            }
        }
    }

    // Push buttons with a title get at least the style's padding beside it.
    void titledButtonsArePadded()
    {
        QFont font = QApplication::font();
        const QFontMetrics metrics(font);
        ThemeStyle* style = qobject_cast<ThemeStyle*>(QApplication::style());
        QVERIFY(style);
        QStyleOptionButton option;
        option.fontMetrics = metrics;
        option.text = QStringLiteral("Install & Trust on this computer");
        const QSize title(metrics.horizontalAdvance(option.text), metrics.height());
        const QSize size = style->sizeFromContents(QStyle::CT_PushButton, &option, title);
        QVERIFY(size.width() - title.width() >= 2 * ThemeStyle::buttonPadding(metrics));
        // An icon-only button keeps the size the base style gives it.
        option.text.clear();
        const QSize icon(16, 16);
        QCOMPARE(style->sizeFromContents(QStyle::CT_PushButton, &option, icon),
                 style->baseStyle()->sizeFromContents(QStyle::CT_PushButton, &option, icon));
    }
};

QTEST_MAIN(ThemeStyleTest)
#include "ThemeStyleTest.moc"
