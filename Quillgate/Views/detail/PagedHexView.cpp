#include "Views/detail/PagedHexView.h"

#include "Views/common/Theme.h"
#include "Views/detail/DetailText.h"
#include "Views/detail/PoolJob.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>
#include <climits>

namespace qg {

namespace {
constexpr qreal kPointSize = 10;
constexpr int kRowPadding = 2;
constexpr int kLeftPadding = 10;

struct Read
{
    std::uint64_t generation = 0;
    std::uint64_t from = 0;
    Result<Bytes> bytes = Bytes();
};
} // namespace

// The columns' titles above the rows, where HexView has its header: the same texts, at the
// rows' column starts.
class PagedHexView::Titles final : public QWidget
{
  public:
    explicit Titles(PagedHexView* view) : QWidget(view), view_(view)
    {
        setFont(theme::caption(view->QWidget::font()));
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Button);
    }
    int preferredHeight() const { return fontMetrics().height() + 6; }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::ButtonText));
        const Columns at = view_->columns();
        const int baseline = (height() + fontMetrics().ascent() - fontMetrics().descent()) / 2;
        painter.drawText(at.offset, baseline, QStringLiteral("Offset"));
        painter.drawText(at.hex, baseline, QStringLiteral("Hex"));
        painter.drawText(at.ascii, baseline, QStringLiteral("ASCII"));
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(0, height() - 1, width(), height() - 1);
    }

  private:
    PagedHexView* view_;
};

PagedHexView::PagedHexView(QWidget* parent)
    : QAbstractScrollArea(parent), rowBytes_(kHexRowBytes), titles_(new Titles(this))
{
    setFont(theme::monospace(kPointSize));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Hex view"));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    setViewportMargins(0, titles_->preferredHeight(), 0, 0);
    updateScrollRange();
}

PagedHexView::Columns PagedHexView::columns() const
{
    const QFontMetrics metrics(font());
    const int digit = metrics.horizontalAdvance(QLatin1Char('0'));
    const std::size_t size = source_ ? std::size_t(source_->size()) : 0;
    Columns at{};
    at.offset = kLeftPadding;
    at.hex = at.offset + metrics.horizontalAdvance(hexOffsetText(0, size)) + 2 * digit;
    at.ascii = at.hex + metrics.horizontalAdvance(hexBytesText({}, rowBytes_)) + 2 * digit;
    return at;
}

PagedHexView::~PagedHexView() = default;

void PagedHexView::setSource(BodySourcePtr source)
{
    ++generation_;
    source_ = std::move(source);
    window_ = Bytes();
    windowOffset_ = 0;
    shownTop_ = 0;
    reading_ = false;
    error_.clear();
    fitRows();
    updateScrollRange();
    verticalScrollBar()->setValue(0);
    viewport()->update();
    titles_->update();
    if (source_)
        follow();
}

int PagedHexView::rowHeight() const
{
    return fontMetrics().height() + kRowPadding;
}

int PagedHexView::visibleRows() const
{
    return std::max(1, viewport()->height() / rowHeight());
}

std::uint64_t PagedHexView::rowsOnScreenBytes() const
{
    // One row more than fit whole: the last one shows in part.
    return std::uint64_t(visibleRows() + 1) * rowBytes_;
}

std::uint64_t PagedHexView::wantedOffset() const
{
    return std::uint64_t(verticalScrollBar()->value()) * rowBytes_;
}

void PagedHexView::updateScrollRange()
{
    const std::uint64_t size = source_ ? source_->size() : 0;
    const std::uint64_t rows = (size + rowBytes_ - 1) / rowBytes_;
    const std::uint64_t last = rows > std::uint64_t(visibleRows()) ? rows - visibleRows() : 0;
    // A 2 GB body has 134 million rows at sixteen bytes; past INT_MAX rows (32 GiB) the end is
    // out of reach by scrolling, far beyond what a capture holds.
    verticalScrollBar()->setRange(0, int(std::min<std::uint64_t>(last, INT_MAX)));
    verticalScrollBar()->setPageStep(visibleRows());
}

void PagedHexView::fitRows()
{
    const QFontMetrics metrics(font());
    const int digit = metrics.horizontalAdvance(QLatin1Char('0'));
    auto widthFor = [&](std::size_t rowBytes) {
        return kLeftPadding + metrics.horizontalAdvance(QString(10, QLatin1Char('0'))) +
               metrics.horizontalAdvance(hexBytesText({}, rowBytes)) + 2 * digit +
               int(rowBytes) * digit;
    };
    const int room = viewport()->width() > 0 ? viewport()->width() : width();
    const std::size_t rowBytes = room >= widthFor(kHexRowBytes) ? kHexRowBytes : kHexNarrowRowBytes;
    if (rowBytes == rowBytes_)
        return;
    // The byte at the top stays at the top.
    const std::uint64_t top = shownTop_;
    rowBytes_ = rowBytes;
    titles_->update();
    updateScrollRange();
    shownTop_ = top - top % rowBytes_;
    const QSignalBlocker quiet(verticalScrollBar());
    verticalScrollBar()->setValue(int(std::min<std::uint64_t>(top / rowBytes_, INT_MAX)));
}

