#include "guide/xmltv_document_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include <expat.h>
#include <glib.h>

#include "base/unicode_text.h"
#include "guide/xmltv_time.h"

namespace orvalis {

namespace {

constexpr size_t SHORT_TEXT_BYTES = 512;
constexpr size_t DESCRIPTION_BYTES = 16 * 1024;
constexpr size_t ADDRESS_BYTES = 2048;
constexpr size_t MAX_DISPLAY_NAMES = 32;
// No event for this many bytes means expat is holding one huge token (a
// comment, an attribute, a name) in memory.
constexpr int64_t MAX_TOKEN_BYTES = 16 * 1024 * 1024;
// The bytes before the first element, kept to read them again as UTF-8 when
// the declared encoding is unknown.
constexpr size_t HEAD_BYTES = 64 * 1024;
// What is kept of the bytes already parsed: expat may find a fault only
// when a later piece comes, and the bytes after the fault are scanned for
// the next element; the bytes before it tell whether it fell inside a
// programme's start tag.
constexpr size_t RECENT_BYTES = 64 * 1024;
// expat takes an int length, and copies each slice into a buffer of its
// own, which grows to the slice's size.
constexpr size_t SLICE_BYTES = 256 * 1024;
constexpr std::string_view RESTART_ROOT = "<tv>";
constexpr std::string_view MARKERS[] = {"<programme", "<channel"};
constexpr size_t LONGEST_MARKER = 10;

// Positions are 64-bit from expat 2.9 on; the older calls are deprecated
// there but are all that earlier versions have.
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 9)
int64_t byte_index(XML_Parser parser)
{
    return XML_GetCurrentByteIndex64(parser);
}
uint64_t line_number(XML_Parser parser)
{
    return XML_GetCurrentLineNumber64(parser);
}
int64_t byte_count(XML_Parser parser)
{
    return XML_GetCurrentByteCount64(parser);
}
#else
int64_t byte_index(XML_Parser parser)
{
    return XML_GetCurrentByteIndex(parser);
}
uint64_t line_number(XML_Parser parser)
{
    return XML_GetCurrentLineNumber(parser);
}
int64_t byte_count(XML_Parser parser)
{
    return XML_GetCurrentByteCount(parser);
}
#endif

bool is_xml_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool ends_name(char c)
{
    return is_xml_space(c) || c == '>' || c == '/';
}

// Where `text` holds a programme or channel start tag from `from` on, or
// nothing; a tag whose name may go on past the end of `text` does not count
// yet.
std::optional<size_t> find_marker(std::string_view text, size_t from = 0)
{
    for (size_t at = text.find('<', from); at != std::string_view::npos;
         at = text.find('<', at + 1)) {
        for (std::string_view marker : MARKERS) {
            if (text.size() - at > marker.size() && text.compare(at, marker.size(), marker) == 0 &&
                ends_name(text[at + marker.size()]))
                return at;
        }
    }
    return std::nullopt;
}

bool is_programme_marker(std::string_view text, size_t at)
{
    return text.compare(at, MARKERS[0].size(), MARKERS[0]) == 0;
}

// Drops a UTF-8 sequence cut short at the end of `text`.
void drop_cut_character(std::string &text)
{
    size_t end = text.size();
    size_t lead = end;
    while (lead > 0 && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return;
    auto c = static_cast<unsigned char>(text[lead - 1]);
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (end - (lead - 1) < length)
        text.resize(lead - 1);
}

// Season and episode of an "xmltv_ns" number ("2 . 9 . 0/1"), counted from
// one: "3x10", "E10", or empty.
std::string episode_from_xmltv_ns(std::string_view text)
{
    auto part_number = [](std::string_view part) -> std::optional<long> {
        part = trim_ascii(part.substr(0, part.find('/')));
        if (part.empty() || part.size() > 6 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stol(std::string(part)) + 1;
    };
    size_t first = text.find('.');
    if (first == std::string_view::npos)
        return {};
    size_t second = text.find('.', first + 1);
    auto season = part_number(text.substr(0, first));
    auto episode = part_number(text.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    if (season && episode)
        return std::to_string(*season) + "x" + std::to_string(*episode);
    if (episode)
        return "E" + std::to_string(*episode);
    return {};
}

int64_t length_seconds(std::string_view text, std::string_view units)
{
    text = trim_ascii(text);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    int64_t value = std::stoll(std::string(text));
    if (units == "seconds")
        return value;
    if (units == "hours")
        return value * 3600;
    return value * 60;
}

// Single-byte encodings expat does not know itself (windows-1252,
// ISO-8859-15, KOI8-R...), through GLib's converter, one byte at a time.
int XMLCALL on_unknown_encoding(void *, const XML_Char *name, XML_Encoding *info)
{
    GIConv converter = g_iconv_open("UTF-8", name);
    if (converter == reinterpret_cast<GIConv>(-1))
        return XML_STATUS_ERROR;
    int unmapped = 0;
    info->map[0] = -1; // NUL has no place in XML
    for (int byte = 1; byte < 256; ++byte) {
        char in = static_cast<char>(byte), out[8];
        char *in_at = &in, *out_at = out;
        gsize in_left = 1, out_left = sizeof out;
        g_iconv(converter, nullptr, nullptr, nullptr, nullptr);
        gsize done = g_iconv(converter, &in_at, &in_left, &out_at, &out_left);
        gunichar code = done == static_cast<gsize>(-1) || out_at == out
                            ? static_cast<gunichar>(-1)
                            : g_utf8_get_char_validated(out, out_at - out);
        if (byte < 0x80 && code != static_cast<gunichar>(byte)) {
            // Not a superset of ASCII: XML markup cannot be read byte-wise.
            g_iconv_close(converter);
            return XML_STATUS_ERROR;
        }
        if (code == static_cast<gunichar>(-1) || code == static_cast<gunichar>(-2)) {
            ++unmapped;
            code = 0xFFFD;
        }
        info->map[byte] = static_cast<int>(code);
    }
    g_iconv_close(converter);
    // Lead bytes of a multi-byte encoding do not convert alone.
    if (unmapped > 32)
        return XML_STATUS_ERROR;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

} // namespace

struct XmltvDocumentReader::Impl {
    ChannelSink on_channel;
    ProgrammeSink on_programme;
    XmltvStats stats;

    XML_Parser parser = nullptr;
    std::string declared_encoding; // used again by the parsers after a fault
    bool forced_utf8 = false;
    int64_t fed = 0; // bytes given to the present parser
    std::exception_ptr error;
    uint64_t line_base = 0;
    uint64_t root_end_line = 0;

    std::string head; // the bytes before the first element, while it is kept
    bool keep_head = true;
    bool seen_element = false;
    std::string recent;
    bool scanning = false;          // after a fault, looking for the next element to start at
    std::string carry;              // the end of the bytes scanned, where a marker may begin
    uint64_t scanned = 0;           // bytes scanned since the fault, the carried ones included
    bool fault_starts_scan = false; // the first byte scanned is the fault's
    uint64_t scan_from = 0;         // where a marker may begin, counted as `scanned`

    // The element being read.
    int depth = 0;
    bool in_programme = false;
    bool in_channel = false;
    GuideProgramme programme;
    std::optional<int64_t> start, stop;
    bool stop_given = false;
    std::string episode_onscreen, episode_ns, episode_sxxexx, length_text, length_units;
    GuideChannel channel;
    std::string display_name;

    // The text being collected, if any.
    std::string *capture = nullptr;
    size_t capture_limit = 0;
    int capture_depth = 0;
    bool space_pending = false;

    ~Impl()
    {
        if (parser)
            XML_ParserFree(parser);
    }

    void start_parser(const char *encoding)
    {
        if (parser)
            XML_ParserFree(parser);
        parser = XML_ParserCreate(encoding);
        if (!parser)
            throw std::bad_alloc();
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, on_start, on_end);
        // Text is asked for only while an element of interest is read: the
        // blanks between elements and the texts the guide does not keep
        // cost no call.
        XML_SetCharacterDataHandler(parser, nullptr);
        XML_SetXmlDeclHandler(parser, on_declaration);
        XML_SetUnknownEncodingHandler(parser, on_unknown_encoding, this);
        // Never read the DTD or any external entity; expat's own guard against
        // entity expansion (the "billion laughs") stays on.
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        fed = 0;
        depth = 0;
        in_programme = in_channel = false;
        capture = nullptr;
    }

    const char *restart_encoding() const
    {
        if (forced_utf8)
            return "UTF-8";
        return declared_encoding.empty() ? nullptr : declared_encoding.c_str();
    }

    template <class Work>
    void guard(Work &&work) noexcept
    {
        // Nothing may unwind through expat's C frames.
        try {
            work();
        } catch (...) {
            if (!error)
                error = std::current_exception();
            XML_StopParser(parser, XML_FALSE);
        }
    }

    void begin_capture(std::string *target, size_t limit)
    {
        target->clear();
        capture = target;
        capture_limit = limit;
        capture_depth = depth;
        space_pending = false;
        XML_SetCharacterDataHandler(parser, on_text);
    }

    void append_text(const char *text, size_t length)
    {
        std::string &out = *capture;
        const char *end = text + length;
        while (text < end && out.size() < capture_limit) {
            if (is_xml_space(*text)) {
                space_pending = !out.empty();
                ++text;
                continue;
            }
            const char *run = text;
            while (run < end && !is_xml_space(*run))
                ++run;
            if (space_pending) {
                out.push_back(' ');
                space_pending = false;
            }
            out.append(text, std::min<size_t>(run - text,
                                              capture_limit - std::min(capture_limit, out.size())));
            text = run;
        }
    }

    void end_capture()
    {
        if (capture->size() >= capture_limit)
            drop_cut_character(*capture);
        capture = nullptr;
        XML_SetCharacterDataHandler(parser, nullptr);
    }

    void start_programme(const XML_Char **attributes)
    {
        in_programme = true;
        programme = GuideProgramme();
        start.reset();
        stop.reset();
        stop_given = false;
        episode_onscreen.clear();
        episode_ns.clear();
        episode_sxxexx.clear();
        length_text.clear();
        length_units.clear();
        for (int i = 0; attributes[i]; i += 2) {
            std::string_view name = attributes[i], value = attributes[i + 1];
            if (name == "start") {
                start = parse_xmltv_time(value);
            } else if (name == "stop") {
                stop_given = true;
                stop = parse_xmltv_time(value);
            } else if (name == "channel") {
                programme.channel = trim_ascii(value.substr(0, SHORT_TEXT_BYTES));
            }
        }
    }

    void programme_child(std::string_view name, const XML_Char **attributes)
    {
        auto attribute = [&](std::string_view wanted) -> std::string_view {
            for (int i = 0; attributes[i]; i += 2)
                if (wanted == attributes[i])
                    return attributes[i + 1];
            return {};
        };
        auto first = [&](std::string &target, size_t limit) {
            if (target.empty())
                begin_capture(&target, limit);
        };
        if (name == "title") {
            first(programme.title, SHORT_TEXT_BYTES);
        } else if (name == "sub-title") {
            first(programme.sub_title, SHORT_TEXT_BYTES);
        } else if (name == "desc") {
            first(programme.description, DESCRIPTION_BYTES);
        } else if (name == "category") {
            first(programme.category, SHORT_TEXT_BYTES);
        } else if (name == "episode-num") {
            // The format's default system is "onscreen".
            std::string_view system = attribute("system");
            if (system.empty() || system == "onscreen")
                first(episode_onscreen, SHORT_TEXT_BYTES);
            else if (system == "xmltv_ns")
                first(episode_ns, SHORT_TEXT_BYTES);
            else if (system == "SxxExx")
                first(episode_sxxexx, SHORT_TEXT_BYTES);
        } else if (name == "length") {
            length_units = attribute("units");
            first(length_text, SHORT_TEXT_BYTES);
        } else if (name == "icon" && programme.icon.empty()) {
            programme.icon = trim_ascii(attribute("src").substr(0, ADDRESS_BYTES));
        }
    }

    void end_programme()
    {
        in_programme = false;
        if (programme.channel.empty() || !start || (stop && *stop < *start)) {
            ++stats.skipped;
            return;
        }
        programme.start = *start;
        // An unreadable stop is no stop: when the programme starts is known.
        programme.open_end = !stop;
        programme.stop = stop.value_or(0);
        programme.length = length_seconds(length_text, length_units);
        if (!episode_onscreen.empty())
            programme.episode_num = std::move(episode_onscreen);
        else if (!episode_ns.empty())
            programme.episode_num = episode_from_xmltv_ns(episode_ns);
        if (programme.episode_num.empty())
            programme.episode_num = std::move(episode_sxxexx);
        ++stats.programmes;
        on_programme(std::move(programme));
    }

    void start_channel(const XML_Char **attributes)
    {
        in_channel = true;
        channel = GuideChannel();
        for (int i = 0; attributes[i]; i += 2)
            if (std::string_view(attributes[i]) == "id")
                channel.id =
                    trim_ascii(std::string_view(attributes[i + 1]).substr(0, SHORT_TEXT_BYTES));
    }

    void end_channel()
    {
        in_channel = false;
        if (channel.id.empty())
            return;
        ++stats.channels;
        on_channel(std::move(channel));
    }

    static void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes)
    {
        auto *self = static_cast<Impl *>(data);
        self->guard([&] {
            self->seen_element = true;
            int depth = ++self->depth;
            if (self->capture)
                return;
            std::string_view element = name;
            if (depth == 2) {
                if (element == "programme")
                    self->start_programme(attributes);
                else if (element == "channel")
                    self->start_channel(attributes);
            } else if (depth == 3 && self->in_programme) {
                self->programme_child(element, attributes);
            } else if (depth == 3 && self->in_channel && element == "display-name" &&
                       self->channel.display_names.size() < MAX_DISPLAY_NAMES) {
                self->begin_capture(&self->display_name, SHORT_TEXT_BYTES);
            }
        });
    }

    static void XMLCALL on_end(void *data, const XML_Char *)
    {
        auto *self = static_cast<Impl *>(data);
        self->guard([&] {
            if (self->capture && self->capture_depth == self->depth) {
                bool name = self->capture == &self->display_name;
                self->end_capture();
                if (name && !self->display_name.empty())
                    self->channel.display_names.push_back(std::move(self->display_name));
            }
            if (self->depth == 2 && self->in_programme)
                self->end_programme();
            else if (self->depth == 2 && self->in_channel)
                self->end_channel();
            else if (self->depth == 1)
                self->root_end_line = line_number(self->parser);
            --self->depth;
        });
    }

    static void XMLCALL on_text(void *data, const XML_Char *text, int length)
    {
        auto *self = static_cast<Impl *>(data);
        self->guard([&] {
            if (self->capture)
                self->append_text(text, static_cast<size_t>(length));
        });
    }

    static void XMLCALL on_declaration(void *data, const XML_Char *, const XML_Char *encoding, int)
    {
        auto *self = static_cast<Impl *>(data);
        self->guard([&] {
            if (encoding && self->declared_encoding.empty())
                self->declared_encoding = std::string(encoding).substr(0, 64);
        });
    }

    // A fault at byte `index` of the present parser's input, found when
    // `recent` ends at byte `end`: the bytes after the fault are read again,
    // from the next element on.  Returns whether any were.
    bool fault_in_recent(int64_t end, int64_t index, const std::string &what)
    {
        size_t back = static_cast<size_t>(std::clamp<int64_t>(end - index, 0, recent.size()));
        size_t fault = recent.size() - back;
        std::string text = std::move(recent);
        record_fault(std::string_view(text).substr(0, fault), what, back > 0);
        std::string_view from_fault = std::string_view(text).substr(fault);
        feed(from_fault);
        return !from_fault.empty();
    }

    void remember(std::string_view bytes)
    {
        // Trimmed only when twice the size, so that small pieces cost no
        // more than large ones.
        recent.append(bytes);
        if (recent.size() > 2 * RECENT_BYTES)
            recent.erase(0, recent.size() - RECENT_BYTES);
    }

    // Whether `before_fault` (the bytes before a fault) ends inside a
    // programme start tag that never closed.
    static bool inside_programme_tag(std::string_view before_fault)
    {
        size_t open = before_fault.rfind('<');
        if (open == std::string_view::npos ||
            before_fault.find('>', open) != std::string_view::npos)
            return false;
        std::string_view tag = before_fault.substr(open);
        constexpr std::string_view NAME = "<programme";
        return tag.starts_with(NAME) && (tag.size() == NAME.size() || ends_name(tag[NAME.size()]));
    }

    // `before_fault` are the bytes before it; the caller scans on from the
    // fault's byte when `at_fault`, else from the next byte it has.
    void record_fault(std::string_view before_fault, const std::string &what, bool at_fault)
    {
        ++stats.faults;
        if (stats.first_fault.empty())
            stats.first_fault =
                "line " + std::to_string(line_base + line_number(parser)) + ": " + what;
        if (in_programme || inside_programme_tag(before_fault))
            ++stats.skipped;
        in_programme = in_channel = false;
        capture = nullptr;
        keep_head = false;
        scanning = true;
        carry.clear();
        scanned = 0;
        fault_starts_scan = at_fault;
        scan_from = 0;
        recent.clear();
    }

    void rethrow_sink_error()
    {
        if (error) {
            std::exception_ptr thrown = error;
            error = nullptr;
            std::rethrow_exception(thrown);
        }
    }

    // Parses `bytes` with the present parser; after a fault, returns the
    // bytes past it, to be scanned for the next element.
    std::string_view parse(std::string_view bytes)
    {
        int64_t before = fed;
        bool head_whole = keep_head && !forced_utf8 && before == static_cast<int64_t>(head.size());
        XML_Status status = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 0);
        rethrow_sink_error();
        fed += static_cast<int64_t>(bytes.size());
        if (status == XML_STATUS_ERROR) {
            XML_Error code = XML_GetErrorCode(parser);
            if (code == XML_ERROR_UNKNOWN_ENCODING && head_whole) {
                read_again_as_utf8(bytes);
                return {};
            }
            int64_t index = byte_index(parser);
            if (index >= before) {
                size_t at = static_cast<size_t>(std::min<int64_t>(index - before, bytes.size()));
                std::string before_fault = recent;
                before_fault.append(bytes.substr(0, at));
                record_fault(before_fault, XML_ErrorString(code), at < bytes.size());
                return bytes.substr(at);
            }
            // The fault lies in bytes of earlier pieces that expat held back
            // until this one came: those after it are scanned first.
            fault_in_recent(before, index, XML_ErrorString(code));
            return bytes;
        }
        if (!seen_element && keep_head) {
            if (head.size() + bytes.size() <= HEAD_BYTES)
                head.append(bytes);
            else
                keep_head = false;
        }
        remember(bytes);
        // Past a successful parse the position is that of its last event.
        if (fed - byte_index(parser) > MAX_TOKEN_BYTES)
            record_fault(recent, "token too large", false);
        return {};
    }

    // The declared encoding is one nobody knows: the same bytes again, as
    // UTF-8, which most such guides turn out to be.
    void read_again_as_utf8(std::string_view bytes)
    {
        forced_utf8 = true;
        keep_head = false;
        std::string again = std::move(head);
        head.clear();
        again.append(bytes);
        start_parser("UTF-8");
        feed(again);
    }

    // Looks for the next element to start again at; returns what is left
    // of `bytes` for the new parser, or nothing while still looking.
    std::string_view scan(std::string_view bytes)
    {
        // A marker at the fault itself is an element the fault broke: it is
        // counted and passed over, never started at, so the reading always
        // moves on.  Passed over, it may still be among the carried bytes.
        auto passed_over = [&](uint64_t position, std::string_view text, size_t at) {
            if (position < scan_from)
                return true;
            if (position != 0 || !fault_starts_scan)
                return false;
            scan_from = 1;
            if (is_programme_marker(text, at))
                ++stats.skipped;
            return true;
        };
        std::string window = carry;
        window.append(bytes.substr(0, std::min(bytes.size(), LONGEST_MARKER + 1)));
        // A marker that begins in the carried bytes ends within this window.
        for (std::optional<size_t> at = find_marker(window); at && *at < carry.size();
             at = find_marker(window, *at + 1)) {
            if (passed_over(scanned - carry.size() + *at, window, *at))
                continue;
            restart();
            std::string_view begun = std::string_view(carry).substr(*at);
            XML_Parse(parser, begun.data(), static_cast<int>(begun.size()), 0);
            fed += static_cast<int64_t>(begun.size());
            // Part of what the new parser read, should the next fault be in it.
            remember(begun);
            return bytes;
        }
        for (std::optional<size_t> at = find_marker(bytes); at; at = find_marker(bytes, *at + 1)) {
            if (passed_over(scanned + *at, bytes, *at))
                continue;
            restart();
            return bytes.substr(*at);
        }
        std::string tail =
            carry +
            std::string(bytes.substr(bytes.size() - std::min(bytes.size(), LONGEST_MARKER)));
        carry = tail.substr(tail.size() - std::min(tail.size(), LONGEST_MARKER));
        scanned += bytes.size();
        return {};
    }

    void restart()
    {
        scanning = false;
        start_parser(restart_encoding());
        XML_Parse(parser, RESTART_ROOT.data(), static_cast<int>(RESTART_ROOT.size()), 0);
        fed = static_cast<int64_t>(RESTART_ROOT.size());
    }

    void feed(std::string_view bytes)
    {
        while (!bytes.empty()) {
            if (scanning) {
                bytes = scan(bytes);
                continue;
            }
            size_t slice = std::min(bytes.size(), SLICE_BYTES);
            std::string_view left = parse(bytes.substr(0, slice));
            // What is left after a fault is the end of the slice.
            bytes = bytes.substr(slice - left.size());
        }
    }

    void finish()
    {
        // expat defers a token it cannot finish until more comes, so a fault
        // may show only now, with whole elements after it: those are read
        // by a new parser, which is finished in turn.
        while (!scanning) {
            XML_Status status = XML_Parse(parser, nullptr, 0, 1);
            rethrow_sink_error();
            if (status != XML_STATUS_ERROR ||
                !fault_in_recent(fed, byte_index(parser),
                                 XML_ErrorString(XML_GetErrorCode(parser))))
                return;
        }
    }
};

XmltvDocumentReader::XmltvDocumentReader(ChannelSink on_channel, ProgrammeSink on_programme)
    : _impl(std::make_unique<Impl>())
{
    _impl->on_channel = std::move(on_channel);
    _impl->on_programme = std::move(on_programme);
    _impl->start_parser(nullptr);
}

XmltvDocumentReader::~XmltvDocumentReader() = default;

void XmltvDocumentReader::feed(std::string_view bytes)
{
    _impl->feed(bytes);
}

void XmltvDocumentReader::finish()
{
    _impl->finish();
}

const XmltvStats &XmltvDocumentReader::stats() const
{
    return _impl->stats;
}

void XmltvDocumentReader::set_line_base(uint64_t lines)
{
    _impl->line_base = lines;
}

uint64_t XmltvDocumentReader::root_end_line() const
{
    return _impl->root_end_line;
}

namespace {

struct PrologProbe {
    XML_Parser parser = nullptr;
    std::optional<XmltvProlog> prolog;
    bool refused = false;

