#pragma once

#include "QuillgateCore/model/RewriteRule.h"

#include <QAbstractListModel>
#include <vector>

namespace qg {

class Rewrites;

// The Rewrites list: one row per rewrite rule, in list order, with the roles of the mock list
// (MockRuleListModel::Role), so the same delegate paints both: the name, the method and pattern
// line, the action count where a mock shows its status, and whether the rule is on. Follows
// rewriteRules with data changes while the ids stay in place, else a reset (the list is short
// and the view puts its selection back from selectedRewriteID). Main thread only.
class RewriteRuleListModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RewriteRuleListModel)

  public:
    explicit RewriteRuleListModel(Rewrites& rewrites, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The rule of a row, or null for an invalid index.
    const RewriteRule* rule(const QModelIndex& index) const;
    int row(const Uuid& id) const;

  private:
    void follow();

    Rewrites& rewrites_;
    std::vector<RewriteRule> rows_;
};

} // namespace qg
