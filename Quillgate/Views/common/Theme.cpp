/*
 * Turns a colour scheme into concrete colours, palettes, an application style and fonts. At start,
 * apply() decides between light and dark and hands the choice to applyScheme(), which installs the
 * style and then the palettes. Later lookups keep no state: color() and syntaxColor() judge the
 * scheme anew from the palette passed in, through isDark(), so a widget with a palette of its own
 * gets matching colours. The font helpers derive a size from a given font and stand apart from the
 * scheme.
 */
#include "Views/common/Theme.h"

#include "Views/common/ThemeStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <cstdlib>
#include <cstring>

namespace qg::theme {

// Judges by the Window role alone, using HSL lightness: the light palette's window gives about
// 0.95, the dark one's about 0.15. Exactly 0.5 counts as light.
bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor color(ColorRole role, const QPalette& palette)
{
    const bool dark = isDark(palette);
    const QColor text = palette.color(QPalette::WindowText);
    // Replaces the text colour's alpha instead of blending to a fixed grey, so the muted roles
    // adapt to whatever surface lies beneath them.
    auto mixed = [&](qreal alpha) {
        QColor c = text;
        c.setAlphaF(alpha);
        return c;
    };
    switch (role) {
    case ColorRole::primary:
        return text;
    case ColorRole::secondary:
        return mixed(dark ? 0.62 : 0.58);
    case ColorRole::tertiary:
        return mixed(dark ? 0.42 : 0.38);
    case ColorRole::accent:
        return palette.color(QPalette::Highlight);
    case ColorRole::green:
        return dark ? QColor(0x32, 0xd7, 0x4b) : QColor(0x1f, 0x9d, 0x3a);
    case ColorRole::blue:
        return dark ? QColor(0x40, 0x9c, 0xff) : QColor(0x00, 0x6a, 0xe0);
    case ColorRole::orange:
        return dark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xc9, 0x6a, 0x00);
    case ColorRole::red:
        return dark ? QColor(0xff, 0x5a, 0x50) : QColor(0xd7, 0x26, 0x1e);
    case ColorRole::purple:
        return dark ? QColor(0xbf, 0x7a, 0xf0) : QColor(0x8e, 0x3c, 0xc4);
    case ColorRole::gray:
        return dark ? QColor(0x98, 0x98, 0x9d) : QColor(0x6e, 0x6e, 0x73);
    }
    return text;
}

QColor syntaxColor(SyntaxRole role, const QPalette& palette)
{
    const bool dark = isDark(palette);
    switch (role) {
    case SyntaxRole::key:
        return dark ? QColor(0xd0, 0x9c, 0xf5) : QColor(0x7a, 0x2f, 0xad);
    case SyntaxRole::string:
        return dark ? QColor(0x6c, 0xd6, 0x7e) : QColor(0x1a, 0x7a, 0x30);
    case SyntaxRole::number:
        return dark ? QColor(0x6c, 0xb4, 0xff) : QColor(0x00, 0x5c, 0xc4);
    case SyntaxRole::literal:
        return dark ? QColor(0xff, 0xb3, 0x4d) : QColor(0xa8, 0x52, 0x00);
    case SyntaxRole::punctuation:
        // Quieter than the values, yet above the 4.5:1 of body text (secondary is not, on white).
        return color(ColorRole::primary, palette, 0.66);
    }
    return palette.color(QPalette::Text);
}

