/*
 * Opens real application windows for tests and reads back what they show. WindowTestBase keeps one
 * registered application for the process, wraps it in a fresh OrvalisApplication for each test and
 * destroys the window afterwards. The readers walk the widget tree from the window down and pick
 * out label texts; read_toasts also clicks close buttons, so repeated calls work through the
 * queue.
 */
#include "tests/app/window_test_support.h"

#include "tests/app/cover_test_support.h"

namespace orvalis::test {

namespace {

// Depth first, so texts come out in tree order. Unmapped branches are entered too, but their
// labels are not mapped either and add nothing.
void collect_texts(GtkWidget *widget, std::vector<std::string> &texts)
{
    if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget))
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child))
        collect_texts(child, texts);
}

// An unmapped widget cuts off its whole branch. Parents come before their children in the list.
void collect_mapped(GtkWidget *widget, std::vector<GtkWidget *> &out)
{
    if (!gtk_widget_get_mapped(widget))
        return;
    out.push_back(widget);
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child))
        collect_mapped(child, out);
}

} // namespace

void read_toasts(WindowImpl *window, std::vector<std::string> &log)
{
    std::vector<GtkWidget *> widgets;
    collect_mapped(GTK_WIDGET(window->gobj()), widgets);
    for (GtkWidget *toast : widgets) {
        if (g_strcmp0(gtk_widget_get_css_name(toast), "toast") != 0)
            continue;
        // A dismissed toast stays mapped while it slides away: read once.
        if (g_object_get_data(G_OBJECT(toast), "orvalis-test-read"))
            continue;
        // The check above asks only whether something is stored, so any non-null value works.
        g_object_set_data(G_OBJECT(toast), "orvalis-test-read", GINT_TO_POINTER(1));
        std::vector<GtkWidget *> parts;
        collect_mapped(toast, parts);
        for (GtkWidget *part : parts) {
            // Labels inside buttons are captions, not part of the message.
            if (GTK_IS_LABEL(part) && !gtk_widget_get_ancestor(part, GTK_TYPE_BUTTON))
                log.emplace_back(gtk_label_get_text(GTK_LABEL(part)));
        }
        // Closing waits until the texts are in the log. The icon name identifies the close button
        // whatever the language.
        for (GtkWidget *part : parts)
            if (GTK_IS_BUTTON(part) &&
                g_strcmp0(gtk_button_get_icon_name(GTK_BUTTON(part)), "window-close-symbolic") == 0)
                g_signal_emit_by_name(part, "clicked");
    }
}

std::vector<std::string> visible_texts(WindowImpl *window)
{
    std::vector<std::string> texts;
    collect_texts(GTK_WIDGET(window->gobj()), texts);
    return texts;
}

bool shows(WindowImpl *window, const std::string &needle)
{
    for (const auto &text : visible_texts(window))
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

void WindowTestBase::SetUpTestSuite()
{
    gtk_init();
    adw_init();
    // Each suite derived from this class runs this again, and the static object outlives them, so
    // only the first one registers.
    if (!app_object) {
        app_object = adopt(adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
        g_application_register(G_APPLICATION(app_object.get()), nullptr, nullptr);
    }
}

void WindowTestBase::SetUp()
{
    // Set before the application is built, so that its constructor already sees it; true
    // overwrites an inherited value.
    g_setenv("LANGUAGE", "es", true);
    app = std::make_unique<OrvalisApplication>(app_object.get());
}

void WindowTestBase::TearDown()
{
    // A test may never have opened a window.
    if (app && app->window) {
        app->window->teardown();
        app->window->destroy();
    }
    // The condition never holds, so the main loop runs until the limit, letting work left by the
    // destroyed window finish while the application still exists.
    iterate_until([] { return false; }, 50);
}

WindowImpl *WindowTestBase::open_window(const std::string &initial_file)
{
    WindowImpl *window = app->create_window(initial_file);
    window->present();
    // present() only asks for the window; it is mapped later, from the main loop.
    iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gobj())); });
    return window;
}

} // namespace orvalis::test
