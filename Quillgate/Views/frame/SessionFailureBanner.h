#pragma once

#include <QFrame>

class QLabel;
class QToolButton;

namespace qg {

class AppModel;

// The strip above the window's content that says the session could not be written (the
// writer's one message, "Could not write the session: …"), until the user dismisses it. Hidden
// while the model has no such message; it reads and dismisses the model's, so every window and
// a reopened section agree. Main thread.
class SessionFailureBanner final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SessionFailureBanner)

  public:
    explicit SessionFailureBanner(AppModel& model, QWidget* parent = nullptr);

    QLabel* message() const noexcept { return message_; }
    QToolButton* dismissButton() const noexcept { return dismiss_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void update();
    void paintColours();

    AppModel& model_;
    QLabel* message_ = nullptr;
    QToolButton* dismiss_ = nullptr;
};

} // namespace qg
