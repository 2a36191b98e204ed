#pragma once

#include <memory>
#include <string>
#include <vector>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "app/shell/application.h"
#include "app/shell/window.h"
#include "base/gobject_ptr.h"

namespace orvalis::test {

// Every label the user can see in the window right now.
std::vector<std::string> visible_texts(WindowImpl *window);
bool shows(WindowImpl *window, const std::string &needle);
// The toasts on screen: their texts are added to `log`, and each is
// dismissed once read so that the next one in the queue comes up.
void read_toasts(WindowImpl *window, std::vector<std::string> &log);

// A real window on the tests' display, in Spanish unless a test says
// otherwise; torn down and destroyed after each test.
class WindowTestBase : public ::testing::Test
{
  protected:
    // One registered application for the process: GTK accepts windows only
    // after its start-up, which happens once.
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    // A new window, presented and mapped.
    WindowImpl *open_window(const std::string &initial_file = {});

    static inline GObjectPtr<AdwApplication> app_object;
    std::unique_ptr<OrvalisApplication> app;
};

} // namespace orvalis::test
