#include <gio/gio.h>

#include "app/shell/application.h"
#include "state/paths.h"

int main(int argc, char **argv)
{
    // Both read by GTK and GStreamer when they start, so they come first.
    orvalis::prepare_rendering();
    orvalis::prepare_bundle();
    orvalis::trust_packaged_certificates();
    return orvalis::OrvalisApplication::run(argc, argv);
}
