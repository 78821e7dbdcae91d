#include "Shell/QuillgateApp.h"

#include "App/AppModel.h"
#include "Views/common/LayoutMemory.h"
#include "Views/common/PlatformWords.h"
#include "Views/frame/ContentView.h"
#include "Views/session/SessionWindows.h"
#include "Views/traffic/HarFiles.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace qg {

QuillgateApp::QuillgateApp(AppModel& model, QObject* parent)
    : QObject(parent), model_(model), window_(std::make_unique<ContentView>(model))
{
    QMenuBar* bar = window_->menuBar();

    // File: HAR files in and out of the traffic list, then Quit (the one window is the whole
    // application). Both HAR items show the traffic section, which they act on.
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    openHar_ = file->addAction(QStringLiteral("Open HAR…"));
    openHar_->setObjectName(QStringLiteral("openHar"));
    openHar_->setShortcut(QKeySequence::Open);
    connect(openHar_, &QAction::triggered, this, [this] {
        model_.setSelection(SidebarItem::traffic);
        harfiles::importFile(model_, window_.get());
    });
    exportHar_ = file->addAction(QStringLiteral("Export HAR…"));
    exportHar_->setObjectName(QStringLiteral("exportHar"));
    connect(exportHar_, &QAction::triggered, this, [this] {
        model_.setSelection(SidebarItem::traffic);
        harfiles::exportTransactions(
            model_, model_.trafficList().filtered(), QStringLiteral("Traffic.har"), window_.get());
    });
    file->addSeparator();
    // Saved sessions open read-only in windows of their own, beside this one. The last one is
    // offered only when a previous run left one.
    sessionWindows_ = new SessionWindows(model_, window_.get(), this);
    openSession_ = file->addAction(QStringLiteral("Open Session…"));
    openSession_->setObjectName(QStringLiteral("openSession"));
    connect(openSession_, &QAction::triggered, sessionWindows_, &SessionWindows::chooseAndOpen);
    reopenLastSession_ = file->addAction(QStringLiteral("Reopen Last Session"));
    reopenLastSession_->setObjectName(QStringLiteral("reopenLastSession"));
    reopenLastSession_->setVisible(model_.savedSessions().lastSession().has_value());
    connect(reopenLastSession_,
            &QAction::triggered,
            &model_.savedSessions(),
            &SavedSessions::reopenLast);
    file->addSeparator();
    quit_ = file->addAction(QStringLiteral("Quit"));
    quit_->setObjectName(QStringLiteral("quit"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcutContext(Qt::ApplicationShortcut);
    quit_->setMenuRole(QAction::QuitRole);
    connect(quit_, &QAction::triggered, this, &QuillgateApp::quit);

    // Qt's Ctrl is the Command key on the Mac, so these are Command-Shift-R and Command-K
    // there and Control here. Application-wide, so they work whichever section is shown.
    proxyMenu_ = bar->addMenu(QStringLiteral("Proxy"));
    proxyMenu_->setObjectName(QStringLiteral("proxyMenu"));
    toggleRunning_ = proxyMenu_->addAction(QString());
    toggleRunning_->setObjectName(QStringLiteral("toggleRunning"));
    toggleRunning_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    toggleRunning_->setShortcutContext(Qt::ApplicationShortcut);
    connect(toggleRunning_, &QAction::triggered, &model_.proxy(), &ProxyController::toggleRunning);

    clearTraffic_ = proxyMenu_->addAction(QStringLiteral("Clear Traffic"));
    clearTraffic_->setObjectName(QStringLiteral("clearTraffic"));
    clearTraffic_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    clearTraffic_->setShortcutContext(Qt::ApplicationShortcut);
    connect(clearTraffic_, &QAction::triggered, &model_, [this] { model_.session().clear(); });

    proxyMenu_->addSeparator();

    systemProxy_ = proxyMenu_->addAction(QString());
    systemProxy_->setObjectName(QStringLiteral("systemProxy"));
    // The store build's sandbox forbids switching the system proxy.
    systemProxy_->setEnabled(!model_.isSandboxed());
    connect(systemProxy_, &QAction::triggered, &model_.system(), &SystemProxyState::toggle);

    // A HAR file being written or a body being decoded for the clipboard: the window stays
    // usable and says it is at work.
    connect(&model_.work(), &BackgroundWork::busyChanged, this, [this] {
        if (model_.work().isBusy())
            window_->setCursor(Qt::BusyCursor);
        else
            window_->unsetCursor();
    });
    connect(&model_.proxy(), &ProxyController::isRunningChanged, this, &QuillgateApp::updateTitles);
    connect(&model_.system(), &SystemProxyState::enabledChanged, this, &QuillgateApp::updateTitles);
    updateTitles();

    // Where and how large the user left the window last time; the first launch keeps the
    // window's own default size.
    if (const QByteArray kept = layoutmemory::recall(layoutmemory::kWindowGeometry);
        !kept.isEmpty())
        window_->restoreGeometry(kept);

    window_->installEventFilter(this);
    // Any other end of the event loop (a session manager's quit, for one) still restores the
    // system first.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QuillgateApp::prepareForTermination);
}

QuillgateApp::~QuillgateApp() = default;

void QuillgateApp::show()
{
    window_->show();
}

void QuillgateApp::raise()
{
    if (window_->isMinimized())
        window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void QuillgateApp::updateTitles()
{
    toggleRunning_->setText(model_.proxy().isRunning() ? QStringLiteral("Stop Proxy")
                                                       : QStringLiteral("Start Proxy"));
    systemProxy_->setText(platformText(model_.system().enabled()
                                           ? PlatformText::Key::disableSystemProxy
                                           : PlatformText::Key::enableSystemProxy));
}

void QuillgateApp::prepareForTermination()
{
    if (prepared_)
        return;
    prepared_ = true;
    // Every way of quitting passes here once, the window still whole.
    layoutmemory::remember(layoutmemory::kWindowGeometry, window_->saveGeometry());
    model_.prepareForTermination();
}

void QuillgateApp::quit()
{
    prepareForTermination();
    // exit() rather than quit(): quitting is never cancelled, not even by a window that would
    // refuse to close.
    QCoreApplication::exit(0);
}

bool QuillgateApp::eventFilter(QObject* watched, QEvent* event)
{
    // Closing the one window quits the application.
    if (watched == window_.get() && event->type() == QEvent::Close)
        quit();
    return QObject::eventFilter(watched, event);
}

} // namespace qg
