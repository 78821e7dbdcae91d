#pragma once

#include "QuillgateCore/model/RewriteRule.h"

#include <QWidget>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qg {

class Rewrites;

// The editor of one rewrite rule: name, Enabled, method and URL pattern, and its actions in
// order (a kind picker and the kind's fields each, with a remove button). The editor keeps the
// rule as typed and hands every edit to Rewrites::updateRule; a pattern that does not compile
// is refused there, shown under the actions, and the rule in force stays the last valid one
// until it is mended. Made anew for every selected rule. Main thread only.
class RewriteEditor final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RewriteEditor)

  public:
    RewriteEditor(Rewrites& rewrites, const RewriteRule& rule, QWidget* parent = nullptr);

    const Uuid& ruleId() const noexcept { return rule_.id; }

    // The parts tests and the screenshot scenes reach.
    QLineEdit* nameField() const noexcept { return name_; }
    QCheckBox* enabledSwitch() const noexcept { return enabled_; }
    QComboBox* methodPicker() const noexcept { return method_; }
    QLineEdit* patternField() const noexcept { return pattern_; }
    QPushButton* addActionButton() const noexcept { return addAction_; }
    QLabel* errorLabel() const noexcept { return error_; }
    struct ActionRow
    {
        QComboBox* kind = nullptr;
        QLineEdit* first = nullptr;  // scheme, header name, find text, status
        QLineEdit* second = nullptr; // host, header value, replacement
        QLineEdit* third = nullptr;  // port
        QCheckBox* regex = nullptr;
        QPushButton* remove = nullptr;
    };
    const std::vector<ActionRow>& actionRows() const noexcept { return rows_; }

  private:
    void buildActions();
    // The typed rule to the model; the error label says why when it is refused.
    void commit();

    Rewrites& rewrites_;
    RewriteRule rule_;
    QLineEdit* name_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QComboBox* method_ = nullptr;
    QLineEdit* pattern_ = nullptr;
    QWidget* actionsPane_ = nullptr;
    QVBoxLayout* actionsLayout_ = nullptr;
    QPushButton* addAction_ = nullptr;
    QLabel* error_ = nullptr;
    std::vector<ActionRow> rows_;
};

} // namespace qg
