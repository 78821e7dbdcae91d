#pragma once

#include "Model/SessionStore.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/Models.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qg {

class ProxyServer;

// Replay and Edit and Resend: a captured request (live or imported from a HAR file) sent again
// through the proxy's own listener as a new live transaction, so it takes the path of any
// client's request (focus, allow list, mock rules) and the origin gets the original bytes. The
// engine reports which transaction the replay became; this part keeps, per such transaction,
// the mark the table and the detail show ("Replayed from {time} {method} {path}"), the original
// it selects, and, for an edited request, what was changed. Marks are kept for this run only.
//
// Main thread only. The send itself runs on the model's pool (it blocks until the proxy has
// answered); the pool's owner waits for it before this object goes.
class Replays final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Replays)

  public:
    struct Mark
    {
        Uuid originalId;
        QString text;        // "Replayed from 14:03:21 GET /items?page=2"
        QStringList changes; // empty for a replay sent as captured
    };

    // The proxy's listening port now; nothing while it is stopped.
    using PortSource = std::function<std::optional<std::uint16_t>()>;

    Replays(SessionStore& session,
            std::shared_ptr<ProxyServer> server,
            QThreadPool& pool,
            PortSource port,
            QObject* parent = nullptr);

    // Why this transaction cannot be sent again ("A tunnel has no request to send again."),
    // nothing when it can. Checked by the views to enable the actions, and by replay(); a
    // stopped proxy is told by failed() when the request is sent.
    std::optional<QString> refusal(const HTTPTransaction& transaction) const;

    // The captured request again, exactly. False (with failed()) when it cannot be sent.
    bool replay(const Uuid& originalId);
    // An edited copy of the request; its mark lists what differs from the original.
    bool resend(const Uuid& originalId, CapturedRequest edited);

    // The mark of a transaction that is a replay; null for any other.
    const Mark* mark(const Uuid& transactionId) const;
    // Selects the original of a replay in the traffic table; false when it is no longer there.
    bool selectOriginal(const Uuid& replayId);

    // What an edited request changes, one line each, in this order: method, URL, headers added,
    // removed, changed (by name, ignoring case; the first of repeated names), body.
    static QStringList changes(const CapturedRequest& original, const CapturedRequest& sent);
    static QString markText(const HTTPTransaction& original);

  signals:
    // A transaction became known as a replay (its row and detail should show the mark).
    void marked(const qg::Uuid& transactionId);
    // A replay could not be sent, or the proxy gave no answer to it.
    void failed(const QString& message);

  private:
    bool send(const HTTPTransaction& original, CapturedRequest request, QStringList changes);

    SessionStore& session_;
    std::shared_ptr<ProxyServer> server_;
    QThreadPool& pool_;
    PortSource port_;
    std::map<Uuid, Mark> marks_;
};

} // namespace qg
