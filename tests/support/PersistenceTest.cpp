/*
 * Pins down how settings are kept in settings.json: the text written, what is accepted when it is
 * read back, and what is left on disk when a write fails. The tests take the value from sample(),
 * turn it into text with encode or save, change the value or the text, and read it with decode or
 * load. The tests of optional keys share one scheme: text without the keys gives the defaults, set
 * values survive a round trip, and a bad member inserted into good text makes the whole text fail
 * with an error that starts with its path. Files go below root_, which SetUp makes and TearDown
 * removes.
 */
#include "Support/Persistence.h"

#include "QuillgateCore/model/ModelsJson.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

using namespace qg;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary directory, removed afterwards.
class PersistenceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Two random numbers go into the folder name, so test processes that run at the same time
        // do not work in the same folder.
        std::random_device random;
        root_ = fs::temp_directory_path() /
                ("qg-persistence-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports a file system error without throwing, so a failed
        // cleanup does not fail the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Creates the parent folders first, so a test can name a file at any depth, and replaces what
    // the file held. Binary mode keeps the bytes as given, which the invalid UTF-8 row and the
    // byte-for-byte comparison need.
    void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // A file that cannot be opened gives an empty string and no exception, so a missing file shows
    // up as a mismatch with the expected text.
    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    // Lists root_ itself and not its subfolders. directory_iterator gives no fixed order, so a
    // comparison with more than one name would have to sort first.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Sets none of the optional keys, so its encoding is the text of a file without them; the
    // tests of those keys assert this before they build on it. The rules stand out of name order,
    // so a store that sorted them would fail the comparison. The ids are random: two calls give
    // different values, and a test that compares later must keep the one it saved.
    static Persistence::Stored sample()
    {
        Persistence::Stored stored;
        stored.configuration.port = 8123;
        stored.configuration.focusHosts = {"shop.test", "*.api.test"};
        stored.configuration.interceptScope = QuillgateScope::allHosts;
        stored.configuration.verifyUpstreamCertificates = false;
        stored.configuration.maxCapturedBodyBytes = 1024;
        stored.mockRules = {
            MockRule{Uuid::random(),
                     "Second in name order",
                     true,
                     "GET",
                     "shop.test/*",
                     200,
                     HeaderList{{"Content-Type", "application/json"}},
                     "{\"a\":1}",
                     0},
            MockRule{Uuid::random(), "Another — ünïcode", false, "ANY", "*/x", 503, {}, "", 1500},
        };
        return stored;
    }

    fs::path root_;
};

} // namespace

TEST_F(PersistenceTest, SaveThenLoadGivesTheSameValue)
{
    Persistence::Stored stored = sample();
    // None of these three levels exists, so save has to create the whole path before it can write.
    fs::path directory = root_ / "not" / "yet" / "there";
    ASSERT_TRUE(Persistence::save(stored, directory));
    auto loaded = Persistence::load(directory);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, stored) << "same configuration, same rules in the same order";

    std::string text = read(directory / "settings.json");
    // Pretty-printed with sorted keys: "configuration" before "mockRules", "body" first in a rule.
    EXPECT_LT(text.find("\"configuration\""), text.find("\"mockRules\""));
    EXPECT_LT(text.find("\"body\""), text.find("\"delayMilliseconds\""));
    EXPECT_LT(text.find("\"focusHosts\""), text.find("\"port\""));
    // The two leading spaces fix the width of the indentation as well as the line breaks.
    EXPECT_NE(text.find("\n  \"configuration\": {\n"), std::string::npos) << text;
    EXPECT_NE(text.find(stored.mockRules[0].id.toString()), std::string::npos) << "upper-case ids";

    // Saving again replaces the file.
    stored.mockRules.pop_back();
    // With one rule fewer the new text is shorter than the old. If the old bytes were not cut off,
    // their tail would follow the closing brace and the file would no longer parse.
    ASSERT_TRUE(Persistence::save(stored, directory));
    EXPECT_EQ(Persistence::load(directory), stored);
}

