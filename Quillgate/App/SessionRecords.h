#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/session/StoredBodySource.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qg {

// Reads whole records back from this run's session folders for the detail pane, the copies and
// the exports: the store holds only summaries of what is on disk. One reader per folder, kept
// open; any thread, one read at a time (a lock: SessionReader serves one thread at a time).
class SessionRecords
{
  public:
    // Bodies up to this size come back whole; a larger one comes back empty with its size in
    // Record::largeBodies, to be read by window from the session (the body viewer's paging).
    static constexpr std::uint64_t kWholeBodyCap = std::uint64_t{64} << 20;

    SessionRecords();
    ~SessionRecords();
    SessionRecords(const SessionRecords&) = delete;
    SessionRecords& operator=(const SessionRecords&) = delete;

    struct Record
    {
        HTTPTransaction transaction;
        // Bodies left out for their size (request, response): their stored sizes.
        std::optional<std::uint64_t> largeRequestBody;
        std::optional<std::uint64_t> largeResponseBody;
        // Where the bodies are in the session, and, when one was left out, the reader of its
        // folder that the body viewer pages it through (one per folder, kept with the folder).
        BodyRef requestBody;
        BodyRef responseBody;
        std::shared_ptr<SessionBodyReader> bodies;
    };
    // The record with that id from the newest folder holding it: a record, nothing when no
    // folder holds it, or the reader's error text.
    std::variant<Record, std::monostate, std::string> read(const Uuid& id);

    // The ids of a folder's rows by their row numbers (a session search's answer), in no
    // particular order; numbers the folder does not hold are left out.
    Result<std::vector<Uuid>> idsBySeq(const std::filesystem::path& folder,
                                       const std::vector<std::int64_t>& seqs);

    // The folders to read from (this run's sessions, oldest first); readers of folders no longer
    // named are closed, so a folder about to be removed is not held open.
    void setFolders(std::vector<std::filesystem::path> folders);

  private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
    // Opens the folder's reader on first use; under mutex_.
    Result<SessionReader*> readerOf(const std::filesystem::path& folder);

    std::map<std::filesystem::path, std::unique_ptr<SessionReader>> readers_;
    // A second reader per folder, made on the first large body read from it: the viewer's
    // windows are read on the pool while this object's reader serves read().
    std::map<std::filesystem::path, std::shared_ptr<SessionBodyReader>> bodyReaders_;
};

} // namespace qg
