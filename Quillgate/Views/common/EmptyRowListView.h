#pragma once

#include <QListView>
#include <QString>

namespace qg {

// A list in the inset style with alternating rows that shows one row of secondary text while its
// model has no rows (the sections' "No hosts yet…" and "Nothing seen yet…" rows). Main thread.
class EmptyRowListView final : public QListView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmptyRowListView)

  public:
    explicit EmptyRowListView(QWidget* parent = nullptr);
    ~EmptyRowListView() override;

    void setEmptyText(const QString& text);
    const QString& emptyText() const noexcept { return emptyText_; }
    // The text is shown exactly when this holds.
    bool showsEmptyRow() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString emptyText_;
};

} // namespace qg
