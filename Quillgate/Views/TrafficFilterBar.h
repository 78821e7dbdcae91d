#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace qg {

class SessionStore;

// The row above the traffic table: the search field, "Focused only", "Hide tunnels" and the
// clear button, each bound both ways to the session store. Main thread only.
class TrafficFilterBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficFilterBar)

  public:
    explicit TrafficFilterBar(SessionStore& store, QWidget* parent = nullptr);
    ~TrafficFilterBar() override;

    QLineEdit* searchField() const noexcept { return search_; }
    QToolButton* clearSearchButton() const noexcept { return clearSearch_; }
    QCheckBox* focusedOnlyBox() const noexcept { return focusedOnly_; }
    QCheckBox* hideTunnelsBox() const noexcept { return hideTunnels_; }
    QToolButton* clearTrafficButton() const noexcept { return clearTraffic_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void recolour();

    SessionStore& store_;
    QWidget* field_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QCheckBox* focusedOnly_ = nullptr;
    QCheckBox* hideTunnels_ = nullptr;
    QToolButton* clearTraffic_ = nullptr;
    QLabel* symbol_ = nullptr;
};

} // namespace qg
