#include "Views/common/SectionStyle.h"

#include "Views/common/Symbols.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QWidget>

namespace qg::sectionstyle {

namespace {

QFont base(const QWidget* like)
{
    return like ? like->font() : QApplication::font();
}

QFont scaled(const QWidget* like, qreal factor)
{
    QFont font = base(like);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

} // namespace

QFont headline(const QWidget* like)
{
    QFont font = base(like);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont subheadline(const QWidget* like)
{
    QFont font = scaled(like, 0.93);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont callout(const QWidget* like)
{
    return scaled(like, 0.95);
}

QFont caption(const QWidget* like)
{
    return theme::caption(base(like));
}

QFont monospaceBody(const QWidget* like)
{
    return theme::monospace(base(like).pointSizeF());
}

QFont monospaceCaption(const QWidget* like, bool semibold)
{
    QFont font = theme::monospace(caption(like).pointSizeF());
    if (semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

void setTextRole(QWidget* widget, ColorRole role)
{
    QPalette palette = widget->palette();
    const QColor colour = theme::color(role, palette);
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

QLabel* label(const QString& text,
              const QFont& font,
              ColorRole role,
              QWidget* parent,
              bool wrap,
              bool richText)
{
    auto* result = new QLabel(parent);
    result->setTextFormat(richText ? Qt::RichText : Qt::PlainText);
    result->setText(text);
    result->setFont(font);
    result->setWordWrap(wrap);
    if (role != ColorRole::primary)
        setTextRole(result, role);
    return result;
}

QToolButton*
iconButton(std::string_view symbol, const QString& toolTip, ColorRole role, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbols::icon(symbol, role, parent));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    showKeyboardFocus(button);
    return button;
}

void showKeyboardFocus(QToolButton* button)
{
    // Only the focused state has a rule: in every other state the style draws the button as
    // before. The colour is looked up in the button's palette when drawn, so it follows the
    // scheme.
    button->setStyleSheet(QStringLiteral(
        "QToolButton:focus { border: 2px solid palette(highlight); border-radius: 5px; }"));
}

QLabel* blockTitle(const QString& text, QWidget* parent)
{
    QFont font = caption(parent);
    font.setWeight(QFont::DemiBold);
    return label(text, font, ColorRole::secondary, parent);
}

QPlainTextEdit* codeEditor(QWidget* parent)
{
    auto* editor = new QPlainTextEdit(parent);
    editor->setFont(monospaceBody(parent));
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor->setTabChangesFocus(true);
    const QColor outline = theme::color(ColorRole::secondary, parent->palette(), 0.25);
    editor->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 5px; }")
            .arg(outline.name(QColor::HexArgb)));
    return editor;
}

} // namespace qg::sectionstyle