// A load gives the whole value or nothing: a single bad rule is not skipped, and a missing
// "mockRules" or "configuration" is not filled in. An unknown top-level key, other whitespace and
// another key order are no errors.
TEST_F(PersistenceTest, InvalidFilesLoadNothing)
{
    const nlohmann::json good = nlohmann::json::parse(*Persistence::encode(sample()));
    // Works on a copy of the good JSON, so a change made for one row does not reach the next, and
    // returns it as compact text.
    auto edited = [&](auto change) {
        nlohmann::json j = good;
        change(j);
        return j.dump();
    };
    std::string withInvalidUtf8 = good.dump();
    // Puts the byte 0xFF after "Ano" in the name of the second rule. This is done on the finished
    // text, because dump throws on a string that is not valid UTF-8.
    withInvalidUtf8.insert(withInvalidUtf8.find("Another") + 3, "\xff");
    // Without this check the rows that expect a failure could pass for the wrong reason, namely
    // that the unedited text does not load either.
    ASSERT_TRUE(Persistence::decode(good.dump()));
    struct Case
    {
        const char* what;
        std::string text;
        bool loads;
    };
    const Case cases[] = {
        {"not JSON", "{\"configuration\": ", false},
        {"empty file", "", false},
        {"not an object", "[]", false},
        {"no mockRules", edited([](auto& j) { j.erase("mockRules"); }), false},
        {"no configuration", edited([](auto& j) { j.erase("configuration"); }), false},
        {"bad rule", edited([](auto& j) { j["mockRules"][1]["statusCode"] = "503"; }), false},
        {"bad scope",
         edited([](auto& j) { j["configuration"]["interceptScope"] = "some"; }),
         false},
        {"invalid UTF-8 in a rule name", withInvalidUtf8, false},
        {"unknown top-level key",
         edited([](auto& j) {
             // The braced list becomes the JSON array [1,2]; nlohmann makes an object only of
             // pairs whose first part is a string.
             j["future"] = {1, 2};
         }),
         true},
        {"other whitespace and key order",
         "{\"mockRules\":[],\"configuration\":{\"verifyUpstreamCertificates\":true,\"port\":1,"
         "\"maxCapturedBodyBytes\":5,\"interceptScope\":\"focusedHosts\",\"focusHosts\":[]}}",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(root_ / "settings.json", c.text);
        EXPECT_EQ(Persistence::load(root_).has_value(), c.loads);
    }
    EXPECT_FALSE(Persistence::load(root_ / "missing")) << "no file";
    // The message starts with the path of the member from the top of the document. Rules are
    // counted from 0, so the second one is mockRules[1] below.
    EXPECT_EQ(Persistence::decode(edited([](auto& j) { j.erase("mockRules"); })).error().message,
              "mockRules: missing");
    EXPECT_EQ(Persistence::decode(edited([](auto& j) { j["mockRules"][1]["statusCode"] = "503"; }))
                  .error()
                  .message,
              "mockRules[1].statusCode: not an integer");

    // A bad file stays on disk until the next save replaces it.
    write(root_ / "settings.json", "garbage");
    EXPECT_FALSE(Persistence::load(root_));
    EXPECT_EQ(read(root_ / "settings.json"), "garbage");
    Persistence::Stored replacement = sample();
    ASSERT_TRUE(Persistence::save(replacement, root_));
    EXPECT_EQ(Persistence::load(root_), replacement);
}

// Looks at the folder after three kinds of save: a good one leaves settings.json alone in it, one
// that cannot be encoded leaves the old bytes, and one that cannot be renamed into place leaves no
// extra entry.
TEST_F(PersistenceTest, ReplacementIsAtomicAndLeavesNoTemporaryFile)
{
    ASSERT_TRUE(Persistence::save(sample(), root_));
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});

    // A save that cannot be encoded (text that is not UTF-8) leaves the old file alone.
    std::string before = read(root_ / "settings.json");
    Persistence::Stored bad = sample();
    // Neither byte can occur anywhere in valid UTF-8, so a JSON text cannot hold this body as it
    // is.
    bad.mockRules[0].body = "\xff\xfe";
    // Checking encode by itself first shows that the value is refused before any file is involved;
    // save then has to report the same refusal.
    EXPECT_FALSE(Persistence::encode(bad));
    EXPECT_FALSE(Persistence::save(bad, root_));
    EXPECT_EQ(read(root_ / "settings.json"), before);

    // A write that fails at the rename (the name is taken by a folder) cleans up after itself.
    fs::path blocked = root_ / "blocked";
    // The inner folder matters: a file cannot be renamed over a folder, and a plain remove cannot
    // clear a folder that is not empty.
    fs::create_directories(blocked / "settings.json" / "inside");
    EXPECT_FALSE(Persistence::save(sample(), blocked));
    EXPECT_TRUE(fs::is_directory(blocked / "settings.json"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(blocked))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << "no temporary file remains";
}

