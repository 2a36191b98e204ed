// Checks the compiled English catalogue against the program's own sources:
// every literal handed to _(), _n() or term() must have an entry, and an
// entry must keep the placeholders of its key.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/english_catalogue.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// Scans the program's sources for literals given to the translation functions and looks each one
// up in the compiled catalogue, whose keys are the Spanish texts. translated_literals reads the
// .cpp and .h files under these folders, tokenize splits them, and literal_at joins adjacent
// strings into the text the program would pass. Nothing is preprocessed, so code in disabled
// branches is scanned too. Further tests check the catalogue alone and run the scanner on a small
// sample, which tells a lexer mistake from a missing entry.
const char *const SCANNED_FOLDERS[] = {"catalog", "state",  "providers", "downloads",
                                       "guide",   "player", "app"};

// Table values passed through term() that read the same in both languages
// and deliberately have no entry (the channel layouts of audio tracks).
const std::set<std::string> SAME_IN_BOTH_LANGUAGES = {"Mono", "4.0", "5.1", "7.1"};

// STRING text comes without its quotes. PUNCT is a single byte, so "::" makes two tokens. The line
// is the one where the token starts, even if it spans several.
struct Token {
    enum Kind { IDENTIFIER, STRING, PUNCT } kind;
    std::string text; // the decoded value for strings
    int line;
};

// Digits pass as well, so tokenize turns 42 into an IDENTIFIER. The test is ASCII only: bytes of
// accented letters outside literals become PUNCT tokens.
bool is_identifier_char(char c)
{
    return g_ascii_isalnum(c) || c == '_';
}

// Decodes the body of an ordinary C++ string literal.
std::string decode_escapes(std::string_view body)
{
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        // A backslash in last place has nothing to escape and is copied as it is.
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        char c = body[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        case 'x': {
            // C++ sets no limit on the digits of a hex escape, so they are taken for as long as
            // they last. Here i is left on the last digit, because the loop steps past it.
            size_t end = i + 1;
            while (end < body.size() && g_ascii_isxdigit(body[end]))
                ++end;
            out += static_cast<char>(
                std::stoi(std::string(body.substr(i + 1, end - i - 1)), nullptr, 16));
            i = end - 1;
            break;
        }
        case 'u':
        case 'U': {
            size_t digits = c == 'u' ? 4 : 8;
            auto code = static_cast<gunichar>(
                std::stoul(std::string(body.substr(i + 1, digits)), nullptr, 16));
            char utf8[8] = {};
            out.append(utf8, g_unichar_to_utf8(code, utf8));
            i += digits;
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                // The character in c is already the first octal digit, so counting starts at i and
                // stops after three: \101 gives 65, the letter A, and a fourth digit would be
                // ordinary text.
                size_t end = i;
                while (end < body.size() && end < i + 3 && body[end] >= '0' && body[end] <= '7')
                    ++end;
                out +=
                    static_cast<char>(std::stoi(std::string(body.substr(i, end - i)), nullptr, 8));
                i = end - 1;
            } else {
                out += c; // \" \\ \' \?
            }
        }
    }
    return out;
}

