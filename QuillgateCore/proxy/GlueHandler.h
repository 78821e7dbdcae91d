#pragma once

#include "QuillgateCore/net/Channel.h"

#include <functional>
#include <memory>
#include <utility>

namespace qg {

// One end of a blind tunnel: two glue handlers, one on each connection, relay bytes both ways
// without looking at them; once both are installed the channels move the bytes through kernel
// pipes (Channel::spliceInputTo) and the copy below is the fall-back. A side is read only while
// the other side can take writes, so a slow
// receiver slows the sender instead of filling memory. Half-closes are passed on; when one
// connection goes, the other is closed after sending what it already holds.
//
// Threads and lifetime: both connections run on one loop, so the pair calls each other directly.
// Each channel owns its handler, and the handler holds its channel until channelInactive or its
// removal (a half-closed connection with nothing to write has no other holder); the partner is
// known only weakly.
class GlueHandler final : public net::ChannelHandler,
                          public std::enable_shared_from_this<GlueHandler>
{
  public:
    static std::pair<std::shared_ptr<GlueHandler>, std::shared_ptr<GlueHandler>> matchedPair();

    // Called once when this handler's connection has closed.
    void setOnInactive(std::function<void()> onInactive) { onInactive_ = std::move(onInactive); }

    void handlerAdded(net::Channel& channel) override;
    void handlerRemoved(net::Channel& channel) override;
    void channelRead(net::Channel& channel, std::string_view data) override;
    void readComplete(net::Channel& channel) override;
    void inputClosed(net::Channel& channel) override;
    void writabilityChanged(net::Channel& channel, bool writable) override;
    void errorCaught(net::Channel& channel, const Error& error) override;
    void channelInactive(net::Channel& channel) override;

    bool pendingRead() const noexcept { return pendingRead_; }

  private:
    std::shared_ptr<net::Channel> partnerChannel() const;

    std::weak_ptr<GlueHandler> partner_;
    std::shared_ptr<net::Channel> context_;
    bool pendingRead_ = false;
    std::function<void()> onInactive_;
};

} // namespace qg
