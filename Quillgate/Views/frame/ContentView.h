#pragma once

#include "App/SidebarItem.h"

#include <QMainWindow>

class QAction;
class QListWidget;
class QMessageBox;
class QSplitter;

namespace qg {

class AppModel;
class SessionFailureBanner;
class StatusFooter;

// The main window's content: the sidebar of the four sections with the status footer under
// it, the selected section's view in the detail column, the start/stop button in the toolbar
// and the alert that says why the proxy did not start. It keeps no state of its own: the
// sidebar follows and sets the model's selection, and every other part redraws from the model.
// The window's title is the one the shown section gives itself. Main thread.
class ContentView final : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ContentView)

  public:
    static constexpr int kSidebarMinimumWidth = 160;
    static constexpr int kSidebarIdealWidth = 180;
    static constexpr int kSidebarMaximumWidth = 220;

    explicit ContentView(AppModel& model, QWidget* parent = nullptr);
    ~ContentView() override;

    // A new view of the section, as the detail column shows it.
    static QWidget* makeSectionView(SidebarItem item, AppModel& model, QWidget* parent = nullptr);

    QListWidget* sidebar() const noexcept { return sidebar_; }
    StatusFooter* statusFooter() const noexcept { return footer_; }
    QSplitter* splitter() const noexcept { return splitter_; }
    // The view in the detail column now.
    QWidget* sectionView() const noexcept { return section_; }
    QAction* startStopAction() const noexcept { return startStop_; }
    SessionFailureBanner* sessionFailureBanner() const noexcept { return banner_; }
    // The startup alert while it is shown, else null.
    QMessageBox* startupAlert() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void showSelectedSection();
    void followSelection();
    void updateStartStop();
    void updateStartupAlert();
    void updateIcons();

    AppModel& model_;
    QSplitter* splitter_ = nullptr;
    QListWidget* sidebar_ = nullptr;
    StatusFooter* footer_ = nullptr;
    QWidget* detail_ = nullptr;
    QWidget* section_ = nullptr;
    QAction* startStop_ = nullptr;
    QMessageBox* alert_ = nullptr;
    SessionFailureBanner* banner_ = nullptr;
};

} // namespace qg
