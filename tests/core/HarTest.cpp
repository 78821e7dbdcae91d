// HAR 1.2 out and in: a session with every kind of transaction checked against the HAR JSON
// Schema (the npm package har-schema, by Debian's python3-jsonschema), export -> import ->
// export, entries that are refused with their field while the rest load, and files that other
// recorders wrote (tests/data/har, see its README).

#include "QuillgateCore/inspect/Har.h"

#include "Deflate.h"
#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/model/TransactionJson.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace qg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::json;

// An unset variable comes back as an empty string, because building a std::string from a null
// pointer is undefined. Callers then get a path that starts at "/har", which fails as a missing
// file and not as a crash.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A fixed start, so that every run writes the same file.
const TimePoint kStart = TimePoint{} + seconds(1797591413) + milliseconds(250);

// Builds a record that has ended, by default a live one that completed. A failed transaction goes
// through here too, with its state passed in, so it also gets a completedAt. The client address is
// fixed, and the export test looks for it in _clientAddress.
HTTPTransaction finished(CapturedRequest request,
                         std::optional<CapturedResponse> response,
                         HTTPTransactionKind kind = HTTPTransactionKind::live(),
                         HTTPTransactionState state = HTTPTransactionState::completed(),
                         int offsetMs = 0)
{
    HTTPTransaction t(Uuid::random(),
                      kStart + milliseconds(offsetMs),
                      std::move(request),
                      std::move(kind),
                      "192.168.1.23",
                      false);
    // The constructor takes neither a response nor a final state, so both are put in afterwards;
    // std::nullopt stands for a request that was never answered.
    t.response = std::move(response);
    t.state = std::move(state);
    // 12.345678 ms: not a whole number of microseconds.
    t.completedAt = t.startedAt + nanoseconds(12'345'678);
    return t;
}

// The request starts with exactly two headers, Host and Accept, so the first one a caller pushes
// has index 2; the check on the non-UTF-8 header relies on that. The Host value carries no port,
// even when the port is not the scheme's default.
CapturedRequest
get(std::string host, std::string path, std::string scheme = "http", std::int64_t port = 80)
{
    CapturedRequest r;
    r.method = "GET";
    r.scheme = std::move(scheme);
    r.host = std::move(host);
    r.port = port;
    r.path = std::move(path);
    r.headers = {{"Host", r.host}, {"Accept", "*/*"}};
    return r;
}

// Leaves trailers and bodyTruncated at their defaults; the callers that need them set them on the
// result. Taking the body as std::string lets it hold NUL bytes, provided the caller gives the
// length.
CapturedResponse
answer(std::int64_t status, std::string reason, HeaderList headers, std::string body)
{
    CapturedResponse r;
    r.statusCode = status;
    r.reasonPhrase = std::move(reason);
    r.headers = std::move(headers);
    r.body = Bytes(std::move(body));
    return r;
}

