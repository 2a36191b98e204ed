// The Windows calls behind the path rules: the Downloads known folder,
// taskbar identity and the executable's folder.
#if defined(_WIN32)

#include "state/paths.h"

#include <cstring>
#include <memory>
#include <string>

#include <glib.h>

#include <combaseapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

namespace fs = std::filesystem;

namespace orvalis {

std::optional<fs::path> windows_downloads_dir()
{
    GUID folder_id;
    // Widening char by char is enough because the identifier is plain ASCII.
    std::wstring id_text(FOLDERID_DOWNLOADS, FOLDERID_DOWNLOADS + strlen(FOLDERID_DOWNLOADS));
    if (FAILED(CLSIDFromString(id_text.c_str(), &folder_id)))
        return std::nullopt;
    PWSTR found = nullptr;
    HRESULT result = SHGetKnownFolderPath(folder_id, 0, nullptr, &found);
    std::optional<fs::path> folder;
    if (SUCCEEDED(result) && found && *found)
        folder = fs::path(found);
    // The buffer is ours even when the call fails.
    CoTaskMemFree(found);
    return folder;
}

void set_app_user_model_id(const std::string &app_id)
{
    // The conversion gives null for invalid UTF-8, and the process then keeps the identity it had.
    // The cast below holds because wchar_t is 16 bits wide on Windows.
    std::unique_ptr<gunichar2, decltype(&g_free)> id(
        g_utf8_to_utf16(app_id.c_str(), -1, nullptr, nullptr, nullptr), g_free);
    if (id)
        SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(id.get()));
}

std::optional<fs::path> _executable_dir()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length proves the path complete. The buffer doubles until then, from 260 to
        // 520 and on; zero means the call failed.
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace orvalis

#endif
