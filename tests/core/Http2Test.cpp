// HTTP/2 in a decrypted tunnel, with nghttp2 as the client on loopback: each stream is answered
// as an HTTP/1.1 request would be (forwarded, mocked, refused) and recorded as HTTP/2; a stream
// the client resets mid-body ends its record and its origin connection; a client that reads one
// stream slowly holds back only that stream; the request-body bound holds per connection. With
// nghttp2 as an HTTP/2 origin too: the streams share one upstream connection, windows go back
// only as the client reads, and streams an origin refuses with GOAWAY go again elsewhere.
#include "OriginServer.h"
#include "ProcessProbes.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/tls/TlsEngine.h"
#include "RawClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qg {
namespace {

using test::OriginServer;
using test::ProxyServerHarness;
using test::RawClient;
using Step = OriginServer::Step;

ProxyConfiguration focusing(std::vector<std::string> hosts)
{
    ProxyConfiguration configuration;
    configuration.focusHosts = std::move(hosts);
    configuration.verifyUpstreamCertificates = false;
    return configuration;
}

// An HTTP/2 client through the proxy: CONNECT, TLS with ALPN "h2" over the raw socket, then an
// nghttp2 client session. Everything runs on the test's thread; pump() moves bytes until a
// condition holds or the socket has been quiet for the read wait.
class Http2Client
{
  public:
    struct Stream
    {
        int status = 0;
        std::string body;
        HeaderList trailers; // the header block after the body
        bool closed = false;
        std::uint32_t closeCode = 0;
    };

