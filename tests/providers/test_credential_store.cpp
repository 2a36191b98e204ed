// The credential store against a real Secret Service: gnome-keyring-daemon
// on a private session bus, unlocked with a test password.
#include <thread>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "providers/credential_store.h"
#include "tests/providers/secret_service_session.h"

namespace orvalis {
namespace {

using test::SecretServiceSession;

SecretServiceSession *session = nullptr;

class KeyringEnvironment : public ::testing::Environment
{
    void SetUp() override { session = new SecretServiceSession(true); }
    void TearDown() override
    {
        delete session;
        session = nullptr;
    }
};

[[maybe_unused]] auto *const keyring_environment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// The schema as any other Secret Service client would spell it.
const SecretSchema SCHEMA = {"io.github.orvalis.Provider",
                             SECRET_SCHEMA_NONE,
                             {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                              {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                              {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                             0,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

struct KeyringItem {
    std::string password;
    std::string label;
};

// Reads the keyring directly, around the store.
std::optional<KeyringItem> keyring_item(const std::string &server, const std::string &username)
{
    GList *items = secret_password_search_sync(
        &SCHEMA,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, nullptr, "server", server.c_str(), "username", username.c_str(), nullptr);
    if (!items)
        return std::nullopt;
    EXPECT_EQ(g_list_length(items), 1u);
    auto *item = SECRET_RETRIEVABLE(items->data);
    KeyringItem out;
    gchar *label = secret_retrievable_get_label(item);
    out.label = label;
    g_free(label);
    SecretValue *value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
    if (value) {
        out.password = secret_value_get_text(value);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

class CredentialStoreKeyring : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(session->failure().empty()) << session->failure(); }
};

TEST_F(CredentialStoreKeyring, StoresInTheKeyringUnderTheNormalisedKey)
{
    CredentialStore store;
    ASSERT_TRUE(store.has_vault());
    EXPECT_TRUE(store.store("  Host:8080 ", "  user ", "pässwörd/1", true));

    auto item = keyring_item("http://Host:8080", "user");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->password, "pässwörd/1");
    EXPECT_EQ(item->label, "Orvalis · user @ Host:8080");

    // A later run, with nothing in memory, finds it with another spelling.
    CredentialStore later;
    EXPECT_EQ(later.lookup("http://Host:8080/", "user"), "pässwörd/1");
    EXPECT_EQ(later.lookup("http://Host:8080", "other"), "");
    EXPECT_EQ(later.lookup("http://elsewhere:8080", "user"), "");
}

TEST_F(CredentialStoreKeyring, StoringAgainReplacesThePassword)
{
    CredentialStore store;
    EXPECT_TRUE(store.store("http://again:1", "ana", "first", true));
    EXPECT_TRUE(store.store("http://again:1", "ana", "second", true));
    EXPECT_EQ(keyring_item("http://again:1", "ana")->password, "second");
    EXPECT_EQ(CredentialStore().lookup("again:1", "ana"), "second");
}

TEST_F(CredentialStoreKeyring, NotRememberedStaysInMemoryOnly)
{
    CredentialStore store;
    EXPECT_FALSE(store.store("http://session:1", "ana", "only now", false));
    EXPECT_FALSE(keyring_item("http://session:1", "ana"));
    EXPECT_EQ(store.lookup("session:1", "ana"), "only now");
    EXPECT_EQ(CredentialStore().lookup("session:1", "ana"), "");

    // The switch off later never removes what an earlier run kept.
    EXPECT_TRUE(store.store("http://kept:1", "ana", "kept", true));
    EXPECT_FALSE(store.store("http://kept:1", "ana", "newer", false));
    EXPECT_EQ(keyring_item("http://kept:1", "ana")->password, "kept");
    EXPECT_EQ(store.lookup("kept:1", "ana"), "newer");
}

TEST_F(CredentialStoreKeyring, AddressesWithoutAKey)
{
    CredentialStore store;
    EXPECT_FALSE(store.store("", "ana", "pw", true));
    EXPECT_FALSE(store.store("ftp://host", "ana", "pw", true));
    EXPECT_EQ(store.lookup("", "ana"), "");
    EXPECT_EQ(store.lookup("ftp://host", "ana"), "");
}

TEST_F(CredentialStoreKeyring, SharedBetweenThreads)
{
    CredentialStore store;
    ASSERT_TRUE(store.store("http://threads:1", "ana", "shared", true));
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            store.store("http://threads:1", "user" + std::to_string(i), "p" + std::to_string(i),
                        i % 2);
            if (store.lookup("threads:1", "ana") == "shared" &&
                store.lookup("threads:1", "user" + std::to_string(i)) == "p" + std::to_string(i))
                ++found;
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(found.load(), 6);
}

} // namespace
} // namespace orvalis
