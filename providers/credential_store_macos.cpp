// The macOS vault: one generic password per account in the login keychain,
// through Keychain Services.  Built only on macOS.  The password reaches the
// system only through these calls, never through a command-line tool.
#include "providers/credential_vault.h"

#if defined(__APPLE__)

#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <glib.h>

namespace orvalis {

namespace {

// Releases what one operation made, in the reverse order of creation.
class CFScope
{
  public:
    // Reverse order means a dictionary goes before the strings it was built from. CFRelease must
    // not be given null, which is why keep refuses it.
    ~CFScope()
    {
        for (auto object = _objects.rbegin(); object != _objects.rend(); ++object)
            CFRelease(*object);
    }
    // Keeps a made object; false when the creation failed.
    bool keep(CFTypeRef object)
    {
        if (!object)
            return false;
        _objects.push_back(object);
        return true;
    }

  private:
    std::vector<CFTypeRef> _objects;
};

// The returned reference belongs to the scope, so the caller must not release it or use it after
// the scope ends. Null means the string could not be created, as with text that is not valid
// UTF-8.
CFStringRef make_string(CFScope &scope, const std::string &text)
{
    CFStringRef value = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    return scope.keep(value) ? value : nullptr;
}

// The type callbacks make the dictionary retain its keys and values, so its references are
// separate from those the scope holds. The arrays are read only during the call and may live on
// the caller's stack.
CFDictionaryRef make_dictionary(CFScope &scope, const void **keys, const void **values,
                                CFIndex count)
{
    CFDictionaryRef value =
        CFDictionaryCreate(nullptr, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    return scope.keep(value) ? value : nullptr;
}

// Decodes UTF-8, turning invalid sequences into replacement characters.
std::string valid_utf8(const UInt8 *data, CFIndex length)
{
    // The data has no terminating zero, so the length has to be passed. GLib returns a new string,
    // which is copied and then freed here.
    gchar *valid = g_utf8_make_valid(reinterpret_cast<const gchar *>(data), length);
    std::string out(valid);
    g_free(valid);
    return out;
}

class MacosVault final : public CredentialVault
{
  public:
    bool store(const std::string &server, const std::string &username, const std::string &password,
               const std::string &label) override
    {
        CFScope scope;
        // Service and account together identify the item, and lookup builds them the same way.
        // Changing the prefix would leave saved passwords impossible to find.
        CFStringRef service = make_string(scope, "Orvalis:" + server);
        CFStringRef account = make_string(scope, username);
        CFStringRef name = make_string(scope, label);
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(password.data()),
                                      static_cast<CFIndex>(password.size()));
        if (!service || !account || !name || !scope.keep(data))
            return false;
        // The order matters: the first three pairs identify the item, and the update below reuses
        // just those as its query.
        const void *keys[] = {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrLabel,
                              kSecValueData};
        const void *values[] = {kSecClassGenericPassword, service, account, name, data};
        CFDictionaryRef item = make_dictionary(scope, keys, values, 5);
        if (!item)
            return false;
        OSStatus status = SecItemAdd(item, nullptr);
        // SecItemAdd does not overwrite, so a second store for the same account lands here and
        // replaces the password and label of the existing item.
        if (status == errSecDuplicateItem) {
            CFDictionaryRef query = make_dictionary(scope, keys, values, 3);
            const void *change_keys[] = {kSecValueData, kSecAttrLabel};
            const void *change_values[] = {data, name};
            CFDictionaryRef changes = make_dictionary(scope, change_keys, change_values, 2);
            if (!query || !changes)
                return false;
            status = SecItemUpdate(query, changes);
        }
        return status == errSecSuccess;
    }

    std::string lookup(const std::string &server, const std::string &username) override
    {
        CFScope scope;
        CFStringRef service = make_string(scope, "Orvalis:" + server);
        CFStringRef account = make_string(scope, username);
        if (!service || !account)
            return {};
        const void *keys[] = {kSecClass, kSecAttrService, kSecAttrAccount, kSecReturnData,
                              kSecMatchLimit};
        const void *values[] = {kSecClassGenericPassword, service, account, kCFBooleanTrue,
                                kSecMatchLimitOne};
        CFDictionaryRef query = make_dictionary(scope, keys, values, 5);
        if (!query)
            return {};
        CFTypeRef result = nullptr;
        OSStatus status = SecItemCopyMatching(query, &result);
        // A successful match hands over a reference, which the scope then owns. An account with no
        // item ends here with an empty password.
        if (status != errSecSuccess || !scope.keep(result))
            return {};
        // The cast below checks nothing, so the type is confirmed first.
        if (CFGetTypeID(result) != CFDataGetTypeID())
            return {};
        CFDataRef data = static_cast<CFDataRef>(result);
        CFIndex length = CFDataGetLength(data);
        if (length <= 0)
            return {};
        // The byte pointer belongs to the result, so the text is copied out before the scope
        // releases it.
        return valid_utf8(CFDataGetBytePtr(data), length);
    }
};

} // namespace

std::unique_ptr<CredentialVault> open_system_vault()
{
    return std::make_unique<MacosVault>();
}

} // namespace orvalis

#endif
