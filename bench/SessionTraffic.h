#pragma once

// The traffic the session benches feed: the measured mix of bodies (70 % under 4 KB, 29 % from
// 4 to 64 KB, 1 % from 64 KB to 1 MB, each size log-uniform in its band, and a fifth of the
// bodies over 4 KB a repeat of an earlier one) and realistic heads, as `started` then
// `updated`.

#include "QuillgateCore/model/Models.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qg::bench {

// Bodies are slices of one random buffer, so making them costs the feed nothing; slices at
// different offsets are different contents.
class BodyMix
{
  public:
    // Random bytes by default: incompressible, and every body (labelled JSON) gives 4 KB of
    // search text, the worst case for the writer and for body search. With text, the pool is
    // JSON-like words, which compress as real bodies do.
    BodyMix(std::uint32_t seed, bool text) : random_(seed)
    {
        std::string pool(kPool, '\0');
        std::mt19937_64 bytes(seed);
        if (text) {
            static const char* kWords[] = {"\"id\":",
                                           "\"name\":",
                                           "\"price\":",
                                           "\"items\":[",
                                           "\"status\":\"ok\"",
                                           "true",
                                           "false",
                                           "null",
                                           "{",
                                           "}",
                                           "],",
                                           "\"description\":\"",
                                           "lorem",
                                           "ipsum",
                                           "dolor",
                                           "amet",
                                           "sku-",
                                           "\"",
                                           ",",
                                           " "};
            std::size_t at = 0;
            while (at < pool.size()) {
                auto v = bytes();
                std::string_view word = kWords[v % std::size(kWords)];
                std::string number = v % 3 == 0 ? std::to_string((v >> 8) % 100000) : "";
                for (std::string_view piece : {word, std::string_view(number)})
                    for (char c : piece)
                        if (at < pool.size())
                            pool[at++] = c;
            }
        } else {
            for (std::size_t i = 0; i + 8 <= pool.size(); i += 8) {
                auto v = bytes();
                std::memcpy(pool.data() + i, &v, 8);
            }
        }
        pool_ = std::make_shared<const std::string>(std::move(pool));
    }

    Bytes next()
    {
        double band = std::uniform_real_distribution<double>(0, 1)(random_);
        std::size_t low = 100, high = 4096;
        if (band >= 0.70 && band < 0.99)
            low = 4097, high = 64 * 1024;
        else if (band >= 0.99)
            low = 64 * 1024 + 1, high = 1024 * 1024;
        bool large = low > 4096;
        if (large && !earlier_.empty() && std::uniform_int_distribution<int>(0, 4)(random_) == 0) {
            const Bytes& again = earlier_[std::uniform_int_distribution<std::size_t>(
                0, earlier_.size() - 1)(random_)];
            repeated_ += again.size();
            return again;
        }
        double logSize = std::uniform_real_distribution<double>(std::log(double(low)),
                                                                std::log(double(high)))(random_);
        auto size = static_cast<std::size_t>(std::exp(logSize));
        auto offset = std::uniform_int_distribution<std::size_t>(0, kPool - size)(random_);
        Bytes body = Bytes::shared(pool_, pool_->data() + offset, size);
        distinct_ += size;
        if (large) {
            if (earlier_.size() < 256)
                earlier_.push_back(body);
            else
                earlier_[std::uniform_int_distribution<std::size_t>(0, 255)(random_)] = body;
        }
        return body;
    }

    std::uint64_t distinctBytes() const { return distinct_; }
    std::uint64_t repeatedBytes() const { return repeated_; }

  private:
    static constexpr std::size_t kPool = 64 << 20;
    std::mt19937 random_;
    std::shared_ptr<const std::string> pool_;
    std::vector<Bytes> earlier_;
    std::uint64_t distinct_ = 0;
    std::uint64_t repeated_ = 0;
};

inline const auto kEpoch =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

inline HTTPTransaction started(int n)
{
    CapturedRequest request;
    request.method = n % 5 == 0 ? "POST" : "GET";
    request.scheme = n % 3 == 0 ? "http" : "https";
    request.host = "api" + std::to_string(n % 97) + ".shop.example";
    request.port = request.scheme == "https" ? 443 : 80;
    request.path = "/v2/catalog/items/" + std::to_string(n) + "?page=" + std::to_string(n % 9) +
                   "&sort=desc&fields=id,name,price";
    request.headers = {
        {"Host", request.host},
        {"User-Agent", "ShopApp/4.2 (iPhone; iOS 17.1; Scale/3.00)"},
        {"Accept", "application/json"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl"},
        {"Cookie", "session=" + std::to_string(static_cast<long long>(n) * 7919) + "; theme=dark"},
        {"X-Request-ID", std::to_string(n)}};
    const auto startedAt = kEpoch + std::chrono::microseconds(n * 50LL);
    // As the proxy's recorder makes them.
    return HTTPTransaction(Uuid::timeOrdered(startedAt),
                           startedAt,
                           std::move(request),
                           HTTPTransactionKind::live(),
                           "192.168.1.23:" + std::to_string(50000 + n % 10000),
                           n % 4 == 0);
}

inline HTTPTransaction finished(HTTPTransaction t, Bytes body, int n)
{
    CapturedResponse response;
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on a literal + to_string + literal.
    std::string etag(1, '"');
    etag += std::to_string(n * 31);
    etag += '"';
    response.statusCode = n % 17 == 0 ? 404 : 200;
    response.reasonPhrase = response.statusCode == 200 ? "OK" : "Not Found";
    response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                        {"Content-Length", std::to_string(body.size())},
                        {"Date", "Sun, 03 Jan 2027 10:53:54 GMT"},
                        {"Cache-Control", "private, max-age=0"},
                        {"ETag", etag},
                        {"Server", "origin"},
                        {"Vary", "Accept-Encoding"}};
    response.body = std::move(body);
    t.response = std::move(response);
    t.completedAt = t.startedAt + std::chrono::microseconds(800 + n % 5000);
    t.state = HTTPTransactionState::completed();
    return t;
}

} // namespace qg::bench
