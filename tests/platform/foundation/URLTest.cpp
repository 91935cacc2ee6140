#include "platform/foundation/URL.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Value.h"
#include "support/TempDir.h"

namespace plat {
namespace {

using std::nullopt;
using OptString = std::optional<std::string>;

// --- Parsing -----------------------------------------------------------------------

struct ParseCase {
    const char* text;
    OptString scheme, user, password, host;
    std::optional<uint16_t> port;
    std::string path;
    OptString query, fragment;
};

class URLParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(URLParseTest, SplitsIntoComponents) {
    const ParseCase& c = GetParam();
    std::optional<URL> url = URL::URLWithString(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->hasHost(), c.host.has_value());
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Table, URLParseTest,
    testing::Values(
        ParseCase{"http://user:pa%20ss@example.com:8080/a/b%20c/?q=1&r=?x#frag?/x", "http", "user", "pa ss",
                  "example.com", 8080, "/a/b c", "q=1&r=?x", "frag?/x"},
        ParseCase{"http://[::1]:8080/x", "http", nullopt, nullopt, "::1", 8080, "/x", nullopt, nullopt},
        ParseCase{"http://[v7.a:b]/", "http", nullopt, nullopt, "v7.a:b", nullopt, "/", nullopt, nullopt},
        ParseCase{"https://example.com", "https", nullopt, nullopt, "example.com", nullopt, "", nullopt,
                  nullopt},
        ParseCase{"http://u@h:/p", "http", "u", nullopt, "h", nullopt, "/p", nullopt, nullopt},
        ParseCase{"HTTP://h:0?#", "HTTP", nullopt, nullopt, "h", 0, "", "", ""},
        ParseCase{"file:///tmp/a%20b/", "file", nullopt, nullopt, nullopt, nullopt, "/tmp/a b", nullopt,
                  nullopt},
        ParseCase{"mailto:someone@example.com", "mailto", nullopt, nullopt, nullopt, nullopt,
                  "someone@example.com", nullopt, nullopt},
        ParseCase{"relative/a:b?x", nullopt, nullopt, nullopt, nullopt, nullopt, "relative/a:b", "x",
                  nullopt},
        ParseCase{"//host:65535/p", nullopt, nullopt, nullopt, "host", 65535, "/p", nullopt, nullopt}));

TEST(URLTest, HostPresenceAgreesWithTheHost) {
    // Empty authorities, escaped and bracketed hosts, URLs without authority.
    for (const char* text : {"http://%41b/", "http://:80/", "http://u@/", "http:///p", "file:///tmp",
                             "file://localhost/tmp", "http://[::1]/", "a/b", "//h", "//", "http:x"}) {
        std::optional<URL> url = URL::URLWithString(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->hasHost(), url->host().has_value()) << text;
    }
    EXPECT_EQ(URL::URLWithString("http://%41b/")->host(), "Ab");
    EXPECT_FALSE(URL::URLWithString("http://:80/")->hasHost());
}

// Copies share the parsed text: each must still read as the original, alone,
// after the others are gone or reassigned, and a moved-from URL must read as
// empty rather than as a half of its old self.
TEST(URLTest, CopiesAndMovesKeepEveryComponent) {
    auto check = [](const URL& url) {
        EXPECT_EQ(url.absoluteString(), "https://u:p@host.example:8443/a/b.txt?q=1#f");
        EXPECT_EQ(url.scheme(), "https");
        EXPECT_EQ(url.user(), "u");
        EXPECT_EQ(url.password(), "p");
        EXPECT_EQ(url.host(), "host.example");
        EXPECT_EQ(url.port(), 8443);
        EXPECT_EQ(url.path(), "/a/b.txt");
        EXPECT_EQ(url.query(), "q=1");
        EXPECT_EQ(url.fragment(), "f");
    };
    std::optional<URL> original = URL::URLWithString("https://u:p@host.example:8443/a/b.txt?q=1#f");
    ASSERT_TRUE(original);
    URL copy = *original;
    URL other = *URL::URLWithString("file:///tmp/x");
    other = copy;
    original.reset();
    check(copy);
    check(other);
    EXPECT_EQ(copy, other);
    EXPECT_EQ(copy.hash(), other.hash());

    URL moved = std::move(copy);
    check(moved);
    check(other);
    EXPECT_EQ(copy.absoluteString(), "");  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_FALSE(copy.scheme());
    EXPECT_FALSE(copy.host());
    EXPECT_FALSE(copy.hasHost());
    EXPECT_EQ(copy.path(), "");
    EXPECT_FALSE(copy == moved);
    copy = moved;  // a moved-from URL takes a new value
    check(copy);
    other = std::move(moved);
    check(other);
    EXPECT_EQ(moved.absoluteString(), "");  // NOLINT(bugprone-use-after-move)

    // Derived URLs are URLs of their own: the source is unchanged.
    URL appended = other.URLByAppendingPathComponent("c");
    EXPECT_EQ(appended.path(), "/a/b.txt/c");
    check(other);
}

TEST(URLTest, RefusesMalformedText) {
    for (const char* bad : {"",
                            " ",
                            "http://exa mple.com/",
                            "http://h/a b",
                            " http://h/",
                            "http://h:65536/",
                            "http://h:8a/",
                            "http://h:-1/",
                            "http://h:99999999999999999999/",
                            "http://h/%zz",
                            "http://h/%4",
                            "http://h/%",
                            "http://h/\xC3\xA9",
                            "http://h/a\"b",
                            "http://h/<x>",
                            "http://h/a\\b",
                            "http://h/{x}",
                            "http://h/a|b",
                            "http://h/^",
                            "http://h/`",
                            "http://h/#a#b",
                            "http://h/?[x]",
                            "http://[::1/",
                            "http://[:::1]/",
                            "http://[::1]x/",
                            "http://a]/",
                            "http://a@b@c/",
                            "http://h/[x]",
                            "1http://h",
                            ":foo",
                            "-a:b",
                            "http://h\n/",
                            "http://h\t/",
                            "http://[fe80::1%25en0]/"}) {
        EXPECT_EQ(URL::URLWithString(bad), nullopt) << bad;
    }
}

// --- Resolution --------------------------------------------------------------------

struct ResolveCase {
    const char* reference;
    const char* expected;
};

class URLResolveTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(URLResolveTest, ResolvesAgainstTheReferenceBase) {
    URL base = *URL::URLWithString("http://a/b/c/d;p?q");
    std::optional<URL> url = URL::URLWithString(GetParam().reference, base);
    ASSERT_TRUE(url) << GetParam().reference;
    EXPECT_EQ(url->absoluteString(), GetParam().expected) << GetParam().reference;
}

INSTANTIATE_TEST_SUITE_P(
    Normal, URLResolveTest,
    testing::Values(ResolveCase{"g:h", "g:h"}, ResolveCase{"g", "http://a/b/c/g"},
                    ResolveCase{"./g", "http://a/b/c/g"}, ResolveCase{"g/", "http://a/b/c/g/"},
                    ResolveCase{"/g", "http://a/g"}, ResolveCase{"//g", "http://g"},
                    ResolveCase{"?y", "http://a/b/c/d;p?y"}, ResolveCase{"g?y", "http://a/b/c/g?y"},
                    ResolveCase{"#s", "http://a/b/c/d;p?q#s"}, ResolveCase{"g#s", "http://a/b/c/g#s"},
                    ResolveCase{"g?y#s", "http://a/b/c/g?y#s"}, ResolveCase{";x", "http://a/b/c/;x"},
                    ResolveCase{"g;x", "http://a/b/c/g;x"}, ResolveCase{"g;x?y#s", "http://a/b/c/g;x?y#s"},
                    ResolveCase{"", "http://a/b/c/d;p?q"}, ResolveCase{".", "http://a/b/c/"},
                    ResolveCase{"./", "http://a/b/c/"}, ResolveCase{"..", "http://a/b/"},
                    ResolveCase{"../", "http://a/b/"}, ResolveCase{"../g", "http://a/b/g"},
                    ResolveCase{"../..", "http://a/"}, ResolveCase{"../../", "http://a/"},
                    ResolveCase{"../../g", "http://a/g"}));

INSTANTIATE_TEST_SUITE_P(
    Abnormal, URLResolveTest,
    testing::Values(ResolveCase{"../../../g", "http://a/g"}, ResolveCase{"../../../../g", "http://a/g"},
                    ResolveCase{"/./g", "http://a/g"}, ResolveCase{"/../g", "http://a/g"},
                    ResolveCase{"g.", "http://a/b/c/g."}, ResolveCase{".g", "http://a/b/c/.g"},
                    ResolveCase{"g..", "http://a/b/c/g.."}, ResolveCase{"..g", "http://a/b/c/..g"},
                    ResolveCase{"./../g", "http://a/b/g"}, ResolveCase{"./g/.", "http://a/b/c/g/"},
                    ResolveCase{"g/./h", "http://a/b/c/g/h"}, ResolveCase{"g/../h", "http://a/b/c/h"},
                    ResolveCase{"g;x=1/./y", "http://a/b/c/g;x=1/y"},
                    ResolveCase{"g;x=1/../y", "http://a/b/c/y"},
                    ResolveCase{"g?y/./x", "http://a/b/c/g?y/./x"},
                    ResolveCase{"g?y/../x", "http://a/b/c/g?y/../x"},
                    ResolveCase{"g#s/./x", "http://a/b/c/g#s/./x"},
                    ResolveCase{"g#s/../x", "http://a/b/c/g#s/../x"}, ResolveCase{"http:g", "http:g"}));

TEST(URLTest, ResolutionEdgeCases) {
    URL base = *URL::URLWithString("http://h#frag");
    EXPECT_EQ(URL::URLWithString("", base)->absoluteString(), "http://h");
    EXPECT_EQ(URL::URLWithString("x", base)->absoluteString(), "http://h/x");
    EXPECT_EQ(URL::URLWithString("a b", base), nullopt);
    // A result path starting with "//" must not turn into an authority.
    URL opaque = *URL::URLWithString("s:/a/b");
    std::optional<URL> odd = URL::URLWithString("..//x", opaque);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->host(), nullopt);
    EXPECT_EQ(odd->absoluteString(), "s:/.//x");
    // Dot segments that consume a relative base's whole path name its folder.
    for (const auto& [reference, relativeBase] :
         {std::pair{".", "././"}, std::pair{"..", "a"}, std::pair{"./", "./"}}) {
        std::optional<URL> here = URL::URLWithString(reference, *URL::URLWithString(relativeBase));
        ASSERT_TRUE(here) << reference << " against " << relativeBase;
        EXPECT_EQ(here->absoluteString(), "./");
        EXPECT_EQ(URL::URLWithString(here->absoluteString()), here);
    }
}

// --- File URLs and path operations -----------------------------------------------------

TEST(URLTest, FileURLsEncodeWhatAPathCannotHoldAndPointAtTheRealFile) {
    testsupport::TempDir dir;
    std::string name = "100% sure? #1 caf\xC3\xA9;x.txt";
    std::ofstream(dir / name) << "content";
    URL url = URL::fileURLWithPath((dir / name).string());
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.absoluteString(), "file://" + percentEncode(dir.str(), CharacterSet::URLPathAllowed()) +
                                        "/100%25%20sure%3F%20%231%20caf%C3%A9%3Bx.txt");
    EXPECT_EQ(url.path(), (dir / name).string());
    EXPECT_TRUE(std::filesystem::exists(url.path()));
    EXPECT_EQ(url.lastPathComponent(), name);
    EXPECT_EQ(url.pathExtension(), "txt");
    EXPECT_EQ(URL::URLWithString(url.absoluteString()), url);
    // Bytes that are not UTF-8 survive the round trip.
    EXPECT_EQ(URL::fileURLWithPath("/tmp/\xFF").path(), "/tmp/\xFF");
}

