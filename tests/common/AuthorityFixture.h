#pragma once

#include "QuillgateCore/tls/CertificateAuthority.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace qg::test {

// A fresh root authority in its own temporary folder for each test, removed afterwards.
class AuthorityFixture : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path directory_;
    std::shared_ptr<CertificateAuthority> authority_;
};

} // namespace qg::test
