#pragma once

#include <QWidget>

namespace qg {

class AppModel;

// The Mocks section of the main window. Made anew each time the section is opened; reads and
// changes everything through the model. Sets its window title to the text the main window shows.
class MocksView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MocksView)

  public:
    explicit MocksView(AppModel& model, QWidget* parent = nullptr);
    ~MocksView() override;

  private:
    AppModel& model_;
};

} // namespace qg
