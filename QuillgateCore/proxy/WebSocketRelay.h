#pragma once

#include "QuillgateCore/inspect/WebSocketFrameReader.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <chrono>
#include <memory>
#include <string>

namespace qg {

// A WebSocket after its 101: the client's and the origin's connections relay bytes both ways,
// unchanged, with the tunnel's back-pressure (a side is read only while the other can take
// writes), while a frame reader per direction records the messages into the transaction. The
// record completes when either side closes: completed once a close frame was seen, failed
// otherwise (the peer vanished), with every message kept within the connection's budget.
//
// Ends: a side that ends its input has its end passed on, and both connections are closed
// kCloseGrace later if they are still open (a WebSocket has no use for a half-open
// connection, and a peer that does not close must not hold its partner); a reset passes on as
// a reset.
//
// Threads and lifetime: both connections run on one loop. Each channel owns its side's
// handler, which holds the relay; the relay knows the sides only weakly, so it goes once both
// channels have let go of their handlers.
class WebSocketRelay final : public std::enable_shared_from_this<WebSocketRelay>
{
  public:
    static constexpr std::chrono::milliseconds kCloseGrace{500};

    // Installs the relay on both channels and starts reading them. The record is open, with
    // the 101 as its response; clientBytes and originBytes were read from each behind the
    // handshake and are relayed first.
    static void start(const std::shared_ptr<net::Channel>& client,
                      std::string clientBytes,
                      const std::shared_ptr<net::Channel>& origin,
                      std::string originBytes,
                      TransactionRecorder recorder,
                      bool perMessageDeflate);

    ~WebSocketRelay();
    WebSocketRelay(const WebSocketRelay&) = delete;
    WebSocketRelay& operator=(const WebSocketRelay&) = delete;

  private:
    class Side;
    using Direction = WebSocketMessage::Direction;

    explicit WebSocketRelay(TransactionRecorder recorder);

    // A side read bytes: its reader records the messages they end.
    void observe(WebSocketFrameReader& reader, std::string_view bytes);
    // Messages recorded in this loop turn go out as one event, on the next.
    void scheduleReport(net::Channel& channel);
    void report();
    // The first side to end decides how the record ends.
    void sideEnded(Direction from, bool inFrame);
    void finish();

    TransactionRecorder recorder_;
    WebSocketBudget budget_;
    std::size_t reported_ = 0; // messages already sent in an event
    std::size_t scanned_ = 0;  // messages already looked at for a close frame
    bool reportScheduled_ = false;
    bool sawClose_ = false;
    std::optional<Direction> endedFirst_;
    bool endedInFrame_ = false;
};

} // namespace qg
