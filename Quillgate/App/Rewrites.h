#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/model/RewriteRule.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qg {

class Settings;

// The rewrite rules of the configuration and the one the Rewrites list has open. The rules live
// in the settings' configuration (so they are saved and reach the engine with it); every edit
// goes through setRewriteRules, which refuses a list whose regular expression does not compile
// and leaves everything as it was. The views only call these operations. Main thread only.
class Rewrites final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Rewrites)

  public:
    explicit Rewrites(Settings& settings, QObject* parent = nullptr);

    const std::vector<RewriteRule>& rewriteRules() const noexcept;
    // Nothing when the rules are in force (and saved shortly); else why they were refused.
    std::optional<QString> setRewriteRules(std::vector<RewriteRule> rules);
    // The rule with the same id replaced by this one.
    std::optional<QString> updateRule(const RewriteRule& rule);
    void setEnabled(const Uuid& id, bool enabled);

    const std::optional<Uuid>& selectedRewriteID() const noexcept { return selected_; }
    void setSelectedRewriteID(const std::optional<Uuid>& id);
    const RewriteRule* selectedRule() const;

    // A new rule, first in the list and selected: any method, no pattern, one header action.
    RewriteRule addRewrite();
    // The selection moves to the first rule left when the removed one was selected.
    void removeRewrite(const Uuid& id);
    // A copy named "{name} copy" with a new id, just after the rule, and selected.
    void duplicateRewrite(const Uuid& id);

    // The texts the list, the editor and the detail show: pure functions of their arguments.
    static QString kindLabel(RewriteAction::Kind kind);
    // "Map remote to https://staging.test:8443", "Set request header X-Env: staging", ...
    static QString actionSummary(const RewriteAction& action);
    // "GET  */api/*  ·  2 actions"
    static QString ruleSummary(const RewriteRule& rule);
    // The reason a regex action's pattern does not compile; nothing for every other action.
    static std::optional<QString> actionError(const RewriteAction& action);
    // One "Rewritten by {rule}" line per rule applied, then the record's note when it has one.
    static QStringList rewrittenByLines(const HTTPTransaction& transaction);

  signals:
    void rewriteRulesChanged();
    void selectedRewriteIDChanged();

  private:
    Settings& settings_;
    std::vector<RewriteRule> shown_; // as last seen, to tell a change of the rules apart
    std::optional<Uuid> selected_;
};

} // namespace qg