// One of every kind the traffic list holds, and one in flight that export leaves out.
std::vector<HTTPTransaction> everyKind()
{
    // The order is part of the contract: the tests address entries by position (1 is the gzip
    // answer, 4 the POST, 6 the mocked one, 10 the Latin-1 one, 11 the gRPC one). Add a new kind
    // just before the in-flight record, or the indexes below must move with it.
    std::vector<HTTPTransaction> list;
    int at = 0;
    // Stamps both times again, so entry i starts 10 * i ms after kStart whatever finished() was
    // given. The twelve records added here start at 0 to 110 ms, and the in-flight one after them
    // at 120 ms.
    auto add = [&](HTTPTransaction t) {
        t.startedAt = kStart + milliseconds(at);
        t.completedAt = t.startedAt + nanoseconds(12'345'678);
        at += 10;
        list.push_back(std::move(t));
    };
    // JSON with a query string that needs decoding.
    add(finished(get("api.shop.test", "/v1/items?page=2&q=red%20shoes&flag"),
                 answer(200,
                        "OK",
                        {{"Content-Type", "application/json; charset=utf-8"}},
                        R"({"items":[1,2]})")));
    // gzip on the wire: the file holds the inflated text.
    add(finished(get("api.shop.test", "/v1/big"),
                 answer(200,
                        "OK",
                        {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
                        test::deflated(std::string(3000, 'z'), 15 + 16))));
    // A PNG: base64.
    add(finished(get("cdn.shop.test", "/logo.png", "https", 443),
                 answer(200,
                        "OK",
                        {{"Content-Type", "image/png"}},
                        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))));
    // Cut by the capture limit.
    {
        // The body stops in the middle of the markup and the flag says so. Export must then write
        // the truncation comment and a bodySize of -1, since the full length is not known.
        auto cut = answer(200, "OK", {{"Content-Type", "text/html"}}, "<html><body>first part");
        cut.bodyTruncated = true;
        // Port 8443 is not the default of https, so it has to show up in the exported URL.
        add(finished(get("www.shop.test", "/page", "https", 8443), std::move(cut)));
    }
    // POST with a text body, and one with a binary body.
    {
        // The host is an IP literal, which is what makes export write serverIPAddress; the entries
        // with a host name get none.
        auto post = get("127.0.0.1", "/orders", "http", 8080);
        post.method = "POST";
        post.headers.push_back({"Content-Type", "application/json"});
        post.body = Bytes(std::string(R"({"item":7})"));
        add(finished(std::move(post), answer(201, "Created", {{"Location", "/orders/42"}}, "")));
    }
    {
        // An IPv6 host is stored without brackets, so the exporter has to add them when it builds
        // the URL.
        auto post = get("::1", "/upload", "http", 8080);
        post.method = "PUT";
        post.headers.push_back({"Content-Type", "application/octet-stream"});
        // The explicit length is needed because the first byte is NUL; without it the string would
        // end up empty.
        post.body = Bytes(std::string("\x00\x01\xfe\xff", 4));
        add(finished(std::move(post), answer(204, "No Content", {}, "")));
    }
    // Answered by a mock rule.
    add(finished(get("api.shop.test", "/v1/user"),
                 answer(200,
                        "OK",
                        {{"Content-Type", "application/json"}, {"X-Quillgate-Mock", "Signed in"}},
                        R"({"name":"Ana"})"),
                 HTTPTransactionKind::mocked("Signed in")));
    // A tunnel: CONNECT, no body, no response.
    {
        // Built by hand and not with get(), which would add Host and Accept headers. The path is
        // left as it is by default, and the exported URL has none.
        CapturedRequest connect;
        connect.method = "CONNECT";
        connect.scheme = "https";
        connect.host = "bank.test";
        connect.port = 443;
        add(finished(std::move(connect), std::nullopt, HTTPTransactionKind::tunnel()));
    }
    // Failed after a 502 answer, and failed before any answer.
    add(finished(get("down.test", "/"),
                 answer(502, "Bad Gateway", {{"Content-Type", "text/plain"}}, "Could not reach"),
                 HTTPTransactionKind::live(),
                 HTTPTransactionState::failed("Could not reach server: Connection refused")));
    // No response at all, in contrast to the entry before it, which failed but still has its 502.
    // The two must stay distinguishable after an import.
    add(finished(
        get("gone.test", "/stream"),
        std::nullopt,
        HTTPTransactionKind::live(),
        HTTPTransactionState::failed("Server closed the connection before the response finished")));
    // A header value that is not UTF-8 (bytes from the wire).
    {
        auto r = get("api.shop.test", "/latin");
        // 0xE9 is "é" in Latin-1, but alone at the end of a string it is an incomplete UTF-8
        // sequence, which JSON text cannot carry.
        r.headers.push_back({"X-Name", "caf\xe9"});
        add(finished(
            std::move(r),
            answer(200, "OK", {{"Content-Type", "text/plain; charset=iso-8859-1"}}, "caf\xe9")));
    }
    // A gRPC answer over HTTP/2: its status is in the trailers.
    {
        CapturedResponse r = answer(200, "OK", {{"content-type", "application/grpc"}}, "");
        // The second trailer has an empty value on purpose: it must be written as "" and not
        // dropped.
        r.trailers = {{"grpc-status", "0"}, {"grpc-message", ""}};
        add(finished(get("grpc.test", "/pkg.Service/Call"), std::move(r)));
        // The protocol is set on the stored record, because finished() has no parameter for it.
        // Request and response both take their httpVersion from this one field.
        list.back().protocol = kHttp2Protocol;
    }
    // Index 6 is the mocked record. Focusing a single entry shows that the flag is tied to its own
    // transaction through export and import.
    list[6].isFocused = true;
    // In flight: not written.
    HTTPTransaction running(Uuid::random(),
                            kStart + milliseconds(at),
                            get("slow.test", "/"),
                            HTTPTransactionKind::live(),
                            "10.0.0.5",
                            false);
    // Pushed directly and not through add(), which would give it a completion time. It stays last,
    // so leaving it out of an export does not shift the others: entry i of the file is element i
    // of this list.
    list.push_back(std::move(running));
    return list;
}

// The pointers are borrowed from the list, so the vector must outlive them and must not grow or be
// reassigned while they are in use.
std::vector<const HTTPTransaction*> pointers(const std::vector<HTTPTransaction>& list)
{
    std::vector<const HTTPTransaction*> result;
    for (const auto& t : list)
        result.push_back(&t);
    return result;
}

// Runs the schema check of tests/data/har on a file; its output, and whether it passed.
std::pair<bool, std::string> validate(const fs::path& file)
{
    // The paths are in single quotes so that the shell keeps one with spaces in a single argument.
    // "2>&1" brings error output into the same pipe, so a Python traceback also reaches the test's
    // failure message.
    const std::string command = "/usr/bin/python3 '" + env("QG_TEST_DATA") +
                                "/har/validate-har.py' '" + env("QG_SOURCE_DIR") +
                                "/third_party/har-schema' '" + file.string() + "' 2>&1";
    std::string output;
    // The pipe is null when the shell could not be started; that counts as a failed validation,
    // with its own text as output.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {false, "could not run the validator"};
    char buffer[4096];
    // fread gives 0 at the end of the output, which ends the loop. The buffer has no terminator,
    // so exactly n bytes are appended.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status and not an exit code. WEXITSTATUS has meaning after a normal
    // exit alone, so a validator killed by a signal is reported as not valid.
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
}

// Owns a new directory under the system's temporary directory and deletes it with its contents
// when it goes out of scope, also when an ASSERT leaves the test early.
class ScratchDir
{
  public:
    ScratchDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not
        // a string literal. The pointer it returns is that same buffer, and path_ takes a copy
        // before the buffer is gone.
        std::string name = (fs::temp_directory_path() / "qg-har-XXXXXX").string();
        path_ = ::mkdtemp(name.data());
    }
    ~ScratchDir() { fs::remove_all(path_); }
    // The reference is good for as long as the ScratchDir lives.
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Writes the session to disk, has the schema validator accept it, then breaks two entries and
// expects the validator to name both.
TEST(Har, ExportOfEveryKindValidatesAgainstTheHarSchema)
{
    // Without Python the test is skipped, not failed, so a machine that lacks it can still run the
    // suite.
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP()
            << "no /usr/bin/python3 (scripts/setup.sh installs it with python3-jsonschema)";
    ScratchDir dir;
    const auto session = everyKind();
    auto written = Har::writeFile(dir.path() / "session.har", pointers(session), "1.2.3");
    ASSERT_TRUE(written) << written.error().description();
    // writeFile returns the number of entries it wrote: 12 of the 13 records here.
    EXPECT_EQ(written.value(), session.size() - 1) << "the in-flight transaction is left out";
    auto [valid, output] = validate(dir.path() / "session.har");
    EXPECT_TRUE(valid) << output;

    // The validator is not a formality: a broken entry fails it.
    Json broken = Json::parse(Har::document(pointers(session), "1.2.3"));
    broken["log"]["entries"][0]["response"].erase("status");
    broken["log"]["entries"][4]["serverIPAddress"] = "not an address";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the validator opens the file.
    std::ofstream(dir.path() / "broken.har") << broken.dump();
    auto [brokenValid, brokenOutput] = validate(dir.path() / "broken.har");
    EXPECT_FALSE(brokenValid);
    // Both faults must be listed with their path, so a validator that stopped at the first one
    // would fail here.
    EXPECT_NE(brokenOutput.find("entries/0/response"), std::string::npos) << brokenOutput;
    EXPECT_NE(brokenOutput.find("entries/4/serverIPAddress"), std::string::npos) << brokenOutput;
}