// Scales the alpha the role already has: secondary on a light palette at opacity 0.5 gives 0.58 *
// 0.5 = 0.29, not 0.5.
QColor color(ColorRole role, const QPalette& palette, qreal opacity)
{
    QColor c = color(role, palette);
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

QPalette lightPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xf2, 0xf2, 0xf4));
    p.setColor(QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Base, QColor(0xff, 0xff, 0xff));
    p.setColor(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf7));
    p.setColor(QPalette::Text, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::PlaceholderText, QColor(0x1d, 0x1d, 0x1f, 0x70));
    p.setColor(QPalette::Button, QColor(0xfb, 0xfb, 0xfc));
    p.setColor(QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Highlight, QColor(0x00, 0x64, 0xd8));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xf0));
    p.setColor(QPalette::ToolTipText, QColor(0x1d, 0x1d, 0x1f));
    p.setColor(QPalette::Link, QColor(0x00, 0x64, 0xd8));
    p.setColor(QPalette::Mid, QColor(0xc8, 0xc8, 0xcc));
    p.setColor(QPalette::Midlight, QColor(0xe2, 0xe2, 0xe6));
    p.setColor(QPalette::Dark, QColor(0xa0, 0xa0, 0xa6));
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 0x50));
    // The calls above set a role for all colour groups at once, so the disabled text has to be set
    // after them or it would be overwritten. Alpha 0x60 is 96 of 255, about 38 %.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x1d, 0x1d, 0x1f, 0x60));
    return p;
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x26, 0x26, 0x29));
    p.setColor(QPalette::WindowText, QColor(0xec, 0xec, 0xee));
    // Base is darker than Window here, with AlternateBase between them.
    p.setColor(QPalette::Base, QColor(0x1c, 0x1c, 0x1e));
    p.setColor(QPalette::AlternateBase, QColor(0x23, 0x23, 0x26));
    p.setColor(QPalette::Text, QColor(0xec, 0xec, 0xee));
    p.setColor(QPalette::PlaceholderText, QColor(0xec, 0xec, 0xee, 0x70));
    p.setColor(QPalette::Button, QColor(0x36, 0x36, 0x3a));
    p.setColor(QPalette::ButtonText, QColor(0xec, 0xec, 0xee));
    p.setColor(QPalette::Highlight, QColor(0x1a, 0x7c, 0xf0));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ToolTipText, QColor(0xec, 0xec, 0xee));
    p.setColor(QPalette::Link, QColor(0x4c, 0x9a, 0xff));
    p.setColor(QPalette::Mid, QColor(0x48, 0x48, 0x4c));
    p.setColor(QPalette::Midlight, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Light, QColor(0x55, 0x55, 0x5a));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 0x90));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0xec, 0xec, 0xee, 0x60));
    return p;
}

void apply(QApplication& app)
{
    const QPalette desktop = app.palette();
    bool dark = isDark(desktop);
    // Just the exact lower-case words count; another value leaves the desktop's choice in place.
    if (const char* forced = std::getenv("QG_COLOR_SCHEME")) {
        if (std::strcmp(forced, "dark") == 0)
            dark = true;
        else if (std::strcmp(forced, "light") == 0)
            dark = false;
    }
    applyScheme(dark);
}

void applyScheme(bool dark)
{
    // The style goes in before the palette, because switching the application style resets the
    // palette. The application takes ownership of the new style, and a repeated call keeps the
    // installed one.
    if (!qobject_cast<ThemeStyle*>(QApplication::style()))
        QApplication::setStyle(new ThemeStyle);
    const QPalette palette = dark ? darkPalette() : lightPalette();
    QApplication::setPalette(palette);
    // Fusion paints a menu's panel from Base: in the dark scheme that is darker than the window
    // and the menu's edge disappears against it.
    QPalette menu = palette;
    if (dark)
        menu.setColor(QPalette::Base, QColor(0x33, 0x33, 0x37));
    // Has to follow the general setPalette(), which overrides palettes set earlier for single
    // classes.
    QApplication::setPalette(menu, "QMenu");
}

QFont monospace(qreal pointSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (pointSize > 0)
        font.setPointSizeF(pointSize);
    return font;
}

// pointSizeF() is -1 for a font sized in pixels, so such a font falls back to 9 points; a 10 point
// base gives 8.5.
QFont caption(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : 9);
    return font;
}

// The scale applies to the fallback size too: a font sized in pixels becomes 10 * 1.4 = 14 points
// at the default scale.
QFont title(const QFont& base, qreal scale)
{
    QFont font = base;
    font.setPointSizeF((base.pointSizeF() > 0 ? base.pointSizeF() : 10) * scale);
    return font;
}

} // namespace qg::theme
