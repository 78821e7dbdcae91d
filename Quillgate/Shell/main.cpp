#include "App/AppModel.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Shell/QuillgateApp.h"
#include "Shell/SingleInstance.h"
#include "Shell/TerminationSignals.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"

#include <QApplication>
#include <csignal>

int main(int argc, char** argv)
{
    // The replay sender writes TLS with SSL_write straight to its socket: a proxy connection
    // that closed under it must fail that write, not end the window.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillgate"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillgate"));
    QApplication::setDesktopFileName(QStringLiteral("dev.quillgate.Quillgate"));
    QApplication::setWindowIcon(qg::symbols::applicationIcon());
    // A second launch brings the running window forward and leaves before it could bind the
    // port or touch the system proxy.
    qg::SingleInstance instance;
    if (!instance.claim())
        return 0;
    // Before the model starts the proxy: a SIGTERM from then on waits for the event loop.
    qg::TerminationSignals stopSignals;
    qg::theme::apply(app);

    qg::AppModel& model = qg::AppModel::shared();
    qg::QuillgateApp quillgate(model);
    QObject::connect(
        &stopSignals, &qg::TerminationSignals::received, &quillgate, &qg::QuillgateApp::quit);
    QObject::connect(
        &instance, &qg::SingleInstance::raiseRequested, &quillgate, &qg::QuillgateApp::raise);
    quillgate.show();
    const int status = app.exec();
    // The model lives on past this point by design; its proxy threads do not: they end before
    // the process takes down the libraries they run in.
    if (const auto& server = model.server())
        server->stop();
    return status;
}
