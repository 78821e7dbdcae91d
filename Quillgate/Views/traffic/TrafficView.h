#pragma once

#include <QTimer>
#include <QWidget>

class QLabel;

namespace qg {

class AppModel;
class TrafficContent;

// The Traffic section of the main window: its title and request count above the filter bar,
// the table and the detail pane. Made anew each time the section is opened; reads and changes
// everything through the model. Its window title, which the main window shows, is "Traffic";
// the counts stay in the section's header, with "Showing the latest 5,000" once the store's
// limit has pushed rows out. Beside the count, the model's last action message shows
// for a few seconds.
class TrafficView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficView)

  public:
    explicit TrafficView(AppModel& model, QWidget* parent = nullptr);
    ~TrafficView() override;

    // "{n} requests" when every stored transaction is shown, else "{shown} of {total} requests".
    static QString subtitle(int shown, int total);
    // "Showing the latest 5,000": beside the counts once the store's limit has pushed rows out.
    static QString limitText();

    TrafficContent* content() const noexcept { return content_; }
    QString subtitleText() const;
    bool showsLimit() const;
    // The last action's message while it is shown beside the counts, else empty.
    QString noteText() const;
    static constexpr int kNoteMilliseconds = 5000;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void showCounts(int shown, int total);
    void recolour();

    AppModel& model_;
    TrafficContent* content_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* limit_ = nullptr;
    QLabel* note_ = nullptr;
    QTimer noteTimer_;
};

} // namespace qg
