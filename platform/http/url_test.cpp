#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(URLs, PartsAsTheAddressWritesThem) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        std::optional<int> port;
        const char* path;
        const char* last;
        const char* extension;
        const char* display;
    };
    const Case cases[] = {
        {"https://cloud.example/a/b/disk.img", "https", "cloud.example", std::nullopt, "/a/b/disk.img", "disk.img",
         "img", "https://cloud.example/a/b/disk.img"},
        {"HTTP://127.0.0.1:8080/x.tar.gz", "HTTP", "127.0.0.1", 8080, "/x.tar.gz", "x.tar.gz", "gz",
         "http://127.0.0.1:8080/x.tar.gz"},
        {"http://[::1]:99/y", "http", "::1", 99, "/y", "y", "", "http://[::1]:99/y"},
        {"https://user:pw@host.example/d%20e.ipsw", "https", "host.example", std::nullopt, "/d e.ipsw", "d e.ipsw",
         "ipsw", "https://host.example/d%20e.ipsw"},
        {"https://host.example", "https", "host.example", std::nullopt, "/", "/", "", "https://host.example/"},
        {"https://host.example/folder/", "https", "host.example", std::nullopt, "/folder/", "folder", "",
         "https://host.example/folder/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->lastPathComponent(), c.last);
        EXPECT_EQ(url->pathExtension(), c.extension);
        EXPECT_EQ(url->displayString(), c.display);
    }
    EXPECT_TRUE(URL::parse("https://user:pw@host.example/x")->hasUserInfo());
    EXPECT_EQ(URL::parse("https://user:pw@host.example/x")->absoluteString(), "https://user:pw@host.example/x");
}

TEST(URLs, TextsThatAreNoAddress) {
    for (const char* text : {"", "not a url", "/absolute/path", "disk.img", "https://host .example/x", "://x",
                             "1http://x", "https://host.example/a b"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(URL::parse(text), std::nullopt);
    }
}

TEST(URLs, OnlyThreeLoopbackNamesMayBePlain) {
    EXPECT_TRUE(isLoopbackHTTPHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHTTPHost("localhost"));
    EXPECT_TRUE(isLoopbackHTTPHost("::1"));
    EXPECT_FALSE(isLoopbackHTTPHost("127.0.0.2"));
    EXPECT_FALSE(isLoopbackHTTPHost("LOCALHOST"));
    EXPECT_FALSE(isLoopbackHTTPHost(""));
}

}  // namespace
}  // namespace corvane::platform
