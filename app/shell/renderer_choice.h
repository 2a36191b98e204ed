#pragma once

namespace orvalis {

// Draws with GTK's cairo renderer when the GL driver rasterizes on the CPU
// (no GPU, a virtual machine, a remote display): there, cairo paints the
// grid's frames in less time and memory than software GL.  A GSK_RENDERER
// the user set wins.  Takes effect only before the first window is
// realized, so the application calls it once, before its first window.
void choose_renderer();

} // namespace orvalis
