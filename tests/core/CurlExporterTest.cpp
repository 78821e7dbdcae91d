/*
 * Checks the text that turns a captured request into a curl command line, one piece per line
 * joined by backslash and newline. Most cases build a request in memory and compare the resulting
 * text, or one line of it, with an exact literal. The last case goes further: it writes the
 * command to a script, lets /bin/sh parse it with curl replaced by a shell function, and compares
 * the arguments that arrive. Each shell run has its own temporary folder, which also reveals
 * whether part of the command ran by itself.
 */
#include "QuillgateCore/inspect/CurlExporter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using qg::CapturedRequest;
using qg::CurlExporter::command;

// Scheme, host and port are fixed so that a case names just what it is about; https with 443 gives
// a URL without a port. A case that needs another origin changes the returned copy, as the
// five-line case does with http and 8080.
CapturedRequest
request(std::string method, std::string path, qg::HeaderList headers = {}, qg::Bytes body = {})
{
    CapturedRequest r;
    r.method = std::move(method);
    r.scheme = "https";
    r.host = "api.example.com";
    r.port = 443;
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// The arguments a POSIX shell hands to curl when it runs `text`: curl is replaced by a function
// that prints each argument followed by a NUL byte.
std::vector<std::string> shellArguments(const std::string& text)
{
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qg-curl-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "replay.sh";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before the shell opens it. The cd makes a relative name such as `touch pwned` land in this
    // folder, where the count below finds it.
    std::ofstream(script) << "curl() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }\n"
                          << "cd \"$(dirname \"$0\")\" || exit 1\n"
                          << text << "\n";
    std::vector<std::string> args;
    if (FILE* out = popen(("/bin/sh '" + script.string() + "'").c_str(), "r")) {
        std::string all;
        char buffer[4096];
        // Appending by count keeps the NUL separators, which a C-string append would stop at.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;)
            all.append(buffer, n);
        // pclose waits for the shell to end, so the folder is counted after the script has
        // finished.
        EXPECT_EQ(pclose(out), 0);
        // Each NUL ends one argument: "-X\0PUT\0" gives "-X" and "PUT", and two NULs in a row give
        // an empty argument.
        for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
             start = end + 1)
            args.push_back(all.substr(start, end - start));
    }
    // Nothing in the command may have run: the folder holds only the script.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << text;
    std::filesystem::remove_all(dir);
    return args;
}

TEST(CurlExporter, GetWithoutHeadersOrBodyIsTwoLines)
{
    EXPECT_EQ(command(request("GET", "/v1/items?q=a&b=c")),
              "curl \\\n  'https://api.example.com/v1/items?q=a&b=c'");
}

TEST(CurlExporter, PostWithHeaderAndJsonBodyIsFiveLines)
{
    auto r = request("POST", "/v1/items", {{"Content-Type", "application/json"}}, R"({"a":1})");
    r.scheme = "http";
    r.port = 8080;
    EXPECT_EQ(command(r),
              "curl \\\n"
              "  -X POST \\\n"
              "  'http://api.example.com:8080/v1/items' \\\n"
              "  -H 'Content-Type: application/json' \\\n"
              "  --data-raw '{\"a\":1}'");
}

TEST(CurlExporter, MethodOptionOnlyForMethodsOtherThanExactlyGET)
{
    const struct
    {
        const char* method;
        const char* piece; // the -X piece, or nothing
    } cases[] = {
        {"GET", nullptr},
        {"get", "-X get"}, // compared with case
        {"DELETE", "-X DELETE"},
        {"M-SEARCH", "-X M-SEARCH"},
        {"CONNECT", "-X CONNECT"},
        // Anything a shell could act on is quoted like every other piece.
        {"GET;reboot", "-X 'GET;reboot'"},
        {"A B", "-X 'A B'"},
        {"`id`", "-X '`id`'"}, // token symbols, but live in a shell
        {"X|sh", "-X 'X|sh'"},
        {"$HOME", "-X '$HOME'"},
        {"it's", "-X 'it'\\''s'"},
        {"", "-X ''"},
    };
    for (const auto& c : cases) {
        const std::string text = command(request(c.method, "/"));
        // "curl \" with its newline takes 7 characters and the indent 2, so the second piece
        // starts at 9. For GET the URL is the last piece and no continuation follows: find returns
        // npos, and substr cuts the huge length to the end of the text.
        const std::string secondLine = text.substr(9, text.find(" \\\n", 9) - 9);
        if (c.piece)
            EXPECT_EQ(secondLine, c.piece) << c.method;
        else
            EXPECT_EQ(secondLine, "'https://api.example.com/'") << c.method;
    }
}

