// libFuzzer target: the "versions" and "cdns" list readers over arbitrary text.
#include <vesk/psv_lists.h>

#include <cstddef>
#include <cstdint>

// Parses the same text as a versions list and as a CDN list, independently of each other, and
// looks up the "us" entry in each list that parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    if (veskPsvVersions* v = veskPsvVersionsCreate(text, size)) {
        veskPsvVersionsGetEntry(v, "us");
        veskPsvVersionsGetSeqNum(v);
        veskPsvVersionsDestroy(v);
    }
    if (veskPsvCdns* c = veskPsvCdnsCreate(text, size)) {
        // The region may be absent, so hosts are read only from an entry that was found.
        if (const veskPsvCdnsEntry* e = veskPsvCdnsGetEntry(c, "us"))
            for (uint32_t i = 0; i < e->HostCount; ++i) (void)e->Hosts[i][0];
        veskPsvCdnsDestroy(c);
    }
    return 0;
}
