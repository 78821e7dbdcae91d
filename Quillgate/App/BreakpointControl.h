#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/Breakpoints.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace qg {

class ProxyServer;
class Settings;

// The window's side of breakpoints. The rules live in the configuration (so the engine matches
// them on its loops and the state file keeps them) and are assigned through the settings; the
// one the Breakpoints list has open is kept here. A paused exchange is answered through the
// engine's registry, which posts the answer to the exchange's loop: nothing here waits.
//
// Main thread only.
class BreakpointControl final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BreakpointControl)

  public:
    BreakpointControl(Settings& settings,
                      std::shared_ptr<ProxyServer> server,
                      QObject* parent = nullptr);

    const std::vector<BreakpointRule>& rules() const;
    void setRules(std::vector<BreakpointRule> rules);
    // A new rule, first in the list and selected: enabled and pausing requests, but with no URL
    // yet it matches nothing (as a new mock rule), so adding one holds up no traffic.
    BreakpointRule addRule();
    // The rule with the same id replaced; nothing when there is none.
    void updateRule(const BreakpointRule& rule);
    // The selection moves to the first rule left when the removed one was selected.
    void removeRule(const Uuid& id);
    const std::optional<Uuid>& selectedRuleID() const noexcept { return selected_; }
    void setSelectedRuleID(const std::optional<Uuid>& id);

    // Where the transaction waits now; nothing when it is not paused.
    static std::optional<BreakpointTrace::Stage> pausedAt(const HTTPTransaction& transaction);
    // "Request paused" / "Response paused": the badge and the editor's title.
    static QString pausedText(BreakpointTrace::Stage stage);

    // The answers. False (and failed()) when the exchange no longer waits: answered already,
    // timed out, its client gone, or the proxy stopped.
    bool continueWith(const Uuid& id, CapturedRequest edited);
    bool continueWith(const Uuid& id, CapturedResponse edited);
    bool continueUnchanged(const Uuid& id);
    bool abort(const Uuid& id);

  signals:
    void rulesChanged();
    void selectedRuleIDChanged();
    void failed(const QString& message);

  private:
    bool answer(const Uuid& id, BreakpointAnswer answer);

    Settings& settings_;
    std::shared_ptr<ProxyServer> server_;
    std::optional<Uuid> selected_;
};

} // namespace qg
