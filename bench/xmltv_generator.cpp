/*
 * Builds a synthetic XMLTV guide from a seeded random stream, as text pieces that the caller pulls
 * one at a time. The first piece opens with the header and the channel elements; programmes follow
 * channel by channel, each channel running from the first start until its clock reaches the end.
 * The position is kept in members between calls, so a generator runs once, forwards. The two
 * static helpers each drive a generator of their own until it hands back an empty piece. Random
 * draws share one state, so adding, removing or reordering a draw changes what is written after
 * it.
 */
#include "bench/xmltv_generator.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include <zlib.h>

namespace orvalis::bench {

namespace {

// A threshold, not a cap: a piece ends after the programme that crosses it, and the first one also
// carries the channel list whatever its length.
constexpr size_t PIECE = 256 * 1024;
// Must agree with the literal "+0100" in append_time, or the written times name another instant.
constexpr int64_t OFFSET_SECONDS = 3600; // times written as +0100

// The texts of these tables go into the XML unescaped, so none may hold an ampersand or an angle
// bracket.
const char *const TITLES[] = {"Noticias de la mañana",
                              "Informativo territorial",
                              "El tiempo",
                              "Corazón, corazón",
                              "Saber y ganar",
                              "Documental: La vida salvaje",
                              "Cine de barrio",
                              "Los pueblos más bonitos de España",
                              "Fútbol: Liga en directo",
                              "Telediario",
                              "Aquí la Tierra",
                              "Masterchef España",
                              "La película de la semana",
                              "Crónicas de otoño",
                              "Cuéntame cómo pasó",
                              "Redes sociales y ciencia",
                              "El Mundial de ciclismo",
                              "Concierto de Año Nuevo",
                              "Dibujos animados",
                              "Atrapa un millón"};
const char *const CATEGORIES[] = {"Noticias",     "Deportes",        "Cine",  "Series", "Infantil",
                                  "Documentales", "Entretenimiento", "Música"};
// Parallel to CATEGORIES: one index picks from both, so they need the same length and order.
const char *const CATEGORIES_EN[] = {"News",     "Sports",      "Movie",         "Series",
                                     "Children", "Documentary", "Entertainment", "Music"};
const char *const WORDS[] = {"el",
                             "la",
                             "de",
                             "que",
                             "en",
                             "los",
                             "una",
                             "programa",
                             "reportaje",
                             "entrevista",
                             "ciudad",
                             "historia",
                             "montaña",
                             "río",
                             "familia",
                             "años",
                             "después",
                             "también",
                             "pequeño",
                             "corazón",
                             "pasión",
                             "misterio",
                             "investigación",
                             "periodista",
                             "descubre",
                             "secreto",
                             "verano",
                             "invierno",
                             "aventura",
                             "camino",
                             "música",
                             "científicos",
                             "océano",
                             "increíble",
                             "última",
                             "temporada",
                             "capítulo",
                             "protagonistas",
                             "mientras",
                             "nuestra",
                             "región",
                             "árbol",
                             "viaje",
                             "recuerdos",
                             "emoción",
                             "equipo",
                             "victoria",
                             "campeón",
                             "partido",
                             "situación",
                             "decisión",
                             "económica",
                             "política",
                             "según",
                             "través",
                             "además"};
const char *const PEOPLE[] = {"Ana García",   "José Martínez",  "María López",   "Luis Fernández",
                              "Carmen Ruiz",  "Javier Sánchez", "Lucía Gómez",   "Pedro Díaz",
                              "Elena Moreno", "Raúl Jiménez",   "Sofía Navarro", "Iñaki Ortega"};

void append_time(std::string &out, int64_t utc)
{
    // Shifting first and splitting with gmtime_r gives local digits whatever the machine's time
    // zone: 0 becomes "19700101010000 +0100".
    time_t local = static_cast<time_t>(utc + OFFSET_SECONDS);
    tm parts{};
    gmtime_r(&local, &parts);
    // Room for six ints at their widest, 11 characters each, plus the offset and the terminator:
    // 73 bytes.
    char text[80];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d +0100", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    out += text;
}

} // namespace

// The days are widened before the multiplication, which would overflow a 32-bit int from 24856
// days on.
XmltvGenerator::XmltvGenerator(int channels, int days, int64_t first_start, uint64_t seed)
    : _channels(channels), _first_start(first_start), _end(first_start + int64_t(days) * 86400),
      _state(seed * 0x9E3779B97F4A7C15ull + 1), _channel_clock(first_start)
{}

// The state only moves by a fixed odd step, wrapping at 64 bits; the shifts and multiplications
// shape the result and are not stored back.
uint64_t XmltvGenerator::random()
{
    // splitmix64: fast, and the same guide for the same seed everywhere.
    uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void XmltvGenerator::write_words(std::string &out, int words)
{
    for (int i = 0; i < words; ++i) {
        // A full stop after every 13 words: 30 words make sentences of 13, 13 and 4. Zero words
        // would still leave the closing stop.
        if (i > 0)
            out += (i % 13 == 0) ? ". " : " ";
        out += WORDS[pick(std::size(WORDS))];
    }
    out += '.';
}

// The id must be spelled as write_programme spells its channel attribute, since that is what ties
// a programme to its channel. Nothing random is drawn here.
void XmltvGenerator::write_channel(std::string &out, int channel)
{
    std::string n = std::to_string(channel);
    out += "  <channel id=\"canal" + n + ".es\">\n";
    out += "    <display-name lang=\"es\">Canal " + n + " HD</display-name>\n";
    out += "    <display-name lang=\"es\">Canal " + n + "</display-name>\n";
    out += "    <icon src=\"https://logos.example-epg.com/canal" + n + ".png\" />\n";
    out += "  </channel>\n";
}

void XmltvGenerator::write_programme(std::string &out, int channel, int64_t start, int64_t stop)
{
    size_t kind = pick(std::size(CATEGORIES));
    out += "  <programme start=\"";
    append_time(out, start);
    out += "\" stop=\"";
    append_time(out, stop);
    out += "\" channel=\"canal" + std::to_string(channel) + ".es\">\n";
    out += "    <title lang=\"es\">";
    out += TITLES[pick(std::size(TITLES))];
    out += "</title>\n    <sub-title lang=\"es\">Episodio " + std::to_string(1 + pick(200)) +
           "</sub-title>\n    <desc lang=\"es\">";
    // Between 60 and 149 words, which makes the description the bulk of a programme.
    write_words(out, 60 + static_cast<int>(pick(90)));
    out += "</desc>\n    <credits>\n      <director>";
    out += PEOPLE[pick(std::size(PEOPLE))];
    out += "</director>\n";
    for (int i = 0; i < 4; ++i) {
        out += "      <actor>";
        out += PEOPLE[pick(std::size(PEOPLE))];
        out += "</actor>\n";
    }
    out += "      <presenter>";
    out += PEOPLE[pick(std::size(PEOPLE))];
    // The years run from 2010 to 2024; the number after "20" has two digits for every draw.
    out += "</presenter>\n    </credits>\n    <date>20" + std::to_string(10 + pick(15)) +
           "</date>\n    <category lang=\"es\">";
    out += CATEGORIES[kind];
    out += "</category>\n    <category lang=\"en\">";
    out += CATEGORIES_EN[kind];
    // Kept zero-based, as xmltv_ns counts; the onscreen form adds one to each. Draws of 3 and 11
    // give "3.11." and "T4 E12".
    std::string season = std::to_string(pick(9)), episode = std::to_string(pick(40));
    out += "</category>\n    <episode-num system=\"xmltv_ns\">" + season + "." + episode +
           ".</episode-num>\n    <episode-num system=\"onscreen\">T" +
           std::to_string(std::stoi(season) + 1) + " E" + std::to_string(std::stoi(episode) + 1) +
           "</episode-num>\n    <icon src=\"https://img.example-epg.com/p/" +
           std::to_string(random() % 10000000) +
           ".jpg\" />\n    <video>\n      <aspect>16:9</aspect>\n      <quality>HDTV</quality>\n"
           "    </video>\n    <rating system=\"ES\">\n      <value>+" +
           std::to_string(7 + 5 * pick(3)) + "</value>\n    </rating>\n  </programme>\n";
    ++_programmes;
}

std::string XmltvGenerator::next()
{
    std::string out;
    if (_finished)
        return out;
    // The spare room takes the programme that crosses the threshold without another allocation.
    out.reserve(PIECE + 8192);
    if (!_header_done) {
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
               "<tv generator-info-name=\"orvalis bench\">\n";
        for (int c = 0; c < _channels; ++c)
            write_channel(out, c);
        _header_done = true;
    }
    while (out.size() < PIECE) {
        // Checked before each programme, so the closing tag goes out once. If the last programme
        // has just filled a piece, the tag comes alone in the next one; that piece is not empty,
        // so callers don't stop early.
        if (_next_channel >= _channels) {
            out += "</tv>\n";
            _finished = true;
            break;
        }
        // 15 to 45 minutes in steps of five, half an hour on average.
        int64_t minutes = 15 + 5 * static_cast<int64_t>(pick(4) + pick(4));
        // Programmes of a channel touch: each starts at the second the one before it stops.
        int64_t stop = _channel_clock + minutes * 60;
        write_programme(out, _next_channel, _channel_clock, stop);
        _channel_clock = stop;
        // The end is tested after writing, so the last programme may run past it, and even a span
        // of zero days gives each channel one programme.
        if (_channel_clock >= _end) {
            ++_next_channel;
            _channel_clock = _first_start;
        }
    }
    return out;
}

std::string XmltvGenerator::whole(int channels, int days, int64_t first_start, uint64_t seed)
{
    XmltvGenerator generator(channels, days, first_start, seed);
    std::string out;
    for (std::string piece = generator.next(); !piece.empty(); piece = generator.next())
        out += piece;
    return out;
}

std::string XmltvGenerator::gzipped(int channels, int days, int64_t first_start,
                                    uint64_t &xml_bytes, uint64_t seed)
{
    XmltvGenerator generator(channels, days, first_start, seed);
    // Zeroed so that zlib finds null allocator hooks and uses its own.
    z_stream z{};
    // 15 asks for the largest window, 32 KiB; adding 16 selects a gzip header and trailer instead
    // of zlib's.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::string buffer(1 << 20, '\0');
    xml_bytes = 0;
    for (bool last = false; !last;) {
        std::string piece = generator.next();
        // The empty piece is not skipped: it brings no input but makes the final deflate calls
        // finish the stream and write the trailer.
        last = piece.empty();
        xml_bytes += piece.size();
        // zlib reads straight from the piece, which must stay alive and unchanged until the inner
        // loop has consumed it.
        z.next_in = reinterpret_cast<Bytef *>(piece.data());
        z.avail_in = static_cast<uInt>(piece.size());
        // A full buffer may mean more output is waiting, so deflate runs again until it leaves
        // room; only then is the piece used up.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

} // namespace orvalis::bench
