#pragma once

#include <string_view>

namespace qg {

// The work that answers one request of a client connection: a forwarded request, a mock rule's
// answer, the certificate page or an answer Quillgate writes itself (LocalReply). The
// connection's handler holds the current one and reaches it only through this interface; the
// exchange reaches the connection only through ClientConnection, and ends its answer with
// finishResponse, abandonResponse or writeSimpleResponse.
//
// Threads and lifetime: made, started and driven on the client connection's loop. The handler
// owns the exchange while it answers and may let go of it from inside any of these calls (an
// answer that ends at once), so whoever calls start() holds a shared_ptr across the call.
class Exchange
{
  public:
    virtual ~Exchange() = default;

    // Begins the answer; called once.
    virtual void start() = 0;
    // The client connection failed, closed or sent what is not HTTP: nothing more is written,
    // and a record not yet ended ends failed with the reason.
    virtual void cancel(std::string_view reason) = 0;
    // The client's output crossed a watermark (see net::Channel::isWritable).
    virtual void clientWritabilityChanged(bool writable) = 0;
};

} // namespace qg
