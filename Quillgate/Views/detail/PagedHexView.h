#pragma once

#include "QuillgateCore/session/BodySource.h"

#include <QAbstractScrollArea>
#include <cstdint>

namespace qg {

// A body of any size as offset, hex and ASCII rows, read from its source by window: only the
// rows on screen and a margin around them are ever read or laid out, so a body of gigabytes on
// disk costs a few KB. The scroll bar counts rows; a scroll that leaves the window read last
// asks the source for the new one on the pool and keeps painting the last window until it is
// there (one read at a time: a drag of the scroll bar reads where it stops, not every row it
// passed). Sixteen bytes a row where the pane has room, eight where it has not, as HexView.
// Named "Hex view" for screen readers. Main thread only.
class PagedHexView final : public QAbstractScrollArea
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PagedHexView)

  public:
    // Read beyond the visible rows on each side, so scrolling a few screens needs no read.
    static constexpr std::uint64_t kMarginBytes = 32 * 1024;

    explicit PagedHexView(QWidget* parent = nullptr);
    ~PagedHexView() override;

    // Shows the source from its start (null lets the last one go, with its reader).
    void setSource(BodySourcePtr source);
    const BodySourcePtr& source() const noexcept { return source_; }
    std::size_t rowBytes() const noexcept { return rowBytes_; }
    // Puts the row holding offset at the top (as far as the end allows); its window is read
    // off the thread when it is not the one read last.
    void scrollToOffset(std::uint64_t offset);
    // The offset of the top row painted: behind the scroll bar while a window is being read.
    std::uint64_t shownOffset() const noexcept { return shownTop_; }
    // The offset the scroll bar is at.
    std::uint64_t wantedOffset() const;
    // The rows painted, one line each ("offset  hex  ascii"): what Ctrl+C copies.
    QString visibleText() const;
    // Why the last read failed, or empty.
    const QString& readError() const noexcept { return error_; }

  signals:
    // The rows the scroll bar is at are painted (at once when the window read last holds them),
    // or reading them failed (readError()).
    void windowShown();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    class Titles;
    // Where the offset, hex and ASCII columns start, for the rows and their titles.
    struct Columns
    {
        int offset;
        int hex;
        int ascii;
    };
    Columns columns() const;
    int rowHeight() const;
    int visibleRows() const;
    void fitRows();
    void updateScrollRange();
    // Shows the wanted rows from the window, or asks for the window that holds them.
    void follow();
    void read(std::uint64_t from, std::uint64_t length);
    bool holds(std::uint64_t from, std::uint64_t length) const;
    std::uint64_t rowsOnScreenBytes() const;

    BodySourcePtr source_;
    std::uint64_t generation_ = 0; // a read for an older source is dropped
    Bytes window_;                 // the bytes read last, from windowOffset_
    std::uint64_t windowOffset_ = 0;
    std::uint64_t shownTop_ = 0;
    bool reading_ = false;
    QString error_;
    std::size_t rowBytes_;
    Titles* titles_;
};

} // namespace qg
