/*
 * Parses pieces of one XMLTV document on worker threads fed from a single queue. A piece pushed by
 * read is taken by a free worker, parsed outside the lock into its own fields and then marked
 * done. Pieces may finish out of order, so the caller keeps the document's order by waiting on
 * them in turn. One mutex guards the queue, the stop flag and the done flags.
 */
#include "guide/xmltv_piece_pool.h"

#include <system_error>

#include <glib.h>

#include "base/boundary.h"
#include "base/language.h"
#include "guide/guide_error.h"

namespace orvalis {

namespace {

// Line breaks as expat counts them: CR LF, LF or CR alone.
uint64_t line_breaks(std::string_view text)
{
    // CR LF counts once, at its LF: "a\r\nb\rc" gives 2.
    uint64_t count = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            ++count;
    return count;
}

} // namespace

// The lines are counted in the member because the parameter is already moved from, so _prolog must
// stay declared before _prolog_lines.
XmltvPiecePool::XmltvPiecePool(int threads, std::string prolog, const std::string &root)
    : _prolog(std::move(prolog)), _end_tag("</" + root + ">"), _prolog_lines(line_breaks(_prolog))
{
    try {
        for (int i = 0; i < threads; ++i)
            _threads.emplace_back(
                [this] { guarded(G_LOG_DOMAIN, "programme guide reading", [this] { run(); }); });
    } catch (const std::system_error &error) {
        // The threads already running must end before the members go: a
        // joinable thread destroyed ends the process.
        stop();
        g_warning("programme guide reading thread did not start: %s", error.what());
        throw GuideError(orvalis::format(_("No se pudo leer la guía de programación: {detail}"),
                                         "detail",
                                         _("el sistema no pudo iniciar otro hilo de trabajo")));
    }
}

XmltvPiecePool::~XmltvPiecePool()
{
    stop();
}

// A worker in the middle of a piece finishes it before join returns. A dropped piece never becomes
// done, so waiting for one would not end.
void XmltvPiecePool::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        _waiting.clear();
    }
    _changed.notify_all();
    for (std::thread &thread : _threads)
        thread.join();
    _threads.clear();
}

std::shared_ptr<XmltvPiece> XmltvPiecePool::read(std::string bytes, bool first, bool last)
{
    auto piece = std::make_shared<XmltvPiece>();
    piece->bytes = std::move(bytes);
    piece->first = first;
    piece->last = last;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _waiting.push_back(piece);
    }
    _changed.notify_all();
    return piece;
}

void XmltvPiecePool::wait(const std::shared_ptr<XmltvPiece> &piece)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // Seeing done under the lock also makes the worker's results visible, so the caller may then
    // read the piece without locking.
    _changed.wait(lock, [&] { return piece->done; });
}

bool XmltvPiecePool::done(const XmltvPiece &piece)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return piece.done;
}

void XmltvPiecePool::parse(XmltvPiece &piece) const
{
    XmltvDocumentReader reader(
        [&](GuideChannel &&channel) { piece.items.emplace_back(std::move(channel)); },
        [&](GuideProgramme &&programme) { piece.items.emplace_back(std::move(programme)); });
    if (!piece.first)
        reader.feed(_prolog);
    reader.feed(piece.bytes);
    // Closes the root the prolog opened; after a cut inside a comment this tag is swallowed and
    // root_end_line stays 0.
    if (!piece.last)
        reader.feed(_end_tag);
    reader.finish();
    piece.stats = reader.stats();
    // Past the last piece the document's own end closes the root.
    piece.clean = reader.stats().faults == 0 && (piece.last || reader.root_end_line() > 0);
    if (piece.clean && !piece.last) {
        // The root's end tag begins on the line after the prolog's and the
        // piece's breaks.
        uint64_t before = reader.root_end_line() - 1;
        uint64_t prolog = piece.first ? 0 : _prolog_lines;
        piece.lines = before >= prolog ? before - prolog : 0;
    }
}

void XmltvPiecePool::run()
{
    for (;;) {
        std::shared_ptr<XmltvPiece> piece;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [this] { return !_waiting.empty() || _stopping; });
            if (_stopping)
                return;
            piece = std::move(_waiting.front());
            _waiting.pop_front();
        }
        // Nothing thrown may leave the thread: it goes to the reader.
        try {
            parse(*piece);
        } catch (...) {
            piece->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Set after a failure too, or wait would never return.
            piece->done = true;
        }
        // Idle workers sleep on the same variable, so waking just one thread could miss the
        // caller.
        _changed.notify_all();
    }
}

} // namespace orvalis