// Checks the exported members one by one against the records of everyKind(). The index into e is
// the position in that list.
TEST(Har, EntriesCarryWhatTheTransactionHas)
{
    const auto session = everyKind();
    const Json doc = Json::parse(Har::document(pointers(session), "1.2.3"));
    EXPECT_EQ(doc["log"]["version"], "1.2");
    EXPECT_EQ(doc["log"]["creator"], (Json{{"name", "Quillgate"}, {"version", "1.2.3"}}));
    const Json& e = doc["log"]["entries"];
    ASSERT_EQ(e.size(), session.size() - 1);

    // kStart as text: 1797591413 s after the epoch plus 250 ms.
    EXPECT_EQ(e[0]["startedDateTime"], "2026-12-18T10:56:53.250Z");
    // The record lasted 12.345678 ms, which is 12345.678 µs; rounded to 12346 µs it is written as
    // 12.346.
    EXPECT_EQ(e[0]["time"], 12.346) << "whole microseconds";
    // The record has a start and an end but nothing in between, so the whole time is put in
    // "wait". The three parts then still add up to "time".
    EXPECT_EQ(e[0]["timings"], (Json{{"send", 0}, {"wait", 12.346}, {"receive", 0}}));
    EXPECT_EQ(e[0]["request"]["url"], "http://api.shop.test/v1/items?page=2&q=red%20shoes&flag");
    // The URL keeps the query as it was sent, while this list holds it decoded: "red%20shoes"
    // becomes "red shoes", and "flag", which has no "=", gets an empty value.
    EXPECT_EQ(e[0]["request"]["queryString"],
              (Json::array({{{"name", "page"}, {"value", "2"}},
                            {{"name", "q"}, {"value", "red shoes"}},
                            {{"name", "flag"}, {"value", ""}}})));
    EXPECT_EQ(e[0]["response"]["content"]["text"], R"({"items":[1,2]})");
    EXPECT_EQ(e[0]["response"]["content"]["mimeType"], "application/json; charset=utf-8");
    EXPECT_EQ(e[0]["_quillgateKind"], "live");
    EXPECT_EQ(e[0]["_clientAddress"], "192.168.1.23");
    EXPECT_FALSE(e[0].contains("serverIPAddress")) << "a host name is not an address";

    // Inflated, with what the compression saved.
    const Json& big = e[1]["response"];
    EXPECT_EQ(big["content"]["text"], std::string(3000, 'z'));
    EXPECT_EQ(big["content"]["size"], 3000);
    // "compression" is the inflated size minus the bytes on the wire. The compressed length
    // depends on the deflate library, so the test checks the relation and an upper limit in place
    // of a fixed number.
    EXPECT_EQ(big["content"]["compression"], 3000 - big["bodySize"].get<int>());
    EXPECT_LT(big["bodySize"].get<int>(), 100);

    EXPECT_EQ(e[2]["response"]["content"]["encoding"], "base64");
    // The expected string is given its length, 16, because it has NUL bytes in it; as a plain
    // literal it would stop after the eighth byte.
    EXPECT_EQ(base64Decode(e[2]["response"]["content"]["text"].get<std::string>()),
              std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));

    EXPECT_EQ(e[3]["response"]["content"]["comment"], std::string(Har::kTruncatedComment));
    // HAR uses -1 for a size that is not known. The captured length would be wrong here, as more
    // of the body followed.
    EXPECT_EQ(e[3]["response"]["bodySize"], -1);
    EXPECT_EQ(e[3]["request"]["url"], "https://www.shop.test:8443/page");

    // Comparing the whole object also proves what is absent: text that is valid UTF-8 must not get
    // an "encoding" member.
    EXPECT_EQ(e[4]["request"]["postData"],
              (Json{{"mimeType", "application/json"}, {"text", R"({"item":7})"}}));
    // {"item":7} is 10 bytes long.
    EXPECT_EQ(e[4]["request"]["bodySize"], 10);
    EXPECT_EQ(e[4]["serverIPAddress"], "127.0.0.1");
    // Taken from the Location header, even though 201 is not a redirect status.
    EXPECT_EQ(e[4]["response"]["redirectURL"], "/orders/42");
    // The four bytes 00 01 fe ff are not valid UTF-8, so they go out as base64: three bytes give
    // "AAH+", the last one "/w==".
    EXPECT_EQ(e[5]["request"]["postData"],
              (Json{{"mimeType", "application/octet-stream"},
                    {"text", "AAH+/w=="},
                    {"encoding", "base64"}}));
    EXPECT_EQ(e[5]["serverIPAddress"], "::1");
    EXPECT_EQ(e[5]["request"]["url"], "http://[::1]:8080/upload") << "a URL, unlike urlString()";

    EXPECT_EQ(e[6]["_quillgateKind"], "mocked");
    EXPECT_EQ(e[6]["_ruleName"], "Signed in");
    EXPECT_EQ(e[6]["_focused"], true);

    EXPECT_EQ(e[7]["request"]["method"], "CONNECT");
    // Port 443 is the default of https and is left out, unlike the 8443 above. The empty path
    // stays empty and does not turn into "/".
    EXPECT_EQ(e[7]["request"]["url"], "https://bank.test");
    EXPECT_FALSE(e[7]["request"].contains("postData"));
    EXPECT_EQ(e[7]["request"]["bodySize"], 0);
    // HAR requires a response object, so a transaction without one is written with status 0. The
    // importer reads 0 back as no response.
    EXPECT_EQ(e[7]["response"]["status"], 0);
    EXPECT_EQ(e[7]["_quillgateKind"], "tunnel");

    // A failure does not replace the answer: the 502 stays and the reason goes beside it in
    // _failure.
    EXPECT_EQ(e[8]["response"]["status"], 502);
    EXPECT_EQ(e[8]["_failure"], "Could not reach server: Connection refused");
    EXPECT_EQ(e[9]["response"]["status"], 0);
    EXPECT_EQ(e[9]["_failure"], "Server closed the connection before the response finished");

    // A byte that is not UTF-8: U+FFFD in a header; base64 for the body, whose bytes stay.
    EXPECT_EQ(e[10]["request"]["headers"][2]["value"], "caf\xef\xbf\xbd");
    // The body is written as base64 although its type is text/plain: the bytes decide, not the
    // declared type. The header has no such way out, so there the byte is lost.
    EXPECT_EQ(e[10]["response"]["content"]["encoding"], "base64");
    EXPECT_EQ(e[10]["response"]["content"]["text"], base64Encode("caf\xe9"));

    // Trailers beside the headers, in their shape, under a name HAR readers skip.
    EXPECT_EQ(e[11]["response"]["httpVersion"], "HTTP/2");
    EXPECT_EQ(e[11]["response"]["_trailers"],
              (Json::array({{{"name", "grpc-status"}, {"value", "0"}},
                            {{"name", "grpc-message"}, {"value", ""}}})));
    EXPECT_FALSE(e[0]["response"].contains("_trailers")) << "only an answer that had some";
}

