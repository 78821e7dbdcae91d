#pragma once

#include <QWidget>
#include <cstdint>

class QLabel;
class QPushButton;

namespace qg {

class AppModel;

// The traffic section's detail pane while no transaction is selected: an invitation to select
// one and, while nothing has been captured, where to point a device, a way to the setup
// section and, when a previous run left a session, a way to reopen it. Follows the configured port.
// Main thread only.
class EmptyTrafficHint final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmptyTrafficHint)

  public:
    explicit EmptyTrafficHint(AppModel& model, QWidget* parent = nullptr);
    ~EmptyTrafficHint() override;

    bool hasTraffic() const noexcept { return hasTraffic_; }
    // "Reopen Last Session", shown with the instructions when a previous run left a session.
    QPushButton* reopenButton() const noexcept { return reopen_; }
    void setHasTraffic(bool hasTraffic);

    // The instructions as rich text, with the address and "Focus" in bold.
    static QString instructions(std::int64_t port);

  protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void recolour();
    void showPort();

    AppModel& model_;
    bool hasTraffic_ = false;
    QLabel* symbol_ = nullptr;
    QWidget* nothingYet_ = nullptr;
    QLabel* nothingCaptured_ = nullptr;
    QLabel* instructions_ = nullptr;
    QPushButton* openSetup_ = nullptr;
    QPushButton* reopen_ = nullptr;
};

} // namespace qg
