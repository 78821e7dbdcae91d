#pragma once

#include <QWidget>

namespace qg {

class AppModel;

// The Traffic section of the main window. Made anew each time the section is opened; reads and
// changes everything through the model. Sets its window title to the text the main window shows.
class TrafficView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficView)

  public:
    explicit TrafficView(AppModel& model, QWidget* parent = nullptr);
    ~TrafficView() override;

  private:
    AppModel& model_;
};

} // namespace qg
