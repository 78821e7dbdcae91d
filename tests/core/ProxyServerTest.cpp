// Server life cycle, the event sink, the runtime's TLS client contexts, and many connections at
// once. The server's event-loop threads run against the test thread and several client threads,
// so this file runs under ThreadSanitizer as well.

#include "QuillgateCore/proxy/ProxyServer.h"

#include "NoNewDescriptors.h"
#include "Ports.h"
#include "ProcessProbes.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"
#include "RawClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qg::test::EventRecorder;
using qg::test::ProxyServerHarness;
using qg::test::RawClient;

qg::MockRule answerAll(std::int64_t delay = 0)
{
    return qg::MockRule{qg::Uuid::random(), "all", true, "ANY", "*", 200, {}, "ok", delay};
}

bool answered(std::uint16_t port)
{
    RawClient client(port);
    if (!client.connected() || !client.send("GET http://a.test/ HTTP/1.1\r\n\r\n"))
        return false;
    auto response = client.readResponse();
    return response && response->status == 200;
}

TEST(ProxyServer, StartingTwiceOpensNoSecondSocket)
{
    ProxyServerHarness proxy({answerAll()});
    ASSERT_TRUE(proxy.server->isRunning());
    const auto port = proxy.server->boundPort();
    ASSERT_TRUE(port && *port != 0);
    // Sockets only: the event loops and the sanitizer runtimes may open other descriptors
    // (epoll, eventfd, pipes) at any moment on their own threads.
    const std::size_t descriptors = qg::test::openSocketCount();
    EXPECT_TRUE(proxy.server->start());
    EXPECT_EQ(qg::test::openSocketCount(), descriptors);
    EXPECT_EQ(proxy.server->boundPort(), port);
    EXPECT_TRUE(answered(*port));
}

TEST(ProxyServer, ABusyPortFailsAndALaterStartOnAFreePortWorks)
{
    ProxyServerHarness proxy({answerAll()});
    proxy.server->stop();
    qg::test::PortBlocker busy;
    auto configuration = proxy.state->configuration();
    configuration.port = busy.port();
    proxy.state->setConfiguration(configuration);

    auto failed = proxy.server->start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              std::error_code(EADDRINUSE, std::system_category()).message());
    EXPECT_FALSE(proxy.server->isRunning());
    EXPECT_FALSE(proxy.server->boundPort());

    configuration.port = 0;
    proxy.state->setConfiguration(configuration);
    ASSERT_TRUE(proxy.server->start());
    EXPECT_TRUE(proxy.server->isRunning());
    EXPECT_TRUE(answered(*proxy.server->boundPort()));
}

TEST(ProxyServer, StopClosesClientConnectionsAndDropsDelayedAnswers)
{
    ProxyServerHarness proxy({answerAll(10'000)});
    const auto port = *proxy.server->boundPort();
    std::vector<RawClient> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(port);
        ASSERT_TRUE(clients.back().send("GET http://a.test/ HTTP/1.1\r\n\r\n"));
    }
    RawClient idle(port);
    ASSERT_TRUE(proxy.recorder->waitForCount(8)); // every request is waiting for its delay

    const auto before = std::chrono::steady_clock::now();
    proxy.server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "stop does not wait for the delays";
    EXPECT_FALSE(proxy.server->isRunning());
    EXPECT_FALSE(proxy.server->boundPort());
    for (auto& client : clients) {
        std::string rest;
        EXPECT_TRUE(client.waitForClose(2s, &rest));
        EXPECT_EQ(rest, "");
    }
    EXPECT_TRUE(idle.waitForClose(2s));
    // Each waiting answer's record ends once, as stopped: none is left in flight.
    const auto events = proxy.recorder->events();
    ASSERT_EQ(events.size(), 16u);
    for (std::size_t i = 8; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, qg::HTTPTransactionEvent::Type::updated);
        EXPECT_EQ(events[i].transaction.state,
                  qg::HTTPTransactionState::failed("The proxy stopped"));
    }
    EXPECT_FALSE(RawClient(port).connected()) << "nothing listens any more";

    proxy.server->stop(); // stopping a stopped server does nothing

    // And it starts again, any number of times.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(proxy.server->start());
        proxy.state->setMockRules({answerAll()});
        EXPECT_TRUE(answered(*proxy.server->boundPort()));
        proxy.server->stop();
    }
}

