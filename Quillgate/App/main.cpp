#include "App/AppModel.h"
#include "App/QuillgateApp.h"
#include "App/TerminationSignals.h"
#include "QuillgateCore/ProxyServer.h"
#include "Views/Symbols.h"
#include "Views/Theme.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillgate"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillgate"));
    QApplication::setDesktopFileName(QStringLiteral("quillgate"));
    QApplication::setWindowIcon(qg::symbols::applicationIcon());
    // Before the model starts the proxy: a SIGTERM from then on waits for the event loop.
    qg::TerminationSignals stopSignals;
    qg::theme::apply(app);

    qg::AppModel& model = qg::AppModel::shared();
    qg::QuillgateApp quillgate(model);
    QObject::connect(&stopSignals, &qg::TerminationSignals::received, &quillgate,
                     &qg::QuillgateApp::quit);
    quillgate.show();
    const int status = app.exec();
    // The model lives on past this point by design; its proxy threads do not: they end before
    // the process takes down the libraries they run in.
    if (const auto& server = model.server())
        server->stop();
    return status;
}
