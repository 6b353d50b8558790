#include "oc/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Counts blocks, so that tests see one allocation per URL and every release exactly once.
class CountingAllocator : public ocMemoryAllocator {
public:
    ~CountingAllocator() override { EXPECT_EQ(live, 0) << "blocks not released"; }
    using ocMemoryAllocator::Alloc;
    using ocMemoryAllocator::Realloc;
    void* Alloc(uint64_t size, uint64_t align) override {
        void* p = nullptr;
        if (posix_memalign(&p, align < 8 ? 8 : align, size ? size : 1) != 0) return nullptr;
        ++allocs;
        ++live;
        return p;
    }
    void* Realloc(void*, uint64_t, uint64_t) override { return nullptr; }
    void* ReallocInPlace(void*, uint64_t) override { return nullptr; }
    void Free(void* p) override {
        if (!p) return;
        --live;
        free(p);
    }
    int allocs = 0;
    int live = 0;
};

const char* const kAbsent = "<absent>";

std::string Part(const char* s) {
    return s ? s : kAbsent;
}

struct Parsed {
    const char* text;
    const char* scheme;
    const char* userInfo;
    const char* host;
    uint32_t port;
    const char* path;
    const char* query;
    const char* fragment;
};

const char* const A = kAbsent;

TEST(Url, ParsesIntoSevenParts) {
    const Parsed cases[] = {
        {"s://u@cdn:8080/a/b%20c?x=1&y=2#top", "s", "u", "cdn", 8080, "a/b c", "x=1&y=2", "top"},
        {"s://name:secret@cdn/", "s", "name:secret", "cdn", 0, "", A, A},
        {"box:8080/path", A, A, "box", 8080, "path", A, A},
        {"box:8080", A, A, "box", 8080, A, A, A},
        {"cdn1/path", A, A, "cdn1", 0, "path", A, A},
        {"/just/a/path", A, A, A, 0, "just/a/path", A, A},
        {"s://8080/x", A, A, "s", 8080, "x", A, A},
        {"s:8080/x", A, A, "s", 8080, "x", A, A},
        {"s://1:80/x", "s", A, "1", 80, "x", A, A},
        {"s://host", "s", A, "host", 0, A, A, A},
        {"s://host/", "s", A, "host", 0, "", A, A},
        {"s://host//a//b", "s", A, "host", 0, "a//b", A, A},
        {"s:///etc/hosts", "s", A, "", 0, "etc/hosts", A, A},
        {"s://", "s", A, "", 0, A, A, A},
        {"s://[fe80::1%25en0]:443/", "s", A, "fe80::1%en0", 443, "", A, A},
        {"s://[]/x", "s", A, "", 0, "x", A, A},
        {"s://host:80abc", "s", A, "host", 80, "abc", A, A},
        {"m:u@box", "m", "u", A, 0, "box", A, A},
        {"s://a b/c", "s", A, A, 0, "a b/c", A, A},
        {"s://host#frag", "s", A, "host", 0, A, A, "frag"},
        {"s://host?", "s", A, "host", 0, A, "", A},
        {"s://host/p?#", "s", A, "host", 0, "p", "", ""},
        {"s://h/p q?a b#c d", "s", A, "h", 0, "p q", "a b", "c d"},
        {"s://h/a%2fb?k=%26%3d", "s", A, "h", 0, "a/b", "k=&=", A},
        {"s://@h", "s", "", "h", 0, A, A, A},
        {"s://u%40x@h", "s", "u@x", "h", 0, A, A, A},
        {"s://h/x@y", "s", A, "h", 0, "x@y", A, A},
        {"  \t s://h", "s", A, "h", 0, A, A, A},
        {"", A, A, A, 0, A, A, A},
        {" \n ", A, A, A, 0, A, A, A},
        {"HTTPS://Host.Example:443", "HTTPS", A, "Host.Example", 443, A, A, A},
        {"s:", "s", A, A, 0, A, A, A},
        {":x", "", A, A, 0, "x", A, A},
        {"s://h:1", "s", A, "h", 1, A, A, A},
        {"s://h:65535/", "s", A, "h", 65535, "", A, A},
        {"s://h:+80/", "s", A, "h", 80, "", A, A},
    };
    CountingAllocator alloc;
    for (const Parsed& c : cases) {
        ocUrl url(alloc);
        ASSERT_TRUE(url.FromString(c.text)) << c.text;
        EXPECT_EQ(Part(url.Scheme()), c.scheme) << c.text;
        EXPECT_EQ(Part(url.UserInfo()), c.userInfo) << c.text;
        EXPECT_EQ(Part(url.Host()), c.host) << c.text;
        EXPECT_EQ(url.Port(), c.port) << c.text;
        EXPECT_EQ(Part(url.Path()), c.path) << c.text;
        EXPECT_EQ(Part(url.Query()), c.query) << c.text;
        EXPECT_EQ(Part(url.Fragment()), c.fragment) << c.text;
    }
}