TEST(ProxyServer, AReplacedConsumerGetsTheLaterEvents)
{
    ProxyServerHarness proxy({answerAll()});
    const auto port = *proxy.server->boundPort();
    ASSERT_TRUE(answered(port));
    ASSERT_TRUE(proxy.recorder->waitForCount(2));

    auto second = std::make_shared<EventRecorder>();
    proxy.recorder->stopConsuming();
    second->consume(proxy.server->events());
    ASSERT_TRUE(answered(port));
    ASSERT_TRUE(second->waitForCount(2));
    EXPECT_EQ(proxy.recorder->events().size(), 2u);

    // The consumer survives a restart; an empty one removes it, and nothing is kept for later.
    proxy.server->stop();
    ASSERT_TRUE(proxy.server->start());
    ASSERT_TRUE(answered(*proxy.server->boundPort()));
    ASSERT_TRUE(second->waitForCount(4));
    proxy.server->onEvents(nullptr);
    ASSERT_TRUE(answered(*proxy.server->boundPort()));
    EXPECT_EQ(second->events().size(), 4u);

    // A consumer without use for started events is given the updated ones only.
    auto third = std::make_shared<EventRecorder>();
    second->stopConsuming();
    third->consume(proxy.server->events(), /*wantsStarted=*/false);
    ASSERT_TRUE(answered(*proxy.server->boundPort()));
    ASSERT_TRUE(answered(*proxy.server->boundPort()));
    ASSERT_TRUE(third->waitForCount(2));
    for (const auto& event : third->events())
        EXPECT_EQ(event.type, qg::HTTPTransactionEvent::Type::updated);
    // The recorders go before the harness: no wake may reach them afterwards.
    proxy.server->onEvents(nullptr);
}

TEST(ProxyServer, ManyClientsAtOnceAreAllAnsweredInOrder)
{
    ProxyServerHarness proxy({answerAll()});
    const auto port = *proxy.server->boundPort();
    constexpr int kClients = 16;
    constexpr int kRequests = 50;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            RawClient client(port);
            for (int i = 0; i < kRequests; ++i) {
                const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
                if (!client.send("GET http://a.test" + path + " HTTP/1.1\r\n\r\n"))
                    return;
                auto response = client.readResponse();
                if (!response || response->body != "ok")
                    return;
                ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), kClients * kRequests);
    ASSERT_TRUE(proxy.recorder->waitForCount(2 * kClients * kRequests));
}

TEST(ProxyServer, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers)
{
    ProxyServerHarness proxy({answerAll()});
    const auto port = *proxy.server->boundPort();
    // The socket exists before the limit drops; connecting needs no new descriptor, but the
    // server's accept (in this same process) does.
    RawClient client = RawClient::unconnected();
    ASSERT_GE(client.fd(), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // New descriptors take the lowest free number, which must stay under the limit.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const bool connected = client.connect(port);
    std::this_thread::sleep_for(400ms); // accept keeps failing meanwhile
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);

    const auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(after) - cpu(before), 150ms) << "the accept loop spun on EMFILE";

    // Descriptors are back: the waiting connection is accepted and served.
    ASSERT_TRUE(client.send("GET http://a.test/ HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.readAll();
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(ProxyRuntime, OneClientContextPerVerificationFlag)
{
    auto directory = qg::test::makeTemporaryDirectory();
    auto ca = qg::CertificateAuthority::loadOrCreate(directory, "Quillgate Root CA");
    ASSERT_TRUE(ca);
    auto state =
        std::make_shared<qg::ProxyState>(qg::ProxyConfiguration{}, std::vector<qg::MockRule>{});
    qg::ProxyRuntime runtime(state, *ca, std::make_shared<qg::EventSink>());

    auto verifying = runtime.clientTLSContext(true);
    auto again = runtime.clientTLSContext(true);
    auto lax = runtime.clientTLSContext(false);
    ASSERT_TRUE(verifying && again && lax);
    EXPECT_EQ(verifying->get(), again->get());
    EXPECT_NE(verifying->get(), lax->get());
    EXPECT_EQ(SSL_CTX_get_verify_mode(verifying->get()), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_mode(lax->get()), SSL_VERIFY_NONE);

    // Asked from several threads at once, still one context per flag.
    std::vector<std::thread> threads;
    std::vector<SSL_CTX*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = runtime.clientTLSContext(i % 2 == 0)->get(); });
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(seen[i], i % 2 == 0 ? verifying->get() : lax->get());
    std::filesystem::remove_all(directory);
}

