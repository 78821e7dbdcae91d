#pragma once

#include "QuillgateCore/model/Models.h"

#include <QString>
#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qg {

class Mocks;

// The editor of one mock rule, bound to the element of the mock rules with its id:
// every edit replaces that element (one assignment to mockRules), so the proxy answers with the
// edited rule from the next request on. headersText and statusText are the editor's own and
// are filled once, when it is built; the other fields follow the rules. Made anew for every
// selected rule. Main thread only.
class MockEditor final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MockEditor)

  public:
    MockEditor(Mocks& mocks, const Uuid& ruleId, QWidget* parent = nullptr);
    ~MockEditor() override;

    static HeaderList parseHeaders(const QString& text);

    const Uuid& ruleId() const noexcept { return ruleId_; }
    const QString& headersText() const noexcept { return headersText_; }
    const QString& statusText() const noexcept { return statusText_; }

    // The parts tests and the screenshot scenes reach.
    QLineEdit* nameField() const noexcept { return name_; }
    QComboBox* methodPicker() const noexcept { return method_; }
    QLineEdit* patternField() const noexcept { return pattern_; }
    QLineEdit* statusField() const noexcept { return status_; }
    QLabel* reasonLabel() const noexcept { return reason_; }
    QLineEdit* delayField() const noexcept { return delay_; }
    QCheckBox* enabledSwitch() const noexcept { return enabled_; }
    QPlainTextEdit* headersEditor() const noexcept { return headers_; }
    QPlainTextEdit* bodyEditor() const noexcept { return body_; }
    QPushButton* formatJsonButton() const noexcept { return formatJson_; }

  private:
    // The rule as the model holds it now; nothing once it is gone.
    std::optional<MockRule> rule() const;
    // Applies one change to the bound rule as one assignment to mockRules (none when nothing
    // changed or the rule is gone).
    void edit(const std::function<void(MockRule&)>& change);
    void fill();
    void showRule();
    void commitDelay();
    void formatBody();

    Mocks& mocks_;
    Uuid ruleId_;
    QString headersText_;
    QString statusText_;

    QLineEdit* name_ = nullptr;
    QComboBox* method_ = nullptr;
    QLineEdit* pattern_ = nullptr;
    QLineEdit* status_ = nullptr;
    QLabel* reason_ = nullptr;
    QLineEdit* delay_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QPlainTextEdit* headers_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QPushButton* formatJson_ = nullptr;
};

} // namespace qg
