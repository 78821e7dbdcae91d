#pragma once

#include <QObject>

class QWidget;

namespace qg {

class AppModel;
class CommandRow;
class StepCard;

// Step 4 of the setup page: the proxy override Flutter and Dart apps need, for the current
// port. Builds its card on host; the setup view places the card and calls refresh() on every
// change. A child of host; main thread only.
class FlutterCard final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FlutterCard)

  public:
    FlutterCard(AppModel& model, QWidget* host);

    StepCard* card() const noexcept { return card_; }
    void refresh();

  private:
    AppModel& model_;
    StepCard* card_ = nullptr;
    CommandRow* snippet_ = nullptr;
};

} // namespace qg