TEST(URLTest, FileURLsForDirectoriesAndRelativePaths) {
    URL dir = URL::fileURLWithPath("/tmp", true);
    EXPECT_EQ(dir.absoluteString(), "file:///tmp/");
    EXPECT_EQ(dir.path(), "/tmp");
    EXPECT_TRUE(dir.hasDirectoryPath());
    EXPECT_EQ(URL::fileURLWithPath("/tmp/").absoluteString(), "file:///tmp/");
    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(URL::fileURLWithPath("rel/x").path(), cwd + "/rel/x");
    EXPECT_EQ(URL::fileURLWithPath("").path(), URL::fileURLWithPath(".").path());
    EXPECT_FALSE(URL::URLWithString("http://h/")->isFileURL());
    EXPECT_TRUE(URL::URLWithString("FILE:///x")->isFileURL());
}

TEST(URLTest, StandardizingResolvesDotSegmentsOfFileURLs) {
    URL messy = URL::fileURLWithPath("/tmp/a/../b/./c//d/");
    EXPECT_EQ(messy.URLByStandardizingPath().absoluteString(), "file:///tmp/b/c/d/");
    EXPECT_EQ(URL::fileURLWithPath("/../..").URLByStandardizingPath().absoluteString(), "file:///");
    // Two spellings of one file compare equal once standardised.
    URL parsed = *URL::URLWithString("file:///tmp/x/../a%20b");
    EXPECT_EQ(parsed.URLByStandardizingPath(), URL::fileURLWithPath("/tmp/./a b").URLByStandardizingPath());
    URL web = *URL::URLWithString("http://h/a/../b/./c?q#f");
    EXPECT_EQ(web.URLByStandardizingPath(), web);
    EXPECT_EQ(web.standardizedURL().absoluteString(), "http://h/b/c?q#f");
    EXPECT_EQ(URL::URLWithString("../a")->standardizedURL().absoluteString(), "../a");
}