void PagedHexView::scrollToOffset(std::uint64_t offset)
{
    verticalScrollBar()->setValue(int(std::min<std::uint64_t>(offset / rowBytes_, INT_MAX)));
}

bool PagedHexView::holds(std::uint64_t from, std::uint64_t length) const
{
    const std::uint64_t size = source_ ? source_->size() : 0;
    if (size == 0)
        return true; // nothing to read
    const std::uint64_t end = std::min(from + length, size);
    return !window_.empty() && from >= windowOffset_ && end <= windowOffset_ + window_.size();
}

void PagedHexView::follow()
{
    if (!source_)
        return;
    const std::uint64_t wanted = wantedOffset();
    const std::uint64_t length = rowsOnScreenBytes();
    if (holds(wanted, length)) {
        shownTop_ = wanted;
        viewport()->update();
        Q_EMIT windowShown();
        return;
    }
    if (reading_)
        return; // the read in flight looks again when it lands
    const std::uint64_t from = wanted > kMarginBytes ? wanted - kMarginBytes : 0;
    read(from, (wanted - from) + length + kMarginBytes);
}

void PagedHexView::read(std::uint64_t from, std::uint64_t length)
{
    reading_ = true;
    const std::uint64_t generation = generation_;
    runThenLater(
        this,
        [source = source_, generation, from, length] {
            return Read{generation, from, source->read(from, length)};
        },
        [this](Read done) {
            if (done.generation != generation_)
                return;
            reading_ = false;
            if (!done.bytes) {
                error_ = QString::fromStdString(done.bytes.error().description());
                viewport()->update();
                Q_EMIT windowShown();
                return;
            }
            error_.clear();
            window_ = std::move(*done.bytes);
            windowOffset_ = done.from;
            follow();
        });
}

void PagedHexView::scrollContentsBy(int, int)
{
    follow();
}

void PagedHexView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    const QRect rows = viewport()->geometry();
    titles_->setGeometry(rows.left(), frameWidth(), rows.width(), titles_->preferredHeight());
    if (event->size().width() != event->oldSize().width())
        fitRows();
    updateScrollRange();
    follow();
}

void PagedHexView::keyPressEvent(QKeyEvent* event)
{
    QScrollBar* bar = verticalScrollBar();
    if (event->matches(QKeySequence::Copy)) {
        if (const QString text = visibleText(); !text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
    } else if (event->key() == Qt::Key_Home) {
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (event->key() == Qt::Key_End) {
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    } else if (event->key() == Qt::Key_PageDown) {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    } else if (event->key() == Qt::Key_PageUp) {
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    } else if (event->key() == Qt::Key_Down) {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    } else if (event->key() == Qt::Key_Up) {
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    } else {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

QString PagedHexView::visibleText() const
{
    if (!source_ || window_.empty())
        return {};
    QString text;
    const std::uint64_t size = source_->size();
    for (std::uint64_t at = shownTop_; at < shownTop_ + rowsOnScreenBytes() && at < size;
         at += rowBytes_) {
        if (at < windowOffset_ || at >= windowOffset_ + window_.size())
            break;
        const std::string_view row =
            window_.view().substr(std::size_t(at - windowOffset_), rowBytes_);
        text += hexOffsetText(std::size_t(at), std::size_t(size)) + QStringLiteral("  ") +
                hexBytesText(row, rowBytes_) + QStringLiteral("  ") + hexAsciiText(row) +
                QLatin1Char('\n');
    }
    return text;
}

void PagedHexView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette& colours = palette();
    if (!error_.isEmpty()) {
        painter.setPen(theme::color(ColorRole::red, colours));
        painter.drawText(viewport()->rect().adjusted(kLeftPadding, kLeftPadding, -kLeftPadding, 0),
                         Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap,
                         QStringLiteral("Could not read the body: %1").arg(error_));
        return;
    }
    if (!source_ || window_.empty())
        return;
    const QFontMetrics metrics(font());
    const std::uint64_t size = source_->size();
    const Columns column = columns();
    const QColor offsetColour = theme::color(ColorRole::tertiary, colours);
    const QColor bytesColour = colours.color(QPalette::Text);
    const QColor asciiColour = theme::color(ColorRole::secondary, colours);
    const int height = rowHeight();
    int y = 0;
    for (std::uint64_t at = shownTop_; at < size && y < viewport()->height();
         at += rowBytes_, y += height) {
        if (at < windowOffset_ || at >= windowOffset_ + window_.size())
            break;
        const std::string_view row =
            window_.view().substr(std::size_t(at - windowOffset_), rowBytes_);
        const int baseline = y + kRowPadding / 2 + metrics.ascent();
        painter.setPen(offsetColour);
        painter.drawText(
            column.offset, baseline, hexOffsetText(std::size_t(at), std::size_t(size)));
        painter.setPen(bytesColour);
        painter.drawText(column.hex, baseline, hexBytesText(row, rowBytes_));
        painter.setPen(asciiColour);
        painter.drawText(column.ascii, baseline, hexAsciiText(row));
    }
}

} // namespace qg
