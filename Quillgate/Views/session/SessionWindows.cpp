#include "Views/session/SessionWindows.h"

#include "App/AppModel.h"
#include "App/SavedSession.h"
#include "Views/common/DialogFolder.h"
#include "Views/session/SavedSessionWindow.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace qg {

SessionWindows::SessionWindows(AppModel& model, QWidget* mainWindow, QObject* parent)
    : QObject(parent), model_(model), mainWindow_(mainWindow)
{
    connect(&model_.savedSessions(), &SavedSessions::openRequested, this, &SessionWindows::open);
}

SessionWindows::~SessionWindows()
{
    for (const auto& window : windows_)
        delete window.data();
}

void SessionWindows::chooseAndOpen()
{
    const QString start = dialogfolder::start();
    const QString folder =
        chooser_
            ? chooser_(mainWindow_, start)
            : QFileDialog::getExistingDirectory(mainWindow_, QStringLiteral("Open Session"), start);
    if (folder.isEmpty())
        return;
    // The folder's parent (the sessions folder, usually) is where the next dialog starts, with
    // the other sessions beside it.
    dialogfolder::remember(folder);
    model_.savedSessions().open(folder.toStdString());
}

std::vector<SavedSessionWindow*> SessionWindows::windows() const
{
    std::vector<SavedSessionWindow*> open;
    for (const auto& window : windows_)
        if (window)
            open.push_back(window.data());
    return open;
}

void SessionWindows::open(const QString& folder)
{
    // Owned here until it opens, then by its window; a failure ends it.
    auto* session = new SavedSession(folder.toStdString(), this);
    connect(session, &SavedSession::failed, this, [this, session](const QString& message) {
        session->deleteLater();
        Q_EMIT openFailed(message);
        auto* box = new QMessageBox(
            QMessageBox::Warning, failureTitle(), message, QMessageBox::Ok, mainWindow_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName(QStringLiteral("sessionOpenFailure"));
        box->open();
    });
    connect(session, &SavedSession::opened, this, [this, session] {
        session->setParent(nullptr);
        auto* window = new SavedSessionWindow(model_, std::unique_ptr<SavedSession>(session));
        windows_.erase(std::remove(windows_.begin(), windows_.end(), nullptr), windows_.end());
        windows_.emplace_back(window);
        // Beside the live list: to the right of the main window where the screen has room,
        // else over its right half.
        if (mainWindow_) {
            const QRect main = mainWindow_->frameGeometry();
            QRect room =
                mainWindow_->screen() ? mainWindow_->screen()->availableGeometry() : QRect();
            QPoint at(main.right() + 8, main.top());
            if (room.isValid() && at.x() + window->width() > room.right())
                at.setX(std::max(room.left(), room.right() - window->width()));
            window->move(at);
        }
        window->show();
        window->raise();
        Q_EMIT windowOpened(window);
    });
}

} // namespace qg
