#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// HTTP Archive 1.2 ("HAR"), the format browsers' developer tools and other proxies save, read
// and written for transactions. Pure functions; any thread.
//
// Writing. One entry per finished transaction (in-flight ones are left out), in the order given.
// Response content is the body after inflation (gzip, deflate), as HAR wants it: as text when it
// is UTF-8 of a textual kind, otherwise base64 with "encoding": "base64"; a request body the
// same way in postData. A capture cut by the body limit says so in the content's comment and
// has bodySize -1 (the full size is unknown). A transaction without a response (a tunnel, a
// failure before any answer) has status 0. What HAR has no field for goes into
// "_quillgateKind", "_ruleName", "_failure", "_clientAddress" and "_focused".
//
// Reading. Entries become completed (or failed) transactions with new ids, in the file's order.
// Only what a transaction needs is required; an entry that lacks it, or holds it in the wrong
// shape, is refused with the field and the reason, and the other entries still load. Files from
// other tools load: their failure notes ("_error", "_failureText") make failed transactions,
// HTTP/2 pseudo-headers (":authority") are dropped, and content that the tool did not save
// (a size but no text) marks the body as not captured (truncated).
namespace qg {

// An entry that was not imported.
struct HarRefusal
{
    std::size_t index = 0; // position in log.entries
    std::string field;     // inside the entry, as "request.url"; empty for the entry itself
    std::string reason;

    // "log.entries[3].request.url: not an absolute http or https URL"
    std::string description() const;

    friend bool operator==(const HarRefusal&, const HarRefusal&) = default;
};

struct HarImport
{
    std::vector<HTTPTransaction> transactions; // in the file's order
    std::vector<HarRefusal> refused;
    std::size_t entryCount = 0; // entries in the file, imported or not
};

namespace Har {

inline constexpr std::string_view kCreatorName = "Quillgate";
// The content comment of a capture that the body limit cut short; reading recognises it.
inline constexpr std::string_view kTruncatedComment =
    "Body truncated: only the first part was captured (capture limit)";
// Larger files are refused rather than read into memory whole.
inline constexpr std::uintmax_t kMaxFileBytes = 256u << 20;

// The entry of one transaction; nothing while it is in flight.
std::optional<nlohmann::ordered_json> entry(const HTTPTransaction& transaction);

// The whole file's text (UTF-8, two-space indents) with the entries of the finished
// transactions, in the given order. `count`, when given, receives the number of entries.
std::string document(const std::vector<const HTTPTransaction*>& transactions,
                     std::string_view creatorVersion,
                     std::size_t* count = nullptr);

// Writes document() to path atomically (the old file or the whole new one); the number of
// entries written, or why it failed.
Result<std::size_t> writeFile(const std::filesystem::path& path,
                              const std::vector<const HTTPTransaction*>& transactions,
                              std::string_view creatorVersion);

// document() in pieces, for a writer that holds one transaction at a time: opening(), then
// entryText() of each transaction in order, then closing() give exactly document()'s bytes.
// One writer's state; any thread, one at a time.
class DocumentPieces
{
  public:
    explicit DocumentPieces(std::string_view creatorVersion);

    const std::string& opening() const { return opening_; }
    // The entry with the separator before it; empty for a transaction still in flight.
    std::string entryText(const HTTPTransaction& transaction);
    std::string closing() const;
    std::size_t count() const { return count_; }

  private:
    std::string opening_; // up to and with the entries' "["
    std::string closing_; // from the entries' "]" on
    std::size_t count_ = 0;
};

// The entries of a HAR text. The error is for a text that is no HAR at all (not JSON, no
// log.entries list); problems of single entries are in `refused`.
Result<HarImport> parse(std::string_view text);
// parse() of a file's content. The error is the reason alone; the caller names the file.
Result<HarImport> readFile(const std::filesystem::path& path);

} // namespace Har

} // namespace qg
