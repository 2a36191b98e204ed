/*
 * Passes a guide's bytes to the XML reader, inflating them on the way when needed. The first two
 * bytes, held together if they arrive apart, settle once whether an inflater is made, and every
 * later piece takes the same route. Both routes end in the same size check before the reader sees
 * anything. Calls come as any number of feeds, then one finish.
 */
#include "guide/guide_feed.h"

#include "base/language.h"
#include "base/unicode_text.h"
#include "guide/guide_error.h"

namespace orvalis {

GuideFeed::GuideFeed(XmltvReader &reader, Hint hint, uint64_t max_bytes)
    : _reader(reader), _hint(hint), _max_bytes(max_bytes)
{}

GuideFeed::~GuideFeed() = default;

void GuideFeed::start(std::string_view head)
{
    _started = true;
    if (looks_compressed(head))
        _inflater = std::make_unique<GzipInflater>();
    else if (_hint == Hint::kDeflate)
        // Servers that say "deflate" often send deflate data without the
        // zlib header the name promises.
        _inflater = std::make_unique<GzipInflater>(GzipInflater::Wrapper::kRawDeflate);
}

void GuideFeed::to_reader(std::string_view xml)
{
    _xml_bytes += xml.size();
    // Checked before the reader gets the piece, so the piece that crosses the limit is never
    // parsed.
    if (_xml_bytes > _max_bytes)
        throw GuideError(_("La guía de programación supera el límite de 2 GB."));
    // The ratio is judged on running totals: 20,000 compressed bytes allow 2,000,000 of XML, and
    // nothing is judged up to 1,048,576.
    if (_inflater && _xml_bytes > EXPANSION_FLOOR_BYTES &&
        _xml_bytes > MAX_EXPANSION * _inflater->consumed())
        throw GuideError(
            _("La guía de programación comprimida se expande más de 100 veces su tamaño."));
    _reader.feed(xml);
}

void GuideFeed::pass(std::string_view bytes)
{
    if (_inflater)
        _inflater->feed(bytes, [this](std::string_view xml) { to_reader(xml); });
    else
        to_reader(bytes);
}

void GuideFeed::feed(std::string_view bytes)
{
    _received += bytes.size();
    if (!_started) {
        // One byte alone cannot tell: it waits for the next piece.
        if (_head.size() + bytes.size() < 2) {
            _head.append(bytes);
            return;
        }
        if (_head.empty()) {
            start(bytes);
        } else {
            std::string held = std::move(_head);
            _head.clear();
            // Only a copy of the first new byte goes into the test; the held byte and then the
            // whole piece still pass on in order.
            start(held + bytes[0]);
            pass(held);
        }
    }
    pass(bytes);
}

void GuideFeed::finish()
{
    // Input of no bytes or one byte gets here undecided and is settled with what there is.
    if (!_started) {
        start(_head);
        std::string held = std::move(_head);
        _head.clear();
        pass(held);
    }
    // If the inflater throws here, the reader is never told that the document ended.
    if (_inflater)
        _inflater->finish();
    _reader.finish();
}

GuideFeed::Hint content_encoding_hint(std::string_view content_encoding)
{
    std::string value = lower_ascii(trim_ascii(content_encoding));
    if (value == "gzip" || value == "x-gzip")
        return GuideFeed::Hint::kGzip;
    if (value == "deflate")
        return GuideFeed::Hint::kDeflate;
    return GuideFeed::Hint::kNone;
}

GuideFeed::Hint name_hint(std::string_view address)
{
    // The cut comes first, so "guide.XML.GZ?day=1" still counts as gzip.
    std::string_view name = address.substr(0, address.find_first_of("?#"));
    return lower_ascii(name).ends_with(".gz") ? GuideFeed::Hint::kGzip : GuideFeed::Hint::kNone;
}

} // namespace orvalis
