/*
 * Writes one finished download through the session writer, closes the writer, then opens the
 * folder twice: one reader fetches the record under the body cap, the other is handed to the
 * viewer. The order matters, since the record is looked for only after a flush that reported no
 * failure. Every failed step leaves early with its reason and no download.
 */
#include "StoredBodyScenes.h"

#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionWriter.h"

#include <chrono>

namespace qgtest::scenes {

// 31 is odd, so 256 neighbouring offsets give 256 different bytes. The shifted term moves the
// pattern on by one every 4096 bytes: offset 0 gives 0 and offset 4096 gives 1, so a window read
// from the wrong block shows. The pattern repeats after 1 MiB.
char storedBodyByte(std::uint64_t offset)
{
    return static_cast<char>((offset * 31 + (offset >> 12)) & 0xff);
}

std::optional<StoredDownload> storedDownload(const std::filesystem::path& root,
                                             std::uint64_t size,
                                             const std::string& contentType,
                                             std::uint64_t wholeBodyCap,
                                             std::string* error,
                                             const std::string& contentEncoding)
{
    using namespace std::chrono;
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    auto folder = qg::sessionFolder::create(root);
    if (!folder)
        return fail(folder.error().description());
    const std::string host = "downloads.example.com";
    qg::CapturedRequest request;
    request.method = "GET";
    request.scheme = "https";
    request.host = host;
    request.port = 443;
    request.path = "/builds/nightly/disk-image.bin";
    request.headers = {{"Host", host}, {"Accept", "*/*"}};
    const auto started = system_clock::now() - seconds(30);
    qg::HTTPTransaction t(qg::Uuid::random(),
                          started,
                          std::move(request),
                          qg::HTTPTransactionKind::live(),
                          "10.0.0.7",
                          true);
    qg::CapturedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers = {{"Content-Type", contentType}, {"Content-Length", std::to_string(size)}};
    if (!contentEncoding.empty())
        response.headers.push_back({"Content-Encoding", contentEncoding});
    {
        std::string body(static_cast<std::size_t>(size), '\0');
        for (std::uint64_t i = 0; i < size; ++i)
            body[static_cast<std::size_t>(i)] = storedBodyByte(i);
        response.body = qg::Bytes(std::move(body));
    }
    t.response = std::move(response);
    t.completedAt = started + seconds(12);
    t.state = qg::HTTPTransactionState::completed();
    // Copied now because the transaction is moved into the event below, and the id is needed to
    // find the record again.
    const qg::Uuid id = t.id;
    {
        // Declared before the writer so that it outlives it: the callback holds a reference to
        // this string.
        std::string failure;
        qg::SessionWriterOptions options;
        options.onFailure = [&failure](const std::string& text) { failure = text; };
        auto writer = qg::SessionWriter::open(*folder, std::move(options));
        if (!writer)
            return fail(writer.error().description());
        if ((*writer)->submit(qg::HTTPTransactionEvent::started(std::move(t))) !=
            qg::SessionWriter::Submitted::queued)
            return fail("the writer refused the record");
        (*writer)->flush();
        // Queued is not yet written: a write error arrives through the callback, so it is looked
        // at only after the flush.
        if (!failure.empty())
            return fail(failure);
    }
    auto records = qg::SessionReader::open(*folder, qg::SessionReader::Mode::saved);
    if (!records)
        return fail(records.error().description());
    auto record = (*records)->record(id, wholeBodyCap);
    if (!record)
        return fail(record.error().description());
    // Two levels: the outer result is a failed read, the inner one a read that found no such
    // record.
    if (!*record)
        return fail("the record is not in the session");
    auto reader = qg::SessionReader::open(*folder, qg::SessionReader::Mode::saved);
    if (!reader)
        return fail(reader.error().description());
    StoredDownload download;
    download.folder = *folder;
    download.record = std::move(**record);
    download.bodies = std::make_shared<qg::SessionBodyReader>(std::move(*reader));
    return download;
}

} // namespace qgtest::scenes
