#pragma once

#include <QWidget>

namespace qg {

class AppModel;

// The Focus section of the main window. Made anew each time the section is opened; reads and
// changes everything through the model. Sets its window title to the text the main window shows.
class FocusView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FocusView)

  public:
    explicit FocusView(AppModel& model, QWidget* parent = nullptr);
    ~FocusView() override;

  private:
    AppModel& model_;
};

} // namespace qg
