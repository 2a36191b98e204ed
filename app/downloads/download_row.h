#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "downloads/download_item.h"

namespace orvalis {

// What a row's buttons ask of the page.
struct DownloadRowActions {
    std::function<void(const std::string &id)> pause;
    std::function<void(const std::string &id)> resume;
    std::function<void(const std::string &id)> remove;
    // Opens the provider dialog, for a download waiting for its password.
    std::function<void(const std::string &id)> connect;
};

// The content of one row of the download strip (an item still arriving, or
// stopped): title, subtitle, progress bar, status line and the buttons for
// its status.  Made by the strip's factory for a list item and owned by its
// widget; bound to whichever item the list item shows.
class DownloadRow
{
  public:
    DownloadRow(GtkListItem *list_item, DownloadRowActions actions);
    ~DownloadRow();
    DownloadRow(const DownloadRow &) = delete;
    DownloadRow &operator=(const DownloadRow &) = delete;

    // The row's content; the list item holds it, and it holds this object.
    GtkWidget *widget() const { return _content; }
    static DownloadRow *of(GtkWidget *widget);
    const std::string &item_id() const { return _id; }
    // Labels and bar in place; the buttons only when the item changed or
    // its status calls for other ones.
    void update(const DownloadItem &item, bool suspended);
    void unbind() { _id.clear(); }

  private:
    void _build_buttons(const DownloadItem &item);

    std::string _id;
    std::optional<std::string> _built_for; // the buttons made for the bound item
    std::string _shown_label;
    double _shown_fraction = -1;
    DownloadRowActions _actions;
    GtkListItem *_list_item = nullptr; // weak
    GtkWidget *_content = nullptr;
    GtkWidget *_title = nullptr;
    GtkWidget *_subtitle = nullptr;
    GtkWidget *_actions_box = nullptr;
    GtkWidget *_progress = nullptr;
    GtkWidget *_status = nullptr;
};

// An icon-only control whose accessible name is its tooltip.
GtkWidget *_control_button(const char *icon, const std::string &tooltip,
                           std::function<void()> on_click);

} // namespace orvalis