TEST(Url, RejectsMalformedTextAndKeepsTheOldContents) {
    const char* bad[] = {
        "s://[::1",      "s://[%zz]/",  "s://host:0/", "s://host:65536/",    "s://host:/", "s://host:",
        "s://h/p?a=1/2", "s://h/p?a?b", "s://h/p#a#b", "s://h/p#a/b",        "s://h/a[b",  "s://h/a]b",
        "s://h/<x>",     "s://h/{x}",   "s://h/a|b",   "s://h/a^b",          "s://h/\"",   "s://h/a\\b",
        "s://h/100%",    "s://h/%4",    "s://h?%g0",   "s://h:99999999999/", "s://h:-1/",  "s://h/\x80",
    };
    CountingAllocator alloc;
    ocUrl url(alloc);
    ASSERT_TRUE(url.FromString("http://keep:1/me"));
    for (const char* text : bad) {
        EXPECT_FALSE(url.FromString(text)) << text;
        EXPECT_STREQ(url.Host(), "keep") << text;
        EXPECT_EQ(url.Port(), 1u);
        EXPECT_STREQ(url.Path(), "me");
    }
    EXPECT_FALSE(url.FromString(nullptr));
    EXPECT_EQ(alloc.live, 1);
}

// CDN server addresses as the CDN lists carry them.
const char* const kCdnServers[] = {
    "https://cdn.example.com:8080/tpr/product?fallback=1&strict=1&maxhosts=4",
    "http://us.cdn.example.net/tpr/data?maxhosts=2",
    "https://[2001:db8::7]:443/content?strict=0",
    "http://edge-1.example.org:80/a/b/c?fallback=1",
    "https://cdn.example.com/path%20with%20spaces?fallback=1&maxhosts=16",
    "http://cdn.example.com:8080",
    "http://cdn.example.com/",
    "https://user:pass@cdn.example.com:8443/x/y.z?strict=1#part",
    "http://cdn.example.com/?fallback=",
};

TEST(Url, CdnServersWriteBackUnchanged) {
    CountingAllocator alloc;
    for (const char* text : kCdnServers) {
        ocUrl url(alloc);
        ASSERT_TRUE(url.FromString(text)) << text;
        char buf[256];
        const size_t n = url.ToString(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n), text);
        EXPECT_EQ(strlen(buf), n);
        // A buffer exactly as long as the text gets no NUL; every smaller one a cut prefix.
        for (size_t size = 0; size <= n; ++size) {
            char cut[256];
            memset(cut, '#', sizeof cut);
            EXPECT_EQ(url.ToString(cut, size), n);
            EXPECT_EQ(std::string(cut, size), std::string(text, size));
            EXPECT_EQ(cut[size], '#');
        }
        EXPECT_EQ(url.ToString(nullptr, 0), n);
    }

    ocUrl url(alloc);
    ASSERT_TRUE(url.FromString(kCdnServers[0]));
    ocSpan<const char> v;
    ASSERT_TRUE(url.GetQueryParam("maxhosts", v));
    EXPECT_EQ(std::string(v.Data(), v.Size()), "4");
    ASSERT_TRUE(url.GetQueryParam("fallback", v));
    EXPECT_EQ(std::string(v.Data(), v.Size()), "1");
    EXPECT_FALSE(url.GetQueryParam("max", v));
    EXPECT_EQ(v.Data(), nullptr);
}

TEST(Url, ToStringOfSelectedParts) {
    CountingAllocator alloc;
    ocUrl url(alloc);
    ASSERT_TRUE(url.FromString("s://u@cdn:8080/a/b%20c?x=1&y=2#top"));
    char buf[128];
    url.ToString(buf, sizeof buf);
    EXPECT_STREQ(buf, "s://u@cdn:8080/a/b%20c?x=1&y=2#top");
    url.ToString(buf, sizeof buf, ocUrlPartHost | ocUrlPartPort);
    EXPECT_STREQ(buf, "//cdn:8080");
    url.ToString(buf, sizeof buf, ocUrlPartPath | ocUrlPartQuery);
    EXPECT_STREQ(buf, "/a/b%20c?x=1&y=2");
    EXPECT_EQ(url.ToString(buf, sizeof buf, 0), 0u);
    EXPECT_STREQ(buf, "");

    ocUrl parts(alloc, "a+b", "us:er", "fe80::1", 443, "p/q r", "k=v/w&=x=y&&", "f/g");
    url.ToString(buf, sizeof buf);
    parts.ToString(buf, sizeof buf);
    EXPECT_STREQ(buf, "a%2bb://us:er@[fe80::1]:443/p/q%20r?k=v%2fw&=x%3dy&&#f%2fg");
    ocUrl empty(alloc);
    EXPECT_EQ(empty.ToString(buf, sizeof buf), 0u);
    ocUrl portOnly(alloc, nullptr, nullptr, nullptr, 81);
    portOnly.ToString(buf, sizeof buf);
    EXPECT_STREQ(buf, "//:81");
}

