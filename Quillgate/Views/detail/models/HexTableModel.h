#pragma once

#include "QuillgateCore/base/Bytes.h"

#include <QAbstractTableModel>

namespace qg {

// A binary body as rows of bytes: offset, hex and ASCII columns. A row's texts are made when a
// view asks for them, so a body of any size costs its bytes and nothing more; the view beside it
// keeps fixed row heights and never asks for every row. Main thread only.
class HexTableModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HexTableModel)

  public:
    enum Column {
        offset,
        hex,
        ascii,
    };
    static constexpr int kColumnCount = 3;

    explicit HexTableModel(QObject* parent = nullptr);
    ~HexTableModel() override;

    // Shares the bytes (no copy); one reset, as a new body has nothing in common with the last.
    void setBytes(Bytes bytes);
    const Bytes& bytes() const noexcept { return bytes_; }
    // Bytes per row (kHexRowBytes or kHexNarrowRowBytes); a change is one reset.
    void setRowBytes(std::size_t rowBytes);
    std::size_t rowBytes() const noexcept { return rowBytes_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    Bytes bytes_;
    std::size_t rowBytes_;
};

} // namespace qg
