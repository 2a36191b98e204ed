// Build-time tool: turns the gettext catalogue base/en.po into a C++ source
// with two constant tables sorted by key (see base/english_catalogue.h).
//
//   po2cpp INPUT.po OUTPUT.cpp
//
// Understands what the catalogue uses: comments, msgid / msgstr, msgid_plural
// with msgstr[0] and msgstr[1], strings continued over several lines, and the
// escapes \" \\ \n \t.  Fails on anything else, on a duplicate key and on an
// untranslated entry, so a broken catalogue stops the build.
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Message {
    std::string id, id_plural;
    std::map<std::string, std::string> strings; // "msgstr", "msgstr[0]", ...
    int line = 0;
};

[[noreturn]] void fail(const std::string &file, int line, const std::string &what)
{
    throw std::runtime_error(file + ":" + std::to_string(line) + ": " + what);
}

// Reads one quoted PO string starting at `at` (the opening quote).
std::string unquote(const std::string &text, size_t at, const std::string &file, int line)
{
    if (at >= text.size() || text[at] != '"')
        fail(file, line, "expected a quoted string");
    std::string out;
    size_t i = at + 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size())
            fail(file, line, "unfinished escape");
        switch (text[i]) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        default:
            fail(file, line, std::string("unknown escape \\") + text[i]);
        }
    }
    if (i >= text.size())
        fail(file, line, "unterminated string");
    for (size_t j = i + 1; j < text.size(); ++j)
        if (text[j] != ' ' && text[j] != '\t' && text[j] != '\r')
            fail(file, line, "text after the closing quote");
    return out;
}

std::vector<Message> parse(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    std::vector<Message> messages;
    Message current;
    std::string *target = nullptr;
    std::string line;
    int number = 0;
    auto finish = [&] {
        if (!current.strings.empty() || !current.id.empty())
            messages.push_back(current);
        current = Message{};
        target = nullptr;
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        if (line[start] == '"') {
            if (!target)
                fail(file, number, "string continuation without a keyword");
            *target += unquote(line, start, file, number);
            continue;
        }
        size_t space = line.find_first_of(" \t", start);
        if (space == std::string::npos)
            fail(file, number, "keyword without a string");
        std::string keyword = line.substr(start, space - start);
        std::string value = unquote(line, line.find_first_not_of(" \t", space), file, number);
        if (keyword == "msgid") {
            finish();
            current.id = value;
            current.line = number;
            target = &current.id;
        } else if (keyword == "msgid_plural") {
            current.id_plural = value;
            target = &current.id_plural;
        } else if (keyword == "msgstr" || keyword == "msgstr[0]" || keyword == "msgstr[1]") {
            if (current.strings.count(keyword))
                fail(file, number, "repeated " + keyword);
            target = &(current.strings[keyword] = value);
        } else {
            fail(file, number, "unknown keyword " + keyword);
        }
    }
    finish();
    return messages;
}

std::string literal(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string generate(const std::vector<Message> &messages, const std::string &file)
{
    std::map<std::string, std::string> singles;
    std::map<std::string, std::array<std::string, 3>> plurals;
    for (const Message &m : messages) {
        if (m.id.empty())
            continue; // the header
        if (singles.count(m.id) || plurals.count(m.id))
            fail(file, m.line, "duplicate key");
        if (m.id_plural.empty()) {
            auto it = m.strings.find("msgstr");
            if (it == m.strings.end() || m.strings.size() != 1 || it->second.empty())
                fail(file, m.line, "entry without a translation");
            singles[m.id] = it->second;
        } else {
            auto one = m.strings.find("msgstr[0]"), many = m.strings.find("msgstr[1]");
            if (one == m.strings.end() || many == m.strings.end() || m.strings.size() != 2 ||
                one->second.empty() || many->second.empty())
                fail(file, m.line, "plural entry needs msgstr[0] and msgstr[1]");
            plurals[m.id] = {m.id_plural, one->second, many->second};
        }
    }
    // std::map orders keys bytewise, as std::string_view compares them.
    std::ostringstream out;
    out << "// Generated from base/en.po by tools/po2cpp.cpp; do not edit.\n"
        << "#include \"base/english_catalogue.h\"\n\n"
        << "namespace orvalis {\nnamespace {\n\n"
        << "constexpr CatalogueEntry ENGLISH_CATALOGUE[] = {\n";
    for (const auto &[key, value] : singles)
        out << "    {" << literal(key) << ", " << literal(value) << "},\n";
    out << "};\n\nconstexpr PluralEntry ENGLISH_PLURALS[] = {\n";
    for (const auto &[key, value] : plurals)
        out << "    {" << literal(key) << ", " << literal(value[0]) << ", " << literal(value[1])
            << ", " << literal(value[2]) << "},\n";
    out << "};\n\n} // namespace\n\n"
        << "std::span<const CatalogueEntry> english_catalogue() { return ENGLISH_CATALOGUE; }\n"
        << "std::span<const PluralEntry> english_plurals() { return ENGLISH_PLURALS; }\n\n"
        << "} // namespace orvalis\n";
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: po2cpp INPUT.po OUTPUT.cpp\n";
        return 2;
    }
    try {
        std::string text = generate(parse(argv[1]), argv[1]);
        // Written beside and renamed, so an interrupted build never leaves a
        // half-written source that looks up to date.
        std::string temporary = std::string(argv[2]) + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush())
                throw std::runtime_error(std::string("cannot write ") + temporary);
        }
        if (std::rename(temporary.c_str(), argv[2]) != 0)
            throw std::runtime_error(std::string("cannot replace ") + argv[2]);
    } catch (const std::exception &error) {
        std::cerr << "po2cpp: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
