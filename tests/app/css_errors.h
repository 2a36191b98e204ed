#pragma once

#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace orvalis::test {

// Loads a stylesheet into a fresh provider and counts its parsing errors,
// each also reported as a test failure with its place.
inline int css_errors(const std::string &css)
{
    GtkCssProvider *provider = gtk_css_provider_new();
    int errors = 0;
    g_signal_connect(
        provider, "parsing-error",
        G_CALLBACK(+[](GtkCssProvider *, GtkCssSection *section, GError *error, int *count) {
            ++*count;
            char *where = gtk_css_section_to_string(section);
            ADD_FAILURE() << where << ": " << error->message;
            g_free(where);
        }),
        &errors);
    gtk_css_provider_load_from_string(provider, css.c_str());
    g_object_unref(provider);
    return errors;
}

} // namespace orvalis::test
