// The Windows vault: one generic credential per account in the Credential
// Manager, kept on this computer only.  Built only on Windows.
#include "providers/credential_vault.h"

#if defined(_WIN32)

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

// Needs the types windows.h declares.
#include <wincred.h>

#include <glib.h>

namespace orvalis {

namespace {

// The system refuses credential blobs larger than this.
constexpr size_t MAX_BLOB_BYTES = 2560;

// Invalid UTF-8 gives an empty string. The cast holds because wchar_t is 16 bits on Windows, and
// the copy ends at the terminating zero GLib adds.
std::wstring wide(const std::string &text)
{
    gunichar2 *utf16 = g_utf8_to_utf16(text.c_str(), -1, nullptr, nullptr, nullptr);
    if (!utf16)
        return {};
    std::wstring out(reinterpret_cast<wchar_t *>(utf16));
    g_free(utf16);
    return out;
}

// UTF-16LE without terminator; invalid input gives nothing.
std::vector<BYTE> utf16le_bytes(const std::string &text)
{
    glong units = 0;
    gunichar2 *utf16 = g_utf8_to_utf16(text.c_str(), -1, nullptr, &units, nullptr);
    if (!utf16)
        return {};
    std::vector<BYTE> bytes;
    // Reserving the full size keeps the vector from reallocating, which would leave part of the
    // password in freed memory.
    bytes.reserve(static_cast<size_t>(units) * 2);
    for (glong i = 0; i < units; ++i) {
        // Low byte first: U+20AC becomes AC 20.
        bytes.push_back(static_cast<BYTE>(utf16[i] & 0xFF));
        bytes.push_back(static_cast<BYTE>(utf16[i] >> 8));
    }
    // SecureZeroMemory is not optimised away, as a plain memset before a free could be.
    SecureZeroMemory(utf16, static_cast<size_t>(units) * 2);
    g_free(utf16);
    return bytes;
}

// Decodes UTF-16LE, turning invalid sequences into replacement characters.
std::string from_utf16le(const BYTE *data, size_t size)
{
    std::string out;
    size_t units = size / 2;
    auto unit = [data](size_t i) {
        return static_cast<uint32_t>(data[2 * i] | data[2 * i + 1] << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        uint32_t code = unit(i);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            // A high surrogate followed by a low one forms one character: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the low half.
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A surrogate without its partner, such as a high one in the last unit, is not a
            // character.
            code = 0xFFFD;
        }
        char utf8[6];
        out.append(utf8, g_unichar_to_utf8(code, utf8));
    }
    // An odd size leaves half a unit at the end: 5 bytes give two units and one U+FFFD.
    if (size % 2)
        out += "\xEF\xBF\xBD";
    return out;
}

// User "ana" on server "host" gives "Orvalis:ana@host". Both store and lookup must use this same
// name, or saved credentials are not found.
std::wstring target_name(const std::string &server, const std::string &username)
{
    return wide("Orvalis:" + username + "@" + server);
}

class WindowsVault final : public CredentialVault
{
  public:
    bool store(const std::string &server, const std::string &username, const std::string &password,
               const std::string &label) override
    {
        std::vector<BYTE> blob = utf16le_bytes(password);
        // The limit counts bytes, so it allows 1280 UTF-16 units: a password of 1281 ASCII
        // characters makes 2562 bytes and is refused.
        if (blob.size() > MAX_BLOB_BYTES)
            return false;
        std::wstring target = target_name(server, username);
        std::wstring comment = wide(label);
        std::wstring user = wide(username);
        // The structure holds only pointers, so the strings and the blob must live until
        // CredWriteW returns. That call replaces a credential with the same target and type.
        CREDENTIALW credential{};
        credential.Flags = 0;
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.Comment = comment.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        credential.UserName = user.data();
        bool stored = CredWriteW(&credential, 0) != FALSE;
        SecureZeroMemory(blob.data(), blob.size());
        return stored;
    }

    std::string lookup(const std::string &server, const std::string &username) override
    {
        PCREDENTIALW credential = nullptr;
        std::wstring target = target_name(server, username);
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
            return {};
        std::string password;
        if (credential->CredentialBlobSize > 0 && credential->CredentialBlob)
            password = from_utf16le(credential->CredentialBlob, credential->CredentialBlobSize);
        // One call frees the whole block, blob included, so the password must be copied out first.
        CredFree(credential);
        return password;
    }
};

} // namespace

std::unique_ptr<CredentialVault> open_system_vault()
{
    return std::make_unique<WindowsVault>();
}

} // namespace orvalis

#endif
