#include "App/Replays.h"

#include "App/BackgroundJob.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/proxy/ReplaySender.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <QDateTime>
#include <QMetaObject>
#include <chrono>

namespace qg {
namespace {

// Past the proxy's own limits for a slow origin; only the sending thread waits this long.
constexpr std::chrono::seconds kAnswerTimeout{300};

QString toQString(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString headerLine(const HTTPHeader& header)
{
    return toQString(header.name) + QStringLiteral(": ") + toQString(header.value);
}

const HTTPHeader* findHeader(const HeaderList& headers, const std::string& name)
{
    for (const HTTPHeader& header : headers)
        if (QString::compare(toQString(header.name), toQString(name), Qt::CaseInsensitive) == 0)
            return &header;
    return nullptr;
}

} // namespace

Replays::Replays(SessionStore& session,
                 std::shared_ptr<ProxyServer> server,
                 QThreadPool& pool,
                 PortSource port,
                 std::shared_ptr<ProxyState> state,
                 std::shared_ptr<CertificateAuthority> authority,
                 QObject* parent)
    : QObject(parent), session_(session), server_(std::move(server)), pool_(pool),
      port_(std::move(port)), state_(std::move(state)), authority_(std::move(authority))
{
}

std::optional<QString> Replays::refusal(const HTTPTransaction& transaction) const
{
    if (transaction.kind.isTunnel() || transaction.request.method == "CONNECT")
        return QStringLiteral("A tunnel has no request to send again.");
    if (transaction.webSocket)
        return QStringLiteral("A WebSocket cannot be replayed.");
    if (transaction.request.scheme != "http" && transaction.request.scheme != "https")
        return QStringLiteral("Only http and https requests can be sent again.");
    return std::nullopt;
}

bool Replays::replay(const Uuid& originalId)
{
    const TransactionPtr original = session_.transaction(originalId);
    if (!original)
        return false;
    return send(*original, original->request, {});
}

bool Replays::resend(const Uuid& originalId, CapturedRequest edited)
{
    const TransactionPtr original = session_.transaction(originalId);
    if (!original)
        return false;
    QStringList changed = changes(original->request, edited);
    return send(*original, std::move(edited), std::move(changed));
}

bool Replays::send(const HTTPTransaction& original, CapturedRequest request, QStringList changes)
{
    if (auto why = refusal(original)) {
        Q_EMIT failed(*why);
        return false;
    }
    // The edited URL may name another scheme.
    const bool secure = request.scheme == "https";
    if (!secure && request.scheme != "http") {
        Q_EMIT failed(QStringLiteral("Only http and https requests can be sent again."));
        return false;
    }
    // Asked at the send, not in refusal(): the menus do not change while the proxy restarts.
    const std::optional<std::uint16_t> listening = server_ && port_ ? port_() : std::nullopt;
    if (!listening) {
        Q_EMIT failed(QStringLiteral("The request was not sent again: the proxy is not running."));
        return false;
    }
    const std::uint16_t port = *listening;
    Mark mark{original.id, markText(original), std::move(changes), {}};
    if (original.protocol != kHttp11Protocol)
        mark.notes << QStringLiteral("Sent as HTTP/1.1: the original came over %1.")
                          .arg(toQString(original.protocol));
    std::optional<ReplayTunnel> tunnel;
    if (secure) {
        tunnel = tunnelFor(request);
        if (tunnel->proxyRootPEM.empty())
            Q_EMIT notice(QStringLiteral("%1 is not a focused host: the replay went through a "
                                         "tunnel and is not recorded as decrypted.")
                              .arg(toQString(request.host)));
    }
    auto replays = server_->replayConnections();
    std::string bytes = secure ? tunnelRequestBytes(request) : proxyRequestBytes(request);
    // The engine's loop reports the new transaction; the mark is set on the main thread, before
    // or after the store has the record, and the views ask for it when they draw.
    auto onTransaction = [this, mark](const Uuid& id) {
        QMetaObject::invokeMethod(
            this,
            [this, mark, id] {
                marks_[id] = mark;
                Q_EMIT marked(id);
            },
            Qt::QueuedConnection);
    };
    runInBackground(
        pool_,
        this,
        [port, replays, bytes = std::move(bytes), onTransaction, tunnel]()
            -> std::optional<QString> {
            auto failure =
                sendThroughProxy(port, bytes, *replays, onTransaction, kAnswerTimeout, tunnel);
            if (!failure)
                return std::nullopt;
            return toQString(failure->description());
        },
        [this](std::optional<QString> failure) {
            if (failure)
                Q_EMIT failed(QStringLiteral("The request was not sent again: ") + *failure);
        });
    return true;
}

ReplayTunnel Replays::tunnelFor(const CapturedRequest& request) const
{
    ReplayTunnel tunnel{request.host, request.port, {}, true};
    // The snapshot the proxy's next CONNECT reads too: the sender expects what the proxy does.
    if (state_) {
        const auto configuration = state_->configurationSnapshot();
        tunnel.verifyOrigin = configuration->verifyUpstreamCertificates;
        if (authority_ && configuration->shouldDecrypt(request.host))
            tunnel.proxyRootPEM = authority_->rootCertificatePEM();
    }
    return tunnel;
}

const Replays::Mark* Replays::mark(const Uuid& transactionId) const
{
    auto found = marks_.find(transactionId);
    return found == marks_.end() ? nullptr : &found->second;
}

bool Replays::selectOriginal(const Uuid& replayId)
{
    const Mark* found = mark(replayId);
    if (!found || !session_.transaction(found->originalId))
        return false;
    session_.setSelectedID(found->originalId);
    return true;
}

QString Replays::markText(const HTTPTransaction& original)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(original.startedAt.time_since_epoch())
            .count();
    const QString time =
        QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    return QStringLiteral("Replayed from %1 %2 %3")
        .arg(time, toQString(original.request.method), toQString(original.request.path));
}

QStringList Replays::changes(const CapturedRequest& original, const CapturedRequest& sent)
{
    QStringList out;
    if (original.method != sent.method)
        out << QStringLiteral("Method changed: %1 → %2")
                   .arg(toQString(original.method), toQString(sent.method));
    if (original.urlString() != sent.urlString())
        out << QStringLiteral("URL changed: %1 → %2")
                   .arg(toQString(original.urlString()), toQString(sent.urlString()));
    for (const HTTPHeader& header : sent.headers)
        if (!findHeader(original.headers, header.name))
            out << QStringLiteral("Header added: ") + headerLine(header);
    for (const HTTPHeader& header : original.headers)
        if (!findHeader(sent.headers, header.name))
            out << QStringLiteral("Header removed: ") + toQString(header.name);
    for (const HTTPHeader& header : original.headers) {
        const HTTPHeader* now = findHeader(sent.headers, header.name);
        if (now && findHeader(original.headers, header.name) == &header &&
            now->value != header.value)
            out << QStringLiteral("Header changed: %1: %2 → %3")
                       .arg(toQString(header.name), toQString(header.value), toQString(now->value));
    }
    if (original.body.view() != sent.body.view())
        out << QStringLiteral("Body changed: %1 → %2 bytes")
                   .arg(original.body.size())
                   .arg(sent.body.size());
    return out;
}

} // namespace qg
