#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/Exchange.h"
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include <memory>
#include <string_view>

namespace qg {

class ClientConnection;

// A request a mock rule matched, answered from the rule: its status, headers and body, with
// "X-Quillgate-Mock" naming it, after the rule's delay. The record (kind mocked) completes with
// the answer written, or fails when the connection goes before the delay is up.
//
// Threads and lifetime: on the client connection's loop. The handler owns the exchange while it
// answers; the delay's timer holds only a weak reference to it, so a connection that has gone
// (and let go of its exchange) gets nothing.
class MockExchange final : public Exchange, public std::enable_shared_from_this<MockExchange>
{
  public:
    // The transaction has started; its record carries the request.
    MockExchange(std::weak_ptr<ClientConnection> client,
                 std::shared_ptr<const MockRule> rule,
                 TransactionRecorder recorder,
                 bool closeAfter);

    // Writes the answer, or schedules it after the rule's delay; the connection stays in flight
    // meanwhile, so later pipelined requests wait their turn.
    void start() override;
    // The delayed answer will not be written: its record ends failed with the reason.
    void cancel(std::string_view reason) override;
    void clientWritabilityChanged(bool) override {}

  private:
    void writeAnswer();

    std::weak_ptr<ClientConnection> client_;
    std::shared_ptr<const MockRule> rule_; // never null; within the request's rule snapshot
    TransactionRecorder recorder_;
    bool isHead_ = false;
    bool closeAfter_ = false;
    bool cancelled_ = false;
};

} // namespace qg