// Environment variables belong to the whole process, so both are put back at the end. The checks
// use EXPECT, which goes on after a failure, so a failed check does not skip the lines that
// restore them. A variable that was not set is unset again, as an empty value is a different
// state.
TEST_F(PersistenceTest, DirectoryFollowsXdgDataHomeAndIsCreated)
{
#ifdef __APPLE__
    GTEST_SKIP() << "the macOS location is the user's Application Support folder";
#else
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The text is copied at once, because a later setenv may invalidate what getenv returned.
    // After that the pointer serves only to tell whether the variable was set.
    std::string previous = saved ? saved : "";
    fs::path data = root_ / "xdg";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    fs::path directory = Persistence::directory();
    EXPECT_EQ(directory, data / "Quillgate");
    EXPECT_TRUE(fs::is_directory(directory)) << "reading the location creates it";

    // A relative value is not a valid XDG base directory; the home fallback applies.
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    // HOME is pointed below root_ as well, so whatever the fallback creates lands in the test's
    // own folder and not in the real home.
    fs::path home = root_ / "home";
    const char* savedHome = std::getenv("HOME");
    std::string previousHome = savedHome ? savedHome : "";
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(Persistence::directory(), home / ".local" / "share" / "Quillgate");
    if (savedHome)
        ::setenv("HOME", previousHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    if (saved)
        ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
#endif
}

// Failures that hold for root too (the tests run as root, where permission bits stop nothing):
// a data folder below a regular file cannot exist, and a folder in the file's place cannot be
// renamed over. The reason names the file and the system's error.
TEST_F(PersistenceTest, AFailedWriteSaysWhy)
{
    write(root_ / "plain-file", "x");
    fs::create_directories(root_ / "taken" / "settings.json");
    const struct
    {
        fs::path directory;
        // The system's texts for ENOTDIR and EISDIR, which save has to pass on unchanged.
        std::string reason;
    } cases[] = {
        {root_ / "plain-file" / "Quillgate", "Not a directory"}, // a parent is a regular file
        {root_ / "taken", "Is a directory"},                     // settings.json is a folder
    };
    for (const auto& row : cases) {
        const Status written = Persistence::save(sample(), row.directory);
        ASSERT_FALSE(written) << row.directory;
        // The whole description is compared, so it must name settings.json itself and neither the
        // folder nor a temporary file, as in "taken/settings.json: Is a directory" after the path
        // of root_.
        EXPECT_EQ(written.error().description(),
                  (row.directory / "settings.json").string() + ": " + row.reason);
    }
}

// The optional keys: files without them read as before and are written back unchanged; with
// them they round-trip; a bad value spoils the file as any other bad value does.
TEST_F(PersistenceTest, OptionalClientNetworksLimitsAndTimeouts)
{
    const std::string older = *Persistence::encode(sample());
    for (const char* key : {"allowedClients",
                            "maxRequestBodyBytes",
                            "requestHeadTimeoutSeconds",
                            "idleConnectionTimeoutSeconds",
                            "maxTotalRequestBodyBytes",
                            "offerHttp2"}) {
        // Stops the test if a key is already there: the defaults below would then be read from the
        // text, and a bad member inserted later would be a second copy of the same key.
        ASSERT_EQ(older.find(key), std::string::npos) << key;
    }
    // This variable hides the fixture's read function for the rest of the test.
    auto read = Persistence::decode(older);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->configuration.allowedClients.empty());
    EXPECT_EQ(read->configuration.maxRequestBodyBytes, std::int64_t{1} << 30);
    EXPECT_EQ(read->configuration.requestHeadTimeoutSeconds, 60);
    EXPECT_EQ(read->configuration.idleConnectionTimeoutSeconds, 300);
    // 2 << 30 is 2147483648, one more than a 32-bit int can hold, so the left operand has to be 64
    // bits wide.
    EXPECT_EQ(read->configuration.maxTotalRequestBodyBytes, std::int64_t{2} << 30);
    EXPECT_TRUE(read->configuration.offerHttp2);
    // Comparing the text catches what comparing values would miss: a default that gets written out
    // still reads back as an equal value.
    EXPECT_EQ(*Persistence::encode(*read), older) << "written back as it was";

    Persistence::Stored widened = sample();
    widened.configuration.allowedClients = {"203.0.113.0/24", "2001:db8::/32"};
    widened.configuration.maxRequestBodyBytes = 64 * 1024 * 1024;
    widened.configuration.requestHeadTimeoutSeconds = 15;
    widened.configuration.idleConnectionTimeoutSeconds = 30;
    widened.configuration.maxTotalRequestBodyBytes = 256 * 1024 * 1024;
    widened.configuration.offerHttp2 = false;
    const std::string text = *Persistence::encode(widened);
    // Each element stands on its own line. Its six spaces are three levels of two: the
    // configuration, the key and the element.
    EXPECT_NE(text.find("\"allowedClients\": [\n      \"203.0.113.0/24\""), std::string::npos)
        << text;
    // 64 * 1024 * 1024 is 67108864 and, below, 256 * 1024 * 1024 is 268435456: sizes are stored as
    // plain byte counts.
    EXPECT_NE(text.find("\"maxRequestBodyBytes\": 67108864"), std::string::npos) << text;
    EXPECT_NE(text.find("\"requestHeadTimeoutSeconds\": 15"), std::string::npos) << text;
    EXPECT_NE(text.find("\"idleConnectionTimeoutSeconds\": 30"), std::string::npos) << text;
    EXPECT_NE(text.find("\"maxTotalRequestBodyBytes\": 268435456"), std::string::npos) << text;
    EXPECT_NE(text.find("\"offerHttp2\": false"), std::string::npos) << text;
    EXPECT_EQ(Persistence::decode(text).value(), widened);

    const std::pair<const char*, const char*> bad[] = {
        {"\"allowedClients\": \"10.0.0.0/8\"", "configuration.allowedClients: not an array"},
        {"\"allowedClients\": [\"10.0.0.1/8\"]", "configuration.allowedClients[0]"},
        {"\"allowedClients\": [\"lan\"]", "configuration.allowedClients[0]"},
        {"\"maxRequestBodyBytes\": -1", "configuration.maxRequestBodyBytes: negative"},
        {"\"maxRequestBodyBytes\": 1.5", "configuration.maxRequestBodyBytes: not an integer"},
        // A timeout of 0 would close every connection at once.
        {"\"requestHeadTimeoutSeconds\": 0", "configuration.requestHeadTimeoutSeconds: not a"},
        {"\"idleConnectionTimeoutSeconds\": 2147483648",
         "configuration.idleConnectionTimeoutSeconds: not a"},
        {"\"idleConnectionTimeoutSeconds\": \"300\"",
         "configuration.idleConnectionTimeoutSeconds: not an integer"},
        {"\"maxTotalRequestBodyBytes\": -1", "configuration.maxTotalRequestBodyBytes: negative"},
        {"\"offerHttp2\": 0", "configuration.offerHttp2: not true or false"},
    };
    for (const auto& [member, error] : bad) {
        std::string spoiled = older;
        const auto at = spoiled.find("\"focusHosts\"");
        // Going in right before the "focusHosts" key puts the member inside the configuration
        // object, and the added comma keeps the JSON well formed. The failure then comes from the
        // member's value and not from broken syntax.
        spoiled.insert(at, std::string(member) + ", ");
        auto decoded = Persistence::decode(spoiled);
        ASSERT_FALSE(decoded) << member;
        // rfind with position 0 can match only at the start, so this is a prefix test: 0 if the
        // description begins with the text, npos if it does not.
        EXPECT_EQ(decoded.error().description().rfind(error, 0), 0u)
            << member << ": " << decoded.error().description();
    }
}

