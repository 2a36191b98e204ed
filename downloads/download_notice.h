#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis {

inline constexpr std::string_view NOTICE_GROUP = "downloads";
inline constexpr std::string_view NOTICE_ID_PREFIX = "orvalis-download-";

// The GIO notification id of an item.
std::string notice_id(std::string_view item_id);
// 16 lower-case hex digits standing for the item in links and Windows
// toasts, so that its id is never written where the desktop keeps history.
std::string notice_token(std::string_view item_id);

// What an "orvalis:" link asks for.
struct LinkRequest {
    bool ours = false;               // the scheme is ours; anything else is ignored
    std::optional<std::string> play; // a well-formed token to play
};
LinkRequest parse_link(std::string_view uri, std::string_view scheme = "orvalis");

// The Windows toast document: one line, no XML declaration.
std::string toast_xml(std::string_view title, std::string_view body, std::string_view launch,
                      const std::vector<std::pair<std::string, std::string>> &buttons);

// Whether Windows toasts can be used for `app_id` (registered by the
// installer); false on every other system.
bool toasts_available(const std::string &app_id);

// Native Windows toasts (windows_toast.cpp, built on Windows only).  Used
// from the main thread only.
class ToastService
{
  public:
    explicit ToastService(std::string app_id);
    ~ToastService();
    ToastService(const ToastService &) = delete;
    ToastService &operator=(const ToastService &) = delete;

    // False on any failure (the caller falls back to GIO).
    bool show(const std::string &tag, const std::string &group, const std::string &document);
    // Failures are ignored.
    void withdraw(const std::string &tag, const std::string &group);

  private:
    void _initialize();
    std::string _app_id;
    bool _initialized = false;
};

} // namespace orvalis
