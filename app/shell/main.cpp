#include <gio/gio.h>

#include "app/shell/application.h"
#include "base/free_memory.h"
#include "state/paths.h"

int main(int argc, char **argv)
{
    orvalis::limit_kept_free_memory();
    // Both read by GTK and GStreamer when they start, so they come first.
    orvalis::prepare_rendering();
    orvalis::prepare_bundle();
    orvalis::trust_packaged_certificates();
    orvalis::make_app_folders_private_in_background();
    return orvalis::OrvalisApplication::run(argc, argv);
}