// The entry without the numbers that describe the wire bytes, which a file cannot bring back:
// after an import a body is held as the file gives it, inflated.
Json withoutWireSizes(Json entry)
{
    // The entry came in by value, so the caller's copy keeps its sizes. Erasing a key that is not
    // there does nothing, which matters for an entry without "compression".
    entry["response"].erase("bodySize");
    entry["response"]["content"].erase("compression");
    return entry;
}

// A writer that holds one transaction at a time must give the bytes of the whole document:
// the same file whichever way it was made.
TEST(Har, DocumentInPiecesIsTheWholeDocumentToTheByte)
{
    // The cases below hold pointers into this list, so it has to live as long as they do.
    const auto all = everyKind();
    const HTTPTransaction& inFlight = all.back();
    struct Case
    {
        const char* what;
        std::vector<const HTTPTransaction*> transactions;
        std::string version;
    };
    // The last version string contains text that looks like the start of the entries list. A
    // writer that found its split point by searching the document for that text would cut inside
    // the version, and this case would catch it.
    const Case cases[] = {
        {"no transactions at all", {}, "1.2.3"},
        {"only one in flight", {&inFlight}, "1.2.3"},
        {"one entry", {&all[0]}, "1.2.3"},
        {"an in-flight one first: the next entry has no separator before it",
         {&inFlight, &all[2], &all[3]},
         "1.2.3"},
        {"every kind, the in-flight one last", pointers(all), "1.2.3"},
        {"a version with quotes and the entries' marker", {&all[1]}, R"(9 "entries": [] ")"},
    };
    for (const Case& c : cases) {
        Har::DocumentPieces pieces(c.version);
        // The calls have a fixed order: opening() once, entryText() for each transaction in the
        // order of the file, then closing(). The pieces object remembers whether an entry was
        // already written, as that decides on the separator.
        std::string text = pieces.opening();
        // In-flight transactions are handed over too. The caller does not filter them; entryText()
        // must add nothing for them and must not count them.
        for (const HTTPTransaction* t : c.transactions)
            text += pieces.entryText(*t);
        text += pieces.closing();
        std::size_t count = 0;
        // document() filters in-flight records itself and reports through the last argument how
        // many entries it wrote, which the next check compares with the pieces' own count.
        EXPECT_EQ(text, Har::document(c.transactions, c.version, &count)) << c.what;
        EXPECT_EQ(pieces.count(), count) << c.what;
    }
}

