// What a decrypted CONNECT costs a client, through a real proxy on loopback: the first one to a
// host (the leaf is issued on the way) against one to a host whose context is cached, and a
// mocked request inside a tunnel that is already up. The client is plain blocking sockets and
// OpenSSL so that its own cost stays small and fixed; the proxy plays the TLS server, so no
// origin is involved. Every socket goes to 127.0.0.1 and every read has a timeout.
//
// Each benchmark pools its per-operation times over all repetitions and reports their median;
// main() prints the ratio of the first two medians at the end.
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "QuillgateCore/tls/OpenSslError.h"
#include "QuillgateCore/tls/OpenSslHandles.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCachedHost = "cached.bench.test";
constexpr std::string_view kMockHost = "bench.test";
constexpr std::string_view kMockBody = "{\"bench\":true}";
constexpr int kIoTimeoutSeconds = 5;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// The proxy of the whole run, started on first use and stopped by main() after the benchmarks.
struct Proxy
{
    fs::path directory;
    std::shared_ptr<qg::CertificateAuthority> authority;
    std::unique_ptr<qg::ProxyServer> server;
    std::uint16_t port = 0;
    std::string failure;

    Proxy()
    {
        std::string pattern = (fs::temp_directory_path() / "qg-connect-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            failure = "no temporary folder";
            return;
        }
        directory = pattern;
        auto made = qg::CertificateAuthority::loadOrCreate(directory, "Quillgate Root CA");
        if (!made) {
            failure = "certificate authority: " + made.error().message;
            return;
        }
        authority = *made;

        qg::ProxyConfiguration configuration;
        configuration.port = 0;
        configuration.interceptScope = qg::QuillgateScope::allHosts;
        qg::MockRule rule{qg::Uuid::random(),
                          "bench",
                          true,
                          "ANY",
                          "https://" + std::string(kMockHost) + "/*",
                          200,
                          qg::HeaderList({{"Content-Type", "application/json"}}),
                          std::string(kMockBody),
                          0};
        auto state = std::make_shared<qg::ProxyState>(configuration, std::vector{rule});
        server = std::make_unique<qg::ProxyServer>(state, authority);
        server->setListenAddress("127.0.0.1");
        if (auto started = server->start(); !started) {
            failure = "start: " + started.error().message;
            return;
        }
        port = server->boundPort().value_or(0);
        if (port == 0)
            failure = "no bound port";
    }

    ~Proxy()
    {
        if (server)
            server->stop();
        server.reset();
        std::error_code ignored;
        if (!directory.empty())
            fs::remove_all(directory, ignored);
    }
};

std::unique_ptr<Proxy>& proxyHolder()
{
    static std::unique_ptr<Proxy> proxy;
    return proxy;
}

Proxy& proxy()
{
    auto& holder = proxyHolder();
    if (!holder)
        holder = std::make_unique<Proxy>();
    return *holder;
}

SSL_CTX* clientContext()
{
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        // Every handshake is a full one: a resumed session would hide the server's work.
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(made, SSL_OP_NO_TICKET);
        return made;
    }();
    return context;
}

std::string lastTlsError(const char* step)
{
    return std::string(step) + ": " + qg::takeOpenSslError();
}

// One client connection to the proxy: the CONNECT exchange in the clear, then TLS.
class TunnelClient
{
  public:
    TunnelClient() = default;
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;
    ~TunnelClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Empty on success, else what went wrong.
    std::string open(std::uint16_t port, const std::string& host)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return "socket";
        timeval timeout{kIoTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return "connect to the proxy";

        const std::string request =
            "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return "send CONNECT";
        // The proxy says nothing after its answer until the client speaks TLS, so reading past
        // the head cannot swallow handshake bytes; reading one byte at a time would only add
        // system calls to what is measured.
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return "CONNECT answer cut short: " + head;
            head.append(buffer, static_cast<std::size_t>(n));
            if (head.size() > kMaxHeadBytes)
                return "CONNECT answer too long";
        }
        if (head.rfind("HTTP/1.1 200 Connection Established\r\n", 0) != 0)
            return "CONNECT refused: " + head.substr(0, head.find("\r\n"));
        if (head.size() != head.find("\r\n\r\n") + 4)
            return "bytes after the CONNECT answer";
        answeredAt_ = SteadyClock::now();

