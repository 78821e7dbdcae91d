/*
 * Presents the rewrite rules as a flat list under the role numbers of the mock rule model, filling
 * each role with text made for a rewrite. It answers from its own copy of the rules, and follow()
 * replaces that copy on rewriteRulesChanged, choosing between a data change and a reset by
 * comparing ids in order.
 */
#include "Views/mocks/models/RewriteRuleListModel.h"

#include "App/Rewrites.h"
#include "Views/mocks/models/MockRuleListModel.h"

#include <algorithm>

namespace qg {

RewriteRuleListModel::RewriteRuleListModel(Rewrites& rewrites, QObject* parent)
    : QAbstractListModel(parent), rewrites_(rewrites), rows_(rewrites.rewriteRules())
{
    connect(&rewrites_, &Rewrites::rewriteRulesChanged, this, &RewriteRuleListModel::follow);
}

int RewriteRuleListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RewriteRuleListModel::data(const QModelIndex& index, int role) const
{
    // rule() does the bounds check for this method, so a null here covers every bad index.
    const RewriteRule* r = rule(index);
    if (!r)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return r->name.empty() ? QStringLiteral("Untitled rewrite")
                               : QString::fromStdString(r->name);
    // One line for each action, in rule order; a rule without actions gives an empty string.
    case Qt::ToolTipRole: {
        QStringList lines;
        for (const RewriteAction& action : r->actions)
            lines << Rewrites::actionSummary(action);
        return lines.join('\n');
    }
    case Qt::AccessibleTextRole:
        return Rewrites::ruleSummary(*r);
    case MockRuleListModel::IdRole:
        return QString::fromStdString(r->id.toString());
    case MockRuleListModel::MethodRole:
        return QString::fromStdString(r->method);
    case MockRuleListModel::PatternRole:
        return r->urlPattern.empty() ? QStringLiteral("No URL pattern")
                                     : QString::fromStdString(r->urlPattern);
    // The role carries the number of actions as words: "0 actions", "1 action", "3 actions".
    case MockRuleListModel::StatusRole: {
        const auto count = static_cast<int>(r->actions.size());
        return count == 1 ? QStringLiteral("1 action") : QStringLiteral("%1 actions").arg(count);
    }
    case MockRuleListModel::EnabledRole:
        return r->isEnabled;
    default:
        return {};
    }
}

// The pointer leads into rows_ and holds only until the next follow(), which overwrites the
// vector. Copy what is needed beyond that.
const RewriteRule* RewriteRuleListModel::rule(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size()))
        return nullptr;
    return &rows_[static_cast<std::size_t>(index.row())];
}

int RewriteRuleListModel::row(const Uuid& id) const
{
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == id)
            return static_cast<int>(i);
    }
    return -1;
}

void RewriteRuleListModel::follow()
{
    const std::vector<RewriteRule>& next = rewrites_.rewriteRules();
    // The sizes are compared first because std::equal reads as many elements from rows_ as next
    // has.
    const bool sameIds =
        next.size() == rows_.size() &&
        std::equal(next.begin(),
                   next.end(),
                   rows_.begin(),
                   [](const RewriteRule& a, const RewriteRule& b) { return a.id == b.id; });
    if (!sameIds) {
        // A reset drops the view's current row and selection, so the view has to set them again
        // afterwards.
        beginResetModel();
        rows_ = next;
        endResetModel();
        return;
    }
    rows_ = next;
    // All rows are reported without checking which differ. An empty list has no first or last
    // index to report.
    if (!rows_.empty())
        Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
}

} // namespace qg
