#pragma once

#include <QWidget>

namespace qg {

class AppModel;

// The Setup section of the main window. Made anew each time the section is opened; reads and
// changes everything through the model. Sets its window title to the text the main window shows.
class SetupView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SetupView)

  public:
    explicit SetupView(AppModel& model, QWidget* parent = nullptr);
    ~SetupView() override;

  private:
    AppModel& model_;
};

} // namespace qg