TEST(CurlExporter, LeavesOutHopAndLengthHeadersInAnyCaseAndKeepsTheRestInOrder)
{
    const auto r = request("GET",
                           "/",
                           {{"HOST", "api.example.com"},
                            {"Accept", "*/*"},
                            {"content-length", "3"},
                            {"Connection", "keep-alive"},
                            {"X-Tag", "one"},
                            {"Proxy-Connection", "keep-alive"},
                            {"Accept-Encoding", "gzip"},
                            {"x-tag", "two"},
                            {"Content-Type", "text/plain"}});
    // X-Tag and x-tag both stay, each with its own spelling: repeated names are neither merged nor
    // dropped.
    EXPECT_EQ(command(r),
              "curl \\\n"
              "  'https://api.example.com/' \\\n"
              "  -H 'Accept: */*' \\\n"
              "  -H 'X-Tag: one' \\\n"
              "  -H 'x-tag: two' \\\n"
              "  -H 'Content-Type: text/plain'");
}

TEST(CurlExporter, BodiesAsTextOrAsAFileReference)
{
    const auto text = command(request("PUT", "/", {}, "it's \"fine\""));
    // Inside single quotes only the quote itself needs care: close, write \', open again. Taking
    // the last line works because the body comes last and holds no newline.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "  --data-raw 'it'\\''s \"fine\"'");

    // Not UTF-8 (here gzip): the body is referred to, not written.
    const auto binary =
        command(request("POST", "/", {}, qg::Bytes(std::string("\x1f\x8b\x08\0\xff", 5))));
    EXPECT_EQ(binary.substr(binary.rfind('\n') + 1), "  --data-binary '@body.bin'");

    // An empty body gives no data option, even for POST.
    EXPECT_EQ(command(request("POST", "/", {}, "")).find("--data"), std::string::npos);

    // A GET with a body: no -X, but the data.
    EXPECT_EQ(command(request("GET", "/", {}, "q=1")),
              "curl \\\n  'https://api.example.com/' \\\n  --data-raw 'q=1'");
}

// The real test of the quoting: a shell must hand curl exactly the request's pieces, whatever
// they hold, and run nothing else.
TEST(CurlExporter, AShellReadsBackExactlyThePieces)
{
    // Holds quotes, a backslash, both forms of command substitution, a separator, a real newline,
    // a history mark, a comment sign and a glob. Unquoted, the touch commands would leave files
    // beside the script.
    const std::string nasty = "a'b''c\\'$(touch pwned)`touch pwned2`;touch pwned3 \"q\" \n!x #y *";
    auto r = request("PATCH;touch pwned4",
                     "/p'ath?$(x)=`y`",
                     {{"X-It's", nasty}, {"Authorization", "Bearer 'tok'"}},
                     qg::Bytes("line one\nit's line 'two'\n" + nasty));
    const auto args = shellArguments(command(r));
    // The continuation lines vanish in the shell and curl's own name is not in "$@", so the list
    // starts at -X.
    const std::vector<std::string> expected = {
        "-X",
        "PATCH;touch pwned4",
        "https://api.example.com/p'ath?$(x)=`y`",
        "-H",
        "X-It's: " + nasty,
        "-H",
        "Authorization: Bearer 'tok'",
        "--data-raw",
        "line one\nit's line 'two'\n" + nasty,
    };
    EXPECT_EQ(args, expected);

    const auto plain = shellArguments(
        command(request("M-SEARCH", "/", {}, qg::Bytes(std::string("\xff\xfe", 2)))));
    EXPECT_EQ(plain,
              (std::vector<std::string>{
                  "-X", "M-SEARCH", "https://api.example.com/", "--data-binary", "@body.bin"}));
}

} // namespace
