#pragma once

#include "Views/common/Theme.h"

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>

class QWidget;

namespace qg::symbols {

// The system symbol names the window uses ("play.fill", "scope", …) drawn from the SVGs the
// application ships, so no control is blank on a desktop without a matching icon theme.
// Main thread only (the SVG renderer is not shared across threads).

// The shipped file that draws a symbol name, or an empty text for a name not in the table.
QString resourceFor(std::string_view symbolName);

// The symbol in the role's colour of the palette at the given logical size, crisp at the
// device pixel ratio. A name not in the table gives a null pixmap.
QPixmap pixmap(std::string_view symbolName,
               ColorRole role,
               const QPalette& palette,
               int logicalSize,
               qreal devicePixelRatio);

// An icon of the symbol for buttons and actions, coloured for the palette of the widget it is
// made for (the application's palette when null). Disabled states are drawn at reduced opacity;
// the selected state in the palette's highlighted-text colour.
QIcon icon(std::string_view symbolName,
           ColorRole role = ColorRole::primary,
           const QWidget* forWidget = nullptr);

// The application's own icon (shipped as SVG) at the sizes window managers and task bars ask
// for.
QIcon applicationIcon();

} // namespace qg::symbols
