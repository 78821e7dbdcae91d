#pragma once

// Shared by the session suites: a scratch folder, transactions of a chosen shape, and a
// snapshot of a folder's files to show that opening it changed nothing.

#include "QuillgateCore/model/HTTPTransaction.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::sessiontest {

namespace fs = std::filesystem;

class ScratchDir
{
  public:
    ScratchDir()
    {
        std::string name = (fs::temp_directory_path() / "qg-session-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("no temporary directory");
        path_ = name;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Bytes that differ with the seed, so two bodies of one size are two contents.
inline std::string bodyOf(std::size_t size, std::uint32_t seed)
{
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// A finished GET (or an in-flight one) with heads like an app's, started n milliseconds and a
// few nanoseconds after a fixed moment, so every time keeps its full resolution.
inline HTTPTransaction transaction(int n,
                                   Bytes requestBody = {},
                                   std::optional<Bytes> responseBody = Bytes(),
                                   bool finished = true)
{
    using namespace std::chrono;
    CapturedRequest request;
    request.method = requestBody.empty() ? "GET" : "POST";
    request.scheme = n % 2 ? "https" : "http";
    request.host = "api" + std::to_string(n % 3) + ".example.test";
    request.port = n % 2 ? 443 : 8080;
    request.path = "/v1/items/" + std::to_string(n) + "?page=2";
    request.headers = {{"Host", request.host},
                       {"User-Agent", "ShopApp/4.2"},
                       {"Cookie", "session=" + std::to_string(n)}};
    request.body = std::move(requestBody);
    auto started =
        system_clock::time_point(seconds(1'800'000'000)) + milliseconds(n) + nanoseconds(n % 997);
    HTTPTransaction t(Uuid::random(),
                      started,
                      std::move(request),
                      HTTPTransactionKind::live(),
                      "127.0.0.1:" + std::to_string(50000 + n),
                      n % 4 == 0);
    if (!finished || !responseBody)
        return t;
    CapturedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", "application/octet-stream"},
                        {"Content-Length", std::to_string(responseBody->size())}};
    response.body = std::move(*responseBody);
    t.response = std::move(response);
    t.completedAt = started + microseconds(1500 + n);
    t.state = HTTPTransactionState::completed();
    return t;
}

// Every file under a folder with its mode, size and a hash of its content, to compare before
// and after (short texts, so a failure prints which file changed rather than megabytes).
inline std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st
        {
        };
        ::lstat(entry.path().c_str(), &st);
        std::ostringstream content;
        if (entry.is_regular_file())
            content << std::ifstream(entry.path(), std::ios::binary).rdbuf();
        std::ostringstream summary;
        summary << "mode " << std::oct << (st.st_mode & 07777) << std::dec << ", " << st.st_size
                << " bytes, hash " << std::hex << std::hash<std::string>()(content.str());
        files[fs::relative(entry.path(), folder).string()] = summary.str();
    }
    return files;
}

} // namespace qg::sessiontest
