// The credential store when no Secret Service answers: a private session bus
// with nothing on it (and nothing that could be started on demand).
#include <gtest/gtest.h>

#include "providers/credential_store.h"
#include "tests/providers/secret_service_session.h"

namespace orvalis {
namespace {

test::SecretServiceSession *session = nullptr;

class EmptyBusEnvironment : public ::testing::Environment
{
    void SetUp() override { session = new test::SecretServiceSession(false); }
    void TearDown() override
    {
        delete session;
        session = nullptr;
    }
};

[[maybe_unused]] auto *const empty_bus_environment =
    ::testing::AddGlobalTestEnvironment(new EmptyBusEnvironment);

TEST(CredentialStoreFallback, NoSecretServiceKeepsPasswordsForTheRun)
{
    ASSERT_TRUE(session->failure().empty()) << session->failure();
    CredentialStore store;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.store("host:8080", " user ", "pw", true));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(store.lookup("http://host:8080/", "user"), "pw");
    EXPECT_EQ(store.lookup("http://host:8080", "someone"), "");
    EXPECT_EQ(CredentialStore().lookup("host:8080", "user"), "");
}

TEST(CredentialStoreFallback, NoVaultAtAll)
{
    CredentialStore store(nullptr);
    EXPECT_FALSE(store.has_vault());
    EXPECT_FALSE(store.store("host:8080", "user", "pw", true));
    EXPECT_FALSE(store.store("host:8080", "other", "pw2", false));
    EXPECT_EQ(store.lookup("host:8080", "user"), "pw");
    EXPECT_EQ(store.lookup("HOST:8080", "user"), ""); // the address as written is the key
    EXPECT_EQ(store.lookup("host:8080", "other"), "pw2");
}

} // namespace
} // namespace orvalis