// The window's session settings are optional keys too: a file without them means traffic on
// disk, the sessions folder's automatic size limit and a week; set ones round-trip; bad ones
// spoil the file.
TEST_F(PersistenceTest, OptionalSessionSettings)
{
    const std::string older = *Persistence::encode(sample());
    for (const char* key : {"keepTrafficOnDisk", "sessionsMaxBytes", "sessionsMaxAgeDays"})
        ASSERT_EQ(older.find(key), std::string::npos) << key;
    auto read = Persistence::decode(older);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->configuration.keepTrafficOnDisk);
    // No value is not the same as 0: it stands for the automatic limit, while a stored 0 is
    // refused below.
    EXPECT_EQ(read->configuration.sessionsMaxBytes, std::nullopt);
    EXPECT_EQ(read->configuration.sessionsMaxAgeDays, 7);

    struct RoundTrip
    {
        const char* what;
        bool keep;
        std::optional<std::int64_t> maxBytes;
        std::int64_t maxAgeDays;
        std::vector<const char*> written; // texts the file holds
    };
    // 5000000000 does not fit in 32 bits, so the second row fails if the size is narrowed on its
    // way to the text or back. 3650 days is the upper end of the range, as 3651 is refused below.
    const RoundTrip trips[] = {
        {"memory only", false, std::nullopt, 7, {"\"keepTrafficOnDisk\": false"}},
        {"a size limit of 5 GB",
         true,
         std::int64_t{5'000'000'000},
         7,
         {"\"sessionsMaxBytes\": 5000000000"}},
        {"a day", true, std::nullopt, 1, {"\"sessionsMaxAgeDays\": 1"}},
        {"all three",
         false,
         std::int64_t{1},
         3650,
         {"\"keepTrafficOnDisk\": false",
          "\"sessionsMaxBytes\": 1",
          "\"sessionsMaxAgeDays\": 3650"}},
    };
    for (const RoundTrip& trip : trips) {
        Persistence::Stored stored = sample();
        stored.configuration.keepTrafficOnDisk = trip.keep;
        stored.configuration.sessionsMaxBytes = trip.maxBytes;
        stored.configuration.sessionsMaxAgeDays = trip.maxAgeDays;
        const std::string text = *Persistence::encode(stored);
        for (const char* part : trip.written)
            EXPECT_NE(text.find(part), std::string::npos) << trip.what << ": " << text;
        auto back = Persistence::decode(text);
        // What is streamed into the assertion is evaluated only when it fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(back) << trip.what << ": " << back.error().description();
        EXPECT_EQ(back.value(), stored) << trip.what;
    }

    // The wording tells a wrong type from a wrong range: 1.5 and "20 GB" are not integers, while 0
    // and 3651 are integers but lie outside what is allowed.
    const std::pair<const char*, const char*> bad[] = {
        {"\"keepTrafficOnDisk\": 1", "configuration.keepTrafficOnDisk: not true or false"},
        {"\"keepTrafficOnDisk\": \"yes\"", "configuration.keepTrafficOnDisk: not true or false"},
        // Nothing allowed at all would remove every session but the live one.
        {"\"sessionsMaxBytes\": 0", "configuration.sessionsMaxBytes: not a positive number"},
        {"\"sessionsMaxBytes\": -5", "configuration.sessionsMaxBytes: not a positive number"},
        {"\"sessionsMaxBytes\": \"20 GB\"", "configuration.sessionsMaxBytes: not an integer"},
        {"\"sessionsMaxAgeDays\": 0", "configuration.sessionsMaxAgeDays: not a whole number"},
        {"\"sessionsMaxAgeDays\": 3651", "configuration.sessionsMaxAgeDays: not a whole number"},
        {"\"sessionsMaxAgeDays\": 1.5", "configuration.sessionsMaxAgeDays: not an integer"},
    };
    for (const auto& [member, error] : bad) {
        // A new copy for each row, so that a bad member from one row is not still there in the
        // next.
        std::string spoiled = older;
        const auto at = spoiled.find("\"focusHosts\"");
        spoiled.insert(at, std::string(member) + ", ");
        auto decoded = Persistence::decode(spoiled);
        ASSERT_FALSE(decoded) << member;
        EXPECT_EQ(decoded.error().description().rfind(error, 0), 0u)
            << member << ": " << decoded.error().description();
    }
}

