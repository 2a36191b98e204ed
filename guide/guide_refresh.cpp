/*
 * Reads each guide source in turn, from the network or from a file, and builds one new stored
 * guide from them. Bytes go through a GuideFeed into an XmltvReader, whose callbacks hand channels
 * and programmes to a writer thread. The exception type decides how far a failure reaches: a
 * GuideError drops one source, while cancelling or a storage error ends the whole refresh. The
 * writer is marked, rolled back and committed only after the thread has been drained, and commit
 * comes once, at the end.
 */
#include "guide/guide_refresh.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <glib.h>
#include <glib/gstdio.h>

#include "base/http_client.h"
#include "base/language.h"
#include "base/network_failure.h"
#include "catalog/m3u_reader.h"
#include "guide/guide_error.h"
#include "guide/guide_feed.h"
#include "guide/guide_writer.h"
#include "guide/guide_writer_thread.h"
#include "guide/provider_guide.h"
#include "guide/sqlite_database.h"
#include "guide/xmltv_reader.h"
#include "providers/credential_store.h"
#include "providers/xtream_error.h"

namespace orvalis {

namespace {

// Also the distance between two looks at the cancel callback when reading a file.
constexpr size_t FILE_PIECE_BYTES = 256 * 1024;

// Thrown to leave a refresh from any depth. It is not a GuideError, so the per-source handler lets
// it through and no further source is tried.
struct Cancelled {
};

// Lets unique_ptr close the file on every way out, exceptions included. It is not called for a
// null pointer.
struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};

int64_t system_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool timing_wanted()
{
    const char *value = g_getenv("ORVALIS_TIMING");
    return value && std::string_view(value) == "1";
}

// Downloads one guide and streams it into the reader without holding the whole body. HTTP failures
// leave as GuideError, or as Cancelled when the callback stopped the transfer; errors of the feed
// itself are not HttpError and pass through unchanged.
void fetch(const std::string &url, XmltvReader &reader, const GuideRefreshOptions &options,
           const std::function<bool()> &cancelled)
{
    HttpOptions http;
    http.headers = {"User-Agent: " + std::string(PLAYLIST_USER_AGENT),
                    "Accept-Encoding: gzip, deflate"};
    http.connect_timeout_ms = options.connect_timeout_ms;
    http.read_timeout_ms = options.read_timeout_ms;
    http.cancelled = cancelled;
    GuideFeed::Hint hint = name_hint(url);
    // A Content-Encoding header replaces the hint taken from the name, even when its value gives
    // no hint at all.
    http.on_headers = [&](const HttpResponse &response) {
        auto encoding = response.headers.find("content-encoding");
        if (encoding != response.headers.end())
            hint = content_encoding_hint(encoding->second);
    };
    // Built late because the feed copies the hint when constructed, and the response headers may
    // still change it until the first piece arrives.
    std::optional<GuideFeed> feed;
    try {
        http_get(url, http, [&](std::string_view piece) {
            if (!feed)
                feed.emplace(reader, hint);
            feed->feed(piece);
            return true;
        });
    } catch (const HttpError &error) {
        if (error.kind == HttpError::kCancelled)
            throw Cancelled();
        throw GuideError(
            orvalis::format(_("No se pudo descargar la guía de programación: {detail}"), "detail",
                            network_failure_text(error)));
    }
    // A response with an empty body delivered no piece; the feed is made here so that the reader
    // is still finished and can judge the empty document.
    if (!feed)
        feed.emplace(reader, hint);
    feed->finish();
}

// Reads a local guide piece by piece through the same feed as a download, so a compressed file
// works too. Failing to open or to read becomes a GuideError, which costs only this source.
void read_file(const std::string &path, XmltvReader &reader, const std::function<bool()> &cancelled)
{
    std::unique_ptr<FILE, FileCloser> file(g_fopen(path.c_str(), "rb"));
    if (!file)
        throw GuideError(orvalis::format(_("No se pudo abrir la guía de programación: {detail}"),
                                         "detail", g_strerror(errno)));
    GuideFeed feed(reader, name_hint(path));
    std::string piece(FILE_PIECE_BYTES, '\0');
    for (;;) {
        if (cancelled && cancelled())
            throw Cancelled();
        size_t count = fread(piece.data(), 1, piece.size(), file.get());
        if (count > 0)
            feed.feed(std::string_view(piece.data(), count));
        // A short count means either the end of the file or an error, and only ferror tells them
        // apart. A file of exactly 256 KiB takes a second read that returns 0.
        if (count < piece.size()) {
            if (ferror(file.get()))
                throw GuideError(
                    orvalis::format(_("No se pudo abrir la guía de programación: {detail}"),
                                    "detail", g_strerror(errno)));
            break;
        }
    }
    feed.finish();
}

void read_source(const GuideSource &source, XmltvReader &reader, const GuideRefreshOptions &options,
                 const std::function<bool()> &cancelled)
{
    switch (source.kind) {
    case GuideSource::Kind::kAddress:
        fetch(source.location, reader, options, cancelled);
        return;
    case GuideSource::Kind::kFile:
        read_file(source.location, reader, cancelled);
        return;
    case GuideSource::Kind::kProvider: {
        // Looked up at the moment of use; with no credential store the password stays empty and
        // the source fails before any request is made.
        std::string password = options.credentials
                                   ? options.credentials->lookup(source.location, source.username)
                                   : std::string();
        if (password.empty())
            throw GuideError(_("Vuelve a conectar la cuenta del proveedor para cargar la guía de "
                               "programación."));
        std::string url;
        try {
            url = provider_guide_url(source.location, source.username, password);
        } catch (const XtreamError &error) {
            // Turned into a GuideError so that one bad provider address does not stop the other
            // sources.
            throw GuideError(error.what());
        }
        fetch(url, reader, options, cancelled);
        return;
    }
    }
}

} // namespace

