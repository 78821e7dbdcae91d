/*
 * Serves a block of bytes as a table and computes each cell's text on request from the row number
 * and the row width. The bytes and the width are the whole state, and replacing either resets the
 * model, since every row may then hold something else.
 */
#include "Views/detail/models/HexTableModel.h"

#include "Views/detail/DetailText.h"

#include <algorithm>
#include <limits>

namespace qg {

HexTableModel::HexTableModel(QObject* parent) : QAbstractTableModel(parent), rowBytes_(kHexRowBytes)
{
}

HexTableModel::~HexTableModel() = default;

void HexTableModel::setBytes(Bytes bytes)
{
    beginResetModel();
    bytes_ = std::move(bytes);
    endResetModel();
}

void HexTableModel::setRowBytes(std::size_t rowBytes)
{
    // Zero is refused because the row count and each row's start depend on the width.
    if (rowBytes == rowBytes_ || rowBytes == 0)
        return;
    beginResetModel();
    rowBytes_ = rowBytes;
    endResetModel();
}

int HexTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // A row index is an int: past 16 GiB the rest of a body is left to Save….
    return static_cast<int>(std::min<std::size_t>(hexRowCount(bytes_.size(), rowBytes_),
                                                  std::numeric_limits<int>::max()));
}

int HexTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant HexTableModel::data(const QModelIndex& index, int role) const
{
    // The row check also keeps start below the size, so the subtraction further down can't wrap
    // around.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    // With 16 bytes a row and a body of 20, row 1 starts at 16 and takes min(16, 4) = 4 bytes.
    const std::size_t start = static_cast<std::size_t>(index.row()) * rowBytes_;
    const std::string_view row =
        bytes_.view().substr(start, std::min(rowBytes_, bytes_.size() - start));
    switch (index.column()) {
    case offset:
        return hexOffsetText(start, bytes_.size());
    case hex:
        return hexBytesText(row, rowBytes_);
    case ascii:
        return hexAsciiText(row);
    default:
        return {};
    }
}

QVariant HexTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case offset:
        return QStringLiteral("Offset");
    case hex:
        return QStringLiteral("Hex");
    case ascii:
        return QStringLiteral("ASCII");
    default:
        return {};
    }
}

} // namespace qg
