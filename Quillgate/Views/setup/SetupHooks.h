#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace qg {

// What the setup section takes from the desktop; tests substitute all three, so none of them
// opens a dialog or another application.
struct SetupHooks
{
    // The save dialog for the exported root: the chosen path, or an empty text on cancel.
    std::function<QString(QWidget* parent, const QString& proposedName)> chooseExportPath;
    std::function<std::optional<QString>()> localIPv4;
    std::function<void()> openNetworkSettings;
    static SetupHooks system();
};

} // namespace qg
