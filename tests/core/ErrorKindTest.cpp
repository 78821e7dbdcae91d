#include "QuillgateCore/base/AtomicFile.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <system_error>

namespace {

using qg::Error;
using qg::ErrorKind;

TEST(ErrorKind, AnErrorWithoutAKindIsOtherAndKeepsItsText)
{
    const Error plain{"networksetup refused"};
    EXPECT_EQ(plain.kind, ErrorKind::other);
    EXPECT_EQ(plain.description(), "networksetup refused");
    EXPECT_EQ(plain.code().category().name(), std::string("quillgate"));
    // Kinds compare as error codes, and differ from a system error of the same number.
    EXPECT_EQ(plain.code(), ErrorKind::other);
    EXPECT_NE(plain.code(), std::error_code(1, std::generic_category()));
    EXPECT_NE((Error{"same text", ErrorKind::file}), (Error{"same text", ErrorKind::tls}));
}

TEST(ErrorKind, ProxyErrorsBecomeErrorsOfTheirKindWithTheUsersText)
{
    const auto unreachable = qg::ProxyError::upstreamConnectionFailed("Connection refused").error();
    EXPECT_EQ(unreachable.kind, ErrorKind::upstreamConnectionFailed);
    EXPECT_EQ(unreachable.description(), "Could not reach server: Connection refused");
    const auto early = qg::ProxyError::upstreamClosedEarly().error();
    EXPECT_EQ(early.kind, ErrorKind::upstreamClosedEarly);
    EXPECT_EQ(early.description(), "Server closed the connection before the response finished");
}

TEST(ErrorKind, AFailedFileWriteIsAFileError)
{
    const auto missing = std::filesystem::temp_directory_path() / "qg-no-such-folder-9f3" / "x";
    const qg::Status written = qg::writeFileAtomically(missing, "data");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, ErrorKind::file);
    EXPECT_NE(written.error().description().find("No such file or directory"), std::string::npos);
}

} // namespace
