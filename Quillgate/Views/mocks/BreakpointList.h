#pragma once

#include "QuillgateCore/base/Uuid.h"

#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QToolButton;

namespace qg {

class BreakpointControl;

// The Breakpoints list of the Mocks section, under the mock rules: each rule's name, method and
// URL pattern with its Enabled check, a bottom bar to add and delete, and the selected rule's
// fields ("Name", "Method", "URL", "Enabled", "Pause requests", "Pause responses"). It keeps
// nothing of its own: the rows follow the controller's rules and its selection both ways, and
// every edit is assigned to the controller at once. Main thread only.
class BreakpointList final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BreakpointList)

  public:
    explicit BreakpointList(BreakpointControl& control, QWidget* parent = nullptr);

    // The parts tests and the screenshot scenes reach.
    QListWidget* list() const noexcept { return list_; }
    QToolButton* addButton() const noexcept { return add_; }
    QToolButton* removeButton() const noexcept { return remove_; }
    QLineEdit* nameField() const noexcept { return name_; }
    QComboBox* methodField() const noexcept { return method_; }
    QLineEdit* patternField() const noexcept { return pattern_; }
    QCheckBox* enabledBox() const noexcept { return enabled_; }
    QCheckBox* requestsBox() const noexcept { return requests_; }
    QCheckBox* responsesBox() const noexcept { return responses_; }

  private:
    void follow();
    void commitFields();

    BreakpointControl& control_;
    QListWidget* list_;
    QToolButton* add_;
    QToolButton* remove_;
    QWidget* fields_;
    QLineEdit* name_;
    QComboBox* method_;
    QLineEdit* pattern_;
    QCheckBox* enabled_;
    QCheckBox* requests_;
    QCheckBox* responses_;
    bool following_ = false;
};

} // namespace qg
