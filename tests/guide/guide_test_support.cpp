/*
 * Turns XMLTV bytes into either an in-memory reading or a stored guide, and prepares the plain and
 * compressed inputs for both. A reading collects what the reader hands to its callbacks, so the
 * same bytes can be read in pieces of different sizes and the results compared field by field.
 * Storing runs one reader per document but a single writer, which is committed once after the last
 * document. In both paths finish() has to come before the statistics are taken, so that they cover
 * the whole input.
 */
#include "tests/guide/guide_test_support.h"

#include <algorithm>

#include "tests/support/temp_env.h"

namespace orvalis::test {

ReadGuide read_xmltv(std::string_view bytes, size_t piece, XmltvReaderOptions options)
{
    ReadGuide out;
    XmltvReader reader(
        [&](GuideChannel &&channel) { out.channels.push_back(std::move(channel)); },
        [&](GuideProgramme &&programme) { out.programmes.push_back(std::move(programme)); },
        options);
    // The lower bound of 1 keeps the step of the loop above zero even for empty input. With 10
    // bytes and a piece of 4 the reader gets 4, 4 and 2 bytes, since substr stops at the end.
    if (piece == 0)
        piece = std::max<size_t>(bytes.size(), 1);
    for (size_t at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.substr(at, piece));
    reader.finish();
    out.stats = reader.stats();
    return out;
}

::testing::AssertionResult same_reading(const ReadGuide &expected, const ReadGuide &actual)
{
    // Returns the result unfinished, so that the caller can append more, as the programme loop
    // does with the title.
    auto differ = [](const char *what, size_t index) {
        return ::testing::AssertionFailure() << what << " " << index << " differs";
    };
    // Equal counts are settled first because the loops below index both lists with one counter.
    if (expected.channels.size() != actual.channels.size())
        return ::testing::AssertionFailure()
               << actual.channels.size() << " channels, not " << expected.channels.size();
    if (expected.programmes.size() != actual.programmes.size())
        return ::testing::AssertionFailure()
               << actual.programmes.size() << " programmes, not " << expected.programmes.size();
    for (size_t i = 0; i < expected.channels.size(); ++i) {
        const GuideChannel &a = expected.channels[i], &b = actual.channels[i];
        if (a.id != b.id || a.display_names != b.display_names)
            return differ("channel", i);
    }
    for (size_t i = 0; i < expected.programmes.size(); ++i) {
        const GuideProgramme &a = expected.programmes[i], &b = actual.programmes[i];
        if (a.channel != b.channel || a.start != b.start || a.stop != b.stop ||
            a.open_end != b.open_end || a.length != b.length || a.title != b.title ||
            a.sub_title != b.sub_title || a.description != b.description ||
            a.category != b.category || a.episode_num != b.episode_num || a.icon != b.icon)
            return differ("programme", i) << " (" << b.title << ")";
    }
    // Faults and skipped entries count too: two readings with the same content still differ if one
    // of them met more damage.
    const XmltvStats &a = expected.stats, &b = actual.stats;
    if (a.channels != b.channels || a.programmes != b.programmes || a.skipped != b.skipped ||
        a.faults != b.faults || a.first_fault != b.first_fault)
        return ::testing::AssertionFailure()
               << "counts differ: skipped " << b.skipped << " not " << a.skipped << ", faults "
               << b.faults << " not " << a.faults << ", first fault \"" << b.first_fault
               << "\" not \"" << a.first_fault << "\"";
    return ::testing::AssertionSuccess();
}

std::string xmltv_fixture(const std::string &name)
{
    return read_file(std::string(ORVALIS_FIXTURES_DIR) + "/xmltv/" + name);
}

// The body goes in as it is, without escaping, so markup in it stays markup.
std::string xmltv_document(std::string_view body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n" + std::string(body) + "\n</tv>\n";
}

} // namespace orvalis::test

#include "guide/guide_writer.h"

namespace orvalis::test {

GuideInfo store_xmltv(const std::filesystem::path &path, const std::vector<std::string> &documents,
                      int64_t now)
{
    GuideWriter writer(path, now);
    int64_t skipped = 0;
    for (const std::string &document : documents) {
        // Each document gets a reader of its own, since finish() ends the input of one; the shared
        // writer gathers them all.
        XmltvReader reader(
            [&](GuideChannel &&channel) { writer.add_channel(std::move(channel)); },
            [&](GuideProgramme &&programme) { writer.add_programme(std::move(programme)); });
        reader.feed(document);
        reader.finish();
        skipped += static_cast<int64_t>(reader.stats().skipped);
    }
    return writer.commit("test", skipped);
}

} // namespace orvalis::test

#include <zlib.h>

namespace orvalis::test {

std::string gzip(std::string_view bytes, bool raw_deflate)
{
    // Zeroed fields make zlib use its default allocators.
    z_stream z{};
    // A negative window size asks for raw deflate data; adding 16 to 15 asks for a gzip header and
    // trailer.
    deflateInit2(&z, 6, Z_DEFLATED, raw_deflate ? -15 : 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound is taken after the set-up because it depends on the chosen wrapper. A buffer this
    // large lets the single Z_FINISH call below complete.
    std::string out(deflateBound(&z, bytes.size()), '\0');
    // The zlib field is not const, but deflate only reads its input.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace orvalis::test
