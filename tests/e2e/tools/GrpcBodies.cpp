// The gRPC bodies of a recorded transaction as the window shows them, for the end-to-end
// scripts: reads one transaction object of the --jsonl stream on standard input and prints,
// for the request and then (after an empty line) the response, a "== request" / "== response"
// line, the summary line and the laid-out messages (GrpcMessages::summary and render), so a script
// checks what the decoder makes of bytes a real gRPC peer sent. Exits 1 on input it cannot read.

#include "QuillgateCore/inspect/GrpcMessages.h"
#include "QuillgateCore/model/TransactionJson.h"

#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace {

qg::HeaderList headersOf(const nlohmann::json& list)
{
    qg::HeaderList headers;
    for (const auto& header : list)
        headers.push_back(
            {header.at("name").get<std::string>(), header.at("value").get<std::string>()});
    return headers;
}

void print(const char* side, const nlohmann::json& message, const qg::HeaderList& trailers)
{
    const qg::HeaderList headers = headersOf(message.at("headers"));
    const auto body = qg::base64Decode(message.at("body").get<std::string>());
    const qg::GrpcMessages::Body decoded = qg::GrpcMessages::decode(
        body ? std::string_view(*body) : std::string_view(), headers, trailers);
    std::cout << "== " << side << "\n"
              << qg::GrpcMessages::summary(decoded) << "\n"
              << qg::GrpcMessages::render(decoded);
}

} // namespace

int main()
{
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    const auto t = nlohmann::json::parse(input, nullptr, false);
    if (t.is_discarded() || !t.is_object() || !t.contains("request")) {
        std::cerr << "not a transaction object\n";
        return 1;
    }
    try {
        print("request", t.at("request"), {});
        if (t.at("response").is_object()) {
            const auto& response = t.at("response");
            std::cout << "\n";
            print("response",
                  response,
                  response.contains("trailers") ? headersOf(response.at("trailers"))
                                                : qg::HeaderList{});
        }
    } catch (const nlohmann::json::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