    Http2Client(ProxyServerHarness& proxy, const std::string& host, std::uint16_t port)
        : socket_(proxy.port())
    {
        const std::string authority = host + ":" + std::to_string(port);
        socket_.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        std::string answer = socket_.readUntil("\r\n\r\n");
        const auto end = answer.find("\r\n\r\n");
        connectAnswer_ = answer.substr(0, end);
        context_.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()),
                            proxy.authority->rootCertificate());
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        static const unsigned char kAlpn[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(context_.get(), kAlpn, sizeof kAlpn);
        engine_ = std::move(tls::TlsEngine::client(context_.get(), host, true)).value();
        if (end != std::string::npos)
            engine_->feed(std::string_view(answer).substr(end + 4));

        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Client::onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Client::onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Client::onClose);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Client::onFrame);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // The window is ours to open: a test can leave one stream unread.
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Http2Client() { nghttp2_session_del(session_); }

    const std::string& connectAnswer() const { return connectAnswer_; }
    std::string alpn() const { return engine_->selectedProtocol(); }

    std::int32_t request(const std::string& method,
                         const std::string& authority,
                         const std::string& path,
                         std::string body = {})
    {
        auto field = [](const std::string& name, const std::string& value) {
            return nghttp2_nv{(std::uint8_t*)name.data(),
                              (std::uint8_t*)value.data(),
                              name.size(),
                              value.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        const std::string m = ":method", s = ":scheme", a = ":authority", p = ":path",
                          https = "https", agent = "user-agent", agentValue = "h2-test";
        const nghttp2_nv fields[] = {field(m, method),
                                     field(s, https),
                                     field(a, authority),
                                     field(p, path),
                                     field(agent, agentValue)};
        uploads_.push_back(std::move(body));
        std::string* upload = &uploads_.back();
        nghttp2_data_provider provider{};
        provider.source.ptr = upload;
        provider.read_callback = [](nghttp2_session*,
                                    std::int32_t,
                                    std::uint8_t* buffer,
                                    std::size_t length,
                                    std::uint32_t* flags,
                                    nghttp2_data_source* source,
                                    void*) -> ssize_t {
            auto* rest = static_cast<std::string*>(source->ptr);
            const std::size_t n = std::min(length, rest->size());
            std::memcpy(buffer, rest->data(), n);
            rest->erase(0, n);
            if (rest->empty())
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        const bool hasBody = !upload->empty();
        return nghttp2_submit_request(
            session_, nullptr, fields, std::size(fields), hasBody ? &provider : nullptr, this);
    }

    void reset(std::int32_t id, std::uint32_t code)
    {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    }
    // Streams whose data the test reads at once (the others wait for consume()).
    void readEagerly(std::int32_t id) { eager_.push_back(id); }
    void consume(std::int32_t id)
    {
        nghttp2_session_consume_stream(session_, id, unconsumed_[id]);
        unconsumed_[id] = 0;
    }

    // Moves bytes until done() or the wait passes with nothing read; false then.
    template <typename Done> bool pump(Done done, std::chrono::milliseconds wait = kWait)
    {
        while (true) {
            const std::uint8_t* data = nullptr;
            ssize_t n;
            while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
                engine_->write(std::string_view(reinterpret_cast<const char*>(data), n));
            std::string plain;
            if (auto status = engine_->process(plain); !status) {
                error_ = status.error().message;
                return done();
            }
            if (!plain.empty())
                nghttp2_session_mem_recv(
                    session_, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
            if (std::string out = engine_->takeOutput(); !out.empty())
                socket_.send(out);
            if (nghttp2_session_want_write(session_))
                continue;
            if (done())
                return true;
            std::string in = socket_.readSome(wait);
            if (in.empty())
                return done();
            engine_->feed(in);
        }
    }

    Stream& stream(std::int32_t id) { return streams_[id]; }
    const std::string& error() const { return error_; }
    // The GOAWAY's error code, once one came.
    std::optional<std::uint32_t> goaway() const { return goaway_; }
    bool peerClosed() const { return engine_->peerClosed(); }

    static constexpr std::chrono::milliseconds kWait{10000};

  private:
    static Http2Client& of(void* user) { return *static_cast<Http2Client*>(user); }
    static int onHeader(nghttp2_session*,
                        const nghttp2_frame* frame,
                        const std::uint8_t* name,
                        std::size_t nameLength,
                        const std::uint8_t* value,
                        std::size_t valueLength,
                        std::uint8_t,
                        void* user)
    {
        Stream& stream = of(user).streams_[frame->hd.stream_id];
        const std::string n(reinterpret_cast<const char*>(name), nameLength),
            v(reinterpret_cast<const char*>(value), valueLength);
        if (n == ":status")
            stream.status = std::stoi(v);
        else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && stream.status >= 200)
            stream.trailers.push_back({n, v});
        return 0;
    }
    static int onData(nghttp2_session* session,
                      std::uint8_t,
                      std::int32_t id,
                      const std::uint8_t* data,
                      std::size_t length,
                      void* user)
    {
        Http2Client& self = of(user);
        self.streams_[id].body.append(reinterpret_cast<const char*>(data), length);
        // The connection's window is always given back; a stream's only when it is read.
        nghttp2_session_consume_connection(session, length);
        if (std::find(self.eager_.begin(), self.eager_.end(), id) != self.eager_.end())
            nghttp2_session_consume_stream(session, id, length);
        else
            self.unconsumed_[id] += length;
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user)
    {
        if (frame->hd.type == NGHTTP2_GOAWAY)
            of(user).goaway_ = frame->goaway.error_code;
        return 0;
    }
    static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user)
    {
        auto& stream = of(user).streams_[id];
        stream.closed = true;
        stream.closeCode = code;
        return 0;
    }

    RawClient socket_;
    std::string connectAnswer_;
    std::shared_ptr<SSL_CTX> context_;
    std::unique_ptr<tls::TlsEngine> engine_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    std::map<std::int32_t, std::size_t> unconsumed_;
    std::vector<std::int32_t> eager_;
    std::deque<std::string> uploads_;
    std::string error_;
    std::optional<std::uint32_t> goaway_;
};

// An HTTP/2 origin on loopback for the upstream side: TLS with ALPN "h2", one thread per
// connection, nghttp2 as the server. /large/N answers N pattern bytes (OriginServer's), pulled
// only as the proxy's window allows; every other path answers "small", and /trailers follows it
// with trailers (grpc-status 0, grpc-message "all fine"). With goawayAfter, each
// connection sends a GOAWAY once it has taken that many streams (later ones are refused).
class Http2Origin
{
  public:
    explicit Http2Origin(int goawayAfter = 0) : goawayAfter_(goawayAfter)
    {
        certificate_ = test::TestCertificate::make("origin", {"localhost"}, {});
        context_ = certificate_.serverContext();
        SSL_CTX_set_alpn_select_cb(
            context_.get(),
            [](SSL*,
               const unsigned char** out,
               unsigned char* outLength,
               const unsigned char* in,
               unsigned int inLength,
               void*) {
                static const unsigned char kH2[] = {2, 'h', '2'};
                unsigned char* selected = nullptr;
                if (SSL_select_next_proto(&selected, outLength, kH2, sizeof kH2, in, inLength) !=
                    OPENSSL_NPN_NEGOTIATED)
                    return SSL_TLSEXT_ERR_NOACK;
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            while (true) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::lock_guard lock(lock_);
                ++connections_;
                workers_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~Http2Origin()
    {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        acceptor_.join();
        for (auto& worker : workers_)
            worker.join();
    }

    std::uint16_t port() const { return port_; }
    int connections() const
    {
        std::lock_guard lock(lock_);
        return connections_;
    }
    // Streams the proxy reset with CANCEL.
    int cancelled() const
    {
        std::lock_guard lock(lock_);
        return cancelled_;
    }
    // Bytes of /large/ bodies sent so far.
    std::uint64_t largeSent() const { return largeSent_; }
    int streams() const
    {
        std::lock_guard lock(lock_);
        return streams_;
    }

  private:
    struct Stream
    {
        Http2Origin* origin = nullptr;
        std::string path;
        std::uint64_t size = 0, sent = 0;
    };
    struct Session
    {
        Http2Origin* origin;
        std::map<std::int32_t, Stream> streams;
        int taken = 0;
        std::int32_t lastAccepted = 0; // set by the GOAWAY
    };

    void serve(int fd)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(context_.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(fd);
            return;
        }
        Session state{this, {}, 0};
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks,
            [](nghttp2_session*,
               const nghttp2_frame* frame,
               const std::uint8_t* name,
               std::size_t nameLength,
               const std::uint8_t* value,
               std::size_t valueLength,
               std::uint8_t,
               void* user) {
                if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":path")
                    static_cast<Session*>(user)->streams[frame->hd.stream_id].path.assign(
                        reinterpret_cast<const char*>(value), valueLength);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) {
                auto& state = *static_cast<Session*>(user);
                if (frame->hd.type != NGHTTP2_HEADERS ||
                    !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
                    return 0;
                // Streams that came in the same read as the one the GOAWAY follows are refused,
                // as the GOAWAY says, not answered.
                if (state.lastAccepted != 0 && frame->hd.stream_id > state.lastAccepted) {
                    nghttp2_submit_rst_stream(
                        session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
                    return 0;
                }
                Stream& stream = state.streams[frame->hd.stream_id];
                stream.origin = state.origin;
                {
                    std::lock_guard lock(state.origin->lock_);
                    ++state.origin->streams_;
                }
                if (++state.taken == state.origin->goawayAfter_) {
                    state.lastAccepted = frame->hd.stream_id;
                    nghttp2_submit_goaway(session,
                                          NGHTTP2_FLAG_NONE,
                                          frame->hd.stream_id,
                                          NGHTTP2_NO_ERROR,
                                          nullptr,
                                          0);
                }
                stream.size =
                    stream.path.rfind("/large/", 0) == 0 ? std::stoull(stream.path.substr(7)) : 5;
                const std::string length = std::to_string(stream.size);
                const std::string status = ":status", ok = "200", cl = "content-length";
                const nghttp2_nv fields[] = {{(std::uint8_t*)status.data(),
                                              (std::uint8_t*)ok.data(),
                                              status.size(),
                                              ok.size(),
                                              0},
                                             {(std::uint8_t*)cl.data(),
                                              (std::uint8_t*)length.data(),
                                              cl.size(),
                                              length.size(),
                                              0}};
                nghttp2_data_provider body{};
                body.source.ptr = &stream;
                body.read_callback = [](nghttp2_session* session,
                                        std::int32_t stream_id,
                                        std::uint8_t* buffer,
                                        std::size_t most,
                                        std::uint32_t* flags,
                                        nghttp2_data_source* source,
                                        void*) -> ssize_t {
                    auto* s = static_cast<Stream*>(source->ptr);
                    const std::size_t n = std::min<std::uint64_t>(most, s->size - s->sent);
                    const std::string bytes = s->path.rfind("/large/", 0) == 0
                                                  ? OriginServer::patternBytes(s->sent, n)
                                                  : std::string("small").substr(s->sent, n);
                    std::memcpy(buffer, bytes.data(), n);
                    s->sent += n;
                    if (s->path.rfind("/large/", 0) == 0)
                        s->origin->largeSent_ += n;
                    if (s->sent == s->size)
                        *flags |= NGHTTP2_DATA_FLAG_EOF;
                    if (s->sent == s->size && s->path == "/trailers") {
                        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                        const std::string status = "grpc-status", zero = "0",
                                          message = "grpc-message", text = "all fine";
                        const nghttp2_nv trailers[] = {{(std::uint8_t*)status.data(),
                                                        (std::uint8_t*)zero.data(),
                                                        status.size(),
                                                        zero.size(),
                                                        0},
                                                       {(std::uint8_t*)message.data(),
                                                        (std::uint8_t*)text.data(),
                                                        message.size(),
                                                        text.size(),
                                                        0}};
                        nghttp2_submit_trailer(session, stream_id, trailers, 2);
                    }
                    return static_cast<ssize_t>(n);
                };
                nghttp2_submit_response(session, frame->hd.stream_id, fields, 2, &body);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t code, void* user) {
                if (code == NGHTTP2_CANCEL) {
                    auto& state = *static_cast<Session*>(user);
                    std::lock_guard lock(state.origin->lock_);
                    ++state.origin->cancelled_;
                }
                return 0;
            });
        nghttp2_session* session = nullptr;
        nghttp2_session_server_new(&session, callbacks, &state);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
        char buffer[16384];
        while (!stopping_ &&
               (nghttp2_session_want_read(session) || nghttp2_session_want_write(session))) {
            const std::uint8_t* data = nullptr;
            ssize_t n;
            bool failed = false;
            while ((n = nghttp2_session_mem_send(session, &data)) > 0)
                failed = failed || SSL_write(ssl, data, static_cast<int>(n)) <= 0;
            if (failed)
                break;
            // Waits for input a tenth of a second at a time, so a stop is seen.
            pollfd wait{fd, POLLIN, 0};
            if (SSL_pending(ssl) == 0 && ::poll(&wait, 1, 100) == 0)
                continue;
            const int read = SSL_read(ssl, buffer, sizeof buffer);
            if (read <= 0 || nghttp2_session_mem_recv(
                                 session, reinterpret_cast<std::uint8_t*>(buffer), read) < 0)
                break;
        }
        nghttp2_session_del(session);
        // A graceful end, as a real server's: closing with the proxy's last frames unread would
        // reset the connection, and the answers still in flight with it.
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        for (int i = 0; i < 20 && !stopping_; ++i) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) > 0 && ::read(fd, buffer, sizeof buffer) <= 0)
                break;
        }
        SSL_free(ssl);
        ::close(fd);
    }

    int goawayAfter_;
    test::TestCertificate certificate_;
    std::shared_ptr<SSL_CTX> context_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    mutable std::mutex lock_;
    int connections_ = 0;
    int streams_ = 0;
    int cancelled_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> largeSent_{0};
};