// A small C++ lexer: enough to find calls with literal arguments while
// skipping comments, character literals and raw strings correctly.
std::vector<Token> tokenize(const std::string &source)
{
    std::vector<Token> tokens;
    int line = 1;
    size_t i = 0;
    // The main loop counts a newline only when it meets one. Tokens that are jumped over in one go
    // need their newlines added here, or later failure messages would name the wrong line.
    auto count_lines = [&](size_t from, size_t to) {
        line += static_cast<int>(std::count(source.begin() + from, source.begin() + to, '\n'));
    };
    while (i < source.size()) {
        char c = source[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (g_ascii_isspace(c)) {
            ++i;
        } else if (source.compare(i, 2, "//") == 0) {
            // Stops on the newline, not after it, so that the next round counts it.
            i = source.find('\n', i);
            if (i == std::string::npos)
                i = source.size();
        } else if (source.compare(i, 2, "/*") == 0) {
            size_t end = source.find("*/", i + 2);
            // A comment that is never closed runs to the end of the source.
            end = end == std::string::npos ? source.size() : end + 2;
            count_lines(i, end);
            i = end;
        } else if (is_identifier_char(c)) {
            size_t end = i;
            while (end < source.size() && is_identifier_char(source[end]))
                ++end;
            std::string word = source.substr(i, end - i);
            // These words are prefixes only when a quote follows directly; elsewhere u or L is an
            // ordinary name.
            bool prefix = word == "u8" || word == "L" || word == "u" || word == "U";
            bool raw_prefix =
                word == "R" || word == "u8R" || word == "LR" || word == "uR" || word == "UR";
            if (end < source.size() && source[end] == '"' && raw_prefix) {
                size_t open = source.find('(', end);
                // The closing mark is rebuilt from the opening one: R"x( must end with )x", so a
                // bare )" inside the text does not end it.
                std::string delimiter = ")" + source.substr(end + 1, open - end - 1) + "\"";
                size_t close = source.find(delimiter, open);
                if (close == std::string::npos)
                    close = source.size();
                // Backslashes mean nothing in a raw string, so the text skips decode_escapes.
                tokens.push_back({Token::STRING, source.substr(open + 1, close - open - 1), line});
                // Without a closing mark, close is already the end of the source, and adding the
                // length would go past it.
                size_t stop = std::min(source.size(), close + delimiter.size());
                count_lines(i, stop);
                i = stop;
            } else if (end < source.size() && source[end] == '"' && prefix) {
                i = end; // the literal itself is read next
            } else {
                tokens.push_back({Token::IDENTIFIER, word, line});
                i = end;
            }
        } else if (c == '"' || c == '\'') {
            size_t end = i + 1;
            // A backslash takes the next character with it, so \" does not close the literal. An
            // unescaped newline does, which keeps a stray quote from pairing with one further
            // down.
            while (end < source.size() && source[end] != c && source[end] != '\n')
                end += source[end] == '\\' ? 2 : 1;
            // A backslash as the very last character pushes end one past the source.
            end = std::min(end, source.size());
            // Character literals are consumed without a token; reading them at all is what stops
            // '"' from opening a string.
            if (c == '"')
                tokens.push_back(
                    {Token::STRING,
                     decode_escapes(std::string_view(source).substr(i + 1, end - i - 1)), line});
            i = end + 1;
        } else {
            tokens.push_back({Token::PUNCT, std::string(1, c), line});
            ++i;
        }
    }
    return tokens;
}

// Joins adjacent literals starting at `at`; nothing when no literal is there.
std::optional<std::string> literal_at(const std::vector<Token> &tokens, size_t &at)
{
    if (at >= tokens.size() || tokens[at].kind != Token::STRING)
        return std::nullopt;
    // Joined as the compiler does it: "Hola " "mundo" is a single key. Afterwards `at` stands on
    // the token behind the last literal, which the _n handling relies on.
    std::string text;
    while (at < tokens.size() && tokens[at].kind == Token::STRING)
        text += tokens[at++].text;
    // A literal followed by anything but the end of the argument (say
    // "a" + b) is not what gets translated.
    if (at < tokens.size() && tokens[at].kind == Token::PUNCT &&
        (tokens[at].text == "," || tokens[at].text == ")"))
        return text;
    return std::nullopt;
}

struct Use {
    std::string function, singular, plural, where;
};

std::vector<Use> translated_literals()
{
    std::vector<Use> uses;
    fs::path root = ORVALIS_SOURCE_DIR;
    for (const char *folder : SCANNED_FOLDERS) {
        if (!fs::is_directory(root / folder))
            continue;
        for (const auto &entry : fs::recursive_directory_iterator(root / folder)) {
            auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            auto tokens = tokenize(buffer.str());
            // Written as i + 1 < size, not i < size - 1, because the size is unsigned and an empty
            // file would wrap around.
            for (size_t i = 0; i + 1 < tokens.size(); ++i) {
                const Token &name = tokens[i];
                // Matching is by name alone, so a member call such as obj._("x") counts too.
                if (name.kind != Token::IDENTIFIER ||
                    (name.text != "_" && name.text != "_n" && name.text != "term") ||
                    tokens[i + 1].text != "(")
                    continue;
                size_t at = i + 2;
                // Arguments that are variables or expressions give nothing here and are passed
                // over, so their texts are not checked against the catalogue.
                auto first = literal_at(tokens, at);
                if (!first)
                    continue;
                Use use{name.text,
                        *first,
                        {},
                        fs::relative(entry.path(), root).string() + ":" +
                            std::to_string(name.line)};
                if (name.text == "_n") {
                    // When the second argument is not a plain literal the plural stays empty, and
                    // the coverage test then compares only the singular.
                    ++at; // the comma
                    use.plural = literal_at(tokens, at).value_or("");
                }
                uses.push_back(use);
            }
        }
    }
    return uses;
}

std::multiset<std::string> placeholders(std::string_view text)
{
    // A multiset ignores order, so a translation may rearrange its placeholders, but it counts
    // repeats: two {n} against one {n} is a difference.
    std::multiset<std::string> names;
    for (size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open + 1)) {
        size_t close = text.find('}', open);
        if (close == std::string_view::npos)
            break;
        std::string_view name = text.substr(open + 1, close - open - 1);
        // Only lower-case letters and underscores make a name, so {} and {0} are ignored. The
        // search resumes just behind the opening brace, so "{a {b}" still yields b.
        if (!name.empty() && std::all_of(name.begin(), name.end(),
                                         [](char c) { return g_ascii_islower(c) || c == '_'; }))
            names.insert(std::string(name));
    }
    return names;
}

