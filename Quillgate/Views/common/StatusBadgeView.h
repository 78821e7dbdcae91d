#pragma once

#include <QWidget>

class QPainter;

namespace qg {

struct HTTPTransaction;

// The status badge: the label in a small semibold monospaced font, in the badge colour, on a
// rounded rectangle of the same colour at 18 % opacity. paint() serves table delegates (no
// widget per cell); the widget serves the detail header.
namespace StatusBadge {
QFont font(const QFont& base);
// The badge's size for its label in that font: 6 points of horizontal and 2 of vertical padding.
QSize sizeHint(const HTTPTransaction& transaction, const QFont& base);
// Draws the badge centred vertically at the left of rect.
void paint(QPainter& painter,
           const QRect& rect,
           const HTTPTransaction& transaction,
           const QPalette& palette,
           const QFont& base);
} // namespace StatusBadge

class StatusBadgeView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusBadgeView)

  public:
    explicit StatusBadgeView(QWidget* parent = nullptr);
    ~StatusBadgeView() override;

    void setTransaction(const HTTPTransaction& transaction);
    QString label() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    struct Shown;
    std::unique_ptr<Shown> shown_;
};

} // namespace qg
