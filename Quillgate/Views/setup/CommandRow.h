#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QToolButton;

namespace qg {

// A command the user types elsewhere: an optional note over a selectable monospaced block and a
// "Copy" button that puts exactly the command on the clipboard as plain text. Main thread only.
class CommandRow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommandRow)

  public:
    CommandRow(const QString& command,
               const std::optional<QString>& note,
               QWidget* parent = nullptr);
    ~CommandRow() override;

    void setCommand(const QString& command);
    const QString& command() const noexcept { return command_; }
    QToolButton* copyButton() const noexcept { return copy_; }

  private:
    QString command_;
    QLabel* block_ = nullptr;
    QToolButton* copy_ = nullptr;
};

} // namespace qg
