#pragma once

#include <QWidget>

class QCheckBox;
class QCompleter;
class QStringListModel;
class QLabel;
class QLineEdit;
class QToolButton;

namespace qg {

class SearchDeeperControls;
class TrafficList;

// The row above the traffic table: the search field, "Focused only", "Hide tunnels" and the
// clear button, the first three bound both ways to the traffic list, the last emptying its store.
// The field turns red, with the reasons in its tooltip, while its text has terms the store ignores;
// while it keeps nothing, the tooltip says how the text was read; after a known key and ":" it
// offers the values seen in the traffic. Main thread only.
class TrafficFilterBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrafficFilterBar)

  public:
    explicit TrafficFilterBar(TrafficList& list, QWidget* parent = nullptr);
    ~TrafficFilterBar() override;

    QLineEdit* searchField() const noexcept { return search_; }
    QToolButton* clearSearchButton() const noexcept { return clearSearch_; }
    QCheckBox* focusedOnlyBox() const noexcept { return focusedOnly_; }
    QCheckBox* hideTunnelsBox() const noexcept { return hideTunnels_; }
    QToolButton* clearTrafficButton() const noexcept { return clearTraffic_; }
    QCompleter* completer() const noexcept { return completer_; }
    // "Search deeper", and the progress and cancel of a search of a session on disk: whoever
    // runs one (a SessionSearchRunner) lets the controls follow() it.
    SearchDeeperControls* searchDeeper() const noexcept { return deeper_; }
    // The field is marked for terms that are ignored.
    bool showsProblems() const;
    // The search text keeps no stored transaction: the field's tooltip then says how the text
    // was read (the terms taken as plain text) and which keys there are. Told by the section,
    // which sees the rows.
    void setNothingMatches(bool nothing);
    // The field's tooltip while its terms are all understood: how the text is read. The saved
    // session window's field reads the same language.
    static QString searchToolTip();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void recolour();
    void showProblems();
    void offerCompletions(const QString& text);
    void acceptCompletion(const QString& candidate);

    TrafficList& list_;
    QWidget* field_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QCheckBox* focusedOnly_ = nullptr;
    QCheckBox* hideTunnels_ = nullptr;
    QToolButton* clearTraffic_ = nullptr;
    QLabel* symbol_ = nullptr;
    SearchDeeperControls* deeper_ = nullptr;
    QCompleter* completer_ = nullptr;
    QStringListModel* completions_ = nullptr;
    qsizetype completionFrom_ = 0;
    bool nothingMatches_ = false;
};

} // namespace qg