// The comparison is made at three levels: the JSON of two exports, the text of a second and a
// third export, and the fields of the imported records against the originals.
TEST(Har, ExportImportExportGivesTheSameEntries)
{
    const auto session = everyKind();
    const std::string first = Har::document(pointers(session), "1.2.3");
    auto imported = Har::parse(first);
    ASSERT_TRUE(imported) << imported.error().description();
    // The streamed message is evaluated on failure alone, and then the list is not empty, so
    // front() is valid there.
    EXPECT_TRUE(imported->refused.empty()) << imported->refused.front().description();
    ASSERT_EQ(imported->transactions.size(), session.size() - 1);
    const std::string second = Har::document(pointers(imported->transactions), "1.2.3");

    const Json a = Json::parse(first)["log"]["entries"];
    const Json b = Json::parse(second)["log"]["entries"];
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The first export knows the gzip length; the import holds the inflated 3000 bytes, so the
        // second export has another bodySize and no saving to report. The remaining members must
        // still agree.
        if (i == 1) // the gzip capture
            EXPECT_EQ(withoutWireSizes(a[i]), withoutWireSizes(b[i]));
        else
            EXPECT_EQ(a[i], b[i]) << "entry " << i;
    }
    // From then on it is a fixed point, to the byte.
    auto again = Har::parse(second);
    ASSERT_TRUE(again);
    // By now the lossy steps are done: the times are rounded, the odd byte is U+FFFD and the body
    // is inflated. A further pass therefore has nothing left to change.
    EXPECT_EQ(Har::document(pointers(again->transactions), "1.2.3"), second);

    // The records themselves: everything but the new ids, the cut times and inflated bodies.
    for (std::size_t i = 0; i < imported->transactions.size(); ++i) {
        // The same index fits both lists because the one record that was not exported is the last
        // of the session.
        const HTTPTransaction& before = session[i];
        const HTTPTransaction& after = imported->transactions[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        // An import makes new ids, so loading a file of transactions that are still in the list
        // cannot clash with them.
        EXPECT_NE(after.id, before.id);
        EXPECT_EQ(after.startedAt, floor<milliseconds>(before.startedAt));
        // 12,345,678 ns was rounded up to 12,346 µs on the way out, so the end is expected from
        // the file's value and not from the original completedAt.
        EXPECT_EQ(after.completedAt, after.startedAt + microseconds(12'346));
        EXPECT_EQ(after.kind, before.kind);
        EXPECT_EQ(after.state, before.state);
        EXPECT_EQ(after.clientAddress, before.clientAddress);
        EXPECT_EQ(after.isFocused, before.isFocused);
        EXPECT_EQ(after.request.body, before.request.body);
        EXPECT_EQ(after.request.urlString(), before.request.urlString());
        EXPECT_EQ(after.request.port, before.request.port);
        EXPECT_EQ(after.request.path, before.request.path);
        if (i != 10) { // the header byte that became U+FFFD
            EXPECT_EQ(after.request.headers, before.request.headers);
        }
        ASSERT_EQ(after.response.has_value(), before.response.has_value());
        if (before.response) {
            EXPECT_EQ(after.response->statusCode, before.response->statusCode);
            EXPECT_EQ(after.response->reasonPhrase, before.response->reasonPhrase);
            // The headers come back unchanged, Content-Encoding included, although the body of the
            // gzip entry is now plain. Code that decodes an imported body has to cope with that
            // pair.
            EXPECT_EQ(after.response->headers, before.response->headers);
            EXPECT_EQ(after.response->trailers, before.response->trailers);
            EXPECT_EQ(after.response->bodyTruncated, before.response->bodyTruncated);
            // The expected body is the decoded one. For the gzip entry that is the 3000
            // characters; its compressed bytes were never in the file.
            EXPECT_EQ(after.response->body,
                      BodyDecoder::decode(before.response->body, before.response->headers).data);
        }
    }
}

std::string entryWith(const std::string& patch)
{
    // A minimal valid entry, then the patch's members put over it (JSON merge patch).
    Json entry = Json::parse(R"({
        "startedDateTime": "2026-12-18T10:56:53.250+01:00", "time": 5,
        "request": {"method": "GET", "url": "http://a.test/x", "headers": []},
        "response": {"status": 200, "statusText": "OK", "headers": [],
                     "content": {"size": 2, "mimeType": "text/plain", "text": "hi"}}})");
    // In a merge patch objects are merged member by member, null removes a member, and any other
    // value replaces the old one whole. So {"request": {"method": 7}} keeps the url, {"request":
    // null} takes the request away, and a patched list of headers replaces the old list.
    entry.merge_patch(Json::parse(patch));
    return entry.dump();
}

// httpVersion carries the record's protocol out, and the spellings tools use for HTTP/2 in.
TEST(Har, HttpVersionIsTheProtocolBothWays)
{
    // Outward, the record's one protocol must appear on both the request and the response.
    for (const auto protocol : {kHttp11Protocol, kHttp2Protocol}) {
        HTTPTransaction t =
            finished(get("a.test", "/"), CapturedResponse{200, "OK", {}, {}, false});
        t.protocol = protocol;
        const auto entry = Har::entry(t);
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["request"]["httpVersion"], protocol);
        EXPECT_EQ((*entry)["response"]["httpVersion"], protocol);
    }
    const struct
    {
        const char* written;
        std::string_view read;
    } cases[] = {
        {"HTTP/2", kHttp2Protocol},
        {"http/2.0", kHttp2Protocol}, // browsers' exports
        {"h2", kHttp2Protocol},       // the ALPN name, from other recorders
        {"HTTP/1.1", kHttp11Protocol},
        {"HTTP/1.0", kHttp11Protocol},
        {"h3", kHttp11Protocol}, // not a protocol the proxy speaks: read as the default
        {"", kHttp11Protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // The spelling is pasted into the JSON as it stands, so a row must not contain quotes or
        // backslashes.
        const std::string har =
            R"({"log": {"version": "1.2", "creator": {"name": "t", "version": "1"}, "entries": [)" +
            entryWith(std::string(R"({"request": {"httpVersion": ")") + c.written + "\"}}") + "]}}";
        auto parsed = Har::parse(har);
        ASSERT_TRUE(parsed) << parsed.error().description();
        ASSERT_EQ(parsed->transactions.size(), 1u);
        // A spelling that is not recognised, or an empty one, does not refuse the entry; it loads
        // as HTTP/1.1.
        EXPECT_EQ(parsed->transactions[0].protocol, c.read);
    }
}

// One file holds an entry per row, each spoiled in one place. The refusals must name the entry and
// the field, and must not keep the valid entry from loading.
TEST(Har, MalformedEntriesAreRefusedByFieldWhileTheRestLoad)
{
    const struct
    {
        const char* patch;
        const char* expected; // the refusal, or "" when the entry loads
    } cases[] = {
        {"{}", ""},
        {R"({"startedDateTime": null})", "startedDateTime: missing"},
        {R"({"startedDateTime": "yesterday"})",
         R"(startedDateTime: "yesterday" is not an ISO 8601 date and time)"},
        {R"({"time": "5"})", "time: must be a number, not a string"},
        {R"({"time": -1})", "time: must not be negative"},
        {R"({"request": null})", "request: missing"},
        {R"({"request": {"method": 7}})", "request.method: must be a string, not a number"},
        {R"({"request": {"url": "ftp://a.test/x"}})",
         R"(request.url: "ftp://a.test/x" is not an absolute http or https URL)"},
        {R"({"request": {"url": "/relative"}})",
         R"(request.url: "/relative" is not an absolute http or https URL)"},
        {R"({"request": {"url": "http://a.test:99999/"}})",
         R"(request.url: "http://a.test:99999/" is not an absolute http or https URL)"},
        {R"({"request": {"headers": [{"name": "A", "value": "1"}, {"name": "B"}]}})",
         "request.headers[1].value: missing"},
        {R"({"request": {"headers": {"A": "1"}}})",
         "request.headers: must be a list, not an object"},
        {R"({"request": {"postData": {"mimeType": "x", "text": "%%%", "encoding": "base64"}}})",
         "request.postData.text: is not valid base64"},
        {R"({"response": {"status": "200"}})",
         "response.status: must be a whole number, not a string"},
        {R"({"response": {"status": 200.5}})",
         "response.status: must be a whole number, not a number"},
        {R"({"response": {"content": {"text": "hi", "encoding": "quoted-printable"}}})",
         R"(response.content.encoding: "quoted-printable" is not a known encoding (base64))"},
        {R"({"_quillgateKind": "magic"})",
         R"(_quillgateKind: "magic" is not live, mocked or tunnel)"},
        {R"({"_focused": "yes"})", "_focused: must be true or false, not a string"},
        {R"({"_webSocketMessages": {"type": "send"}})", "_webSocketMessages: must be a list"},
        {R"({"_webSocketMessages": [{"type": "send", "time": 1, "opcode": 1, "data": "a"},
                                    {"type": "sent", "time": 1, "opcode": 1, "data": "b"}]})",
         R"(_webSocketMessages[1]: needs type "send" or "receive", a time, an opcode and data)"},
        {R"({"_webSocketMessages": [{"type": "receive", "time": 1, "opcode": 1}]})",
         R"(_webSocketMessages[0]: needs type "send" or "receive", a time, an opcode and data)"},
    };
    // This log has no "creator", which the schema asks for; the importer is more lenient and loads
    // it. Joined in table order, row i becomes log.entries[i], and the expected messages are built
    // on that.
    std::string text = R"({"log": {"version": "1.2", "entries": [)";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += (i ? "," : "") + entryWith(cases[i].patch);
    // One more entry that is not even an object. Its message has no field name, just the index.
    text += R"(, 42]}})";
    auto imported = Har::parse(text);
    ASSERT_TRUE(imported) << imported.error().description();
    // entryCount is the number of entries in the file, refused ones included.
    EXPECT_EQ(imported->entryCount, std::size(cases) + 1);

    std::vector<std::string> expected;
    // An empty expected text marks a row that loads, so it adds no refusal but still uses up its
    // index.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (*cases[i].expected)
            expected.push_back("log.entries[" + std::to_string(i) + "]." + cases[i].expected);
    expected.push_back("log.entries[" + std::to_string(std::size(cases)) +
                       "]: must be an object, not a number");
    std::vector<std::string> refused;
    for (const auto& r : imported->refused)
        refused.push_back(r.description());
    // Comparing the whole lists checks the order and the number as well: a field reported twice or
    // a refusal out of file order would show.
    EXPECT_EQ(refused, expected);

    // The row with the empty patch is the one that loads.
    ASSERT_EQ(imported->transactions.size(), 1u);
    const HTTPTransaction& t = imported->transactions[0];
    // +01:00 is an hour ahead of UTC.
    EXPECT_EQ(isoTimestamp(t.startedAt), "2026-12-18T09:56:53.250Z");
    EXPECT_EQ(t.request.urlString(), "http://a.test/x");
    EXPECT_EQ(t.response->body, Bytes("hi"));
    EXPECT_TRUE(t.state.isCompleted());
    // The entry names no client, as is usual for files of other tools, and "?" takes the place of
    // the address.
    EXPECT_EQ(t.clientAddress, "?");
}

