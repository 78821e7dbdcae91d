#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace qg {

class TrafficList;

// What the traffic table's place shows while the search text keeps none of the stored
// transactions: "No requests match "{text}"" and a "Clear" button that empties the search
// text (the switches stay). Follows the list's search text itself; the section decides when it
// is shown. Main thread only.
class EmptyFilterResult final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmptyFilterResult)

  public:
    explicit EmptyFilterResult(TrafficList& list, QWidget* parent = nullptr);
    ~EmptyFilterResult() override;

    static QString message(const QString& searchText);

    QString messageText() const;
    QPushButton* clearButton() const noexcept { return clear_; }

  protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void showText();
    void fitMessage();
    void recolour();

    TrafficList& list_;
    QLabel* symbol_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* clear_ = nullptr;
};

} // namespace qg