TEST(URLTest, StandardizingResolvesSymbolicLinksOfTheExistingPart) {
    testsupport::TempDir dir;
    const std::string base = std::filesystem::canonical(dir.path()).string();
    const std::string real = base + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((real + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), (base + "/absolute-link").c_str()), 0);
    ASSERT_EQ(::symlink("real/sub", (base + "/relative-link").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (base + "/loop").c_str()), 0);
    const URL store = URL::fileURLWithPath(real + "/store.sqlite").URLByStandardizingPath();
    struct Case {
        std::string path;
        std::string expected;
    };
    for (const Case& c : {
             Case{base + "/absolute-link/store.sqlite", real + "/store.sqlite"},
             Case{base + "/relative-link/../store.sqlite",
                  real + "/store.sqlite"},  // ".." of the real folder
             Case{base + "/absolute-link/missing/../x", real + "/x"},
             Case{base + "/loop/x", base + "/loop/x"},  // a loop is left as it stands
         }) {
        EXPECT_EQ(URL::fileURLWithPath(c.path).URLByStandardizingPath().path(), c.expected) << c.path;
        EXPECT_EQ(plat::text::stringByResolvingSymlinksInPath(c.path), c.expected) << c.path;
    }
    EXPECT_EQ(URL::fileURLWithPath(base + "/absolute-link/store.sqlite").URLByStandardizingPath(), store);
    EXPECT_EQ(plat::text::stringByResolvingSymlinksInPath("a/./b/../c"), "a/c");  // relative: lexical only
}

