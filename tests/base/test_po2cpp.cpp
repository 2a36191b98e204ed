// The build-time catalogue compiler on small catalogues of its own.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// When ok is false, output is the child's error stream, which is empty if the child could not be
// started at all.
struct Result {
    bool ok;
    std::string output; // the generated source, or the error
};

// Runs the compiler as a child process on one catalogue. Both paths are fixed, so each call
// overwrites the last call's input and calls must not overlap.
Result compile_po(const std::string &po)
{
    fs::path input = test::test_root() / "tmp" / "in.po";
    fs::path output = test::test_root() / "tmp" / "out.cpp";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(input, std::ios::binary) << po;
    // The list must end in a null pointer. It borrows the text of both paths, which have to live
    // until the spawn returns.
    const char *argv[] = {ORVALIS_PO2CPP, input.c_str(), output.c_str(), nullptr};
    gchar *err = nullptr;
    gint status = 0;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                            nullptr, nullptr, &err, &status, nullptr);
    std::string error = err ? err : "";
    g_free(err);
    // ran is tested first because status means something only once the child has run.
    if (!ran || !g_spawn_check_wait_status(status, nullptr))
        return {false, error};
    std::ifstream in(output, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return {true, text.str()};
}

TEST(Po2Cpp, ReadsContinuedStringsEscapesAndPlurals)
{
    // The first empty msgid is the header. The second goes on in the lines below it, so it is a
    // real key.
    Result result = compile_po("# comment\n"
                               "msgid \"\"\nmsgstr \"Language: en\\n\"\n\n"
                               "msgid \"\"\n\"Dos \"\n\"líneas\\n\\\"y\\\" \\\\ \\t\"\n"
                               "msgstr \"Two lines\\n\\\"and\\\" \\\\ \\t\"\n\n"
                               "msgid \"{count} canal\"\nmsgid_plural \"{count} canales\"\n"
                               "msgstr[0] \"{count} channel\"\nmsgstr[1] \"{count} channels\"\n"
                               "msgid \"Abrir\"\nmsgstr \"Open\"\n");
    ASSERT_TRUE(result.ok) << result.output;
    // Sorted by key: "Abrir" before "Dos líneas…".
    size_t open = result.output.find("{\"Abrir\", \"Open\"}");
    size_t two = result.output.find(
        "{\"Dos líneas\\n\\\"y\\\" \\\\ \\t\", \"Two lines\\n\\\"and\\\" \\\\ \\t\"}");
    ASSERT_NE(open, std::string::npos) << result.output;
    ASSERT_NE(two, std::string::npos) << result.output;
    // "Abrir" comes last in the input, so this order has to come from sorting.
    EXPECT_LT(open, two);
    EXPECT_NE(result.output.find("{\"{count} canal\", \"{count} canales\", \"{count} channel\", "
                                 "\"{count} channels\"}"),
              std::string::npos)
        << result.output;
}

TEST(Po2Cpp, RefusesBrokenCatalogues)
{
    const char *broken[] = {
        "msgid \"a\"\nmsgstr \"A\"\nmsgid \"a\"\nmsgstr \"B\"\n", // duplicate key
        "msgid \"a\"\nmsgstr \"\"\n",                             // untranslated
        "msgid \"a\"\nmsgstr \"A\\q\"\n",                         // unknown escape
        "msgid \"a\nmsgstr \"A\"\n",                              // unterminated
        "msgid \"a\"\nmsgstr[0] \"A\"\n",                         // half a plural
        "msgctxt \"x\"\nmsgid \"a\"\nmsgstr \"A\"\n",             // unknown keyword
        "\"stray\"\n",
    };
    for (const char *po : broken) {
        Result result = compile_po(po);
        EXPECT_FALSE(result.ok) << po;
        // The prefix shows that the compiler itself refused; a child that never started leaves no
        // text and fails here.
        EXPECT_NE(result.output.find("po2cpp:"), std::string::npos) << result.output;
    }
}

} // namespace
} // namespace orvalis
