#pragma once

#include <QByteArray>
#include <QString>

namespace qg {

// The window's layout as the user left it (its size and place, the traffic section's divider),
// kept per user in the desktop's settings folder through QSettings, apart from the state file,
// which holds the proxy's configuration. Only layout is kept: the traffic switches and the
// search text start from their defaults at every launch.
//
// Main thread. Tests point QSettings' user-scope INI path at a scratch folder before any window
// is made.
namespace layoutmemory {

// Keys of the kept values, each the bytes a widget's saveGeometry() or saveState() gave.
inline const QString kWindowGeometry = QStringLiteral("window/geometry");
inline const QString kTrafficSplitter = QStringLiteral("traffic/splitter");

// The kept value, or empty when there is none (first launch, or settings that cannot be read).
QByteArray recall(const QString& key);
void remember(const QString& key, const QByteArray& value);

} // namespace layoutmemory

} // namespace qg