// The breakpoint keys are optional too: a file without them reads as no rules and the five
// minutes, and is written back as it was; set ones round-trip; bad ones spoil the file.
TEST_F(PersistenceTest, OptionalBreakpoints)
{
    const std::string older = *Persistence::encode(sample());
    for (const char* key : {"breakpoints", "breakpointTimeoutSeconds"})
        ASSERT_EQ(older.find(key), std::string::npos) << key;
    auto read = Persistence::decode(older);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->configuration.breakpoints.empty());
    EXPECT_EQ(read->configuration.breakpointTimeoutSeconds, 300);
    EXPECT_EQ(*Persistence::encode(*read), older) << "written back as it was";

    Persistence::Stored set = sample();
    // The second rule is switched off and has a name with characters outside ASCII, so the round
    // trip covers a false flag and multi-byte text too.
    set.configuration.breakpoints = {
        BreakpointRule{Uuid::random(), "Orders", true, "POST", "*/orders*", true, false},
        BreakpointRule{Uuid::random(), "Login — ü", false, "ANY", "https://a.test/*", true, true},
    };
    set.configuration.breakpointTimeoutSeconds = 30;
    const std::string text = *Persistence::encode(set);
    EXPECT_NE(text.find("\"breakpointTimeoutSeconds\": 30"), std::string::npos) << text;
    EXPECT_NE(text.find("\"pauseResponses\": true"), std::string::npos) << text;
    EXPECT_EQ(Persistence::decode(text).value(), set);

    // The empty object is reported for its missing id, though it lacks the other keys as well. The
    // row after it has all seven keys, so the text of the id is the one thing wrong there.
    const std::pair<const char*, const char*> bad[] = {
        {"\"breakpoints\": {}", "configuration.breakpoints: not an array"},
        {"\"breakpoints\": [{}]", "configuration.breakpoints[0].id: missing"},
        {"\"breakpoints\": [{\"id\": \"x\", \"name\": \"\", \"isEnabled\": true, \"method\": "
         "\"ANY\", \"urlPattern\": \"*\", \"pauseRequests\": true, \"pauseResponses\": false}]",
         "configuration.breakpoints[0].id: not a valid UUID"},
        {"\"breakpointTimeoutSeconds\": 0", "configuration.breakpointTimeoutSeconds: not a whole"},
        {"\"breakpointTimeoutSeconds\": 1.5",
         "configuration.breakpointTimeoutSeconds: not a whole"},
        {"\"breakpointTimeoutSeconds\": \"300\"",
         "configuration.breakpointTimeoutSeconds: not a whole"},
    };
    for (const auto& [member, error] : bad) {
        std::string spoiled = older;
        const auto at = spoiled.find("\"focusHosts\"");
        spoiled.insert(at, std::string(member) + ", ");
        auto decoded = Persistence::decode(spoiled);
        ASSERT_FALSE(decoded) << member;
        EXPECT_EQ(decoded.error().description().rfind(error, 0), 0u)
            << member << ": " << decoded.error().description();
    }
    std::string whole = older;
    // In JSON 3e1 is a number written with an exponent, and its value is 30. It is accepted here
    // while 1.5 is refused above, so it is the value that has to be whole and not the way it is
    // written.
    whole.insert(whole.find("\"focusHosts\""), "\"breakpointTimeoutSeconds\": 3e1, ");
    EXPECT_EQ(Persistence::decode(whole).value().configuration.breakpointTimeoutSeconds, 30);
}