TEST(URLTest, AppendingAndDeletingPathComponents) {
    URL web = *URL::URLWithString("http://h/a?q#f");
    EXPECT_EQ(web.URLByAppendingPathComponent("b c").absoluteString(), "http://h/a/b%20c?q#f");
    EXPECT_EQ(web.URLByAppendingPathComponent("/x/y?").absoluteString(), "http://h/a/x/y%3F?q#f");
    EXPECT_EQ(URL::URLWithString("http://h")->URLByAppendingPathComponent("x").absoluteString(),
              "http://h/x");
    URL dir = URL::fileURLWithPath("/tmp/", true);
    EXPECT_EQ(dir.URLByAppendingPathComponent("d", true).absoluteString(), "file:///tmp/d/");
    EXPECT_EQ(dir.URLByAppendingPathComponent("").absoluteString(), "file:///tmp/");

    EXPECT_EQ(URL::fileURLWithPath("/a/b/c").URLByDeletingLastPathComponent().absoluteString(),
              "file:///a/b/");
    EXPECT_EQ(URL::fileURLWithPath("/a/b/").URLByDeletingLastPathComponent().absoluteString(), "file:///a/");
    EXPECT_EQ(URL::fileURLWithPath("/a").URLByDeletingLastPathComponent().absoluteString(), "file:///");
    EXPECT_EQ(URL::fileURLWithPath("/").URLByDeletingLastPathComponent().absoluteString(), "file:///");
    EXPECT_EQ(URL::URLWithString("a")->URLByDeletingLastPathComponent().absoluteString(), "./");
    EXPECT_EQ(URL::URLWithString("../")->URLByDeletingLastPathComponent().absoluteString(), "../../");
    EXPECT_EQ(URL::URLWithString("http://h/")->lastPathComponent(), "/");
    EXPECT_EQ(URL::URLWithString("http://h")->lastPathComponent(), "");
}