qg::HTTPTransactionEvent eventOf(qg::HTTPTransactionEvent::Type type, std::string path)
{
    qg::HTTPTransaction transaction;
    transaction.request.path = std::move(path);
    return {type, std::move(transaction)};
}

std::vector<std::string> pathsOf(const std::vector<qg::HTTPTransactionEvent>& events)
{
    std::vector<std::string> paths;
    for (const auto& event : events)
        paths.push_back(event.transaction.request.path);
    return paths;
}

// The consumer is woken once per drain: not for every event, and not again while events it
// was woken for still wait (a partial take leaves it busy).
TEST(EventSink, TheConsumerIsWokenOncePerDrain)
{
    using Type = qg::HTTPTransactionEvent::Type;
    qg::EventSink sink;
    int wakes = 0;
    sink.setConsumer([&] { ++wakes; });
    std::vector<qg::HTTPTransactionEvent> taken;

    sink.emit(eventOf(Type::started, "/a"));
    sink.emit(eventOf(Type::updated, "/a"));
    sink.emit(eventOf(Type::started, "/b"));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(sink.take(taken, 2), 2u);
    sink.emit(eventOf(Type::updated, "/b"));
    EXPECT_EQ(wakes, 1) << "woken and not drained yet";
    EXPECT_EQ(sink.take(taken, 10), 2u);
    EXPECT_EQ(pathsOf(taken), (std::vector<std::string>{"/a", "/a", "/b", "/b"}));
    EXPECT_EQ(sink.take(taken, 10), 0u);

    sink.emit(eventOf(Type::started, "/c"));
    EXPECT_EQ(wakes, 2) << "drained, so the next event wakes again";
}

// A full queue drops a started (its updated follows) and never an updated.
TEST(EventSink, AFullQueueDropsStartedEventsOnly)
{
    using Type = qg::HTTPTransactionEvent::Type;
    qg::EventSink sink;
    sink.setConsumer([] {});
    for (std::size_t i = 0; i < qg::EventSink::kMaxQueued; ++i)
        sink.emit(eventOf(Type::started, "/filler"));
    sink.emit(eventOf(Type::started, "/dropped"));
    sink.emit(eventOf(Type::updated, "/kept"));
    std::vector<qg::HTTPTransactionEvent> taken;
    EXPECT_EQ(sink.take(taken, qg::EventSink::kMaxQueued + 2), qg::EventSink::kMaxQueued + 1);
    EXPECT_EQ(taken.back().type, Type::updated);
    EXPECT_EQ(taken.back().transaction.request.path, "/kept");
}

// A consumer behind by many batches takes the backlog in order, a batch at a time, with what
// the loops queue meanwhile after it; what a take leaves is neither lost, nor taken twice, nor
// overtaken by newer events of its lane, and it goes with the consumer when that is removed.
TEST(EventSink, ABacklogIsTakenInOrderAcrossPartialTakes)
{
    using Type = qg::HTTPTransactionEvent::Type;
    qg::EventSink sink;
    sink.setConsumer([] {});
    // All from this thread, so one lane: its order is the order of emission.
    const auto emit = [&](const std::string& prefix, int from, int to) {
        for (int i = from; i < to; ++i)
            sink.emit(eventOf(Type::updated, prefix + std::to_string(i)));
    };
    emit("/a/", 0, 3000);
    std::vector<qg::HTTPTransactionEvent> taken;
    EXPECT_EQ(sink.take(taken, 1000), 1000u);
    emit("/a/", 3000, 3500); // queued behind the 2,000 the take left
    EXPECT_EQ(sink.take(taken, 1000), 1000u);
    EXPECT_EQ(sink.take(taken, 1000), 1000u);
    emit("/a/", 3500, 4000);
    while (sink.take(taken, 700) == 700) {
    }
    EXPECT_EQ(sink.take(taken, 700), 0u);
    std::vector<std::string> expected;
    for (int i = 0; i < 4000; ++i)
        expected.push_back("/a/" + std::to_string(i));
    EXPECT_EQ(pathsOf(taken), expected);

    // What a take left is dropped with the consumer, not handed to the next one.
    emit("/b/", 0, 10);
    taken.clear();
    EXPECT_EQ(sink.take(taken, 4), 4u);
    sink.setConsumer(nullptr);
    sink.setConsumer([] {});
    emit("/b/", 10, 12);
    taken.clear();
    EXPECT_EQ(sink.take(taken, 100), 2u);
    EXPECT_EQ(pathsOf(taken), (std::vector<std::string>{"/b/10", "/b/11"}));
}