std::optional<HTTPTransaction> recordOf(const ProxyServerHarness& proxy, const std::string& path)
{
    for (const auto& t : proxy.transactions()) {
        if (t.request.path == path && !t.state.isInFlight())
            return t;
    }
    return std::nullopt;
}

bool waitForRecord(const ProxyServerHarness& proxy, const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (recordOf(proxy, path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A TLS origin whose peer the proxy closes (a reset stream) writes into a closed socket.
class Http2 : public testing::Test
{
  protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

MockRule rule(std::string pattern, std::string body)
{
    return MockRule{
        Uuid::random(), "over h2", true, "ANY", std::move(pattern), 201, {}, std::move(body), 0};
}

TEST_F(Http2, EachStreamIsAnsweredAsOverHttp11AndRecordedAsHttp2)
{
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    OriginServer origin({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "from origin"))},
                         certificate,
                         "127.0.0.1"});
    ProxyServerHarness proxy({rule("https://localhost:*/mocked", "mocked over h2")},
                             focusing({"localhost"}));
    Http2Client client(proxy, "localhost", origin.port());
    ASSERT_EQ(client.connectAnswer(), "HTTP/1.1 200 Connection Established");
    const std::string authority = "localhost:" + std::to_string(origin.port());

    const struct
    {
        const char* method;
        const char* path;
        std::string body;
        int status;
        std::string answer;
        bool mocked;
    } cases[] = {
        {"GET", "/live", "", 200, "from origin", false},
        {"POST", "/upload", std::string(100000, 'u'), 200, "from origin", false},
        {"GET", "/mocked", "", 201, "mocked over h2", true}, // never leaves the proxy
    };
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) {
        ids.push_back(client.request(c.method, authority, c.path, c.body));
        client.readEagerly(ids.back());
    }
    ASSERT_TRUE(client.pump([&] {
        return std::all_of(
            ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
    })) << client.error();
    EXPECT_EQ(client.alpn(), "h2");

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.path);
        const auto& stream = client.stream(ids[i]);
        EXPECT_EQ(stream.status, c.status);
        EXPECT_EQ(stream.body, c.answer);
        EXPECT_EQ(stream.closeCode, NGHTTP2_NO_ERROR);
        ASSERT_TRUE(waitForRecord(proxy, c.path));
        const HTTPTransaction t = *recordOf(proxy, c.path);
        EXPECT_EQ(t.protocol, kHttp2Protocol);
        EXPECT_EQ(t.request.method, c.method);
        EXPECT_EQ(t.request.urlString(), "https://" + authority + c.path);
        EXPECT_EQ(t.request.body.view(), c.body);
        EXPECT_TRUE(t.state.isCompleted()) << t.state.message;
        EXPECT_EQ(t.kind.isMocked(), c.mocked);
        ASSERT_TRUE(t.response);
        EXPECT_EQ(t.response->statusCode, c.status);
        EXPECT_EQ(t.response->body.view(), c.answer);
        EXPECT_TRUE(t.isFocused);
    }
    // The origin got HTTP/1.1 with the Host from :authority and the body with its length.
    ASSERT_TRUE(origin.waitForRequests(2));
    std::map<std::string, std::string> received;
    for (const auto& connection : origin.connections())
        received[connection.received.substr(0, connection.received.find(' '))] =
            connection.received;
    EXPECT_EQ(received["GET"].rfind("GET /live HTTP/1.1\r\n", 0), 0u) << received["GET"];
    EXPECT_NE(received["GET"].find("\r\nhost: " + authority + "\r\n"), std::string::npos)
        << received["GET"];
    EXPECT_NE(received["POST"].find("\r\nContent-Length: 100000\r\n"), std::string::npos)
        << received["POST"].substr(0, 300);
}