TEST(URLTest, PathExtensions) {
    URL file = URL::fileURLWithPath("/a/b.tar.gz");
    EXPECT_EQ(file.pathExtension(), "gz");
    EXPECT_EQ(file.URLByDeletingPathExtension().absoluteString(), "file:///a/b.tar");
    EXPECT_EQ(URL::fileURLWithPath("/a/b/", true).URLByAppendingPathExtension("txt")->absoluteString(),
              "file:///a/b.txt/");
    EXPECT_EQ(URL::fileURLWithPath("/a/b").URLByAppendingPathExtension("x y")->absoluteString(),
              "file:///a/b.x%20y");
    EXPECT_EQ(URL::fileURLWithPath("/").URLByAppendingPathExtension("txt"), nullopt);
    EXPECT_EQ(file.URLByAppendingPathExtension("a/b"), nullopt);
    EXPECT_EQ(URL::fileURLWithPath("/a/.hidden").URLByDeletingPathExtension().absoluteString(),
              "file:///a/.hidden");
    EXPECT_EQ(URL::fileURLWithPath("/a.b/c").URLByDeletingPathExtension().absoluteString(), "file:///a.b/c");
    EXPECT_EQ(URL::fileURLWithPath("/a/.hidden").pathExtension(), "");
    EXPECT_EQ(URL::URLWithString("a/..")->URLByDeletingPathExtension().absoluteString(), "a/..");
}

// --- Percent-encoding ------------------------------------------------------------------

TEST(URLTest, PercentEncodingRoundTrips) {
    std::string text = "a b&c=d/\xC3\xA9?#%";
    auto encoded = stringByAddingPercentEncodingWithAllowedCharacters(text, CharacterSet::URLQueryAllowed());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, "a%20b&c=d/%C3%A9?%23%25");
    EXPECT_EQ(stringByRemovingPercentEncoding(*encoded), text);
    EXPECT_EQ(percentEncode("a:b@c&d=e+f/g?h", CharacterSet::URLQueryAllowed().removing(":#[]@!$&'()*+,;=")),
              "a%3Ab%40c%26d%3De%2Bf/g?h");
    // Byte-wise encoding never fails; the platform form refuses text that is not UTF-8.
    EXPECT_EQ(percentEncode("\xFF", CharacterSet::URLPathAllowed()), "%FF");
    EXPECT_EQ(stringByAddingPercentEncodingWithAllowedCharacters("\xFF", CharacterSet::URLPathAllowed()),
              nullopt);
}

