#pragma once

#include <QObject>
#include <memory>

class QAction;
class QMenu;

namespace qg {

class AppModel;
class ContentView;
class SessionWindows;

// The application: its one main window over the shared model, the File menu (HAR files, saved
// sessions, Quit)
// and the "Proxy" menu, and the orderly quit. Every way of quitting (the Quit item or its shortcut,
// closing the window, SIGTERM or SIGINT through quit(), the end of the event loop) runs the model's
// prepareForTermination to its end, once, before the process goes on to exit, so a system proxy
// this run switched on is switched off again and the last edits are written; the window's size
// and place are kept for the next launch then too. There is no command that opens a second
// main window (a saved session opens read-only in a window of its own). Main thread.
class QuillgateApp final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuillgateApp)

  public:
    explicit QuillgateApp(AppModel& model, QObject* parent = nullptr);
    ~QuillgateApp() override;

    // Shows the window; the event loop runs it.
    void show();
    // Brings the window to the front (a later launch asked for it).
    void raise();
    // Prepares for termination (once per run) and ends the event loop; never cancelled.
    void quit();

    ContentView& window() const noexcept { return *window_; }
    QMenu* proxyMenu() const noexcept { return proxyMenu_; }
    QAction* quitAction() const noexcept { return quit_; }
    QAction* openHarAction() const noexcept { return openHar_; }
    QAction* exportHarAction() const noexcept { return exportHar_; }
    QAction* openSessionAction() const noexcept { return openSession_; }
    QAction* reopenLastSessionAction() const noexcept { return reopenLastSession_; }
    SessionWindows& sessionWindows() const noexcept { return *sessionWindows_; }
    QAction* toggleRunningAction() const noexcept { return toggleRunning_; }
    QAction* clearTrafficAction() const noexcept { return clearTraffic_; }
    QAction* systemProxyAction() const noexcept { return systemProxy_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void prepareForTermination();
    void updateTitles();

    AppModel& model_;
    std::unique_ptr<ContentView> window_;
    QMenu* proxyMenu_ = nullptr;
    QAction* quit_ = nullptr;
    QAction* openHar_ = nullptr;
    QAction* exportHar_ = nullptr;
    QAction* openSession_ = nullptr;
    QAction* reopenLastSession_ = nullptr;
    SessionWindows* sessionWindows_ = nullptr;
    QAction* toggleRunning_ = nullptr;
    QAction* clearTraffic_ = nullptr;
    QAction* systemProxy_ = nullptr;
    bool prepared_ = false;
};

} // namespace qg
