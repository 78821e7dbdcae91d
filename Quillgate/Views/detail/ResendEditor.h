#pragma once

#include "Model/SessionStore.h"
#include "Views/detail/ResendEditing.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QComboBox;

class QMenu;

namespace qg {

class AppModel;

// "Edit and Resend…": method, URL, headers and body of a captured request, in the mock editor's
// parts (header lines, the body field with Format JSON); a binary body is kept as it was, with a
// note, unless replaced from a file. Send hands the edited request to the model's replays and
// closes; a field that describes no request says why and stays open. Main thread only; the
// transaction it edits is held for the dialog's life.
class ResendEditor final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResendEditor)

  public:
    ResendEditor(AppModel& model, TransactionPtr original, QWidget* parent = nullptr);

    // For the tests and the screenshots.
    QComboBox* methodField() const noexcept { return method_; }
    QLineEdit* urlField() const noexcept { return url_; }
    QPlainTextEdit* headersEditor() const noexcept { return headers_; }
    QPlainTextEdit* bodyEditor() const noexcept { return body_; }
    QPushButton* sendButton() const noexcept { return send_; }
    QLabel* errorLabel() const noexcept { return error_; }

    // Reads the fields, and sends when they describe a request.
    void send();

  private:
    void replaceBodyFromFile();
    void showBinaryNote();

    AppModel& model_;
    TransactionPtr original_;
    ResendEditing::Fields fields_; // the binary body kept between edits
    QComboBox* method_ = nullptr;
    QLineEdit* url_ = nullptr;
    QPlainTextEdit* headers_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QLabel* binaryNote_ = nullptr;
    QPushButton* formatJson_ = nullptr;
    QPushButton* fromFile_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* send_ = nullptr;
};

// Adds "Replay" and "Edit and Resend…" for a live transaction to a menu, both off with the
// reason as their tooltip when the model refuses to send it. The editor opens over the window
// of editorParent (while it lives).
void addReplayActions(QMenu* menu,
                      AppModel& model,
                      TransactionPtr transaction,
                      QWidget* editorParent);

} // namespace qg