const CatalogueEntry *find_entry(std::string_view key)
{
    // A plain scan does not depend on the sort order, so a badly sorted catalogue fails only the
    // test meant for it.
    for (const CatalogueEntry &entry : english_catalogue())
        if (entry.spanish == key)
            return &entry;
    return nullptr;
}

const PluralEntry *find_plural(std::string_view key)
{
    for (const PluralEntry &entry : english_plurals())
        if (entry.spanish == key)
            return &entry;
    return nullptr;
}

TEST(EnglishCatalogue, IsCompleteAndSortedForLookup)
{
    // The texts the interface quotes, plus a few of the program's own choosing.
    EXPECT_GE(english_catalogue().size(), 387u);
    // An exact count, unlike the lower bound above: adding or removing a plural entry means
    // changing this number.
    EXPECT_EQ(english_plurals().size(), 14u);
    // Ordered by the Spanish key with plain string comparison, so accented letters sort by their
    // bytes, not as a dictionary would. Equal neighbours still count as sorted.
    auto by_key = [](const auto &a, const auto &b) { return a.spanish < b.spanish; };
    EXPECT_TRUE(std::is_sorted(english_catalogue().begin(), english_catalogue().end(), by_key));
    EXPECT_TRUE(std::is_sorted(english_plurals().begin(), english_plurals().end(), by_key));
    // PO escapes come through decoded.
    const CatalogueEntry *two_lines =
        find_entry("Usa el servidor, usuario y contraseña enviados por tu proveedor.\n"
                   "Compatible con servicios Xtream Codes.");
    ASSERT_NE(two_lines, nullptr);
    EXPECT_EQ(two_lines->english, "Use the server, username and password your provider sent you.\n"
                                  "Works with Xtream Codes services.");
}

TEST(EnglishCatalogue, TranslationsKeepTheirPlaceholders)
{
    for (const CatalogueEntry &entry : english_catalogue())
        EXPECT_EQ(placeholders(entry.spanish), placeholders(entry.english)) << entry.spanish;
    // A plural entry has two forms per language. The three others are each held against the
    // Spanish singular, which is the key, so a form that drops {n} is caught even if its partner
    // keeps it.
    for (const PluralEntry &entry : english_plurals()) {
        EXPECT_EQ(placeholders(entry.spanish), placeholders(entry.spanish_plural)) << entry.spanish;
        EXPECT_EQ(placeholders(entry.spanish), placeholders(entry.singular)) << entry.spanish;
        EXPECT_EQ(placeholders(entry.spanish), placeholders(entry.plural)) << entry.spanish;
    }
}

TEST(EnglishCatalogue, CoversEveryTranslatedLiteralOfTheSources)
{
    auto uses = translated_literals();
    ASSERT_FALSE(uses.empty()); // at least the widget helpers translate a literal
    for (const Use &use : uses) {
        if (use.function == "_n") {
            // Plurals live in a table of their own, keyed by the singular. An ordinary entry with
            // the same text does not satisfy _n.
            const PluralEntry *entry = find_plural(use.singular);
            if (!entry) {
                // Recorded without stopping, so one run lists every gap with its file and line.
                ADD_FAILURE() << use.where << ": no plural entry for _n(\"" << use.singular
                              << "\")";
            } else if (!use.plural.empty() && use.plural != entry->spanish_plural) {
                ADD_FAILURE() << use.where << ": _n(\"" << use.singular
                              << "\") passes the plural \"" << use.plural
                              << "\", the catalogue has \"" << entry->spanish_plural << "\"";
            }
        } else if (!find_entry(use.singular) && !SAME_IN_BOTH_LANGUAGES.count(use.singular)) {
            ADD_FAILURE() << use.where << ": no English entry for " << use.function << "(\""
                          << use.singular << "\")";
        }
    }
}

TEST(EnglishCatalogue, SourceScannerReadsLiteralsAsTheCompilerDoes)
{
    // The sample puts a comment holding a fake call between two literals that must still join. It
    // also has a raw string with quotes inside, a variable argument, a quote as a character
    // literal, and a literal followed by +, which must be dropped.
    auto tokens =
        tokenize("x = _(\"a\\\"b\" // _(\"comment\")\n \"c\\u00e9\\n\");\n"
                 "y = term(R\"(raw \"text\")\");  z = _(name);  w = _n(\"uno\", \"dos\", n);\n"
                 "v = '\"'; obj._(\"chained\" + more);");
    std::vector<std::string> found;
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        size_t at = i + 2;
        // Any name before the bracket is accepted here, not just the translation functions, so a
        // literal picked up by mistake would show in the result.
        if (tokens[i].kind == Token::IDENTIFIER && tokens[i + 1].text == "(")
            if (auto text = literal_at(tokens, at))
                found.push_back(tokens[i].text + ":" + *text);
    }
    std::vector<std::string> expected = {"_:a\"bcé\n", "term:raw \"text\"", "_n:uno"};
    EXPECT_EQ(found, expected);
}

} // namespace
} // namespace orvalis
