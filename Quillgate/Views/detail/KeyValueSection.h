#pragma once

#include "Views/detail/DetailText.h"

#include <QWidget>

class QLabel;

namespace qg {

class SelectableText;

// A titled list of name and value pairs (query items, headers): the title, "None" when there
// are no pairs, else a two-column grid with the names right-aligned and the values selectable
// and wrapping anywhere. Main thread only.
class KeyValueSection final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(KeyValueSection)

  public:
    explicit KeyValueSection(QWidget* parent = nullptr);
    ~KeyValueSection() override;

    void setContent(const QString& title, const KeyValuePairs& pairs);

    QString title() const;
    bool showsNone() const;
    // The pairs as the grid shows them, read back from the grid itself.
    KeyValuePairs shownPairs() const;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void rebuildGrid();

    QLabel* title_;
    QLabel* none_;
    SelectableText* grid_;
    KeyValuePairs pairs_;
};

} // namespace qg
