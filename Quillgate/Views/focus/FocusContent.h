#pragma once

#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace qg {

class AppModel;
class EmptyRowListView;
class FocusHostList;
class SeenHostsModel;

// The Focus section's content: the focus list and the interception scope on the left, the hosts
// seen in this run on the right. Everything shown is recomputed from the model and its session
// store at every change; every change goes through the model, which hands it to the proxy at
// once. The host field's text is the section's `newHost`, bound both ways. Main thread only.
class FocusContent final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FocusContent)

  public:
    FocusContent(AppModel& model, QString& newHost, QWidget* parent = nullptr);
    ~FocusContent() override;

    // The parts tests and the screenshot scenes reach.
    QLineEdit* hostField() const noexcept { return hostField_; }
    QPushButton* addButton() const noexcept { return addButton_; }
    QListWidget* focusList() const noexcept;
    QRadioButton* focusedOnlyChoice() const noexcept { return focusedOnly_; }
    QRadioButton* allHostsChoice() const noexcept { return allHosts_; }
    QLabel* allHostsWarning() const noexcept { return warning_; }
    QCheckBox* http2Choice() const noexcept { return http2_; }
    EmptyRowListView* seenHostsList() const noexcept { return seenList_; }
    SeenHostsModel* seenHostsModel() const noexcept { return seenModel_; }

    // Where the seen-hosts row's trailing symbol (the checkmark or the "plus.circle" button) is
    // drawn, in the list viewport's coordinates.
    QRect seenHostButtonRect(int row) const;

  private:
    QWidget* buildLeftPane();
    QWidget* buildRightPane();
    void addTypedHost();
    void showConfiguration();
    void showFocusList();

    AppModel& model_;
    QString& newHost_;
    QLineEdit* hostField_ = nullptr;
    QPushButton* addButton_ = nullptr;
    FocusHostList* focusList_ = nullptr;
    QButtonGroup* scopeGroup_ = nullptr;
    QRadioButton* focusedOnly_ = nullptr;
    QRadioButton* allHosts_ = nullptr;
    QLabel* warning_ = nullptr;
    QCheckBox* http2_ = nullptr;
    EmptyRowListView* seenList_ = nullptr;
    SeenHostsModel* seenModel_ = nullptr;
    // The focus list as last drawn, so an unrelated configuration change keeps the rows.
    std::vector<std::string> shownHosts_;
    bool everShown_ = false;
};

} // namespace qg