// The rewrite rules are an optional key of the configuration: a file without them reads with
// none and is written back byte for byte, even through a real file on disk; rules of every kind
// round-trip; a bad rule, an invalid regular expression included, spoils the file naming it.
TEST_F(PersistenceTest, OptionalRewriteRules)
{
    const std::string older = *Persistence::encode(sample());
    ASSERT_EQ(older.find("rewriteRules"), std::string::npos);
    write(root_ / "settings.json", older);
    auto loaded = Persistence::load(root_);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->configuration.rewriteRules.empty());
    ASSERT_TRUE(Persistence::save(*loaded, root_));
    EXPECT_EQ(read(root_ / "settings.json"), older) << "written back as it was";

    using Kind = RewriteAction::Kind;
    std::vector<RewriteAction> actions;
    // Makes one action of each listed kind. The order matters further down: replaceResponseBody is
    // the seventh entry, which is why its compiled pattern is asked for as regex(0, 6).
    for (Kind kind : {Kind::mapRemote,
                      Kind::setRequestHeader,
                      Kind::removeRequestHeader,
                      Kind::setResponseHeader,
                      Kind::removeResponseHeader,
                      Kind::replaceRequestBody,
                      Kind::replaceResponseBody,
                      Kind::setStatus}) {
        RewriteAction action;
        action.kind = kind;
        // Only the fields of each kind are stored, so only those are set.
        if (kind == Kind::mapRemote) {
            action.scheme = "http";
            action.host = "staging.test";
            action.port = 8080;
        } else if (kind == Kind::setStatus) {
            action.status = 418;
        } else if (kind == Kind::replaceRequestBody || kind == Kind::replaceResponseBody) {
            // Without the C++ escapes the pattern is "id": (\d+), with one group for \1 to refer
            // to. isRegex is true for the response body and false for the request body, so both
            // states of the flag are stored.
            action.find = kind == Kind::replaceResponseBody ? "\"id\": (\\d+)" : "alice";
            action.replacement = "\\1";
            action.isRegex = kind == Kind::replaceResponseBody;
        } else {
            // The two kinds that remove a header get a name and no value. A value set on them
            // would not be stored, and the comparison with widened would fail.
            action.name = "X-Env";
            if (kind == Kind::setRequestHeader || kind == Kind::setResponseHeader)
                action.value = "staging";
        }
        actions.push_back(action);
    }
    Persistence::Stored widened = sample();
    // The configuration takes a checked RewriteRuleList and not a plain vector; make returns a
    // result, and value() takes the list out of it. The second rule has no actions at all, which
    // is allowed.
    widened.configuration.rewriteRules =
        RewriteRuleList::make({RewriteRule{Uuid::random(), "Every kind", true, "GET", "*", actions},
                               RewriteRule{Uuid::random(), "Off", false, "ANY", "*/x", {}}})
            .value();
    const std::string text = *Persistence::encode(widened);
    EXPECT_NE(text.find("\"kind\": \"replaceResponseBody\""), std::string::npos) << text;
    auto back = Persistence::decode(text);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back.value(), widened);
    EXPECT_EQ(*Persistence::encode(*back), text);
    // The stored text holds the pattern only as a string, so decode has to compile it again. This
    // asks for the compiled form directly and does not rely on the comparison of values to notice
    // that it is absent.
    ASSERT_NE(back->configuration.rewriteRules.regex(0, 6), nullptr) << "compiled when read";

    // Ends right after the "actions" key. Each row that uses it adds the value and the closing
    // brace, so the other members of the rule are good and the error has to come from the actions.
    const std::string rule = R"({"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "name": "r",
        "isEnabled": true, "method": "ANY", "urlPattern": "*", "actions": )";
    // The line breaks inside the raw strings fall between JSON tokens, where they count as
    // whitespace. The mapRemote row also has an empty host and port 0, but the scheme is what gets
    // reported. Status 42 lies below the lowest value allowed, 100.
    const std::pair<std::string, const char*> bad[] = {
        {"\"rewriteRules\": {}", "configuration.rewriteRules: not an array"},
        {"\"rewriteRules\": [" + rule + R"([{"kind": "replaceResponseBody", "find": "(a",
            "replacement": "", "isRegex": true}]}])",
         "configuration.rewriteRules[0].actions[0].find: missing )"},
        {"\"rewriteRules\": [" + rule + R"([{"kind": "setStatus", "status": 42}]}])",
         "configuration.rewriteRules[0].actions[0].status: not from 100 to 999"},
        {"\"rewriteRules\": [" + rule + R"([{"kind": "rename"}]}])",
         "configuration.rewriteRules[0].actions[0].kind: not a kind of rewrite"},
        {"\"rewriteRules\": [" + rule + R"([{"kind": "mapRemote", "scheme": "ftp", "host": "",
            "port": 0}]}])",
         "configuration.rewriteRules[0].actions[0].scheme: not \"http\", \"https\" or empty"},
        {"\"rewriteRules\": [" + rule + R"([{"kind": "removeRequestHeader"}]}])",
         "configuration.rewriteRules[0].actions[0].name: missing"},
        {"\"rewriteRules\": [" + rule + "7}]",
         "configuration.rewriteRules[0].actions: not an array"},
    };
    for (const auto& [member, error] : bad) {
        std::string spoiled = older;
        const auto at = spoiled.find("\"focusHosts\"");
        spoiled.insert(at, member + ", ");
        auto decoded = Persistence::decode(spoiled);
        ASSERT_FALSE(decoded) << member;
        EXPECT_EQ(decoded.error().description().rfind(error, 0), 0u)
            << member << ": " << decoded.error().description();
    }
}
