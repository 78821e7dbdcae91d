/*
 * Supplies the shared text styles, spacing and clipboard access for the setup cards. The label
 * helpers differ only in the font and colour role they pass to sectionstyle, so a change here
 * alters every card that uses them.
 */
#include "Views/setup/SetupWidgets.h"

#include "Views/common/SectionStyle.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qg::setupwidgets {

namespace style = sectionstyle;

QString portString(std::int64_t port)
{
    // QString::number() ignores the locale, so 8080 becomes "8080" without a group separator.
    return QString::number(static_cast<qlonglong>(port));
}

QHBoxLayout* row(int spacing)
{
    // Created without a parent: the caller must add it to a layout or widget, which then owns it.
    auto* layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

QWidget* divider(QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    style::setTextRole(line, ColorRole::tertiary);
    layout->addWidget(line);
    return holder;
}

QLabel* subheading(const QString& text, QWidget* parent)
{
    return style::label(text, style::subheadline(parent), ColorRole::primary, parent);
}

QLabel* captionText(const QString& text, QWidget* parent)
{
    return style::label(text, style::caption(parent), ColorRole::secondary, parent, true);
}

QLabel* calloutText(const QString& text, QWidget* parent, bool rich)
{
    // Pass rich as true only for text that is meant as markup.
    return style::label(text, style::callout(parent), ColorRole::secondary, parent, true, rich);
}

void copyToClipboard(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}

} // namespace qg::setupwidgets
