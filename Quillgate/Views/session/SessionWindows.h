#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QWidget;

namespace qg {

class AppModel;
class SavedSessionWindow;

// Opens the saved sessions the model's SavedSessions asks for, each in a read-only window of
// its own beside the main window; a folder that cannot be opened gets one message naming the
// file, over the main window, and nothing else happens (its folder is not touched). Also
// "Open Session…": the folder picker. Main thread only.
class SessionWindows final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SessionWindows)

  public:
    // mainWindow: where windows open beside and messages show over; it outlives this.
    SessionWindows(AppModel& model, QWidget* mainWindow, QObject* parent = nullptr);
    ~SessionWindows() override;

    // The folder picker, starting where the last file dialog was, then the folder opened.
    void chooseAndOpen();
    // Replaces the picker (tests): given the parent and the folder it would start in, gives the
    // folder chosen, or nothing for a cancel.
    using FolderChooser = std::function<QString(QWidget* parent, const QString& start)>;
    void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

    // The windows open now.
    std::vector<SavedSessionWindow*> windows() const;

    static QString failureTitle() { return QStringLiteral("Could not open the session"); }

  signals:
    void windowOpened(qg::SavedSessionWindow* window);
    // The reader's text, as the message shows it.
    void openFailed(const QString& message);

  private:
    void open(const QString& folder);

    AppModel& model_;
    QWidget* mainWindow_;
    std::vector<QPointer<SavedSessionWindow>> windows_;
    FolderChooser chooser_;
};

} // namespace qg
