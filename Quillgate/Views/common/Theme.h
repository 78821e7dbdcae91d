#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QApplication;

namespace qg {

// The colours a view may ask for by meaning. Everything else comes from the palette the style
// gives the widget, so both the light and the dark scheme stay readable.
enum class ColorRole {
    primary,   // the palette's text colour
    secondary, // text at reduced emphasis
    tertiary,  // hints and placeholders
    accent,    // the palette's highlight
    green,
    blue,
    orange,
    red,
    purple,
    gray,
};

// The parts of a structured text (a JSON body) shown in their own colour.
enum class SyntaxRole {
    key,
    string,
    number,
    literal,
    punctuation,
};

namespace theme {

// The colour of a role in the given palette; the named colours are tuned per scheme so a badge
// keeps its meaning and its contrast on a light and a dark background.
QColor color(ColorRole role, const QPalette& palette);
// The same colour at the given opacity (0 to 1).
QColor color(ColorRole role, const QPalette& palette, qreal opacity);

// The colour of a part of a structured text on the palette's text background: the named
// colours made a step darker on light and lighter on dark, so a line of code keeps its contrast.
QColor syntaxColor(SyntaxRole role, const QPalette& palette);

// True when the palette's window background is dark.
bool isDark(const QPalette& palette);

// Our style (ThemeStyle, over Fusion) with a palette for the desktop's scheme (or the one forced
// with QG_COLOR_SCHEME=light or dark, for screenshots); called once by the application before
// any window exists.
void apply(QApplication& app);
// Puts the scheme on the application: our style when it has another one, and the scheme's
// palette (apply() calls it; so do the screenshots and the picture tests, which then show the
// controls as users see them). Menus get a surface a step apart from the window, so a menu
// dropped over the window keeps its edge in the dark scheme too.
void applyScheme(bool dark);
// The palettes apply() chooses from.
QPalette lightPalette();
QPalette darkPalette();

// Fonts by their role in the window.
QFont monospace(qreal pointSize = 0); // the system's fixed font; 0 keeps the default size
QFont caption(const QFont& base);     // a small size for secondary rows
QFont title(const QFont& base, qreal scale = 1.4);

} // namespace theme
} // namespace qg
