#pragma once

#include "Views/common/Theme.h"

#include <QFont>
#include <QString>
#include <string_view>

class QLabel;
class QPlainTextEdit;
class QToolButton;
class QWidget;

namespace qg::sectionstyle {

// The text styles and small controls the Focus, Mocks and Setup sections share, so the three
// read alike. Main thread only. Colours are taken from the widget's palette when made.

QFont headline(const QWidget* like);    // body size, semibold
QFont subheadline(const QWidget* like); // a little under body size, semibold
QFont callout(const QWidget* like);     // a little under body size
QFont caption(const QWidget* like);
QFont monospaceBody(const QWidget* like);
QFont monospaceCaption(const QWidget* like, bool semibold = false);

// Gives the widget's text the role's colour of its current palette.
void setTextRole(QWidget* widget, ColorRole role);

// A label in a font and colour; wrapping labels grow in height as the text needs, never cut.
// Rich text is used only when asked for (the rest is shown as typed).
QLabel* label(const QString& text,
              const QFont& font,
              ColorRole role,
              QWidget* parent,
              bool wrap = false,
              bool richText = false);

// A borderless button showing a symbol, with its tooltip and accessible name.
QToolButton*
iconButton(std::string_view symbol, const QString& toolTip, ColorRole role, QWidget* parent);
// A flat tool button draws nothing for the keyboard focus in the styles we ship with; this one
// gets a ring in the highlight colour while it has it.
void showKeyboardFocus(QToolButton* button);

// The editors' parts: a block's title (caption size, semibold, secondary colour), and a
// monospace editor for header lines or a body, without wrapping, Tab moving the focus on, in
// the rounded outline of the secondary colour at 25 %.
QLabel* blockTitle(const QString& text, QWidget* parent);
QPlainTextEdit* codeEditor(QWidget* parent);

} // namespace qg::sectionstyle
