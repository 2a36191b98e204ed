#include "guide/xmltv_reader.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include "guide/xmltv_piece_pool.h"

namespace orvalis {

namespace {

constexpr std::string_view PROGRAMME = "<programme";
// The prolog is looked for in at most this many bytes of the document.
constexpr size_t PROLOG_BYTES = 64 * 1024;
// A piece grows past its size until a programme starts; this far past it,
// the rest of the document is read on the caller's thread.
constexpr size_t MIN_LONGEST_PIECE = 256 * 1024;
// What the bytes usually come in: an inflated block or a file's read.
constexpr size_t FEED_ROOM = 256 * 1024;

bool ends_name(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/';
}

// Where a programme start tag begins in `text` from `from` on: a tag whose
// name may go on past the end of `text` does not count yet.
std::optional<size_t> find_programme(std::string_view text, size_t from)
{
    for (size_t at = text.find(PROGRAMME, from); at != std::string_view::npos;
         at = text.find(PROGRAMME, at + 1)) {
        if (at + PROGRAMME.size() >= text.size())
            return std::nullopt;
        if (ends_name(text[at + PROGRAMME.size()]))
            return at;
    }
    return std::nullopt;
}

XmltvStats merged(const XmltvStats &earlier, const XmltvStats &later)
{
    XmltvStats stats = earlier;
    stats.channels += later.channels;
    stats.programmes += later.programmes;
    stats.skipped += later.skipped;
    stats.faults += later.faults;
    if (stats.first_fault.empty())
        stats.first_fault = later.first_fault;
    return stats;
}

} // namespace

struct XmltvReader::Impl {
    ChannelSink on_channel;
    ProgrammeSink on_programme;
    XmltvReaderOptions options;
    size_t longest_piece = 0;

    std::string gathered; // the piece being gathered
    size_t searched = 0;  // `gathered` holds no programme start before this
    std::optional<XmltvProlog> prolog;
    std::unique_ptr<XmltvPiecePool> pool;
    std::deque<std::shared_ptr<XmltvPiece>> reading; // in the document's order
    bool any_piece = false;                          // a piece was sent
    uint64_t clean_pieces = 0;
    XmltvStats handed_on; // of the pieces handed on
    uint64_t lines = 0;   // line breaks in the pieces handed on
    // Once a piece was not clean, or cutting stopped: what follows is read
    // here by one parser.
    std::unique_ptr<XmltvDocumentReader> serial;
    mutable XmltvStats stats;

    // Enough that a thread rarely waits for the caller to take a piece.
    size_t max_reading() const { return static_cast<size_t>(options.threads) + 3; }

    void start_serial()
    {
        serial = std::make_unique<XmltvDocumentReader>(on_channel, on_programme);
        if (clean_pieces == 0)
            return;
        // Read as if it followed the prolog, as the document has it.
        serial->feed(pool->prolog());
        serial->set_line_base(lines - std::min(lines, pool->prolog_lines()));
    }

    void hand_on(XmltvPiece &piece)
    {
        if (piece.error)
            std::rethrow_exception(piece.error);
        if (!serial && piece.clean) {
            for (auto &item : piece.items) {
                if (auto *programme = std::get_if<GuideProgramme>(&item))
                    on_programme(std::move(*programme));
                else
                    on_channel(std::move(std::get<GuideChannel>(item)));
            }
            handed_on = merged(handed_on, piece.stats);
            lines += piece.lines;
            ++clean_pieces;
            return;
        }
        if (!serial)
            start_serial();
        serial->feed(piece.bytes);
    }

    void hand_on_next()
    {
        std::shared_ptr<XmltvPiece> piece = std::move(reading.front());
        reading.pop_front();
        pool->wait(piece);
        hand_on(*piece);
    }

    void send(std::string bytes, bool last)
    {
        while (reading.size() >= max_reading())
            hand_on_next();
        reading.push_back(pool->read(std::move(bytes), !any_piece, last));
        any_piece = true;
        // Handed on as soon as done, so that little waits in memory.
        while (!reading.empty() && pool->done(*reading.front()))
            hand_on_next();
    }

    // Reads the rest here: the pieces in the air first, in their order.
    void stop_cutting()
    {
        while (!reading.empty())
            hand_on_next();
        if (!serial)
            start_serial();
        std::string rest = std::move(gathered);
        gathered = std::string();
        serial->feed(rest);
    }

    void cut()
    {
        while (gathered.size() >= options.piece_bytes) {
            if (!prolog) {
                prolog = find_xmltv_prolog(gathered);
                if (!prolog) {
                    if (gathered.size() >= PROLOG_BYTES)
                        stop_cutting();
                    return;
                }
                pool = std::make_unique<XmltvPiecePool>(
                    options.threads, gathered.substr(0, prolog->end), prolog->root);
            }
            size_t from = std::max(searched, options.piece_bytes);
            if (!any_piece)
                from = std::max(from, prolog->end);
            std::optional<size_t> at = find_programme(gathered, from);
            if (!at) {
                searched =
                    std::max(from, gathered.size() - std::min(gathered.size(), PROGRAMME.size()));
                if (gathered.size() > longest_piece)
                    stop_cutting();
                return;
            }
            std::string piece = std::move(gathered);
            gathered = std::string();
            // Room for the next piece and a hand-over of bytes past it, so
            // that it is never moved while it grows.
            gathered.reserve(options.piece_bytes + piece.size() - *at + FEED_ROOM);
            gathered.assign(piece, *at);
            piece.resize(*at);
            searched = 0;
            send(std::move(piece), false);
            if (serial) {
                // A piece was not clean: no use cutting what follows.
                stop_cutting();
                return;
            }
        }
    }

    void feed(std::string_view bytes)
    {
        if (serial) {
            serial->feed(bytes);
            return;
        }
        gathered.append(bytes);
        cut();
    }

    void finish()
    {
        if (!serial) {
            if (any_piece) {
                std::string last = std::move(gathered);
                gathered = std::string();
                send(std::move(last), true);
                while (!reading.empty())
                    hand_on_next();
            } else {
                stop_cutting();
            }
        }
        if (serial)
            serial->finish();
    }
};

XmltvReader::XmltvReader(ChannelSink on_channel, ProgrammeSink on_programme,
                         XmltvReaderOptions options)
    : _impl(std::make_unique<Impl>())
{
    _impl->on_channel = std::move(on_channel);
    _impl->on_programme = std::move(on_programme);
    _impl->options = options;
    _impl->longest_piece = std::max(4 * options.piece_bytes, MIN_LONGEST_PIECE);
    if (options.threads < 2)
        _impl->serial =
            std::make_unique<XmltvDocumentReader>(_impl->on_channel, _impl->on_programme);
}

XmltvReader::~XmltvReader() = default;

void XmltvReader::feed(std::string_view bytes)
{
    _impl->feed(bytes);
}

void XmltvReader::finish()
{
    _impl->finish();
}

const XmltvStats &XmltvReader::stats() const
{
    _impl->stats =
        _impl->serial ? merged(_impl->handed_on, _impl->serial->stats()) : _impl->handed_on;
    return _impl->stats;
}

} // namespace orvalis
