// URL parsing and the turning of URLs and host lists into server lists.
#include <string>

#include "Ostrel/Web.h"

// The bytes before the first NUL are the URL and those after it the host names, so one input
// drives the parser and both kinds of server list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string url = input.substr(0, nul);
    // Without a NUL, npos + 1 would wrap to 0 and repeat the whole input as names.
    const std::string names = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    Package_URL::ParsedUrl parsed;
    parsed.Parse(url.c_str());
    std::string path;
    Ostrel::URL::ServerList list;
    list.AddRef();
    Ostrel::URL::BreakUrl(url, path, &list);
    list.FindArticle(url);
    Ostrel::URL::UrlToServerList plain(url);
    Ostrel::URL::UrlToServerList hosts(url, names);
    hosts.m_list->Sort();
    return 0;
}
