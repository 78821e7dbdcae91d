#pragma once

#include "QuillgateCore/model/Models.h"

#include <QAbstractListModel>
#include <vector>

namespace qg {

class Mocks;

// The mocks section's rule list: one row per mock rule, in list order.
// Follows every assignment to mockRules with row inserts, removals and data changes (a reset
// only when the list was reordered), so the view's selection and scroll position stay put.
// Main thread only.
class MockRuleListModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MockRuleListModel)

  public:
    enum Role {
        IdRole = Qt::UserRole + 1, // the rule's id as text
        MethodRole,                // QString
        PatternRole,               // the pattern, or "No URL pattern"
        StatusRole,                // the status code in decimal digits
        EnabledRole,               // bool
    };

    explicit MockRuleListModel(Mocks& mocks, QObject* parent = nullptr);
    ~MockRuleListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The rule shown in a row (a copy), or nothing for an invalid index.
    std::optional<MockRule> rule(const QModelIndex& index) const;
    // The row of a rule id, or -1.
    int row(const Uuid& id) const;

  signals:
    // Around each update that follows mockRules: a view's own reaction to rows moving under
    // it (its current row moving on) is not the user's choice.
    void followStarted();
    void followFinished();

  private:
    void follow();
    void applyChanges();

    Mocks& mocks_;
    std::vector<MockRule> rows_;
};

} // namespace qg
