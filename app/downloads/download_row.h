#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "downloads/download_item.h"

namespace orvalis {

// What a row's buttons ask of the page.
struct DownloadRowActions {
    std::function<void(const std::string &id)> pause;
    std::function<void(const std::string &id)> resume;
    std::function<void(const std::string &id)> remove;
};

// One download still arriving (or stopped): title, subtitle, progress bar,
// status line and the buttons for its status.  The list box owns the
// widget; the page keeps this object beside it in its id → row map and
// drops both together.
class DownloadRow
{
  public:
    DownloadRow(const DownloadItem &item, DownloadRowActions actions);
    DownloadRow(const DownloadRow &) = delete;
    DownloadRow &operator=(const DownloadRow &) = delete;

    // Floating until the list box takes it.
    GtkWidget *widget() const { return GTK_WIDGET(_row); }
    const std::string &item_id() const { return _id; }
    // The status the buttons were built for.
    const std::string &status() const { return _built_for; }
    // Labels and bar in place; the buttons only when the status changed.
    void update(const DownloadItem &item, bool suspended);

  private:
    void _build_buttons(const DownloadItem &item);

    std::string _id;
    std::string _built_for;
    DownloadRowActions _actions;
    GtkListBoxRow *_row = nullptr;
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