// Each loop queues in a lane of its own: events from many threads at once all arrive, each
// thread's in the order it sent them (a transaction's started before its updated), and a consumer
// that drains only when woken is never left with events waiting unseen.
TEST(EventSink, EventsFromManyThreadsArriveInEachThreadsOrder)
{
    using Type = qg::HTTPTransactionEvent::Type;
    constexpr int kThreads = 4;
    constexpr int kTransactions = 5000;
    qg::EventSink sink;
    std::mutex lock;
    std::condition_variable woken;
    bool pending = false;
    sink.setConsumer([&] {
        {
            std::lock_guard guard(lock);
            pending = true;
        }
        woken.notify_one();
    });

    constexpr std::size_t kTotal = 2u * kThreads * kTransactions;
    std::vector<qg::HTTPTransactionEvent> taken;
    std::thread consumer([&] {
        // Drains only when woken, as the window and the headless command do: a lost wake leaves
        // events waiting with nobody to take them, and the count below short.
        while (taken.size() < kTotal) {
            std::unique_lock guard(lock);
            if (!woken.wait_for(guard, 20s, [&] { return pending; }))
                return;
            pending = false;
            guard.unlock();
            while (sink.take(taken, 100) == 100) {
            }
        }
    });
    std::vector<std::thread> loops;
    for (int t = 0; t < kThreads; ++t) {
        loops.emplace_back([&, t] {
            for (int i = 0; i < kTransactions; ++i) {
                const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
                sink.emit(eventOf(Type::started, path));
                sink.emit(eventOf(Type::updated, path));
            }
        });
    }
    for (auto& loop : loops)
        loop.join();
    consumer.join();

    ASSERT_EQ(taken.size(), kTotal) << "events left waiting unseen";
    std::vector<int> next(kThreads, 0);
    std::vector<bool> open(kThreads, false);
    for (const auto& event : taken) {
        const std::string& path = event.transaction.request.path;
        const auto slash = path.find('/', 1);
        const int thread = std::stoi(path.substr(1, slash - 1));
        const int index = std::stoi(path.substr(slash + 1));
        ASSERT_EQ(index, next[thread]) << path;
        if (event.type == Type::started) {
            ASSERT_FALSE(open[thread]) << path << ": started twice";
            open[thread] = true;
        } else {
            ASSERT_TRUE(open[thread]) << path << ": updated before its started";
            open[thread] = false;
            ++next[thread];
        }
    }
    std::vector<qg::HTTPTransactionEvent> rest;
    EXPECT_EQ(sink.take(rest, 10), 0u);
}

