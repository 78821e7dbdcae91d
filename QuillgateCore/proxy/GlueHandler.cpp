#include "QuillgateCore/proxy/GlueHandler.h"

namespace qg {

std::pair<std::shared_ptr<GlueHandler>, std::shared_ptr<GlueHandler>> GlueHandler::matchedPair()
{
    auto first = std::make_shared<GlueHandler>();
    auto second = std::make_shared<GlueHandler>();
    first->partner_ = second;
    second->partner_ = first;
    return {first, second};
}

std::shared_ptr<net::Channel> GlueHandler::partnerChannel() const
{
    auto partner = partner_.lock();
    return partner ? partner->context_ : nullptr;
}

void GlueHandler::handlerAdded(net::Channel& channel)
{
    context_ = channel.shared_from_this();
    // Both ends are in place: from here on the bytes go from socket to socket inside the kernel,
    // and channelRead sees only what was read before (the leftover) or what the kernel cannot
    // splice. The channels keep the back-pressure, the half-closes and the resets.
    if (auto partner = partnerChannel()) {
        context_->spliceInputTo(partner);
        partner->spliceInputTo(context_);
    }
}

void GlueHandler::handlerRemoved(net::Channel&)
{
    context_.reset();
    partner_.reset();
}

void GlueHandler::channelRead(net::Channel& channel, std::string_view data)
{
    auto partner = partnerChannel();
    if (!partner) {
        return;
    }
    partner->write(Bytes(data));
    // Stop taking more from this side until the other side drains below its low watermark.
    if (!partner->isWritable() && !pendingRead_) {
        pendingRead_ = true;
        channel.pauseReads();
    }
}

void GlueHandler::readComplete(net::Channel&)
{
    if (auto partner = partnerChannel()) {
        partner->flush();
    }
}

void GlueHandler::writabilityChanged(net::Channel&, bool writable)
{
    if (!writable) {
        return;
    }
    auto partner = partner_.lock();
    if (!partner || !partner->pendingRead_) {
        return;
    }
    partner->pendingRead_ = false;
    if (auto partnerChannel = partner->context_) {
        partnerChannel->resumeReads();
    }
}

void GlueHandler::inputClosed(net::Channel&)
{
    // Half-close: the other side may still have a lot to say.
    if (auto partner = partnerChannel()) {
        partner->shutdownOutput(); // sends what is queued, then the FIN
    }
}

void GlueHandler::errorCaught(net::Channel&, const Error&)
{
    // A reset passes through as a reset: what is still queued for the other side was sent by a
    // peer that is gone, and any close that sends it first waits for a stalled receiver.
    if (auto partner = partnerChannel()) {
        partner->reset();
    }
}

void GlueHandler::channelInactive(net::Channel&)
{
    if (auto partner = partnerChannel()) {
        partner->close();
    }
    partner_.reset();
    context_.reset();
    if (auto onInactive = std::move(onInactive_)) {
        onInactive_ = nullptr;
        onInactive();
    }
}

} // namespace qg
