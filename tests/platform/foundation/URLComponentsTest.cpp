#include "platform/foundation/URLComponents.h"

#include <gtest/gtest.h>

#include "platform/foundation/Error.h"

namespace {

using plat::URL;
using plat::URLComponents;

TEST(URLComponentsTest, SplitsAndRebuildsTable) {
    for (const char* text :
         {"https://user:p%40ss@example.com:8443/a/b%20c?x=1&y=%2F#frag", "https://example.com",
          "https://example.com/", "http://[::1]:80/v6", "file:///tmp/a%20b", "mailto:someone@example.com",
          "/relative/path?q", "https://u@h/p", "https://:pw@h/p"}) {
        const auto components = URLComponents::fromString(text);
        ASSERT_TRUE(components) << text;
        EXPECT_EQ(components->string(), text);
        ASSERT_TRUE(components->url()) << text;
    }
    const auto c = *URLComponents::fromString("https://user:p%40ss@example.com:8443/a/b%20c?x=1&y=%2F#frag");
    EXPECT_EQ(c.scheme(), "https");
    EXPECT_EQ(c.user(), "user");
    EXPECT_EQ(c.password(), "p@ss");
    EXPECT_EQ(c.percentEncodedPassword(), "p%40ss");
    EXPECT_EQ(c.host(), "example.com");
    EXPECT_EQ(c.port(), 8443);
    EXPECT_EQ(c.path(), "/a/b c");
    EXPECT_EQ(c.percentEncodedPath(), "/a/b%20c");
    EXPECT_EQ(c.query(), "x=1&y=/");
    EXPECT_EQ(c.percentEncodedQuery(), "x=1&y=%2F");
    EXPECT_EQ(c.fragment(), "frag");
    EXPECT_EQ(URLComponents::fromString("http://[::1]:80/v6")->host(), "::1");
    EXPECT_EQ(URLComponents::fromString("https://h:/p")->port(), std::nullopt);  // an empty port is none
    EXPECT_EQ(URLComponents::fromString("https://h:/p")->string(), "https://h/p");
    EXPECT_FALSE(URLComponents::fromString("not a url"));
}

// The ingestion's base switch: copy scheme, user, password, host, port and
// path from a new base; the old query stays.
TEST(URLComponentsTest, CopyingPartsFromAnotherURLKeepsTheQuery) {
    auto target = *URLComponents::fromString("https://old.example.com/v1/logs?api-version=1.0.0");
    const auto from = *URLComponents::fromString("http://new.example.org:8080/base/v1/logs");
    target.setScheme(from.scheme());
    target.setUser(from.user());
    target.setPassword(from.password());
    target.setHost(from.host());
    target.setPort(from.port());
    target.setPath(from.path());
    EXPECT_EQ(target.url()->absoluteString(), "http://new.example.org:8080/base/v1/logs?api-version=1.0.0");
}

TEST(URLComponentsTest, PlainSettersEncodeAndBuildFromNothing) {
    URLComponents c;
    c.setScheme("https");
    c.setHost("example.com");
    c.setPath("/a b/ü");
    c.setQuery("q=a b&r=#");
    c.setFragment("f g");
    c.setUser("a@b");
    EXPECT_EQ(c.string(), "https://a%40b@example.com/a%20b/%C3%BC?q=a%20b&r=%23#f%20g");
    EXPECT_EQ(c.path(), "/a b/ü");
    c.setHost("::1");
    EXPECT_EQ(c.percentEncodedHost(), "[::1]");
    EXPECT_EQ(c.host(), "::1");
    c.setPercentEncodedQuery("x=1&y=%20");
    EXPECT_EQ(c.query(), "x=1&y= ");
}

TEST(URLComponentsTest, RefusedValuesThrowAndImpossibleShapesGiveNoURL) {
    URLComponents c;
    EXPECT_THROW(c.setScheme("1http"), plat::Exception);
    EXPECT_THROW(c.setScheme("ht tp"), plat::Exception);
    EXPECT_THROW(c.setScheme(""), plat::Exception);
    EXPECT_THROW(c.setPort(-1), plat::Exception);
    EXPECT_THROW(c.setPercentEncodedPath("/a b"), plat::Exception);
    EXPECT_THROW(c.setPercentEncodedQuery("%zz"), plat::Exception);
    EXPECT_THROW(c.setPercentEncodedQuery("%4"), plat::Exception);
    EXPECT_THROW(c.setPercentEncodedHost("a/b"), plat::Exception);
    c.setScheme("web+app.x-1");  // all scheme characters
    c.setScheme(std::nullopt);

    URLComponents noSlash;
    noSlash.setHost("h");
    noSlash.setPath("relative");
    EXPECT_EQ(noSlash.string(), std::nullopt);
    EXPECT_EQ(noSlash.url(), std::nullopt);
    URLComponents doubleSlash;
    doubleSlash.setPath("//x");
    EXPECT_EQ(doubleSlash.url(), std::nullopt);
    URLComponents badPort;
    badPort.setScheme("http");
    badPort.setHost("h");
    badPort.setPort(70000);
    EXPECT_EQ(badPort.url(), std::nullopt);  // a port URL refuses
}

}  // namespace
