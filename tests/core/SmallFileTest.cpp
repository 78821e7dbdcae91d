/*
 * Checks on real files how readSmallFile treats its limit and unreadable paths, and how
 * writeFileAtomically words a failure and sets a file's mode. The read cases create their input
 * with the same writer, so a failed write ends the test before the reads that need it.
 */
#include "QuillgateCore/base/SmallFile.h"

#include "ProxyServerHarness.h"
#include "QuillgateCore/base/AtomicFile.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qg {
namespace {

namespace fs = std::filesystem;

class SmallFile : public ::testing::Test
{
  protected:
    void TearDown() override { fs::remove_all(directory_); }
    fs::path path(const char* name) const { return directory_ / name; }

    // gtest builds a new fixture object for each test, so this initializer gives each its own
    // directory.
    fs::path directory_ = test::makeTemporaryDirectory();
};

TEST_F(SmallFile, ReadsWholeFilesUpToTheLimitOnly)
{
    const std::string text(1000, 'x');
    ASSERT_TRUE(writeFileAtomically(path("f"), text));
    // The limit is inclusive: 1000 bytes pass at 1000, while 999 yields nullopt rather than a
    // truncated text.
    EXPECT_EQ(readSmallFile(path("f"), 1000), text);
    EXPECT_EQ(readSmallFile(path("f"), 999), std::nullopt);
    ASSERT_TRUE(writeFileAtomically(path("empty"), ""));
    EXPECT_EQ(readSmallFile(path("empty"), 0), std::string());
    // A folder or a missing file is nothing to read, not an empty text.
    fs::create_directory(path("folder"));
    EXPECT_EQ(readSmallFile(path("folder"), 1 << 20), std::nullopt);
    EXPECT_EQ(readSmallFile(path("missing"), 1 << 20), std::nullopt);
}

TEST_F(SmallFile, AWriteWordedAsPathAndReasonNamesOnlyThePath)
{
    // A folder where the file goes: rename() fails, for root too.
    fs::create_directory(path("taken"));
    const Status written =
        writeFileAtomically(path("taken"), "data", 0600, true, WriteFailureText::pathAndReason);
    ASSERT_FALSE(written.ok());
    // Comparing the whole text means that a temporary file's name in the message would fail here.
    EXPECT_EQ(written.error().description(), path("taken").string() + ": Is a directory");
    EXPECT_EQ(written.error().kind, ErrorKind::file);

    ASSERT_TRUE(writeFileAtomically(path("private"), "data", 0600, true));
    struct stat info
    {
    };
    ASSERT_EQ(::stat(path("private").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

} // namespace
} // namespace qg