// A WebSocket's messages go out in the shape a browser's export uses and come back as they were:
// text as text, binary and control payloads in base64, the close code from the close frame.
TEST(Har, WebSocketMessagesRoundTrip)
{
    // The transaction is an ordinary 101 answer; the messages are attached to it separately, as
    // its webSocket trace.
    auto t = finished(get("chat.test", "/live", "https", 443),
                      answer(101,
                             "Switching Protocols",
                             {{"Upgrade", "websocket"},
                              {"Connection", "Upgrade"},
                              {"Sec-WebSocket-Extensions", "permessage-deflate"}},
                             ""));
    const auto message = [](WebSocketMessage::Direction direction,
                            std::uint8_t opcode,
                            std::string payload,
                            int ms) {
        WebSocketMessage m;
        m.direction = direction;
        m.opcode = opcode;
        // The length is read before the payload is moved away in the next line; in the other order
        // it would come out wrong.
        m.length = payload.size();
        m.payload = Bytes(std::move(payload));
        m.at = kStart + milliseconds(ms);
        return m;
    };
    using D = WebSocketMessage::Direction;
    WebSocketTrace trace;
    trace.perMessageDeflate = true;
    trace.messages = {
        message(D::sent, WebSocketMessage::kText, "caf\xc3\xa9 \xe2\x98\x83", 1),
        message(D::received, WebSocketMessage::kBinary, std::string("\x00\x01\xfe\xff", 4), 2),
        message(D::received, WebSocketMessage::kPing, "", 3),
        message(D::sent, WebSocketMessage::kClose, "\x03\xe8see you", 4),
    };
    // The length counts the original message and the payload what was kept of it: 4000 against 4
    // bytes. The file must carry both, because the length can no longer be worked out from the
    // data.
    trace.messages[1].length = 4000; // kept in part
    trace.messages[1].truncated = true;
    // These two match the payload of the close frame above: 0x03 0xE8 is 1000 in network byte
    // order, and the rest is the reason.
    trace.closeCode = 1000;
    trace.closeReason = "see you";
    // A copy, so that trace stays available for the comparison after the import.
    t.webSocket = trace;

    const std::string text = Har::document({&t}, "1.2.3");
    const Json entry = Json::parse(text)["log"]["entries"][0];
    const Json& list = entry["_webSocketMessages"];
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["type"], "send");
    EXPECT_EQ(list[0]["data"], "caf\xc3\xa9 \xe2\x98\x83");
    EXPECT_EQ(list[1]["type"], "receive");
    EXPECT_EQ(list[1]["opcode"], 2);
    EXPECT_EQ(list[1]["data"], "AAH+/w==");
    // The close payload goes out whole, code and reason together, as base64: its nine bytes give
    // twelve characters without padding.
    EXPECT_EQ(list[3]["data"], "A+hzZWUgeW91");
    // Message times are seconds since the epoch with a fraction, unlike an entry's ISO text:
    // kStart ends in .250 and this message came 1 ms later.
    EXPECT_DOUBLE_EQ(list[0]["time"].get<double>(), 1797591413.251);

    auto imported = Har::parse(text);
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->transactions.size(), 1u);
    const auto& back = imported->transactions[0].webSocket;
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->perMessageDeflate);
    EXPECT_EQ(back->closeCode, 1000);
    EXPECT_EQ(back->closeReason, "see you");
    ASSERT_EQ(back->messages.size(), trace.messages.size());
    for (std::size_t i = 0; i < trace.messages.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& a = trace.messages[i];
        const auto& b = back->messages[i];
        EXPECT_EQ(b.direction, a.direction);
        EXPECT_EQ(b.opcode, a.opcode);
        EXPECT_EQ(b.payload, a.payload);
        EXPECT_EQ(b.length, a.length);
        EXPECT_EQ(b.truncated, a.truncated);
        // Seconds in a double: exact to well under a microsecond at these dates.
        EXPECT_EQ(floor<microseconds>(b.at + nanoseconds(500)), floor<microseconds>(a.at));
    }
    // And out again to the same bytes.
    EXPECT_EQ(Har::document({&imported->transactions[0]}, "1.2.3"), text);
}

