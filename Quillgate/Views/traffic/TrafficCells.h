#pragma once

#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>

class QHeaderView;

namespace qg {

struct HTTPTransaction;

// What every table of traffic shows the same way, the live list and a saved session's window
// alike: the column titles, the cell texts and the header's widths. Main thread (the header);
// the texts are pure functions.
namespace trafficcells {

// The header's data for a column (the TrafficTableModel::Column order) and role.
QVariant title(int column, int role);

// A cell's text. responseSize is the response body's size as the list knows it (a released or
// unread body still has one); nothing without a response.
QString
text(const HTTPTransaction& transaction, int column, std::optional<std::uint64_t> responseSize);

// The columns' widths and resize modes from trafficcolumns::kRanges, Path taking the rest.
void setUpHeader(QHeaderView& header);

} // namespace trafficcells
} // namespace qg
