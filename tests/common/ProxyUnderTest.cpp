#include "ProxyUnderTest.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qg::test {

namespace {

std::filesystem::path makeTemporaryDirectory()
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = std::filesystem::temp_directory_path() /
                    ("quillgate-test-" + std::to_string(random()) + std::to_string(attempt));
        std::error_code ec;
        if (std::filesystem::create_directory(path, ec)) {
            return path;
        }
    }
    throw std::runtime_error("no temporary directory");
}

} // namespace

ProxyUnderTest::ProxyUnderTest(ProxyConfiguration configuration, std::vector<MockRule> rules)
    : directory_(makeTemporaryDirectory())
{
    configuration.port = 0;
    state_ = std::make_shared<ProxyState>(std::move(configuration), std::move(rules));
    auto authority = CertificateAuthority::loadOrCreate(directory_, "Quillgate Root CA");
    if (!authority) {
        throw std::runtime_error("certificate authority: " + authority.error().message);
    }
    authority_ = std::move(authority).value();
    server_ = std::make_unique<ProxyServer>(state_, authority_);
    server_->setListenAddress("127.0.0.1");
    server_->onEvent([this](const HTTPTransactionEvent& event) {
        std::lock_guard guard(lock_);
        events_.push_back(event);
        changed_.notify_all();
    });
    if (auto started = server_->start(); !started) {
        throw std::runtime_error("proxy start: " + started.error().message);
    }
    port_ = server_->boundPort().value_or(0);
}

ProxyUnderTest::~ProxyUnderTest()
{
    server_->stop();
    server_->onEvent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
}

std::filesystem::path ProxyUnderTest::rootCertificateFile() const
{
    auto path = directory_ / "root-for-clients.pem";
    std::ofstream(path) << authority_->rootCertificatePEM();
    return path;
}

std::vector<HTTPTransactionEvent> ProxyUnderTest::events() const
{
    std::lock_guard guard(lock_);
    return events_;
}

bool ProxyUnderTest::waitForEvents(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return events_.size() >= count; });
}

std::vector<HTTPTransaction> ProxyUnderTest::transactions() const
{
    std::vector<HTTPTransaction> out;
    for (const auto& event : events()) {
        auto it = std::find_if(out.begin(), out.end(), [&](const HTTPTransaction& t) {
            return t.id == event.transaction.id;
        });
        if (it == out.end()) {
            out.push_back(event.transaction);
        } else {
            *it = event.transaction;
        }
    }
    return out;
}

ByteStreamClient::ByteStreamClient(std::uint16_t port, std::chrono::milliseconds timeout)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("raw client: connect");
    }
}

ByteStreamClient::~ByteStreamClient()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ByteStreamClient::abort()
{
    const ::linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
}

bool ByteStreamClient::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        const long n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ByteStreamClient::shutdownWrite()
{
    ::shutdown(fd_, SHUT_WR);
}

std::string ByteStreamClient::readSome()
{
    char buffer[65536];
    const long n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string ByteStreamClient::readUntil(std::string_view marker)
{
    // Each search starts just before the newest piece, where a marker split across reads
    // can begin: a long wait costs no rescans of what came before.
    std::string out;
    std::size_t from = 0;
    while (out.find(marker, from) == std::string::npos) {
        std::string piece = readSome();
        if (piece.empty()) {
            break;
        }
        from = out.size() < marker.size() ? 0 : out.size() - marker.size() + 1;
        out += piece;
    }
    return out;
}

std::string ByteStreamClient::readAll(bool* closed)
{
    std::string out;
    char buffer[65536];
    while (true) {
        const long n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (closed) {
            *closed = n == 0;
        }
        return out;
    }
}

std::string ByteStreamClient::readExactly(std::size_t n)
{
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        const long got = ::recv(fd_, buffer, std::min(sizeof(buffer), n - out.size()), 0);
        if (got <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

std::string runCommand(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status) {
            *status = -1;
        }
        return out;
    }
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    const int rc = ::pclose(pipe);
    if (status) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

std::size_t openSocketCount()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) {
            ++count;
        }
    }
    return count;
}

std::size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream in(line.substr(6));
            std::size_t kilobytes = 0;
            in >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

} // namespace qg::test
