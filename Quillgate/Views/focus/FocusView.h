#pragma once

#include <QString>
#include <QWidget>

namespace qg {

class AppModel;
class FocusContent;

// The Focus section of the main window. Made anew each time the section is opened, so the
// host field (`newHost`) starts empty; reads and changes everything through the model. Sets its
// window title to the text the main window shows. Main thread only.
class FocusView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FocusView)

  public:
    explicit FocusView(AppModel& model, QWidget* parent = nullptr);
    ~FocusView() override;

    FocusContent* content() const noexcept { return content_; }
    const QString& newHost() const noexcept { return newHost_; }

  private:
    AppModel& model_;
    QString newHost_;
    FocusContent* content_ = nullptr;
};

} // namespace qg