        ssl_.reset(SSL_new(clientContext()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 ||
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1)
            return lastTlsError("client SSL");
        if (SSL_connect(ssl_.get()) != 1)
            return lastTlsError("handshake");
        return {};
    }

    // One keep-alive request and its whole answer; empty on success.
    std::string roundTrip(const std::string& request, std::string& body)
    {
        if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) !=
            static_cast<int>(request.size()))
            return lastTlsError("write");
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (pending_.size() > kMaxHeadBytes)
                return "answer head too long";
            if (auto failed = readMore(); !failed.empty())
                return failed;
        }
        const std::string head = pending_.substr(0, end + 4);
        if (head.rfind("HTTP/1.1 200 ", 0) != 0)
            return "answer: " + head.substr(0, head.find("\r\n"));
        const auto lengthAt = head.find("\r\nContent-Length: ");
        if (lengthAt == std::string::npos)
            return "answer without Content-Length";
        const std::size_t length = std::strtoul(head.c_str() + lengthAt + 18, nullptr, 10);
        while (pending_.size() < end + 4 + length)
            if (auto failed = readMore(); !failed.empty())
                return failed;
        body = pending_.substr(end + 4, length);
        pending_.erase(0, end + 4 + length);
        return {};
    }

    // When the CONNECT answer had been read: the proxy makes the host's context before it
    // answers, so a leaf's cost falls before this point and the handshake's after it.
    SteadyClock::time_point answeredAt() const { return answeredAt_; }

  private:
    std::string readMore()
    {
        char buffer[4096];
        int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (n <= 0)
            return lastTlsError("read");
        pending_.append(buffer, static_cast<std::size_t>(n));
        return {};
    }

    int fd_ = -1;
    qg::SslPtr ssl_;
    std::string pending_;
    SteadyClock::time_point answeredAt_;
};

// Per-operation nanoseconds of one benchmark, pooled over its repetitions.
struct Samples
{
    std::vector<double> nanoseconds;

