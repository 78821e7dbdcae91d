#pragma once

#include <QObject>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace qg {

class AppModel;
class StepCard;

// Step 6 of the setup page: where captured traffic is kept. "Keep captured traffic on disk"
// with what that means for privacy beside it, the sessions folder's limits by size and by age,
// and how much of each body is kept. A field applies on Return or when it loses focus; a value
// refused keeps the typed text with the reason under the fields, so it can be corrected. Builds
// its card on host; a child of host; main thread only.
class SessionsCard final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SessionsCard)

  public:
    SessionsCard(AppModel& model, QWidget* host);

    StepCard* card() const noexcept { return card_; }
    QCheckBox* keepOnDiskSwitch() const noexcept { return keep_; }
    QLabel* privacyText() const noexcept { return privacy_; }
    QLineEdit* maxBytesField() const noexcept { return maxBytes_; }
    QLineEdit* maxAgeField() const noexcept { return maxAge_; }
    QLineEdit* bodyLimitField() const noexcept { return bodyLimit_; }
    // The last refusal; hidden while the fields hold accepted values.
    QLabel* errorText() const noexcept { return error_; }

    void applyMaxBytes();
    void applyMaxAge();
    void applyBodyLimit();
    // Shows the settings' values in the fields that are not being edited.
    void refresh();

    static QString privacyNote();

  private:
    void refuse(const QString& reason);

    AppModel& model_;
    StepCard* card_ = nullptr;
    QCheckBox* keep_ = nullptr;
    QLabel* privacy_ = nullptr;
    QLineEdit* maxBytes_ = nullptr;
    QLineEdit* maxAge_ = nullptr;
    QLineEdit* bodyLimit_ = nullptr;
    QLabel* bodyCaption_ = nullptr;
    QLabel* error_ = nullptr;
};

} // namespace qg
