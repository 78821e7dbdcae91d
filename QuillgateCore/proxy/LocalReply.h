#pragma once

#include "QuillgateCore/http/RequestTarget.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/Exchange.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

class ClientConnection;

// Every answer Quillgate writes itself, in place of the origin's: a plain-text answer with the
// status and the text (ClientConnection::writeSimpleResponse). The refusals of a request (403
// outside the allow list, 421 misdirected, 413 and 503 past the body bounds, 431, 505, 408) and
// of a CONNECT (403, 508, 502) all leave through it.
//
// Whether it is recorded is the maker's call, made once: with a started recorder, the record
// ends failed (by default with the answer's text) just before the answer is written; without
// one nothing is reported. Malformed input gets no LocalReply: no answer could be framed for it.
//
// Threads and lifetime: on the client connection's loop; start() writes the whole answer, so
// the reply may be made on the stack by a caller that holds the connection.
class LocalReply final : public Exchange
{
  public:
    struct Answer
    {
        std::int64_t status = 0;
        std::string text;
        bool closeAfter = false;
    };
    // How a recorded reply's record ends.
    struct Record
    {
        TransactionRecorder recorder;
        std::optional<std::string> failure; // the reason recorded; the answer's text without one
        bool atStart = false;               // refused before any work: ends when it started
    };

    // Unrecorded.
    LocalReply(std::weak_ptr<ClientConnection> client, Answer answer);
    LocalReply(std::weak_ptr<ClientConnection> client, Answer answer, Record record);

    void start() override;
    // Nothing is pending once start() has run; a record still open ends failed.
    void cancel(std::string_view reason) override;
    void clientWritabilityChanged(bool) override {}

    // The texts of the answers above whose words depend on the run's limits.
    //
    // 413: "Quillgate holds request bodies up to {limit} in memory", the limit written by
    // requestLimitText.
    static std::string requestTooLargeText(std::int64_t limit);
    // A byte count in whole GiB, MiB or KiB when it is an exact multiple of one, else in bytes:
    // "1 GiB", "512 KiB", "1000 bytes", "1 byte".
    static std::string requestLimitText(std::int64_t limit);
    // 503: a body that would take the run's connections together past
    // maxTotalRequestBodyBytes.
    static constexpr std::string_view kTooManyBodiesText =
        "Quillgate is holding too many request bodies right now; try again";
    // 408: a head that took longer than the run's requestHeadTimeout.
    static std::string headTimedOutText(std::chrono::seconds timeout);
    // 421: in a decrypted tunnel, a target naming another scheme, host or port
    // (Dispatcher::isMisdirected); forwarded, it would leave in cleartext for a host the client
    // never opened a tunnel to.
    static std::string misdirectedText(const CapturedRequest& captured,
                                       const http::Authority& tunnel);

  private:
    std::weak_ptr<ClientConnection> client_;
    Answer answer_;
    Record record_;
};

} // namespace qg
