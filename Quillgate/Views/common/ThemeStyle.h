#pragma once

#include <QProxyStyle>

namespace qg {

// Fusion with the few controls it leaves hard to see drawn our way. Fusion outlines check boxes,
// radio buttons and text fields in the window colour made darker: on the dark scheme, and on
// any surface drawn in the text background (the Setup cards), the outline all but disappears.
// Those three are drawn here with an outline from the palette's text colour, so they read in
// both schemes. Push buttons get at least the platform's horizontal padding beside their text:
// Fusion only widens short buttons, and a long title came out touching its border.
// Main thread only, as every style.
class ThemeStyle final : public QProxyStyle
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ThemeStyle)

  public:
    ThemeStyle();
    ~ThemeStyle() override;

    // The space between a push button's border and its title, on each side, for the font.
    static int buttonPadding(const QFontMetrics& metrics);
    // The outline of a control in the palette: visible on the window and on the text background.
    static QColor outline(const QPalette& palette);

    void drawPrimitive(PrimitiveElement element,
                       const QStyleOption* option,
                       QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type,
                           const QStyleOption* option,
                           const QSize& size,
                           const QWidget* widget = nullptr) const override;
};

} // namespace qg