TEST(Url, QueryParameters) {
    CountingAllocator alloc;
    ocUrl url(alloc);
    ASSERT_TRUE(url.FromString("s://h/?a&b=&&c=3&c=4&d=x%26e%3d1"));
    ocSpan<const char> v;
    EXPECT_TRUE(url.GetQueryParam("a", v));
    EXPECT_EQ(v.Data(), nullptr);
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_TRUE(url.GetQueryParam("b", v));
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_TRUE(url.GetQueryParam("c", v));
    EXPECT_EQ(std::string(v.Data(), v.Size()), "3");
    // The query is held decoded: escaped separators separate here.
    EXPECT_TRUE(url.GetQueryParam("d", v));
    EXPECT_EQ(std::string(v.Data(), v.Size()), "x");
    EXPECT_TRUE(url.GetQueryParam("e", v));
    EXPECT_EQ(std::string(v.Data(), v.Size()), "1");
    EXPECT_FALSE(url.GetQueryParam("z", v));

    ASSERT_TRUE(url.FromString("s://h/?c=345"));
    char buf[8];
    EXPECT_EQ(url.GetQueryParam(buf, 3, "c"), 3u);
    EXPECT_STREQ(buf, "34");
    EXPECT_EQ(url.GetQueryParam(buf, sizeof buf, "c"), 3u);
    EXPECT_STREQ(buf, "345");
    EXPECT_EQ(url.GetQueryParam(buf, sizeof buf, "x"), 0u);
    EXPECT_STREQ(buf, "");
    char untouched = '#';
    EXPECT_EQ(url.GetQueryParam(&untouched, 0, "c"), 3u);
    EXPECT_EQ(untouched, '#');
    ASSERT_TRUE(url.FromString("s://h/"));
    EXPECT_FALSE(url.GetQueryParam("c", v));
    EXPECT_EQ(url.GetQueryParam(buf, sizeof buf, "c"), 0u);
}

TEST(Url, CopyMoveAndCompare) {
    CountingAllocator a, b;
    ocUrl url(a);
    ASSERT_TRUE(url.FromString("s://u@h:9/p?q#f"));
    EXPECT_EQ(a.allocs, 1);

    ocUrl copy(url);
    EXPECT_EQ(a.allocs, 2);
    EXPECT_TRUE(copy == url);
    EXPECT_NE(copy.Host(), url.Host());
    ocUrl other(b, url);
    EXPECT_EQ(&other.Allocator(), &b);
    EXPECT_TRUE(other == url);

    ocUrl moved(std::move(copy));
    EXPECT_TRUE(moved == url);
    EXPECT_EQ(copy.Host(), nullptr);
    EXPECT_EQ(copy.Port(), 0u);
    EXPECT_EQ(a.live, 2);

    // A move over another allocator copies and leaves the source alone.
    ocUrl across(b, std::move(moved));
    EXPECT_TRUE(across == url);
    EXPECT_STREQ(moved.Host(), "h");
    ocUrl same(a, std::move(moved));
    EXPECT_EQ(moved.Host(), nullptr);

    ocUrl target(a);
    ASSERT_TRUE(target.FromString("x://y"));
    target = url;
    EXPECT_TRUE(target == url);
    target = target;
    EXPECT_TRUE(target == url);
    target = std::move(same);
    EXPECT_TRUE(target == url);
    ocUrl far(b);
    far = std::move(target);
    EXPECT_TRUE(far == url);
    EXPECT_TRUE(target == url);

    // No texts: the copy is empty.
    ocUrl noText(a, nullptr, nullptr, nullptr, 0);
    ocUrl noTextCopy(noText);
    EXPECT_EQ(noTextCopy.Host(), nullptr);

    // Absent and empty differ; the empty one is less.
    ocUrl withEmpty(a), withAbsent(a);
    ASSERT_TRUE(withEmpty.FromString("s://h/p#"));
    ASSERT_TRUE(withAbsent.FromString("s://h/p"));
    EXPECT_FALSE(withEmpty == withAbsent);
    EXPECT_TRUE(withEmpty < withAbsent);
    EXPECT_FALSE(withAbsent < withEmpty);
    EXPECT_FALSE(url < url);
    EXPECT_FALSE(url < other);
    ocUrl p80(a), p9(a), hostB(a);
    ASSERT_TRUE(p80.FromString("s://u@h:80/a"));
    ASSERT_TRUE(hostB.FromString("s://u@i:1/a"));
    EXPECT_TRUE(url < p80);
    EXPECT_TRUE(p80 < hostB);
    EXPECT_FALSE(hostB < p80);
    ocUrl upper(a);
    ASSERT_TRUE(upper.FromString("s://u@H:9/p?q#f"));
    EXPECT_FALSE(upper == url);

    EXPECT_TRUE(_ocAreUrlStringsEqual(nullptr, nullptr));
    EXPECT_FALSE(_ocAreUrlStringsEqual("", nullptr));
    EXPECT_FALSE(_ocIsUrlStringLessThan(nullptr, nullptr));
    EXPECT_TRUE(_ocIsUrlStringLessThan("zzz", nullptr));
    EXPECT_TRUE(_ocIsUrlStringLessThan("ab", "abc"));
    EXPECT_TRUE(_ocIsUrlStringLessThan("a", "\xe9"));

    url.Destroy();
    EXPECT_EQ(url.Host(), nullptr);
    EXPECT_EQ(url.ToString(nullptr, 0), 0u);
}

