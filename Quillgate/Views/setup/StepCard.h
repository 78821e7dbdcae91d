#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace qg {

// One numbered step of the setup page: a badge (the number, or a white check mark on green once
// the step is done), the title, and the card's own content below. Main thread only.
class StepCard final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StepCard)

  public:
    StepCard(int number, const QString& title, QWidget* parent = nullptr);
    ~StepCard() override;

    // true shows the check mark; false and nothing show the number.
    void setDone(std::optional<bool> done);
    std::optional<bool> done() const noexcept { return done_; }
    int number() const noexcept { return number_; }
    QString title() const;

    // Where the card's body goes, 10 points under the header.
    QVBoxLayout* content() const noexcept { return content_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    class Badge;

    int number_;
    std::optional<bool> done_;
    Badge* badge_ = nullptr;
    QLabel* title_ = nullptr;
    QVBoxLayout* content_ = nullptr;
};

} // namespace qg