// Each loop has a lane of its own; a take merges them by when each event happened, as one
// shared queue held them, while a lane's own events keep the order they were queued in, whatever
// their times say (a record refused at its start reports its start as its completion).
TEST(EventSink, LanesAreMergedByTimeAndKeepTheirOwnOrder)
{
    using Type = qg::HTTPTransactionEvent::Type;
    const auto at = [](Type type, std::string path, int second) {
        auto event = eventOf(type, std::move(path));
        const qg::TimePoint when{std::chrono::seconds(1'000 + second)};
        if (type == Type::started)
            event.transaction.startedAt = when;
        else
            event.transaction.completedAt = when;
        return event;
    };
    struct Case
    {
        const char* name;
        std::vector<qg::HTTPTransactionEvent> first;  // from one thread
        std::vector<qg::HTTPTransactionEvent> second; // from another
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"interleaved in time",
         {at(Type::started, "/1", 1), at(Type::started, "/3", 3)},
         {at(Type::started, "/2", 2), at(Type::updated, "/4", 4)},
         {"/1", "/2", "/3", "/4"}},
        // /late's time is before /early's, yet it was queued after it on the same loop.
        {"a lane's order wins over its times",
         {at(Type::updated, "/early", 5), at(Type::updated, "/late", 0)},
         {at(Type::started, "/other", 3)},
         {"/other", "/early", "/late"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qg::EventSink sink;
        sink.setConsumer([] {});
        for (const auto* events : {&c.first, &c.second}) {
            std::thread([&] {
                for (const auto& event : *events)
                    sink.emit(event);
            }).join();
        }
        std::vector<qg::HTTPTransactionEvent> taken;
        EXPECT_EQ(sink.take(taken, 10), c.expected.size());
        EXPECT_EQ(pathsOf(taken), c.expected);
    }
}

// A batch given back goes to the lanes it came from to be freed there, never into the queue
// again: the next take finds only what was emitted since, in order, including from a thread
// that made its lane before the give-back and from one that has ended meanwhile.
TEST(EventSink, AGivenBackBatchIsNotTakenAgain)
{
    using Type = qg::HTTPTransactionEvent::Type;
    qg::EventSink sink;
    sink.setConsumer([] {});
    const auto emitFromThread = [&](std::vector<std::string> paths) {
        std::thread([&, paths] {
            for (const auto& path : paths)
                sink.emit(eventOf(Type::updated, path));
        }).join();
    };
    sink.emit(eventOf(Type::updated, "/main/1"));
    emitFromThread({"/ended/1", "/ended/2"});

    qg::EventSink::Batch batch;
    EXPECT_EQ(sink.take(batch, 10), 3u);
    EXPECT_EQ(pathsOf(batch.events), (std::vector<std::string>{"/main/1", "/ended/1", "/ended/2"}));
    // The consumer may move from what it was given, as the headless command does.
    std::string moved = std::move(batch.events[0].transaction.request.path);
    sink.giveBack(batch);
    EXPECT_TRUE(batch.events.empty());

    // This thread's next event frees what came back to its lane; nothing comes back twice.
    sink.emit(eventOf(Type::updated, "/main/2"));
    emitFromThread({"/later/1"});
    std::vector<qg::HTTPTransactionEvent> taken;
    EXPECT_EQ(sink.take(taken, 10), 2u);
    EXPECT_EQ(pathsOf(taken), (std::vector<std::string>{"/main/2", "/later/1"}));
    EXPECT_EQ(moved, "/main/1");
}

TEST(EventSink, TheWakeIsCalledWithoutALockHeld)
{
    using Type = qg::HTTPTransactionEvent::Type;
    auto sink = std::make_shared<qg::EventSink>();
    std::vector<qg::HTTPTransactionEvent> taken;
    int wakes = 0;
    // Taking from inside the wake, or removing the consumer there, would deadlock if emit held
    // a lock while it woke the consumer.
    sink->setConsumer([&] {
        ++wakes;
        sink->take(taken, 10);
    });
    sink->emit(eventOf(Type::started, "/a"));
    sink->emit(eventOf(Type::started, "/b"));
    EXPECT_EQ(wakes, 2) << "each wake drained, so each event woke";
    EXPECT_EQ(pathsOf(taken), (std::vector<std::string>{"/a", "/b"}));

    sink->setConsumer([&] {
        ++wakes;
        sink->setConsumer(nullptr);
    });
    sink->emit(eventOf(Type::started, "/c"));
    sink->emit(eventOf(Type::started, "/d"));
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(sink->take(taken, 10), 0u) << "without a consumer nothing is kept";
}

} // namespace

namespace {

TEST(ProxyServer, OutOfDescriptorsForItsEventLoopsStartFailsWithTheReason)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build also checks dynamic types, which takes a pipe (two descriptors) to
    // probe memory; with none left it reports the exception being built as a bad object.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors this test takes away";
#endif
    ProxyServerHarness proxy({answerAll()});
    proxy.server->stop();
    qg::test::NoNewDescriptors limit;
    ASSERT_TRUE(limit.active());
    const qg::Status started = proxy.server->start(); // an epoll set per loop cannot be made
    limit.restore();

    ASSERT_FALSE(started);
    EXPECT_NE(started.error().description().find("Too many open files"), std::string::npos)
        << started.error().description();
    EXPECT_FALSE(proxy.server->isRunning());
    EXPECT_FALSE(proxy.server->boundPort());
    ASSERT_TRUE(proxy.server->start()) << "descriptors are back";
    EXPECT_TRUE(answered(*proxy.server->boundPort()));
}

TEST(EventLoopGroup, AnExceptionALoopDropsIsWrittenToStandardErrorAndTheLoopGoesOn)
{
    qg::net::EventLoopGroup group(1);
    testing::internal::CaptureStderr();
    std::promise<void> ranAfter;
    group.loop(0).execute([] { throw std::runtime_error("handler ran out of luck"); });
    group.loop(0).execute([&ranAfter] { ranAfter.set_value(); });
    const bool loopWentOn = ranAfter.get_future().wait_for(5s) == std::future_status::ready;
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loopWentOn);
    EXPECT_EQ(written,
              "Quillgate: an event-loop handler failed and was skipped: handler ran out of luck\n");
}

} // namespace
