/*
 * Builds a made-up provider catalogue of a chosen size and stores it in a library folder for the
 * benchmarks to read back. One generator with a fixed start value is passed by reference through
 * every helper, so each draw depends on those before it, and an added or dropped draw changes all
 * later entries. Live channels are added first, then movies, then series, and the catalogue is
 * sealed after the last one. Storing relies on that order to find the movies and series, which it
 * gives positions, played marks and favourites before saving the state.
 */
#include "bench/large_catalogue.h"

#include <cstdint>
#include <string>

#include "state/library.h"

namespace orvalis::bench {

namespace {

// xorshift: the same catalogue on every machine.
struct Random {
    // Must never be zero: shifts and exclusive-ors of zero give zero, so next() would return 0 for
    // ever.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Gives 0 to n - 1; n must not be 0, since it is the divisor.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    template <size_t N>
    const char *pick(const char *const (&list)[N])
    {
        return list[below(N)];
    }
};

const char *const COUNTRIES[] = {"ES", "UK", "FR", "DE", "IT", "PT", "MX", "AR", "US", "PL"};
const char *const LIVE_GROUPS[] = {"Deportes",     "Noticias", "Cine",     "Infantil",
                                   "Documentales", "Música",   "Series",   "Entretenimiento",
                                   "Regionales",   "Eventos",  "Religión", "4K UHD"};
const char *const LIVE_WORDS[] = {"Canal",    "Sport",  "News",       "Cinema",
                                  "Kids",     "Música", "Televisión", "Deportes",
                                  "Noticias", "Comedy", "Historia",   "Viajes"};
const char *const QUALITY[] = {"HD", "FHD", "SD", "4K", "HEVC", "HD+"};
const char *const GENRES[] = {"Acción",   "Aventura",        "Comedia",   "Drama",
                              "Terror",   "Thriller",        "Animación", "Documental",
                              "Romance",  "Ciencia ficción", "Crimen",    "Fantasía",
                              "Misterio", "Familia",         "Bélica",    "Western"};
// The search benchmark looks for "sombras ES", so taking "Sombras" out of this table would change
// what it measures.
const char *const TITLE_WORDS[] = {
    "La",      "noche",   "del",     "último",  "viaje",    "Sombras", "de",     "guerra",  "El",
    "secreto", "perdido", "Corazón", "salvaje", "Invierno", "en",      "Madrid", "The",     "Last",
    "Kingdom", "Río",     "rojo",    "Ciudad",  "sin",      "nombre",  "Héroes", "Amanecer"};
const char *const PEOPLE[] = {"Penélope Cruz",    "Javier Bardem",      "Tom Hanks",
                              "Meryl Streep",     "Ricardo Darín",      "Salma Hayek",
                              "Antonio Banderas", "Emma Stone",         "Denzel Washington",
                              "Úrsula Corberó",   "Luis Tosar",         "Ana de Armas",
                              "Pedro Almodóvar",  "Alejandro Amenábar", "Christopher Nolan"};
const char *const SENTENCES[] = {
    "Un antiguo agente de policía, retirado en un pueblo de la costa, recibe una visita "
    "inesperada.",
    "Lo que parece un caso sencillo le lleva a descubrir una red de contrabando.",
    "Cuatro amigos emprenden un viaje inolvidable durante su último verano juntos.",
    "Una familia se muda a una casa antigua donde ocurren sucesos inexplicables.",
    "Tras la muerte de su padre, una joven regresa a su ciudad natal para afrontar su pasado.",
    "Un equipo de científicos descubre una señal procedente de los confines del sistema solar.",
    "La rivalidad entre dos chefs se convierte en una guerra sin cuartel en plena Barcelona.",
    "Basada en hechos reales, narra la fuga más audaz de la historia de una prisión."};

// The first word is drawn before the loop, so even `words` of 0 gives one word. A word may come up
// twice in a title.
std::string title(Random &random, size_t words)
{
    std::string text = random.pick(TITLE_WORDS);
    for (size_t i = 1; i < words; ++i)
        text.append(" ").append(random.pick(TITLE_WORDS));
    return text;
}

// The 27 letters are drawn before the base is looked at, so both kinds of address use up the same
// draws and `image_base` alters nothing else in the catalogue.
std::string poster(Random &random, std::string_view image_base)
{
    static constexpr char ALPHABET[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    // The - 1 leaves out the array's closing null, which would otherwise turn up inside a name.
    for (int i = 0; i < 27; ++i)
        name.push_back(ALPHABET[random.below(sizeof ALPHABET - 1)]);
    if (!image_base.empty())
        return std::string(image_base) + "/posters/" + name + ".jpg";
    return "https://image.tmdb.org/t/p/w600_and_h900_bestv2/" + name + ".jpg";
}

std::string plot(Random &random)
{
    std::string text;
    // The count, 1 to 3, is drawn once in the loop's initialiser; in the condition it would be
    // drawn again on every round.
    for (size_t i = 0, n = 1 + random.below(3); i < n; ++i)
        text.append(i ? " " : "").append(random.pick(SENTENCES));
    return text;
}

// The genre is a fresh draw, so it need not match the one in the entry's group.
std::string cast(Random &random, const std::string &year)
{
    return std::string(random.pick(GENRES)) + " " + random.pick(PEOPLE) + " " +
           random.pick(PEOPLE) + " " + random.pick(PEOPLE) + " " + year;
}

} // namespace

Playlist large_catalogue(size_t live, size_t movies, size_t series, std::string_view image_base)
{
    // Used for live logos only; poster() makes its own choice when the base is empty.
    std::string logo_base =
        image_base.empty() ? std::string("http://iptv.example.com:8080") : std::string(image_base);
    Random random;
    Playlist playlist{"iptv.example.com", "Proveedor · iptv.example.com", {}, {}};
    Catalog &catalog = playlist.channels;
    catalog.reserve(live + movies + series, (live + movies + series) * 400);
    // Shared by all entries and read by `add` through references, so each round must set or clear
    // every one, or the entry takes over the value of the one before.
    std::string name, group, logo, url, tvg_id, number, text, terms, rating, date;
    auto add = [&](std::string_view type) {
        EntryFields fields;
        fields.name = name;
        fields.group = group;
        fields.logo = logo;
        fields.url = url;
        fields.tvg_id = tvg_id;
        fields.number = number;
        fields.content_type = type;
        fields.plot = text;
        fields.rating = rating;
        fields.release_date = date;
        fields.search_terms = terms;
        catalog.add(fields);
    };
    for (size_t i = 0; i < live; ++i) {
        const char *country = random.pick(COUNTRIES);
        // The number in the name starts over every 500 channels: i = 1234 gives 234, while its
        // channel number is 1235 and its url ends in 101234.m3u8.
        name = std::string(country) + " | " + random.pick(LIVE_WORDS) + " " +
               random.pick(LIVE_WORDS) + " " + std::to_string(i % 500) + " " + random.pick(QUALITY);
        group = std::string(country) + " | " + random.pick(LIVE_GROUPS);
        logo = logo_base + "/images/" + std::to_string(random.next() % 1000000000) + ".png";
        number = std::to_string(i + 1);
        url = "xtream://live/" + std::to_string(100000 + i) + ".m3u8";
        tvg_id = "xtream:iptv.example.com-8080:usuario:" + std::to_string(100000 + i);
        text.clear();
        rating.clear();
        date.clear();
        terms.clear();
        add("live");
    }
    // The index runs on from movies to series, so the number ending tvg_id is not used twice
    // across the two.
    for (size_t i = 0; i < movies + series; ++i) {
        bool movie = i < movies;
        // 1970 to 2025, and the same year goes into the name, the release date and the search
        // terms.
        std::string year = std::to_string(1970 + random.below(56));
        name = title(random, 2 + random.below(4)) + " (" + year + ")";
        // below(3) is 0 about one time in three, and only then is the suffix added.
        group = std::string(random.pick(GENRES)) + (random.below(3) ? "" : " | Estrenos");
        logo = poster(random, image_base);
        number = movie ? std::to_string(i + 1) : "";
        url = movie ? "xtream://movie/" + std::to_string(500000 + i) + ".mkv"
                    : "xtream://show/" + std::to_string(900000 + i);
        tvg_id = std::string("xtream:iptv.example.com-8080:usuario:") +
                 (movie ? "movie:" : "series:") + std::to_string(500000 + i);
        text = plot(random);
        // From 1.0 to 9.9.
        rating = std::to_string(1 + random.below(9)) + "." + std::to_string(random.below(10));
        // Month 01 to 09 and day 10 to 19, so each date exists and has two-digit parts: draws of 4
        // and 7 in 1999 give 1999-05-17.
        date = year + "-0" + std::to_string(1 + random.below(9)) + "-1" +
               std::to_string(random.below(10));
        terms = cast(random, year);
        add(movie ? "movie" : "series");
    }
    catalog.seal();
    return playlist;
}

// `movies + series` must not be 0, as the loop below divides by it.
void store_large_library(const std::filesystem::path &folder, size_t live, size_t movies,
                         size_t series, std::string_view image_base)
{
    Library library(folder);
    library.replace(large_catalogue(live, movies, series, image_base),
                    ProviderProfile{{"kind", "xtream"},
                                    {"server", "http://iptv.example.com:8080"},
                                    {"username", "usuario"}});
    const Catalog &catalog = library.channels();
    for (size_t i = 0; i < 300; ++i) {
        // Steps of 97 spread the 300 entries out, and adding `live` skips the channels. With
        // 120,000 live and 80,000 others, i = 2 gives 120194 and i = 299 gives 149003, without
        // wrapping round.
        auto index = static_cast<Catalog::Index>(live + i * 97 % (movies + series));
        std::string id = catalog[index].id_text();
        library.remember_playback_position(id, 600.0 + double(i), 5400);
        library.mark_played(id);
        if (i % 3 == 0)
            library.toggle_favorite(id);
    }
    library.save_state();
}

} // namespace orvalis::bench