TEST_F(Http2, AStreamResetMidBodyEndsItsRecordAndItsOriginButNotTheConnection)
{
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    // A long body in pieces, so the reset arrives while it is still coming.
    std::vector<Step> answer{Step::send("HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n")};
    for (int i = 0; i < 400; ++i) {
        answer.push_back(Step::generate(100000));
        answer.push_back(Step::pause(std::chrono::milliseconds(5)));
    }
    OriginServer origin({OriginServer::Mode::http, answer, certificate, "127.0.0.1"});
    ProxyServerHarness proxy({rule("https://localhost:*/after", "still served")},
                             focusing({"localhost"}));
    Http2Client client(proxy, "localhost", origin.port());
    const std::string authority = "localhost:" + std::to_string(origin.port());

    const std::int32_t id = client.request("GET", authority, "/long");
    client.readEagerly(id);
    ASSERT_TRUE(client.pump([&] { return client.stream(id).body.size() >= 100000; }))
        << client.error();
    client.reset(id, NGHTTP2_CANCEL);
    ASSERT_TRUE(client.pump([&] { return client.stream(id).closed; }));

    ASSERT_TRUE(waitForRecord(proxy, "/long"));
    const HTTPTransaction t = *recordOf(proxy, "/long");
    EXPECT_TRUE(t.state.isFailed());
    EXPECT_EQ(t.state.message, "Stream reset by the client (CANCEL)");
    ASSERT_TRUE(t.response);
    EXPECT_EQ(t.response->statusCode, 200);
    EXPECT_TRUE(origin.waitForClosed(1)) << "the origin's connection is closed with the stream";

    // The connection itself goes on.
    const std::int32_t after = client.request("GET", authority, "/after");
    client.readEagerly(after);
    ASSERT_TRUE(client.pump([&] { return client.stream(after).closed; }));
    EXPECT_EQ(client.stream(after).status, 201);
    EXPECT_EQ(client.stream(after).body, "still served");
}

