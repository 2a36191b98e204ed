#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/language.h"

namespace orvalis {
namespace {

const char *const LOCALE_VARIABLES[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets exactly the given locale variables for one test and restores the
// previous ones, so tests do not see the machine's locale.
class LocaleEnvironment
{
  public:
    explicit LocaleEnvironment(const std::map<std::string, std::string> &values)
    {
        for (const char *name : LOCALE_VARIABLES) {
            if (const char *old = std::getenv(name))
                _saved[name] = old;
            unsetenv(name);
        }
        for (const auto &[name, value] : values)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~LocaleEnvironment()
    {
        for (const char *name : LOCALE_VARIABLES)
            unsetenv(name);
        for (const auto &[name, value] : _saved)
            setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::map<std::string, std::string> _saved;
};

class LanguageTest : public ::testing::Test
{
  protected:
    void TearDown() override { set_language(ENGLISH); }
};

TEST_F(LanguageTest, DetectsTheLanguageFromTheLocaleVariables)
{
    struct Case {
        std::map<std::string, std::string> env;
        const char *expected;
    };
    const Case cases[] = {
        {{{"LANG", "es_ES.UTF-8"}}, "es"},
        {{{"LANG", "ca_ES.UTF-8"}}, "en"},
        {{{"LANGUAGE", "en_US:es"}, {"LANG", "es_ES.UTF-8"}}, "en"}, // first entry wins
        {{{"LANGUAGE", "C:es_MX"}}, "es"},                           // C is skipped
        {{{"LANGUAGE", ":es"}}, "es"},                               // empty entry skipped
        {{{"LC_ALL", "  es_AR.UTF-8@euro  "}}, "es"},                // trimmed
        {{{"LANG", "ES"}}, "es"},                                    // lower-cased
        {{{"LC_MESSAGES", "POSIX"}, {"LANG", "es_ES.UTF-8"}}, "es"}, // POSIX skipped
        {{{"LANGUAGE", ""}, {"LC_ALL", "es"}, {"LANG", "en_GB"}}, "es"},
        {{{"LANG", "C.UTF-8"}}, "en"}, // a C locale is a choice on Linux
        {{}, "en"},                    // nothing set: the desktop names no language here
    };
    for (const Case &c : cases) {
        LocaleEnvironment env(c.env);
        std::string described;
        for (const auto &[name, value] : c.env)
            described += name + "=" + value + " ";
        EXPECT_EQ(detect_system_language(), c.expected) << described;
    }
}

TEST_F(LanguageTest, ResolveKeepsExplicitChoicesAndDetectsTheRest)
{
    LocaleEnvironment env({{"LANG", "es_ES.UTF-8"}});
    EXPECT_EQ(resolve("en"), "en");
    EXPECT_EQ(resolve("es"), "es");
    for (const char *preference : {"auto", "fr", "", "EN"})
        EXPECT_EQ(resolve(preference), "es") << preference;

    EXPECT_EQ(current_language(), "en"); // English until set
    EXPECT_EQ(set_language("auto"), "es");
    EXPECT_EQ(current_language(), "es");
    EXPECT_EQ(set_language("en"), "en");
    EXPECT_EQ(current_language(), "en");
}

TEST_F(LanguageTest, LanguageLabels)
{
    set_language("en");
    EXPECT_EQ(language_label("es"), "Spanish");
    EXPECT_EQ(language_label("auto"), "Automatic (system language)");
    EXPECT_EQ(language_label("en", "es"), "Inglés");
    EXPECT_EQ(language_label("auto", "es"), "Automático (idioma del sistema)");
    EXPECT_EQ(language_label("xx"), "xx");
    EXPECT_EQ(language_label("es", "fr"), "es");
    set_language("es");
    EXPECT_EQ(language_label("es"), "Español");
}

TEST_F(LanguageTest, TranslatesThroughTheCatalogue)
{
    set_language("en");
    EXPECT_EQ(_("Cancelar"), "Cancel");
    EXPECT_EQ(term("Mi televisión"), "My television");
    EXPECT_EQ(_("Abrir lista ({shortcut})"), "Open a playlist ({shortcut})");
    EXPECT_EQ(_("%d/%m/%Y"), "%m/%d/%Y");
    EXPECT_EQ(_(" importados"), " imported");
    EXPECT_EQ(_("Texto sin entrada"), "Texto sin entrada");
    // Group names are data, not interface texts.
    EXPECT_EQ(term("Sin categoría"), "Sin categoría");
    EXPECT_EQ(term("Proveedor IPTV"), "Proveedor IPTV");

    set_language("es");
    EXPECT_EQ(_("Cancelar"), "Cancelar");
    EXPECT_EQ(term("Mi televisión"), "Mi televisión");
}

TEST_F(LanguageTest, ChoosesPluralForms)
{
    set_language("en");
    EXPECT_EQ(_n("{count} serie", "{count} series", 2), "{count} series");
    EXPECT_EQ(_n("{count} serie", "{count} series", 1), "{count} series");
    EXPECT_EQ(_n("{count} canal", "{count} canales", 1), "{count} channel");
    EXPECT_EQ(_n("{count} canal", "{count} canales", 0), "{count} channels");
    EXPECT_EQ(_n("{count} canal", "{count} canales", -1), "{count} channels");
    // No plural entry: the Spanish form by the same rule.
    EXPECT_EQ(_n("{count} cosa", "{count} cosas", 2), "{count} cosas");
    EXPECT_EQ(_n("{count} cosa", "{count} cosas", 1), "{count} cosa");

    set_language("es");
    EXPECT_EQ(_n("{count} canal", "{count} canales", 1), "{count} canal");
    EXPECT_EQ(_n("{count} canal", "{count} canales", 3), "{count} canales");
}

TEST_F(LanguageTest, FormatsNumbersInTheLanguageInUse)
{
    struct Case {
        double value;
        const char *spanish, *english;
    };
    const Case grouped[] = {
        {1234567, "1.234.567", "1,234,567"},
        {999, "999", "999"},
        {8173, "8.173", "8,173"},
        {1000, "1.000", "1,000"},
        {0, "0", "0"},
        {12.9, "12", "12"},
        {-1234.5, "-1.234", "-1,234"},
        {-0.5, "0", "0"},
        {1e15, "1.000.000.000.000.000", "1,000,000,000,000,000"},
    };
    for (const Case &c : grouped) {
        set_language("es");
        EXPECT_EQ(thousands(c.value), c.spanish) << c.value;
        set_language("en");
        EXPECT_EQ(thousands(c.value), c.english) << c.value;
    }

    struct DecimalCase {
        double value;
        int digits;
        const char *spanish, *english;
    };
    const DecimalCase decimals[] = {
        {1.5, 1, "1,5", "1.5"},  {2.25, 1, "2,2", "2.2"}, // an exact tie goes to even
        {2.35, 1, "2,4", "2.4"}, {0.125, 2, "0,12", "0.12"},       {2.5, 0, "2", "2"},
        {3.5, 0, "4", "4"},      {1234.56, 1, "1234,6", "1234.6"}, {-0.25, 1, "-0,2", "-0.2"},
        {7, 2, "7,00", "7.00"},
    };
    for (const DecimalCase &c : decimals) {
        set_language("es");
        EXPECT_EQ(decimal(c.value, c.digits), c.spanish) << c.value;
        set_language("en");
        EXPECT_EQ(decimal(c.value, c.digits), c.english) << c.value;
    }
    EXPECT_EQ(decimal(1.25), "1.2"); // one decimal by default
}

TEST_F(LanguageTest, FormatReplacesEveryPlaceholder)
{
    EXPECT_EQ(format("{done} de {total}", "done", "3"), "3 de {total}");
    EXPECT_EQ(format("{a}-{a}", "a", "x"), "x-x");
    // A value holding its own placeholder is not expanded again.
    EXPECT_EQ(format("{a}", "a", "{a}{a}"), "{a}{a}");
    EXPECT_EQ(format("sin marcas", "a", "x"), "sin marcas");
}

} // namespace
} // namespace orvalis
