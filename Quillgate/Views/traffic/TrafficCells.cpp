#include "Views/traffic/TrafficCells.h"

#include "QuillgateCore/model/HTTPTransaction.h"
#include "Views/common/DisplayText.h"
#include "Views/traffic/TrafficColumns.h"
#include "Views/traffic/models/TrafficTableModel.h"

#include <QHeaderView>

namespace qg::trafficcells {

QVariant title(int column, int role)
{
    if (column < 0 || column >= TrafficTableModel::columnCount_)
        return {};
    if (role == Qt::DisplayRole) {
        static const char* const kTitles[] = {"", "Method", "Host", "Path", "Time", "Size"};
        return QString::fromLatin1(kTitles[column]);
    }
    // The badge column has no title; assistive technology still gets a name for it.
    if (role == Qt::AccessibleTextRole && column == TrafficTableModel::statusColumn)
        return QStringLiteral("Status");
    return {};
}

QString text(const HTTPTransaction& t, int column, std::optional<std::uint64_t> responseSize)
{
    switch (column) {
    case TrafficTableModel::statusColumn:
        return StatusBadge::label(t);
    case TrafficTableModel::methodColumn:
        return QString::fromStdString(t.request.method);
    case TrafficTableModel::hostColumn:
        return QString::fromStdString(t.request.host);
    case TrafficTableModel::pathColumn:
        return t.kind.isTunnel() ? QStringLiteral("HTTPS tunnel (not decrypted)")
                                 : QString::fromStdString(t.request.path);
    case TrafficTableModel::timeColumn:
        return durationText(t);
    case TrafficTableModel::sizeColumn:
        return t.response && responseSize
                   ? ByteText::format(static_cast<std::int64_t>(*responseSize))
                   : QString();
    default:
        return {};
    }
}

void setUpHeader(QHeaderView& header)
{
    header.setHighlightSections(false);
    header.setSectionsClickable(true);
    header.setSortIndicatorShown(true);
    header.setStretchLastSection(false);
    header.setMinimumSectionSize(trafficcolumns::kRanges[0].minimum);
    header.setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int column = 0; column < TrafficTableModel::columnCount_; ++column) {
        const trafficcolumns::Range& width = trafficcolumns::kRanges[column];
        if (column == TrafficTableModel::pathColumn) {
            header.setSectionResizeMode(column, QHeaderView::Stretch);
            continue;
        }
        header.setSectionResizeMode(
            column, width.minimum == width.maximum ? QHeaderView::Fixed : QHeaderView::Interactive);
        header.resizeSection(column, width.ideal);
    }
}

} // namespace qg::trafficcells
