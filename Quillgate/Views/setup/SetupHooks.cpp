/*
 * Binds the setup section's three desktop actions to the running platform. The result is a struct
 * of lambdas that capture nothing, so it can be copied between cards and outlive the call that
 * made it.
 */
#include "Views/setup/SetupHooks.h"

#include "Support/NetworkInfo.h"
#include "Views/common/DialogFolder.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace qg {

SetupHooks SetupHooks::system()
{
    SetupHooks hooks;
    hooks.chooseExportPath = [](QWidget* parent, const QString& proposed) {
        // Blocks until the dialog closes; Qt returns an empty string on cancel, which is passed on
        // as the hook's cancel value.
        const QString path =
            QFileDialog::getSaveFileName(parent,
                                         QString(),
                                         dialogfolder::proposed(proposed),
                                         QStringLiteral("Certificate (*.pem *.cer)"));
        dialogfolder::remember(path);
        return path;
    };
    hooks.localIPv4 = []() -> std::optional<QString> {
        if (auto ip = NetworkInfo::localIPv4())
            return QString::fromStdString(*ip);
        return std::nullopt;
    };
    hooks.openNetworkSettings = [] {
#if defined(__APPLE__)
        QDesktopServices::openUrl(
            QUrl(QStringLiteral("x-apple.systempreferences:com.apple.Network-Settings.extension")));
#else
        // The desktop's own network settings, where it has them.
        const QString settings = QStringLiteral("/usr/bin/gnome-control-center");
        // Without that program the hook does nothing: no process is started and no error reaches
        // the caller.
        if (QFileInfo(settings).isExecutable())
            QProcess::startDetached(settings, {QStringLiteral("network")});
#endif
    };
    return hooks;
}

} // namespace qg