// Each source is all or nothing: it is either read to its end or rolled back to its mark. A result
// may have both `stored` and `error` set, when some sources were read and others failed.
GuideRefresh refresh_guide(std::span<const GuideSource> sources, const GuideRefreshOptions &options,
                           const std::function<bool()> &cancelled)
{
    GuideRefresh result;
    if (sources.empty())
        return result;
    auto began = std::chrono::steady_clock::now();
    // One time for the whole run, taken before any source is read. Durations use the steady clock
    // instead, which does not jump when the system time is set.
    int64_t now = options.clock ? options.clock() : system_now();
    int read = 0;
    int64_t skipped = 0;
    try {
        // Declared before the thread that uses it, so on every exit the thread object is destroyed
        // first and the writer after it.
        GuideWriter writer(options.database, now);
        // Storing runs beside the reading: on two cores neither waits long
        // for the other.
        GuideWriterThread storing(writer);
        for (size_t i = 0; i < sources.size(); ++i) {
            const GuideSource &source = sources[i];
            // The queue is empty here, since both outcomes of the previous source drain it; the
            // mark therefore covers exactly what came before this source.
            GuideWriter::Mark mark = writer.mark();
            XmltvReader reader(
                [&](GuideChannel &&channel) { storing.add_channel(std::move(channel)); },
                [&](GuideProgramme &&programme) { storing.add_programme(std::move(programme)); });
            try {
                read_source(source, reader, options, cancelled);
                // Waits for the queued rows, so that the next mark or the commit does not run
                // beside the thread.
                storing.drain();
                const XmltvStats &stats = reader.stats();
                // A document that parses but holds nothing counts as a failure; otherwise an empty
                // answer could replace a good stored guide.
                if (stats.channels == 0 && stats.programmes == 0)
                    throw GuideError(
                        _("La guía de programación no contiene canales ni programas."));
                ++read;
                skipped += static_cast<int64_t>(stats.skipped);
                result.faults += stats.faults;
                // A malformed document is worth a line in the log even
                // when all went well otherwise.
                GLogLevelFlags level =
                    stats.skipped > 0 || stats.faults > 0 ? G_LOG_LEVEL_MESSAGE : G_LOG_LEVEL_INFO;
                g_log(G_LOG_DOMAIN, level,
                      "programme guide %zu of %zu (%s): %llu channels, %llu programmes read, "
                      "%llu skipped%s%s",
                      i + 1, sources.size(), source.describe().c_str(),
                      static_cast<unsigned long long>(stats.channels),
                      static_cast<unsigned long long>(stats.programmes),
                      static_cast<unsigned long long>(stats.skipped),
                      stats.first_fault.empty() ? "" : "; the first fault at ",
                      stats.first_fault.c_str());
            } catch (const GuideError &error) {
                // Must come before the rollback: rows still queued would otherwise be written
                // after it and survive the source they belong to.
                storing.drain();
                writer.rollback(mark);
                g_warning("programme guide %zu of %zu (%s) left out: %s", i + 1, sources.size(),
                          source.describe().c_str(), error.what());
                // The first failure is the one reported; later ones appear only in the log.
                if (result.error.empty())
                    result.error = error.what();
            }
        }
        // No commit, so the old guide stays. Every source has failed by now, so `error` is already
        // set.
        if (read == 0)
            return result;
        result.info = writer.commit(sources_fingerprint(sources), skipped);
        result.stored = true;
    } catch (const Cancelled &) {
        // Starts from a blank result, so errors and faults gathered from earlier sources are not
        // reported for a cancelled run.
        result = GuideRefresh();
        result.cancelled = true;
        return result;
    } catch (const SqliteError &error) {
        // The reset also clears what was counted before the failure: nothing was stored, whatever
        // the sources gave.
        result = GuideRefresh();
        result.error = orvalis::format(_("No se pudo guardar la guía de programación: {detail}"),
                                       "detail", error.what());
        g_warning("programme guide not stored: %s", error.what());
        return result;
    } catch (const std::filesystem::filesystem_error &error) {
        result = GuideRefresh();
        result.error = orvalis::format(_("No se pudo guardar la guía de programación: {detail}"),
                                       "detail", error.code().message());
        g_warning("programme guide not stored: %s", error.what());
        return result;
    }
    auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
    g_info("programme guide stored: %lld channels, %lld programmes, %lld skipped, in %lld ms",
           static_cast<long long>(result.info.channels),
           static_cast<long long>(result.info.programmes),
           static_cast<long long>(result.info.skipped), static_cast<long long>(milliseconds));
    if (timing_wanted())
        std::fprintf(stderr, "timing: guide-refresh %lld\n", static_cast<long long>(milliseconds));
    return result;
}

} // namespace orvalis