// The proxy holds no more of a stream than its window while the client does not read it: the
// origin waits (as for a slow HTTP/1.1 client), and the connection's other streams go on.
TEST_F(Http2, AStreamTheClientDoesNotReadHoldsBackOnlyItsOrigin)
{
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    constexpr std::uint64_t kLarge = 200ull * 1024 * 1024;
    OriginServer origin(
        {OriginServer::Mode::http,
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLarge) + "\r\n\r\n"),
          Step::generate(kLarge)},
         certificate,
         "127.0.0.1"});
    ProxyConfiguration configuration = focusing({"localhost"});
    configuration.maxCapturedBodyBytes = 1024;
    ProxyServerHarness proxy({rule("https://localhost:*/small", "small")}, configuration);
    Http2Client client(proxy, "localhost", origin.port());
    const std::string authority = "localhost:" + std::to_string(origin.port());

    const std::int32_t large = client.request("GET", authority, "/large"); // not read yet
    ASSERT_TRUE(client.pump([&] { return client.stream(large).body.size() >= 65535; }));
    const std::size_t before = test::residentBytes();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the client reads nothing of it
    const std::size_t during = test::residentBytes();
    EXPECT_LT(during, before + 64u * 1024 * 1024)
        << "resident memory grew while the client left its stream unread";
    const std::int32_t small = client.request("GET", authority, "/small");
    client.readEagerly(small);
    ASSERT_TRUE(client.pump([&] { return client.stream(small).closed; }));
    EXPECT_EQ(client.stream(small).body, "small");
    EXPECT_EQ(client.stream(large).body.size(), 65535u) << "no more than its window";
    EXPECT_FALSE(client.stream(large).closed);

    // Read, it comes whole.
    client.readEagerly(large);
    client.consume(large);
    ASSERT_TRUE(client.pump([&] { return client.stream(large).closed; }));
    EXPECT_EQ(client.stream(large).body.size(), kLarge);
    EXPECT_TRUE(OriginServer::matchesPattern(0, client.stream(large).body));
    ASSERT_TRUE(waitForRecord(proxy, "/large"));
    EXPECT_TRUE(recordOf(proxy, "/large")->state.isCompleted());
}