// libcurl's URL parser as an independent reading of well-formed URLs.
struct CurlParts {
    std::string scheme, user, host, port, path, query, fragment;
    bool hasQuery = false, hasFragment = false, hasUser = false;
};

bool CurlParse(const char* text, CurlParts& out) {
    CURLU* h = curl_url();
    if (curl_url_set(h, CURLUPART_URL, text, CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        curl_url_cleanup(h);
        return false;
    }
    auto get = [&](CURLUPart part, std::string& s, unsigned flags) {
        char* v = nullptr;
        if (curl_url_get(h, part, &v, flags) != CURLUE_OK) return false;
        s = v;
        curl_free(v);
        return true;
    };
    get(CURLUPART_SCHEME, out.scheme, 0);
    std::string password;
    out.hasUser = get(CURLUPART_USER, out.user, CURLU_URLDECODE);
    if (get(CURLUPART_PASSWORD, password, CURLU_URLDECODE)) out.user += ":" + password;
    get(CURLUPART_HOST, out.host, 0);
    get(CURLUPART_PORT, out.port, 0);
    get(CURLUPART_PATH, out.path, CURLU_URLDECODE);
    out.hasQuery = get(CURLUPART_QUERY, out.query, CURLU_URLDECODE);
    out.hasFragment = get(CURLUPART_FRAGMENT, out.fragment, CURLU_URLDECODE);
    curl_url_cleanup(h);
    return true;
}

TEST(Url, AgreesWithLibcurlOnWellFormedUrls) {
    std::vector<const char*> urls(std::begin(kCdnServers), std::end(kCdnServers));
    const char* more[] = {
        "https://cdn.example.com/tpr/product",
        "http://level3.cdn.example.net:8080/tpr/x?fallback=1",
        "http://user:secret@host.example:81/a/b%20c?x=1&y=2#top",
        "https://[::1]:8443/path",
        "http://10.0.0.1:65535/",
        "https://host.example/a//b/c.txt#frag",
        "https://host.example/~user/file-name_1.bin?q=a%26b",
        "http://host/?k=v",
        "ftp://files.example.com:21/pub/readme.txt",
        "https://a.example/%7Euser/x%2Fy?p=%20#f%20g",
        "http://h.example:1/",
        "custom+scheme://h.example/p",
        "http://u@h.example/",
    };
    urls.insert(urls.end(), std::begin(more), std::end(more));
    CountingAllocator alloc;
    for (const char* text : urls) {
        CurlParts c;
        ASSERT_TRUE(CurlParse(text, c)) << text;
        ocUrl url(alloc);
        ASSERT_TRUE(url.FromString(text)) << text;
        EXPECT_EQ(Part(url.Scheme()), c.scheme) << text;
        EXPECT_EQ(url.UserInfo() != nullptr, c.hasUser) << text;
        if (c.hasUser) {
            EXPECT_EQ(Part(url.UserInfo()), c.user) << text;
        }
        std::string host = c.host;
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        EXPECT_EQ(Part(url.Host()), host) << text;
        EXPECT_EQ(url.Port(), c.port.empty() ? 0u : (uint32_t)std::stoul(c.port)) << text;
        // libcurl keeps the leading slashes and reports "/" for no path.
        std::string path = c.path;
        path.erase(
            0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
        EXPECT_EQ(url.Path() ? url.Path() : "", path) << text;
        EXPECT_EQ(url.Query() != nullptr, c.hasQuery) << text;
        if (c.hasQuery) {
            EXPECT_EQ(Part(url.Query()), c.query) << text;
        }
        EXPECT_EQ(url.Fragment() != nullptr, c.hasFragment) << text;
        if (c.hasFragment) {
            EXPECT_EQ(Part(url.Fragment()), c.fragment) << text;
        }
    }
}

}  // namespace
