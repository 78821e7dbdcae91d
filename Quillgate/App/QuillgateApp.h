#pragma once

#include <QObject>

class QApplication;

namespace qg {

class AppModel;

// The application: its one main window over the shared model, its menus, and the orderly quit
// that restores what this run changed on the system.
class QuillgateApp final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuillgateApp)

  public:
    explicit QuillgateApp(AppModel& model, QObject* parent = nullptr);
    ~QuillgateApp() override;

    // Shows the window; the event loop runs it.
    void show();

  private:
    AppModel& model_;
};

} // namespace qg
