// Native Windows toasts through WinRT's raw method tables, loaded from
// combase at run time so the program starts on systems without it.
#include "downloads/download_notice.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <windows.h>

namespace orvalis {

namespace {

using HSTRING_ = void *;
using RoInitializeFn = HRESULT(WINAPI *)(int);
using CreateStringFn = HRESULT(WINAPI *)(const wchar_t *, UINT32, HSTRING_ *);
using DeleteStringFn = HRESULT(WINAPI *)(HSTRING_);
using GetFactoryFn = HRESULT(WINAPI *)(HSTRING_, const GUID &, void **);
using ActivateFn = HRESULT(WINAPI *)(HSTRING_, void **);

// RoInitialize returns this when the thread already belongs to an apartment of another kind. WinRT
// is usable there, so _initialize accepts it.
constexpr HRESULT RPC_E_CHANGED_MODE_ = HRESULT(0x80010106L);

// An interface id and the slot numbers used on the pointer it yields belong together: slots count
// within that interface's own table, so changing one id means checking its calls.
constexpr GUID IID_MANAGER_STATICS = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
constexpr GUID IID_MANAGER_STATICS2 = {
    0x7ab93c52, 0x0e48, 0x4750, {0xba, 0x9d, 0x1a, 0x41, 0x13, 0x98, 0x18, 0x47}};
constexpr GUID IID_HISTORY = {
    0x5caddc63, 0x01d3, 0x4c97, {0x98, 0x6f, 0x05, 0x33, 0x48, 0x3f, 0xee, 0x14}};
constexpr GUID IID_TOAST_FACTORY = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
constexpr GUID IID_TOAST2 = {
    0x9dfb9fd1, 0x143a, 0x490e, {0x90, 0xbf, 0xb9, 0xfb, 0xa7, 0x13, 0x2d, 0xe7}};
constexpr GUID IID_XML_IO = {
    0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
constexpr GUID IID_XML_DOCUMENT = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};

void trace_line(const std::string &line)
{
    const char *debug = std::getenv("ORVALIS_DEBUG");
    if (debug && std::string(debug) == "1")
        std::fprintf(stderr, "%s\n", line.c_str());
}

std::string hex(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(result));
    return text;
}

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted: the two bytes of "é" become one wchar_t. Empty text measures 0 and gives an empty
// string.
std::wstring wide(const std::string &text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

// A failed load leaves the module null, and get() then throws just as for a missing function. The
// library is not unloaded, so fetched pointers stay valid.
struct Combase {
    HMODULE module = LoadLibraryW(L"combase.dll");
    template <typename F>
    F get(const char *name) const
    {
        FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
        if (!proc)
            throw std::runtime_error(std::string("combase ") + name);
        return reinterpret_cast<F>(proc);
    }
};

const Combase &combase()
{
    // Loaded on first use and kept for the process; a failed load is remembered too, not retried.
    static Combase loaded;
    return loaded;
}

// Interfaces and strings of one operation, released in reverse order
// whatever happened.
class Call
{
  public:
    // Slot 2 is Release in each COM table. Later objects go before the ones they came from, and
    // the strings go last.
    ~Call()
    {
        for (auto it = _objects.rbegin(); it != _objects.rend(); ++it)
            slot<ULONG(WINAPI *)(void *)>(*it, 2)(*it);
        auto remove = combase().get<DeleteStringFn>("WindowsDeleteString");
        for (HSTRING_ text : _strings)
            remove(text);
    }
    // A COM pointer leads to a table of functions. Slots 0 to 2 are IUnknown's and 3 to 5
    // IInspectable's, so a WinRT interface's own methods start at 6. F must match the real
    // signature, and the object itself is passed as first argument; the compiler checks neither.
    template <typename F>
    static F slot(void *object, int index)
    {
        return reinterpret_cast<F>((*static_cast<void ***>(object))[index]);
    }
    // FAILED tests for negative codes, so success codes other than S_OK pass. The text reads like
    // "Show 0x80004005".
    static void check(HRESULT result, const char *what)
    {
        if (FAILED(result))
            throw std::runtime_error(std::string(what) + " 0x" + hex(result));
    }
    // The Call owns the returned handle, which must not outlive it. It is recorded only after the
    // check, so a failed creation leaves nothing to delete.
    HSTRING_ string(const std::string &text)
    {
        std::wstring w = wide(text);
        HSTRING_ out = nullptr;
        check(
            combase().get<CreateStringFn>("WindowsCreateString")(w.c_str(), UINT32(w.size()), &out),
            "WindowsCreateString");
        _strings.push_back(out);
        return out;
    }
    // Takes over a reference the caller already holds, without AddRef. Keeping one reference twice
    // would release it twice.
    void *keep(void *object)
    {
        _objects.push_back(object);
        return object;
    }
    void *factory(const char *class_name, const GUID &iid)
    {
        void *out = nullptr;
        check(combase().get<GetFactoryFn>("RoGetActivationFactory")(string(class_name), iid, &out),
              "RoGetActivationFactory");
        return keep(out);
    }
    // QueryInterface adds a reference of its own, so the result is kept besides the object it came
    // from.
    void *query(void *object, const GUID &iid)
    {
        void *out = nullptr;
        check(slot<HRESULT(WINAPI *)(void *, const GUID &, void **)>(object, 0)(object, iid, &out),
              "QueryInterface");
        return keep(out);
    }

  private:
    std::vector<void *> _objects;
    std::vector<HSTRING_> _strings;
};

using Method1 = HRESULT(WINAPI *)(void *, HSTRING_);
using MethodOut = HRESULT(WINAPI *)(void *, void **);

} // namespace

// The key's existence is enough and its values are not read. The user's registration is tried
// before the machine's; a key that cannot be opened counts as absent.
bool toasts_available(const std::string &app_id)
{
    std::wstring key = L"Software\\Classes\\AppUserModelId\\" + wide(app_id);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS) {
            RegCloseKey(opened);
            return true;
        }
    }
    return false;
}

