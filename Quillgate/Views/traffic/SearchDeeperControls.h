#pragma once

#include <QWidget>

class QProgressBar;
class QToolButton;

namespace qg {

class SessionSearchRunner;

// Inside the traffic search field, after the text: "Search deeper" (offered while the text has
// header:, body: or plain terms; checked while the list searches the first 64 KB of bodies),
// and while a search of a session on disk runs, a button that cancels it and the search's
// progress, a thin bar along the field's bottom edge. In the field, not beside it: the table
// pane of a small window has no room left in the row. Main thread only.
class SearchDeeperControls final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SearchDeeperControls)

  public:
    // field: the frame the controls sit in; the progress bar is laid along its bottom edge.
    explicit SearchDeeperControls(QWidget* field);
    ~SearchDeeperControls() override;

    QToolButton* deeperButton() const noexcept { return deeper_; }
    QProgressBar* progressBar() const noexcept { return progress_; }
    QToolButton* cancelButton() const noexcept { return cancel_; }

    // offered: the button is shown; deep: it is checked (a deep search is shown).
    void setState(bool offered, bool deep);
    // A search runs and has read this share (0 to 1) of the text: the bar and cancel show.
    void showProgress(double fraction);
    void endProgress();
    bool showsProgress() const;
    // Shows the runner's progress from its start to its end; cancel ends its search.
    void follow(SessionSearchRunner& runner);

  signals:
    void deepToggled(bool on);
    void cancelRequested();

  protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void recolour();
    void placeProgress();

    QWidget* field_;
    QToolButton* deeper_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QToolButton* cancel_ = nullptr;
};

} // namespace qg