    static void XMLCALL on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *,
                                   int has_internal_subset)
    {
        // Entities declared there would have to be known to every piece.
        auto *self = static_cast<PrologProbe *>(data);
        if (has_internal_subset) {
            self->refused = true;
            XML_StopParser(self->parser, XML_FALSE);
        }
    }

    static void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **)
    {
        auto *self = static_cast<PrologProbe *>(data);
        int64_t at = byte_index(self->parser);
        int64_t count = byte_count(self->parser);
        // Nothing may unwind through expat: a failed copy is no prolog.
        try {
            if (at >= 0 && count > 0)
                self->prolog = XmltvProlog{static_cast<size_t>(at + count), name};
        } catch (...) {
            self->prolog.reset();
        }
        XML_StopParser(self->parser, XML_FALSE);
    }
};

} // namespace

std::optional<XmltvProlog> find_xmltv_prolog(std::string_view head)
{
    PrologProbe probe;
    probe.parser = XML_ParserCreate(nullptr);
    if (!probe.parser)
        throw std::bad_alloc();
    XML_SetUserData(probe.parser, &probe);
    XML_SetStartDoctypeDeclHandler(probe.parser, PrologProbe::on_doctype);
    XML_SetElementHandler(probe.parser, PrologProbe::on_start, nullptr);
    XML_SetUnknownEncodingHandler(probe.parser, on_unknown_encoding, nullptr);
    XML_SetParamEntityParsing(probe.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    head = head.substr(0, std::min(head.size(), HEAD_BYTES));
    XML_Parse(probe.parser, head.data(), static_cast<int>(head.size()), 0);
    XML_ParserFree(probe.parser);
    if (probe.refused || !probe.prolog || probe.prolog->end > head.size())
        return std::nullopt;
    return probe.prolog;
}

} // namespace orvalis
