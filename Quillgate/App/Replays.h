#pragma once

#include "Model/SessionStore.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/ReplaySender.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qg {

class CertificateAuthority;
class ProxyServer;
class ProxyState;

// Replay and Edit and Resend: a captured request (live or imported from a HAR file) sent again
// through the proxy's own listener as a new live transaction, so it takes the path of any
// client's request (focus, allow list, mock rules) and the origin gets the original bytes. An
// https request goes through a CONNECT with TLS inside: for a host the proxy decrypts, the
// proxy's leaf is checked against the application's root and the replay is recorded decrypted;
// for any other host the tunnel carries the origin's own certificate, checked as the proxy
// checks an origin's, and the replay is only a tunnel row (notice() says so). HTTP/1.1 is the
// only protocol offered inside, so a request recorded over HTTP/2 goes as HTTP/1.1 (its mark
// notes it). The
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
        // How it was sent, where that differs from the original ("Sent as HTTP/1.1 …").
        QStringList notes;
    };

    // The proxy's listening port now; nothing while it is stopped.
    using PortSource = std::function<std::optional<std::uint16_t>()>;

    // state: the configuration the proxy decides focus by; authority: the root the proxy's
    // leaves chain to (null: nothing is decrypted).
    Replays(SessionStore& session,
            std::shared_ptr<ProxyServer> server,
            QThreadPool& pool,
            PortSource port,
            std::shared_ptr<ProxyState> state,
            std::shared_ptr<CertificateAuthority> authority,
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
    // Something the user should know about a replay that was sent (it went through a tunnel).
    void notice(const QString& message);

  private:
    // How an https request is sent: decrypted by the proxy or tunnelled to the origin.
    ReplayTunnel tunnelFor(const CapturedRequest& request) const;
    bool send(const HTTPTransaction& original, CapturedRequest request, QStringList changes);

    SessionStore& session_;
    std::shared_ptr<ProxyServer> server_;
    QThreadPool& pool_;
    PortSource port_;
    std::shared_ptr<ProxyState> state_;
    std::shared_ptr<CertificateAuthority> authority_;
    std::map<Uuid, Mark> marks_;
};

} // namespace qg