ToastService::ToastService(std::string app_id) : _app_id(std::move(app_id)) {}
ToastService::~ToastService() = default;

// The flag is set only on success, so a failure is tried again at the next call. RoInitialize acts
// on the calling thread while the flag belongs to the object, so use one service from one thread.
void ToastService::_initialize()
{
    if (_initialized)
        return;
    HRESULT result = combase().get<RoInitializeFn>("RoInitialize")(0);
    if (FAILED(result) && result != RPC_E_CHANGED_MODE_)
        throw std::runtime_error("RoInitialize 0x" + hex(result));
    _initialized = true;
}

// Builds notifier, XML document and toast in turn, then shows it. Any failed step throws, which
// ends here as a trace and false.
bool ToastService::show(const std::string &tag, const std::string &group,
                        const std::string &document)
{
    try {
        _initialize();
        // Declared inside the try block, so everything acquired is released before the catch runs.
        Call call;
        void *statics =
            call.factory("Windows.UI.Notifications.ToastNotificationManager", IID_MANAGER_STATICS);
        void *notifier = nullptr;
        Call::check(Call::slot<HRESULT(WINAPI *)(void *, HSTRING_, void **)>(statics, 7)(
                        statics, call.string(_app_id), &notifier),
                    "CreateToastNotifierWithId");
        call.keep(notifier);
        void *xml = nullptr;
        Call::check(combase().get<ActivateFn>("RoActivateInstance")(
                        call.string("Windows.Data.Xml.Dom.XmlDocument"), &xml),
                    "RoActivateInstance");
        call.keep(xml);
        // Activation yields a general pointer. Loading text and creating the toast need two
        // different interfaces of that same object, hence the two queries.
        void *xml_io = call.query(xml, IID_XML_IO);
        // The text must be loaded before the toast is created from it; malformed XML stops here.
        Call::check(Call::slot<Method1>(xml_io, 6)(xml_io, call.string(document)), "LoadXml");
        void *xml_document = call.query(xml, IID_XML_DOCUMENT);
        void *factory =
            call.factory("Windows.UI.Notifications.ToastNotification", IID_TOAST_FACTORY);
        void *toast = nullptr;
        Call::check(Call::slot<HRESULT(WINAPI *)(void *, void *, void **)>(factory, 6)(
                        factory, xml_document, &toast),
                    "CreateToastNotification");
        call.keep(toast);
        // Tag and group live on a second interface of the toast, while Show below takes the
        // original pointer.
        void *toast2 = call.query(toast, IID_TOAST2);
        // Both names are set before Show, because withdraw later finds the toast by this pair.
        // Slot 7 is the getter of the tag, so the group's setter is 8.
        Call::check(Call::slot<Method1>(toast2, 6)(toast2, call.string(tag)), "put_Tag");
        Call::check(Call::slot<Method1>(toast2, 8)(toast2, call.string(group)), "put_Group");
        Call::check(Call::slot<HRESULT(WINAPI *)(void *, void *)>(notifier, 6)(notifier, toast),
                    "Show");
        return true;
    } catch (const std::exception &error) {
        trace_line(std::string("aviso de Windows: no se pudo mostrar (") + error.what() + ")");
        return false;
    }
}

// Reports nothing to the caller: a failure is only traced.
void ToastService::withdraw(const std::string &tag, const std::string &group)
{
    try {
        _initialize();
        Call call;
        HSTRING_ tag_text = call.string(tag);
        HSTRING_ group_text = call.string(group);
        HSTRING_ app_text = call.string(_app_id);
        // The history is reached through a different statics interface than the one show() uses
        // for its notifier.
        void *statics =
            call.factory("Windows.UI.Notifications.ToastNotificationManager", IID_MANAGER_STATICS2);
        void *history = nullptr;
        Call::check(Call::slot<MethodOut>(statics, 6)(statics, &history), "get_History");
        call.keep(history);
        (void)IID_HISTORY; // get_History hands out IToastNotificationHistory itself
        // Tag, group and app id must all match what show() used; the same tag in another group
        // stays.
        Call::check(Call::slot<HRESULT(WINAPI *)(void *, HSTRING_, HSTRING_, HSTRING_)>(history, 8)(
                        history, tag_text, group_text, app_text),
                    "RemoveGroupedTagWithId");
    } catch (const std::exception &error) {
        trace_line(std::string("aviso de Windows: no se pudo retirar (") + error.what() + ")");
    }
}

} // namespace orvalis