TEST(URLTest, DecodingRefusesInvalidEscapesAndNonUTF8) {
    for (const char* bad : {"%", "%4", "%zz", "a%2", "%%41"}) {
        EXPECT_EQ(stringByRemovingPercentEncoding(bad), nullopt) << bad;
        EXPECT_EQ(percentDecode(bad), nullopt) << bad;
    }
    EXPECT_EQ(stringByRemovingPercentEncoding("%FF"), nullopt);
    EXPECT_EQ(percentDecode("%FF"), "\xFF");
    EXPECT_EQ(stringByRemovingPercentEncoding("%41%2f+"), "A/+");
}

TEST(URLTest, AllowedCharacterSetsMatchThePlatform) {
    auto members = [](const CharacterSet& set) {
        std::string out;
        for (int c = 0; c < 256; ++c) {
            if (set.contains(static_cast<unsigned char>(c)) && !isalnum(c))
                out += static_cast<char>(c);
        }
        return out;
    };
    EXPECT_EQ(members(CharacterSet::URLQueryAllowed()), "!$&'()*+,-./:;=?@_~");
    EXPECT_EQ(members(CharacterSet::URLFragmentAllowed()), "!$&'()*+,-./:;=?@_~");
    EXPECT_EQ(members(CharacterSet::URLPathAllowed()), "!$&'()*+,-./:=@_~");
    EXPECT_EQ(members(CharacterSet::URLHostAllowed()), "!$&'()*+,-.:;=[]_~");
    EXPECT_EQ(members(CharacterSet::URLUserAllowed()), "!$&'()*+,-.;=_~");
    EXPECT_EQ(members(CharacterSet::URLPasswordAllowed()), "!$&'()*+,-.;=_~");
    EXPECT_TRUE(CharacterSet::URLQueryAllowed().contains('z'));
    EXPECT_FALSE(CharacterSet("\xC3\xA9").contains(0xC3));
}

// --- Identity ----------------------------------------------------------------------------

TEST(URLTest, EqualityAndObjectWrapperGoByAbsoluteString) {
    URL a = *URL::URLWithString("http://h/a");
    EXPECT_EQ(a, *URL::URLWithString("http://h/a"));
    EXPECT_NE(a, *URL::URLWithString("HTTP://h/a"));
    std::unordered_set<URL> set{a, *URL::URLWithString("http://h/a"), *URL::URLWithString("http://h/b")};
    EXPECT_EQ(set.size(), 2u);

    auto object = URLObject::make(a);
    EXPECT_EQ(object->description(), "http://h/a");
    EXPECT_EQ(object->className(), "NSURL");
    EXPECT_TRUE(object->isEqual(*URLObject::make(*URL::URLWithString("http://h/a"))));
    EXPECT_FALSE(object->isEqual(*URLObject::make(*URL::URLWithString("http://h/b"))));
    EXPECT_FALSE(object->isEqual(Object()));
    EXPECT_EQ(object->hash(), URLObject::make(a)->hash());

    // Inside a Value it prints and compares like the platform's URL object.
    Value value(object);
    EXPECT_EQ(format("at %@", value), "at http://h/a");
    EXPECT_EQ(format("at %@", object), "at http://h/a");
    EXPECT_EQ(value, Value(URLObject::make(*URL::URLWithString("http://h/a"))));
    EXPECT_NE(value, Value(URLObject::make(*URL::URLWithString("http://h/b"))));
    EXPECT_EQ(value.asObjectOf<URLObject>()->url(), a);
}

}  // namespace
}  // namespace plat

namespace {

TEST(URLObjectArchiving, RoundTripsThroughAKeyedArchive) {
    auto url = plat::URL::URLWithString("https://user@example.com:8443/a%20b?q=1#frag");
    ASSERT_TRUE(url);
    plat::Value original(plat::URLObject::make(*url));
    auto data = plat::KeyedArchiver::archivedDataWithRootObject(plat::Array{original});
    ASSERT_TRUE(data.ok());
    auto back = plat::KeyedUnarchiver::unarchivedObjectWithData(*data);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    const plat::Value* element = (**back).at(0);
    ASSERT_NE(element, nullptr);
    auto decoded = element->asObjectOf<plat::URLObject>();
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->url().absoluteString(), url->absoluteString());
    EXPECT_TRUE(*element == original);
}

}  // namespace
