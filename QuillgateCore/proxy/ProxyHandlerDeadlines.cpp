#include "QuillgateCore/proxy/ProxyHandler.h"

// The two deadlines a client connection lives under: a request head must end within the run's
// requestHeadTimeout of its first byte (a client trickling a head byte by byte would otherwise
// hold its descriptor for ever), and a connection with nothing to do is closed after the run's
// idleConnectionTimeout, or earlier, oldest first, when the process runs short of descriptors
// (the listener asks each loop for its oldest idle connections). A body being received is
// bound by neither: its pace is the client's. Tunnels never enter these lists: their handlers
// are not ProxyHandlers, and handing over takes this one out.
namespace qg {

void ProxyHandler::reviewDeadline()
{
    if (!context_ || !isReading()) {
        stopDeadline();
        return;
    }
    net::EventLoop& loop = context_->eventLoop();
    // While reads are held back by us (a full queue, a client that does not take its answers)
    // the rest of a head cannot arrive; its clock starts again once reading resumes.
    if (decoder_.readingHead() && !context_->readsPaused()) {
        if (waiting_ != Waiting::head) {
            loop.readDeadlines().add(deadline_, runtime_->requestHeadTimeout());
            waiting_ = Waiting::head;
        }
        return;
    }
    const bool nothingToDo = state_ == State::idle && !decoder_.readingHead() && !pending_ &&
                             queue_.empty() && parked_.empty() && !exchange_;
    if (nothingToDo) {
        if (waiting_ != Waiting::idle) {
            loop.idleConnections().add(deadline_, runtime_->idleConnectionTimeout());
            waiting_ = Waiting::idle;
        }
        return;
    }
    stopDeadline();
}

void ProxyHandler::stopDeadline()
{
    deadline_.unlink();
    waiting_ = Waiting::none;
}

void ProxyHandler::deadlinePassed()
{
    const Waiting why = std::exchange(waiting_, Waiting::none);
    if (!context_)
        return;
    if (why == Waiting::idle)
        closeIdle();
    else if (why == Waiting::head)
        refuseSlowHead();
}

void ProxyHandler::closeIdle()
{
    if (state_ != State::idle)
        return;
    moveTo(State::closing);
    // Nothing is owed to the client, so the descriptor is let go at once rather than after a
    // linger (the point, when descriptors run short). An answer still on its way out (a client
    // slow to read its last response) is sent first.
    if (context_->pendingOutputBytes() > 0)
        context_->close();
    else
        context_->abort();
}

void ProxyHandler::refuseSlowHead()
{
    if (!isReading())
        return;
    context_->pauseReads();
    parked_.clear();
    last_ = HeadTimedOut{};
    endIntake();
}

} // namespace qg
