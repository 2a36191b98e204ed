// Notice tokens, "orvalis:" links and the Windows toast document.
#include <gtest/gtest.h>

#include "downloads/download_notice.h"

using namespace orvalis;

namespace {

// The token is 16 hex digits, the first 8 bytes of the digest, whereas notice_id() keeps the id
// itself readable behind a fixed prefix.
TEST(DownloadNotice, TokenIsTheStartOfTheIdsSha256)
{
    // SHA-256("abc") begins ba7816bf8f01cfea.
    EXPECT_EQ(notice_token("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(notice_id("abc"), "orvalis-download-abc");
}

TEST(DownloadNotice, LinksPlayOnlyAWellFormedToken)
{
    // Sixteen lower-case hex digits. The scheme and host match in either case, but a token with
    // capitals, or one digit short, gives nothing to play.
    const std::string token = "0123456789abcdef";
    struct Case {
        std::string uri;
        // This depends on the scheme alone, so an orvalis: link with an unknown target still
        // counts as ours.
        bool ours;
        bool plays;
    } cases[] = {
        {"orvalis://play/" + token, true, true},
        {"orvalis://play/" + token + "/", true, true},
        {"ORVALIS://PLAY/" + token, true, true},
        {"orvalis://play/0123456789ABCDEF", true, false},
        {"orvalis://play/0123456789abcde", true, false},
        {"orvalis://library", true, false},
        {"orvalis:whatever", true, false},
        {"https://play/" + token, false, false},
        {"not a link", false, false},
    };
    for (const auto &c : cases) {
        auto link = parse_link(c.uri);
        EXPECT_EQ(link.ours, c.ours) << c.uri;
        EXPECT_EQ(link.play.has_value(), c.plays) << c.uri;
        if (c.plays) {
            EXPECT_EQ(*link.play, token);
        }
    }
}

TEST(DownloadNotice, ToastDocument)
{
    EXPECT_EQ(
        toast_xml("A", "B", "L", {{"P", "K"}}),
        "<toast launch=\"L\" activationType=\"protocol\"><visual><binding "
        "template=\"ToastGeneric\"><text>A</text><text>B</text></binding></visual><actions>"
        "<action content=\"P\" arguments=\"K\" activationType=\"protocol\"/></actions></toast>");
    // Escaping: element text loses control characters; attributes pick
    // their quotes.
    std::string xml =
        toast_xml("Tom & Jerry <1>\x01", "a\tb", "x\"y", {{"say \"hi\" 'yo'\x02", "k"}});
    // The \x01 is dropped because XML 1.0 cannot represent it, while the tab is legal and stays.
    EXPECT_NE(xml.find("<text>Tom &amp; Jerry &lt;1&gt;</text><text>a\tb</text>"),
              std::string::npos)
        << xml;
    // A value holding only double quotes is wrapped in single ones, so nothing inside needs
    // escaping.
    EXPECT_NE(xml.find("launch='x\"y'"), std::string::npos) << xml;
    // With both kinds of quote in the value, double quotes enclose it and the inner ones are
    // escaped. The \x02 is dropped here too.
    EXPECT_NE(xml.find("content=\"say &quot;hi&quot; 'yo'\""), std::string::npos) << xml;
    EXPECT_EQ(toast_xml("A", "B", "L", {}).find("<actions></actions></toast>") != std::string::npos,
              true);
}

TEST(DownloadNotice, ToastsAreWindowsOnly)
{
    EXPECT_FALSE(toasts_available("org.example.Orvalis"));
}

} // namespace
