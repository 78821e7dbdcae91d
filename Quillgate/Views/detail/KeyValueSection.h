#pragma once

#include "Views/detail/DetailText.h"

#include <QWidget>

class QLabel;
class QMenu;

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

    // The text of the menu item that copies a whole pair as "name: value" ("Copy Header");
    // empty (the default) offers only "Copy Value".
    void setCopyPairText(const QString& text);
    // The grid's context menu at a point of its viewport: the text edit's own items, then for the
    // pair under the point "Copy Value" and the pair item. The caller owns it.
    QMenu* contextMenuAt(const QPoint& position);
    // The grid, which shows the pairs.
    QWidget* grid() const;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void rebuildGrid();

    QLabel* title_;
    QLabel* none_;
    SelectableText* grid_;
    KeyValuePairs pairs_;
    QString copyPairText_;
};

} // namespace qg
