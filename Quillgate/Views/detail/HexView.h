#pragma once

#include "QuillgateCore/base/Bytes.h"

#include <QTableView>

namespace qg {

class HexTableModel;

// A binary body's bytes as offset, hex and ASCII columns, in the monospaced font. Rows are all
// one height and columns are sized from the font, so the view never measures a row it does not
// show: a 10 MiB body has 655,360 of them. Sixteen bytes a row where the pane has room for them,
// eight where it has not, keeping the reader's offset at the top across the change. Named
// "Hex view" for screen readers. Main thread only.
class HexView final : public QTableView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HexView)

  public:
    explicit HexView(QWidget* parent = nullptr);
    ~HexView() override;

    // Copying takes the rows of at most this many bytes (about five million characters of
    // text); the whole body is Save….
    static constexpr std::size_t kMaxCopiedBytes = std::size_t(1) << 20;

    // Shares the bytes and shows them from the start; an empty value lets the last body go.
    void setBytes(Bytes bytes);
    HexTableModel* hexModel() const noexcept { return model_; }

    // The selected rows as the view shows them, one line each ("offset  hex  ascii"), in order
    // of offset; what Ctrl+C puts on the clipboard.
    QString selectedText() const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Bytes per row for the current width, and the columns sized for them.
    void fitRows();
    int columnWidth(int column, std::size_t rowBytes) const;

    HexTableModel* model_;
};

} // namespace qg
