/*
 * A list view that paints a hint in place of rows while its model is missing or has no rows under
 * the root index. The hint is only drawn and is no item, so it cannot be selected.
 */
#include "Views/common/EmptyRowListView.h"

#include "Views/common/Theme.h"

#include <QPainter>

namespace qg {

EmptyRowListView::EmptyRowListView(QWidget* parent) : QListView(parent)
{
    setAlternatingRowColors(true);
    setUniformItemSizes(true);
    setFrameShape(QFrame::StyledPanel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

EmptyRowListView::~EmptyRowListView() = default;

void EmptyRowListView::setEmptyText(const QString& text)
{
    emptyText_ = text;
    // The hint is drawn on the viewport, so that is the widget to repaint.
    viewport()->update();
}

bool EmptyRowListView::showsEmptyRow() const
{
    return !model() || model()->rowCount(rootIndex()) == 0;
}

void EmptyRowListView::paintEvent(QPaintEvent* event)
{
    QListView::paintEvent(event);
    if (!showsEmptyRow() || emptyText_.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(theme::color(ColorRole::secondary, palette()));
    const QRect row = viewport()->rect().adjusted(10, 8, -10, -8);
    painter.drawText(row, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, emptyText_);
}

} // namespace qg
