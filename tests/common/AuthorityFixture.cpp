/*
 * Gives each test a certificate authority in a temp folder with a random name and deletes that
 * folder afterwards; the error_code overload keeps a failed delete from throwing during teardown.
 */
#include "AuthorityFixture.h"

#include <random>
#include <string>

namespace qg::test {

void AuthorityFixture::SetUp()
{
    std::random_device random;
    directory_ = std::filesystem::temp_directory_path() /
                 ("qg-ca-" + std::to_string(random()) + std::to_string(random()));
    auto authority = CertificateAuthority::loadOrCreate(directory_, "Quillgate Root CA");
    ASSERT_TRUE(authority.ok()) << authority.error().description();
    authority_ = authority.value();
}

void AuthorityFixture::TearDown()
{
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
}

} // namespace qg::test