TEST_F(Http2, RequestBodiesPastTheConnectionsBoundAre413AndReleasedWithTheirStream)
{
    ProxyConfiguration configuration = focusing({"localhost"});
    configuration.maxRequestBodyBytes = 50000;
    ProxyServerHarness proxy({rule("https://localhost/*", "taken")}, configuration);
    Http2Client client(proxy, "localhost", 443);

    // One after the other on one connection: a body the bound holds is let go with its stream,
    // so the third fits again.
    const struct
    {
        const char* path;
        std::size_t size;
        int status;
    } cases[] = {
        {"/within", 40000, 201},
        {"/past", 60000, 413},
        {"/within-again", 40000, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::int32_t id =
            client.request("POST", "localhost", c.path, std::string(c.size, 'b'));
        client.readEagerly(id);
        ASSERT_TRUE(client.pump([&] { return client.stream(id).closed; }));
        EXPECT_EQ(client.stream(id).status, c.status);
        ASSERT_TRUE(waitForRecord(proxy, c.path));
        const HTTPTransaction t = *recordOf(proxy, c.path);
        EXPECT_EQ(t.protocol, kHttp2Protocol);
        if (c.status == 413) {
            EXPECT_TRUE(t.state.isFailed());
            EXPECT_EQ(t.state.message,
                      "Quillgate holds request bodies up to 50000 bytes in memory");
            EXPECT_EQ(client.stream(id).body,
                      "Quillgate holds request bodies up to 50000 bytes in memory");
        } else {
            EXPECT_TRUE(t.state.isCompleted());
            EXPECT_EQ(t.request.body.size(), c.size);
        }
    }
}

// An HTTP/2 connection with no stream open is idle like an HTTP/1.1 one: closed when the idle
// time is up, with a GOAWAY first so the client knows no stream was lost.
TEST_F(Http2, AnIdleConnectionEndsWithGoaway)
{
    ProxyConfiguration configuration = focusing({"localhost"});
    configuration.idleConnectionTimeoutSeconds = 1;
    ProxyServerHarness proxy({rule("https://localhost/*", "taken")}, configuration);
    Http2Client client(proxy, "localhost", 443);
    const std::int32_t id = client.request("GET", "localhost", "/one");
    client.readEagerly(id);
    ASSERT_TRUE(client.pump([&] { return client.stream(id).closed; }));
    EXPECT_EQ(client.stream(id).status, 201);
    EXPECT_TRUE(client.pump([&] { return client.peerClosed(); }, std::chrono::seconds(20)));
    EXPECT_EQ(client.goaway(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// An origin that speaks HTTP/2 gets the client connection's streams over one connection of its
// own, multiplexed, and a stream the client does not read holds back only that stream there.
TEST_F(Http2, AnHttp2OriginGetsTheStreamsOnOneConnectionAndItsWindowsBackOnlyAsTheyAreRead)
{
    constexpr std::uint64_t kLarge = 16ull * 1024 * 1024;
    Http2Origin origin;
    ProxyConfiguration configuration = focusing({"localhost"});
    configuration.maxCapturedBodyBytes = 1024;
    ProxyServerHarness proxy({}, configuration);
    Http2Client client(proxy, "localhost", origin.port());
    const std::string authority = "localhost:" + std::to_string(origin.port());

    const std::string largePath = "/large/" + std::to_string(kLarge);
    const std::int32_t large = client.request("GET", authority, largePath); // not read yet
    ASSERT_TRUE(client.pump([&] { return client.stream(large).body.size() >= 65535; }));
    std::vector<std::int32_t> small;
    for (int i = 0; i < 3; ++i) {
        small.push_back(client.request("GET", authority, "/small/" + std::to_string(i)));
        client.readEagerly(small.back());
    }
    ASSERT_TRUE(client.pump([&] {
        return std::all_of(
            small.begin(), small.end(), [&](auto id) { return client.stream(id).closed; });
    }));
    for (auto id : small)
        EXPECT_EQ(client.stream(id).body, "small");
    EXPECT_FALSE(client.stream(large).closed);
    // What the origin could send of the unread stream: the client's window, what the proxy's
    // stream holds before it pauses (64 KiB and a read), and the origin-side window it did not
    // give back; far from the 16 MiB the origin would send into an unbounded proxy.
    EXPECT_LT(origin.largeSent(), 512u * 1024) << "the origin was not held back";

    client.readEagerly(large);
    client.consume(large);
    ASSERT_TRUE(client.pump([&] { return client.stream(large).closed; }));
    EXPECT_EQ(client.stream(large).body.size(), kLarge);
    EXPECT_TRUE(OriginServer::matchesPattern(0, client.stream(large).body));
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(origin.streams(), 4);
    ASSERT_TRUE(waitForRecord(proxy, largePath));
    EXPECT_TRUE(recordOf(proxy, largePath)->state.isCompleted());
    EXPECT_EQ(recordOf(proxy, "/small/0")->response->body.view(), "small");
}

// A stream the client resets mid-body is reset on the origin's connection too (CANCEL), which
// goes on carrying the connection's other streams.
TEST_F(Http2, AClientsResetReachesAnHttp2OriginAsAResetOfThatStreamOnly)
{
    Http2Origin origin;
    ProxyServerHarness proxy({}, focusing({"localhost"}));
    Http2Client client(proxy, "localhost", origin.port());
    const std::string authority = "localhost:" + std::to_string(origin.port());
    const std::int32_t large = client.request("GET", authority, "/large/50000000");
    client.readEagerly(large);
    ASSERT_TRUE(client.pump([&] { return client.stream(large).body.size() >= 100000; }));
    client.reset(large, NGHTTP2_CANCEL);
    ASSERT_TRUE(client.pump([&] { return client.stream(large).closed; }));
    ASSERT_TRUE(waitForRecord(proxy, "/large/50000000"));
    EXPECT_EQ(recordOf(proxy, "/large/50000000")->state.message,
              "Stream reset by the client (CANCEL)");

    const std::int32_t after = client.request("GET", authority, "/after");
    client.readEagerly(after);
    ASSERT_TRUE(client.pump([&] { return client.stream(after).closed; }));
    EXPECT_EQ(client.stream(after).body, "small");
    EXPECT_EQ(origin.cancelled(), 1);
    EXPECT_EQ(origin.connections(), 1) << "the same upstream connection carried the next stream";
    EXPECT_LT(origin.largeSent(), 50000000u);
}

// An origin that ends its connection with a GOAWAY: the streams it refused go again on a new
// connection, and every one is answered once.
TEST_F(Http2, StreamsAnOriginRefusesWithGoawayGoAgainOnANewConnection)
{
    Http2Origin origin(/*goawayAfter=*/2);
    ProxyServerHarness proxy({}, focusing({"localhost"}));
    Http2Client client(proxy, "localhost", origin.port());
    const std::string authority = "localhost:" + std::to_string(origin.port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 7; ++i) {
        ids.push_back(client.request("GET", authority, "/n/" + std::to_string(i)));
        client.readEagerly(ids.back());
    }
    ASSERT_TRUE(client.pump([&] {
        return std::all_of(
            ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
    }));
    for (auto id : ids) {
        EXPECT_EQ(client.stream(id).status, 200);
        EXPECT_EQ(client.stream(id).body, "small");
    }
    EXPECT_EQ(origin.streams(), 7) << "each request reached the origin once";
    EXPECT_GE(origin.connections(), 4); // two streams per connection at most
}

// Trailers go on to the HTTP/2 client and into the record, whether the origin sent them as
// trailing HEADERS or, over HTTP/1.1, as the trailer section of a chunked body.
TEST_F(Http2, TrailersReachTheClientAndTheRecordFromEitherKindOfOrigin)
{
    Http2Origin http2Origin;
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    OriginServer http11Origin({OriginServer::Mode::http,
                               {Step::send("HTTP/1.1 200 OK\r\n"
                                           "Content-Type: application/grpc\r\n"
                                           "Trailer: grpc-status\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n"
                                           "5\r\nsmall\r\n0\r\n"
                                           "grpc-status: 7\r\n"
                                           "Grpc-Message: denied\r\n\r\n")},
                               certificate,
                               "127.0.0.1"});
    const HeaderList fromHttp2{{"grpc-status", "0"}, {"grpc-message", "all fine"}};
    const struct
    {
        const char* name;
        std::uint16_t port;
        HeaderList sent;     // as the HTTP/2 client reads them (lower-case names)
        HeaderList recorded; // as the origin sent them
    } cases[] = {
        {"HTTP/2 origin", http2Origin.port(), fromHttp2, fromHttp2},
        {"HTTP/1.1 origin",
         http11Origin.port(),
         {{"grpc-status", "7"}, {"grpc-message", "denied"}},
         {{"grpc-status", "7"}, {"Grpc-Message", "denied"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServerHarness proxy({}, focusing({"localhost"}));
        Http2Client client(proxy, "localhost", c.port);
        const std::string authority = "localhost:" + std::to_string(c.port);
        const std::int32_t id = client.request("GET", authority, "/trailers");
        client.readEagerly(id);
        ASSERT_TRUE(client.pump([&] { return client.stream(id).closed; })) << client.error();
        const auto& stream = client.stream(id);
        EXPECT_EQ(stream.closeCode, NGHTTP2_NO_ERROR);
        EXPECT_EQ(stream.body, "small");
        EXPECT_EQ(stream.trailers, c.sent);
        ASSERT_TRUE(waitForRecord(proxy, "/trailers"));
        const HTTPTransaction t = *recordOf(proxy, "/trailers");
        EXPECT_TRUE(t.state.isCompleted()) << t.state.message;
        ASSERT_TRUE(t.response);
        EXPECT_EQ(t.response->body.view(), "small");
        EXPECT_EQ(t.response->trailers, c.recorded);
    }
}

// A stream paused at a breakpoint holds only itself: the connection's other streams are
// answered meanwhile, and the paused one goes on once it is answered.
TEST(Http2Breakpoints, AStreamPausedAtABreakpointHoldsOnlyItself)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    OriginServer origin({OriginServer::Mode::http,
                         {Step::send(OriginServer::answer(200, "from origin"))},
                         certificate,
                         "127.0.0.1"});
    ProxyConfiguration configuration = focusing({"localhost"});
    configuration.breakpoints = {
        BreakpointRule{Uuid::random(), "held", true, "ANY", "*/held", true, false}};
    ProxyServerHarness proxy({}, configuration);
    Http2Client client(proxy, "localhost", origin.port());
    const std::string authority = "localhost:" + std::to_string(origin.port());

    const std::int32_t held = client.request("GET", authority, "/held");
    client.readEagerly(held);
    std::optional<Uuid> paused;
    ASSERT_TRUE(client.pump([&] {
        for (const HTTPTransactionEvent& event : proxy.events())
            if (event.type == HTTPTransactionEvent::Type::paused && event.transaction.breakpoint &&
                event.transaction.breakpoint->pausedAt == BreakpointTrace::Stage::request)
                paused = event.transaction.id;
        return paused.has_value();
    })) << client.error();
    EXPECT_EQ(proxy.transactions().front().protocol, kHttp2Protocol);

    const std::int32_t live = client.request("GET", authority, "/live");
    client.readEagerly(live);
    ASSERT_TRUE(client.pump([&] { return client.stream(live).closed; })) << client.error();
    EXPECT_EQ(client.stream(live).status, 200);
    EXPECT_EQ(client.stream(live).body, "from origin");
    EXPECT_FALSE(client.stream(held).closed) << "the paused stream waits";
    for (const auto& connection : origin.connections())
        EXPECT_EQ(connection.received.find("/held"), std::string::npos)
            << "the paused request has not left";

    ASSERT_TRUE(proxy.server->breakpoints()->answer(*paused, {}));
    ASSERT_TRUE(client.pump([&] { return client.stream(held).closed; })) << client.error();
    EXPECT_EQ(client.stream(held).status, 200);
    EXPECT_EQ(client.stream(held).body, "from origin");
}

// Rewrite rules act on a client's HTTP/2 streams as on HTTP/1.1 requests: a mapped stream goes
// to its new target on a connection of its own (not the tunnel origin's), a response is
// rewritten on its way back, and each record names its rule.
TEST_F(Http2, RewriteRulesActOnStreams)
{
    auto certificate = test::TestCertificate::make("origin", {"localhost"}, {});
    OriginServer tunnelOrigin({OriginServer::Mode::http,
                               {Step::send(OriginServer::answer(200, "from the tunnel's origin"))},
                               certificate,
                               "127.0.0.1"});
    OriginServer plain({OriginServer::Mode::http,
                        {Step::send(OriginServer::answer(200, "from the mapped origin"))},
                        {},
                        "127.0.0.1"});
    ProxyConfiguration configuration = focusing({"localhost"});
    RewriteAction map;
    map.kind = RewriteAction::Kind::mapRemote;
    map.scheme = "http";
    map.host = "127.0.0.1";
    map.port = plain.port();
    RewriteAction teapot;
    teapot.kind = RewriteAction::Kind::setStatus;
    teapot.status = 418;
    configuration.rewriteRules =
        RewriteRuleList::make(
            {RewriteRule{Uuid::random(), "Mapped", true, "ANY", "*/mapped", {map}},
             RewriteRule{Uuid::random(), "Teapot", true, "ANY", "*/tea", {teapot}}})
            .value();
    ProxyServerHarness proxy({}, configuration);
    Http2Client client(proxy, "localhost", tunnelOrigin.port());
    ASSERT_EQ(client.connectAnswer(), "HTTP/1.1 200 Connection Established");
    const std::string authority = "localhost:" + std::to_string(tunnelOrigin.port());
    const std::int32_t mapped = client.request("GET", authority, "/mapped");
    const std::int32_t tea = client.request("GET", authority, "/tea");
    client.readEagerly(mapped);
    client.readEagerly(tea);
    ASSERT_TRUE(client.pump([&] {
        return client.stream(mapped).closed && client.stream(tea).closed;
    })) << client.error();

    EXPECT_EQ(client.stream(mapped).status, 200);
    EXPECT_EQ(client.stream(mapped).body, "from the mapped origin");
    EXPECT_EQ(client.stream(tea).status, 418);
    EXPECT_EQ(client.stream(tea).body, "from the tunnel's origin");
    ASSERT_TRUE(plain.waitForRequests(1));
    const std::string got = plain.connections().at(0).received;
    EXPECT_EQ(got.rfind("GET /mapped HTTP/1.1\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Host: 127.0.0.1:" + std::to_string(plain.port()) + "\r\n"),
              std::string::npos)
        << got;
    for (const auto& [path, name] : {std::pair{"/mapped", "Mapped"}, std::pair{"/tea", "Teapot"}}) {
        ASSERT_TRUE(waitForRecord(proxy, path));
        EXPECT_EQ(recordOf(proxy, path)->rewrittenBy, std::vector<std::string>{name}) << path;
    }
}

} // namespace
} // namespace qg
