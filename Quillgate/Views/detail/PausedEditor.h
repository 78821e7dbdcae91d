#pragma once

#include "Model/SessionStore.h"
#include "Views/detail/PausedEditing.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qg {

class AppModel;

// The detail of an exchange paused at a breakpoint: the held request (method, URL, headers,
// body) or response (status, headers, body) as an editor, with "Continue" (send the edit),
// "Continue unchanged" and "Abort". The answer goes through the application model's
// breakpoint controller; the detail shows the record as usual once the exchange goes on.
// Main thread only.
class PausedEditor final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PausedEditor)

  public:
    explicit PausedEditor(AppModel& model, QWidget* parent = nullptr);

    // Fills the fields from the paused transaction; the same pause again keeps what the user
    // typed.
    void setTransaction(const TransactionPtr& transaction);

    void continueEdited();
    void continueUnchanged();
    void abort();

    // For the tests and the screenshots.
    QLabel* titleLabel() const noexcept { return title_; }
    QComboBox* methodField() const noexcept { return method_; }
    QLineEdit* urlField() const noexcept { return url_; }
    QLineEdit* statusField() const noexcept { return status_; }
    QPlainTextEdit* headersEditor() const noexcept { return headers_; }
    QPlainTextEdit* bodyEditor() const noexcept { return body_; }
    QLabel* errorLabel() const noexcept { return error_; }
    QPushButton* continueButton() const noexcept { return continue_; }
    QPushButton* unchangedButton() const noexcept { return unchanged_; }
    QPushButton* abortButton() const noexcept { return abort_; }

  private:
    void showError(const QString& text);

    AppModel& model_;
    TransactionPtr transaction_;
    BreakpointTrace::Stage stage_ = BreakpointTrace::Stage::none;
    ResendEditing::Fields requestFields_;
    PausedEditing::ResponseFields responseFields_;
    QLabel* title_;
    QLabel* rule_;
    QWidget* requestLine_;
    QComboBox* method_;
    QLineEdit* url_;
    QWidget* statusLine_;
    QLineEdit* status_;
    QPlainTextEdit* headers_;
    QPlainTextEdit* body_;
    QLabel* binaryNote_;
    QLabel* error_;
    QPushButton* continue_;
    QPushButton* unchanged_;
    QPushButton* abort_;
};

} // namespace qg