// A file that is no HAR at all gives a single error for the whole parse, in contrast to a bad
// entry, which is refused while the others load.
TEST(Har, FilesThatAreNoHarAreOneError)
{
    // Positions count from 1. The second text has 9 bytes and breaks off there, so the error is at
    // byte 10, one past its end.
    const std::pair<const char*, const char*> cases[] = {
        {"", "not JSON (at byte 1)"},
        {"{\"log\": [", "not JSON (at byte 10)"},
        {"[]", "not a HAR file: the top level must be an object"},
        {"{}", "not a HAR file: \"log\" is missing"},
        {R"({"log": {"entries": {}}})", "not a HAR file: \"log.entries\" is missing or not a list"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = Har::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().description(), message);
    }
    auto missing = Har::readFile("/nonexistent/quillgate.har");
    ASSERT_FALSE(missing);
    // The system's own text for a file that does not exist is passed on.
    EXPECT_EQ(missing.error().description(), "No such file or directory");
}

TEST(Har, UrlsAndFailureNotesOfOtherTools)
{
    // The rows show what an import normalises: the scheme goes to lower case while the host keeps
    // its case, user info and fragment are dropped, a default port disappears, and an empty path
    // becomes "/". ws and wss turn into http and https. A CONNECT target without a scheme is read
    // as https and keeps an empty path.
    const struct
    {
        const char* patch;
        const char* url; // urlString() of the import
        const char* path;
        const char* failed; // the failure message, or ""
        bool response;
    } cases[] = {
        {R"({"request": {"url": "HTTPS://User:pw@Shop.test:443/a?b=1#frag"}})",
         "https://Shop.test/a?b=1",
         "/a?b=1",
         "",
         true},
        {R"({"request": {"url": "http://[::1]:8080"}})", "http://::1:8080/", "/", "", true},
        {R"({"request": {"url": "http://a.test?x"}})", "http://a.test/?x", "/?x", "", true},
        // A WebSocket's entry, as a browser exports it.
        {R"({"request": {"url": "wss://chat.test/live"}, "response": {"status": 101}})",
         "https://chat.test/live",
         "/live",
         "",
         true},
        {R"({"request": {"url": "ws://chat.test:8080/"}, "response": {"status": 101}})",
         "http://chat.test:8080/",
         "/",
         "",
         true},
        // A CONNECT as its target alone, the way some proxies write it.
        {R"({"request": {"method": "CONNECT", "url": "bank.test:443"}, "response": {"status": 200}})",
         "https://bank.test",
         "",
         "",
         true},
        {R"({"_error": "net::ERR_FAILED", "response": {"status": 0}})",
         "http://a.test/x",
         "/x",
         "net::ERR_FAILED",
         false},
        {R"({"response": {"status": -1, "_failureText": "net::ERR_CONNECTION_REFUSED"}})",
         "http://a.test/x",
         "/x",
         "net::ERR_CONNECTION_REFUSED",
         false},
    };
    for (const auto& c : cases) {
        auto parsed =
            Har::parse(std::string(R"({"log": {"entries": [)") + entryWith(c.patch) + "]}}");
        ASSERT_TRUE(parsed);
        // An entry that did not load is in the refused list, so front() has something to show when
        // this message is needed.
        ASSERT_EQ(parsed->transactions.size(), 1u)
            << c.patch << " " << parsed->refused.front().description();
        const HTTPTransaction& t = parsed->transactions[0];
        EXPECT_EQ(t.request.urlString(), c.url) << c.patch;
        EXPECT_EQ(t.request.path, c.path) << c.patch;
        // A failure note is found both on the entry (_error) and inside the response
        // (_failureText). In those rows the status is 0 or -1, and the import has no response.
        EXPECT_EQ(t.state.isFailed() ? t.state.message : "", c.failed) << c.patch;
        EXPECT_EQ(t.response.has_value(), c.response) << c.patch;
    }
}

// What to expect of one recorded file: how many entries it has, how many of them import, and
// whether the JSON request body can be recovered from it.
struct Fixture
{
    const char* file;
    std::size_t entries;
    std::size_t loaded;
    bool jsonPostText; // the file holds the JSON request body as text
};

// Files that recorders written elsewhere produced from one loopback page
// (tests/data/har/README.md).
TEST(Har, FilesOfOtherRecordersLoad)
{
    const Fixture fixtures[] = {
        {"chrome-har-capturer.har", 12, 12, true},
        {"playwright.har", 12, 12, true},
        // chrome-har writes every request body as "params" alone, even a JSON one.
        {"chrome-har.har", 12, 12, false},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.file);
        auto read = Har::readFile(fs::path(env("QG_TEST_DATA")) / "har" / f.file);
        ASSERT_TRUE(read) << read.error().description();
        std::cout << f.file << ": " << read->entryCount << " entries, " << read->transactions.size()
                  << " loaded, " << read->refused.size() << " refused\n";
        // The counts and refusals are printed even when the test passes, which helps when a
        // fixture is recorded again and its numbers change.
        for (const auto& r : read->refused)
            std::cout << "  " << r.description() << "\n";
        EXPECT_EQ(read->entryCount, f.entries);
        EXPECT_EQ(read->transactions.size(), f.loaded);

        std::map<std::string, const HTTPTransaction*> byPath;
        // The key is the method and the path with its query, such as "GET
        // /api/items?page=2&q=red%20shoes". For a repeated request the later entry wins. The
        // pointers lead into read->transactions, which must not change while the map is used.
        for (const auto& t : read->transactions)
            byPath[t.request.method + " " + t.request.path] = &t;
        auto at = [&](const std::string& key) -> const HTTPTransaction& {
            // The lambda returns a reference, so the fallback for an unknown key has to be static;
            // a local one would be gone on return.
            static const HTTPTransaction none;
            auto found = byPath.find(key);
            EXPECT_NE(found, byPath.end()) << key;
            return found == byPath.end() ? none : *found->second;
        };
        // The page, the gzip JSON (held inflated), the PNG's bytes, the POST body, the redirect.
        EXPECT_EQ(at("GET /").response->statusCode, 200);
        const auto& items = at("GET /api/items?page=2&q=red%20shoes");
        ASSERT_TRUE(items.response);
        // The file already holds the text inflated, so decoding it again with the recorded headers
        // must leave it readable and still recognise it as JSON.
        EXPECT_EQ(BodyDecoder::decode(items.response->body, items.response->headers).kind,
                  ContentKind::json);
        EXPECT_TRUE(items.response->body.view().starts_with(R"({"items":)"))
            << items.response->body.view();
        const auto& logo = at("GET /logo.png");
        ASSERT_TRUE(logo.response);
        EXPECT_TRUE(logo.response->body.view().starts_with("\x89PNG\r\n\x1a\n"))
            << "base64 decoded";
        // The size guards against a body kept as base64 text, which would be about a third longer
        // than the image.
        EXPECT_EQ(logo.response->body.size(), 77u);
        const auto& order = at("POST /api/orders");
        // A recorder that wrote the JSON body as "params" alone has lost its text, so the import
        // leaves the body empty.
        EXPECT_EQ(order.request.body,
                  Bytes(f.jsonPostText ? R"({"item":7,"qty":2,"note":"gift wrap"})" : ""));
        // When rebuilt from params the body must be form-encoded again, with the space in the
        // value as "+".
        EXPECT_EQ(at("POST /form").request.body, Bytes("name=Ana&note=a+b"))
            << "text, or rebuilt from params";
        EXPECT_EQ(order.request.headers.first("content-type"), "application/json");
        ASSERT_TRUE(order.response);
        EXPECT_EQ(order.response->statusCode, 201);
        EXPECT_EQ(at("GET /redirect").response->headers.first("Location"),
                  "/api/items?from=redirect");
        const auto& bin = at("GET /data.bin");
        ASSERT_TRUE(bin.response);
        EXPECT_EQ(bin.response->body.size(), 300u);
        // The byte is taken as unsigned because char may be signed, and a value above 127 would
        // then compare as negative. The expected value here is 48.
        EXPECT_EQ(static_cast<unsigned char>(bin.response->body.view()[1]), (37 + 11) & 0xff);
        // What they wrote, written again by us, is still HAR.
        if (fs::exists("/usr/bin/python3")) {
            // A new directory for each fixture, removed at the end of this block. Without Python
            // this part alone is left out, and the checks on the imported records still run.
            ScratchDir dir;
            ASSERT_TRUE(Har::writeFile(dir.path() / f.file, pointers(read->transactions), "1.2.3"));
            auto [valid, output] = validate(dir.path() / f.file);
            EXPECT_TRUE(valid) << output;
        }
        for (const auto& t : read->transactions) {
            EXPECT_EQ(t.request.scheme, "http");
            EXPECT_EQ(t.request.host, "127.0.0.1");
            // These files do not have the _quillgateKind member, so their entries come in as live.
            EXPECT_TRUE(t.kind.isLive());
            // An imported record counts as ended. If it were in flight, the next export would
            // leave it out.
            EXPECT_FALSE(t.state.isInFlight());
            // HTTP/2 pseudo-headers such as ":method" are no real header fields. Some recorders
            // list them with the others, and they must not reach the record.
            for (const auto& h : t.request.headers)
                EXPECT_FALSE(h.name.starts_with(':')) << h.name;
        }
    }
}

} // namespace
} // namespace qg
