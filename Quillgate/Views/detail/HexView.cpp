/*
 * Shows a body's bytes as a table of offset, hex and ASCII columns and copies the selected rows as
 * text. The model holds the bytes and the number of bytes per row; the view picks that number from
 * its width in fitRows and sizes the columns to match. That runs at construction, after new bytes
 * arrive and when the width changes. Copying reads the cells back from the model, so the text has
 * the same row size as the screen.
 */
#include "Views/detail/HexView.h"

#include "Views/common/Theme.h"
#include "Views/detail/DetailText.h"
#include "Views/detail/models/HexTableModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>
#include <vector>

namespace qg {

namespace {

// Row height and column widths are both measured from the font of this size, so changing it also
// moves the width at which the view drops to the narrow row.
constexpr qreal kPointSize = 10;

// The offsets and the ASCII column in a quieter colour than the bytes themselves.
class HexDelegate final : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        // The base call fills the option from the model first; the hex column then keeps that
        // colour, and the other two have theirs replaced.
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() != HexTableModel::hex)
            option->palette.setColor(QPalette::Text,
                                     theme::color(index.column() == HexTableModel::offset
                                                      ? ColorRole::tertiary
                                                      : ColorRole::secondary,
                                                  option->palette));
    }
};

} // namespace

HexView::HexView(QWidget* parent) : QTableView(parent), model_(new HexTableModel(this))
{
    // Set before the row height is taken from fontMetrics() below, which would otherwise measure
    // the default font.
    setFont(theme::monospace(kPointSize));
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setFrameShape(QFrame::NoFrame);
    // Whole rows are selected because selectedText() looks only at the top and bottom of a range,
    // not at its columns.
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setItemDelegate(new HexDelegate(this));
    setAccessibleName(QStringLiteral("Hex view"));
    QHeaderView* rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(fontMetrics().height() + 2);
    QHeaderView* columns = horizontalHeader();
    columns->setFont(theme::caption(QWidget::font()));
    columns->setSectionResizeMode(QHeaderView::Fixed);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columns->setStretchLastSection(true);
    columns->setHighlightSections(false);
    setModel(model_);
    // Needs the model in place: the header has no columns to size before setModel().
    fitRows();
}

HexView::~HexView() = default;

void HexView::setBytes(Bytes bytes)
{
    // Going from empty to empty changes nothing, so the model is left alone.
    if (bytes.empty() && model_->bytes().empty())
        return;
    model_->setBytes(std::move(bytes));
    // A reset gives the columns their default widths again.
    fitRows();
    // Comes after fitRows(), which may have scrolled to keep the previous place when the row size
    // changed; a new body starts at its first byte.
    scrollToTop();
}

QString HexView::selectedText() const
{
    // Ranges, not selectedRows(): a select-all of a large body is one range, never a list of
    // every row.
    std::vector<std::pair<int, int>> ranges;
    for (const QItemSelectionRange& range : selectionModel()->selection())
        ranges.emplace_back(range.top(), range.bottom());
    // Ranges come in the order they were selected; sorting by top row gives the text in order of
    // offset.
    std::sort(ranges.begin(), ranges.end());
    // The limit is in bytes, so the row count depends on the row size: 1,048,576 bytes are 65,536
    // rows of 16 or 131,072 rows of 8.
    const int rowLimit = int(kMaxCopiedBytes / model_->rowBytes());
    QString text;
    int copied = 0;
    int next = 0; // rows below this one were copied already (ranges may overlap)
    for (const auto& [top, bottom] : ranges) {
        for (int row = std::max(top, next); row <= bottom && copied < rowLimit; ++row, ++copied) {
            const QModelIndex index = model()->index(row, HexTableModel::offset);
            text +=
                index.data().toString() + QStringLiteral("  ") +
                index.siblingAtColumn(HexTableModel::hex).data().toString() + QStringLiteral("  ") +
                index.siblingAtColumn(HexTableModel::ascii).data().toString() + QLatin1Char('\n');
        }
        // Ranges 0–5 and 3–8 copy rows 0 to 5, then 6 to 8. The max matters for a range inside
        // another: after 0–9, a range 2–4 must not pull this back from 10 to 5.
        next = std::max(next, bottom + 1);
    }
    return text;
}

void HexView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        // With no rows selected the clipboard keeps what it had.
        if (const QString text = selectedText(); !text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
        // Accepted even when nothing was copied, so the table's own copy, which takes just the
        // current cell, does not run.
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void HexView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        fitRows();
}

int HexView::columnWidth(int column, std::size_t rowBytes) const
{
    const QFontMetrics metrics(font());
    // One digit's room on each side of a column's widest text.
    const int padding = 2 * metrics.horizontalAdvance(QLatin1Char('0'));
    switch (column) {
    case HexTableModel::offset:
        return metrics.horizontalAdvance(QString(8, QLatin1Char('0'))) + padding;
    case HexTableModel::hex:
        return metrics.horizontalAdvance(hexBytesText({}, rowBytes)) + padding;
    default:
        return metrics.horizontalAdvance(QString(qsizetype(rowBytes), QLatin1Char('0'))) + padding;
    }
}

void HexView::fitRows()
{
    auto widthFor = [this](std::size_t rowBytes) {
        return columnWidth(HexTableModel::offset, rowBytes) +
               columnWidth(HexTableModel::hex, rowBytes) +
               columnWidth(HexTableModel::ascii, rowBytes);
    };
    const int room = viewport()->width() > 0 ? viewport()->width() : width();
    // The wide row is used only if all three columns fit, the ASCII one included, though its width
    // is never set below.
    const std::size_t rowBytes = room >= widthFor(kHexRowBytes) ? kHexRowBytes : kHexNarrowRowBytes;
    if (rowBytes != model_->rowBytes()) {
        // The byte at the top stays at the top.
        const QModelIndex top = indexAt(QPoint(0, 0));
        // Must be worked out before setRowBytes(), while row numbers still mean the old size. Row
        // 10 of 16 bytes is offset 160, which becomes row 20 of 8. The other way, row 21 of 8 is
        // offset 168, which becomes row 10 of 16: it starts at 160 but holds that byte.
        const std::size_t offset = top.isValid() ? std::size_t(top.row()) * model_->rowBytes() : 0;
        model_->setRowBytes(rowBytes);
        if (offset > 0) {
            // The scroll range follows the new row count only on a later turn: set it now, or
            // the place would be cut to the old range.
            updateGeometries();
            scrollTo(model()->index(int(offset / rowBytes), 0), PositionAtTop);
        }
    }
    // Done even if the row size stayed the same, since setBytes() relies on it to restore the
    // widths. The ASCII column is left out because the last section stretches.
    setColumnWidth(HexTableModel::offset, columnWidth(HexTableModel::offset, rowBytes));
    setColumnWidth(HexTableModel::hex, columnWidth(HexTableModel::hex, rowBytes));
}

} // namespace qg
