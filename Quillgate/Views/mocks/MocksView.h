#pragma once

#include "QuillgateCore/base/Uuid.h"

#include <QWidget>
#include <optional>

class QLabel;
class QListView;
class QMenu;
class QModelIndex;
class QStackedWidget;
class QToolButton;

namespace qg {

class AppModel;
class MockEditor;
class MockRuleListModel;

// The Mocks section of the main window: the rule list with its bottom bar on the left, the
// editor of the selected rule (or a placeholder) on the right. It keeps nothing of its own: the
// list follows mockRules, its selection is selectedMockID both ways, and the editor is rebuilt
// whenever the selected id changes. Made anew each time the section is opened. Main thread only.
class MocksView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MocksView)

  public:
    explicit MocksView(AppModel& model, QWidget* parent = nullptr);
    ~MocksView() override;

    // The row's context menu ("Duplicate", "Delete"); the caller owns it.
    QMenu* contextMenu(const QModelIndex& index, QWidget* parent);

    // The parts tests and the screenshot scenes reach.
    QListView* ruleList() const noexcept { return list_; }
    MockRuleListModel* ruleModel() const noexcept { return rules_; }
    QToolButton* addButton() const noexcept { return add_; }
    QToolButton* removeButton() const noexcept { return remove_; }
    QLabel* activeCount() const noexcept { return count_; }
    // The editor shown, or null while the placeholder is.
    MockEditor* editor() const noexcept { return editor_; }
    QWidget* placeholder() const noexcept { return placeholder_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildListPane();
    QWidget* buildPlaceholder();
    void addNewRule();
    void toggleRule(int row);
    // Follows mockRules and selectedMockID: list selection, bottom bar, editor or placeholder.
    void follow();

    AppModel& model_;
    MockRuleListModel* rules_ = nullptr;
    QListView* list_ = nullptr;
    QToolButton* add_ = nullptr;
    QToolButton* remove_ = nullptr;
    QLabel* count_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QWidget* placeholder_ = nullptr;
    MockEditor* editor_ = nullptr;
    bool following_ = false;
};

} // namespace qg