    double median() const
    {
        if (nanoseconds.empty())
            return 0;
        std::vector<double> sorted = nanoseconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// Whole operation, and its two parts: up to the CONNECT answer, then the TLS handshake.
struct ConnectSamples
{
    Samples total;
    Samples answer;
    Samples handshake;
};

ConnectSamples gFirstConnect;
ConnectSamples gCachedConnect;
Samples gMockedRequest;
std::atomic<std::uint64_t> gNextHost{0};

double since(SteadyClock::time_point begin)
{
    return std::chrono::duration<double, std::nano>(SteadyClock::now() - begin).count();
}

void reportMedian(benchmark::State& state, const std::vector<double>& run, const char* name)
{
    Samples mine{run};
    state.counters[name] = benchmark::Counter(mine.median() / 1e3);
}

// One CONNECT and full handshake per iteration, timed from connect() to the client's Finished.
void measureConnects(benchmark::State& state, bool freshHost, ConnectSamples& pool)
{
    Proxy& p = proxy();
    if (!p.failure.empty()) {
        state.SkipWithError(p.failure.c_str());
        return;
    }
    if (!freshHost) {
        TunnelClient warm; // issues the cached host's leaf outside the timing
        if (auto failed = warm.open(p.port, std::string(kCachedHost)); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    const std::size_t leavesBefore = p.authority->issuedLeafCount();
    ConnectSamples run;
    for (auto _ : state) {
        std::string host(kCachedHost);
        if (freshHost) {
            // Appended piecewise: g++ 12 gives a false -Wrestrict for "literal" + string.
            host = "h";
            host += std::to_string(gNextHost++);
            host += ".bench.test";
        }
        const auto begin = SteadyClock::now();
        std::string failed;
        SteadyClock::time_point answeredAt;
        {
            TunnelClient client;
            failed = client.open(p.port, host);
            answeredAt = client.answeredAt();
        }
        const auto end = SteadyClock::now();
        const auto nanoseconds = [](auto duration) {
            return std::chrono::duration<double, std::nano>(duration).count();
        };
        run.total.nanoseconds.push_back(nanoseconds(end - begin));
        run.answer.nanoseconds.push_back(nanoseconds(answeredAt - begin));
        run.handshake.nanoseconds.push_back(nanoseconds(end - answeredAt));
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    // The two cases differ only in whether a leaf was issued; check that they really did.
    const std::size_t issued = p.authority->issuedLeafCount() - leavesBefore;
    const std::size_t expected = freshHost ? run.total.nanoseconds.size() : 0;
    if (issued != expected) {
        const std::string text =
            "issued " + std::to_string(issued) + " leaves, expected " + std::to_string(expected);
        state.SkipWithError(text.c_str());
        return;
    }
    reportMedian(state, run.total.nanoseconds, "median_us");
    reportMedian(state, run.answer.nanoseconds, "answer_us");
    reportMedian(state, run.handshake.nanoseconds, "tls_us");
    const auto append = [](Samples& to, const Samples& from) {
        to.nanoseconds.insert(
            to.nanoseconds.end(), from.nanoseconds.begin(), from.nanoseconds.end());
    };
    append(pool.total, run.total);
    append(pool.answer, run.answer);
    append(pool.handshake, run.handshake);
}

void BM_FirstConnectNewHost(benchmark::State& state)
{
    measureConnects(state, true, gFirstConnect);
}

void BM_ConnectCachedHost(benchmark::State& state)
{
    measureConnects(state, false, gCachedConnect);
}

// Requests answered by a mock rule inside one decrypted keep-alive tunnel, one at a time.
void BM_MockedRequestInTunnel(benchmark::State& state)
{
    Proxy& p = proxy();
    if (!p.failure.empty()) {
        state.SkipWithError(p.failure.c_str());
        return;
    }
    TunnelClient client;
    if (auto failed = client.open(p.port, std::string(kMockHost)); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    const std::string request =
        "GET /item?id=1 HTTP/1.1\r\nHost: " + std::string(kMockHost) + "\r\nAccept: */*\r\n\r\n";
    std::string body;
    std::vector<double> run;
    for (auto _ : state) {
        const auto begin = SteadyClock::now();
        std::string failed = client.roundTrip(request, body);
        run.push_back(since(begin));
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        if (body != kMockBody) {
            state.SkipWithError(("unexpected body: " + body).c_str());
            return;
        }
    }
    reportMedian(state, run, "median_us");
    gMockedRequest.nanoseconds.insert(gMockedRequest.nanoseconds.end(), run.begin(), run.end());
}

// Fixed counts keep the run bounded whatever the machine's load; a leaf costs a few
// milliseconds, a request in a tunnel tens of microseconds.
BENCHMARK(BM_FirstConnectNewHost)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectCachedHost)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MockedRequestInTunnel)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    proxyHolder().reset();

    std::printf("\nPooled medians over all repetitions, microseconds (to the CONNECT answer / "
                "TLS handshake after it):\n");
    const auto line = [](const char* what, const ConnectSamples& samples) {
        std::printf("  %-38s %9.1f  (%.1f / %.1f)  %zu samples\n",
                    what,
                    samples.total.median() / 1e3,
                    samples.answer.median() / 1e3,
                    samples.handshake.median() / 1e3,
                    samples.total.nanoseconds.size());
    };
    line("first CONNECT + handshake, new host", gFirstConnect);
    line("CONNECT + handshake, cached host", gCachedConnect);
    const double first = gFirstConnect.total.median();
    const double cached = gCachedConnect.total.median();
    if (first > 0 && cached > 0)
        std::printf("  ratio new / cached: %.2f (difference %.1f us)\n",
                    first / cached,
                    (first - cached) / 1e3);
    if (!gMockedRequest.nanoseconds.empty())
        std::printf("  %-38s %9.1f  %zu samples\n",
                    "mocked request in tunnel, keep-alive",
                    gMockedRequest.median() / 1e3,
                    gMockedRequest.nanoseconds.size());
    return 0;
}
