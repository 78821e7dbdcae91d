#pragma once

#include "QuillgateCore/base/Uuid.h"

#include <QWidget>

class QLabel;
class QListView;
class QMenu;
class QModelIndex;
class QStackedWidget;
class QToolButton;

namespace qg {

class AppModel;
class RewriteEditor;
class RewriteRuleListModel;

// The Rewrites list of the Mocks section, laid out as the mock list is: the rules with their
// switches and a bottom bar on the left, the selected rule's editor (or a placeholder) on the
// right. It keeps nothing of its own: the list follows rewriteRules, its selection is
// selectedRewriteID both ways, and the editor is rebuilt when the selected id changes. Main
// thread only.
class RewritesView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RewritesView)

  public:
    explicit RewritesView(AppModel& model, QWidget* parent = nullptr);

    // The row's context menu ("Duplicate", "Delete"), as the mock list has; the caller owns it.
    QMenu* contextMenu(const QModelIndex& index, QWidget* parent);

    // The parts tests and the screenshot scenes reach.
    QListView* ruleList() const noexcept { return list_; }
    QToolButton* addButton() const noexcept { return add_; }
    QToolButton* removeButton() const noexcept { return remove_; }
    QLabel* activeCount() const noexcept { return count_; }
    RewriteEditor* editor() const noexcept { return editor_; }
    QWidget* placeholder() const noexcept { return placeholder_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildListPane();
    QWidget* buildPlaceholder();
    void follow();

    AppModel& model_;
    RewriteRuleListModel* rules_ = nullptr;
    QListView* list_ = nullptr;
    QToolButton* add_ = nullptr;
    QToolButton* remove_ = nullptr;
    QLabel* count_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QWidget* placeholder_ = nullptr;
    RewriteEditor* editor_ = nullptr;
    bool following_ = false;
};

} // namespace qg
