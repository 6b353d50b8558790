// The image cache, font checks, key maps and screen asset names.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gdk/gdk.h>

#include <climits>
#include <map>
#include <mutex>

#include "platform/Drawing.h"
#include "platform/bundle.h"

namespace platform {
namespace {

// The main bundle's resource of that name and type.
std::string DefaultLocator(const std::string& name, const std::string& type) {
    return bundle::ResourcePath(bundle::MainBundlePath(), name, type);
}

struct ImageCache {
    std::mutex mutex;
    std::map<std::string, Image*> images;
    ResourceLocator locator = nullptr;
};

// Made on first use and never destroyed: images outlive every screen.
ImageCache& Cache() {
    static ImageCache* cache = new ImageCache;
    return *cache;
}

struct CacheLock {
    explicit CacheLock(ImageCache& c) : lock(c.mutex) {}
    std::lock_guard<std::mutex> lock;
};

// 32-bit FNV-1a of a text: the asset names are matched by it.
uint32_t Fnv1a(const char* text, uint32_t h) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

Image* ReadImage(const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return new Image{surface, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
}

}  // namespace

const Image* LoadImage(const std::string& name) {
    ImageCache& cache = Cache();
    CacheLock lock(cache);
    auto it = cache.images.find(name);
    if (it != cache.images.end()) return it->second;
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string type = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    ResourceLocator locate = cache.locator ? cache.locator : DefaultLocator;
    Image* image = ReadImage(locate(base, type));
    cache.images.emplace(name, image);
    return image;
}

void SetImageResourceLocator(ResourceLocator locator) {
    ImageCache& cache = Cache();
    CacheLock lock(cache);
    cache.locator = locator;
}

void ResetImageCacheForTesting() {
    ImageCache& cache = Cache();
    CacheLock lock(cache);
    for (auto& [name, image] : cache.images) {
        if (!image) continue;
        cairo_surface_destroy(image->surface);
        delete image;
    }
    cache.images.clear();
}

bool IsValidFont(const std::string& familyName) {
    if (familyName.empty()) return false;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(familyName.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    bool found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

int32_t ConvertKeyCode(uint32_t keyval) {
    switch (keyval) {
        case GDK_KEY_Escape: return 0;
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab: return 1;
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter: return 2;
        case GDK_KEY_space: return 3;
        case GDK_KEY_Up: return 4;
        case GDK_KEY_Left: return 5;
        case GDK_KEY_Down: return 6;
        case GDK_KEY_Right: return 7;
        default: return -1;
    }
}

uint32_t ConvertKeyModifiers(uint32_t state) {
    uint32_t bits = 0;
    if (state & GDK_SHIFT_MASK) bits |= 1;
    if (state & GDK_SUPER_MASK) bits |= 2;
    if (state & GDK_MOD1_MASK) bits |= 4;
    if (state & GDK_CONTROL_MASK) bits |= 8;
    return bits;
}

const char* ConvertAssetName(const char* name) {
    constexpr uint32_t basis = 0x811C9DC5;
    uint32_t h = Fnv1a(name ? name : "", basis);
    static const struct {
        const char* name;
        const char* asset;
    } known[] = {{"bootstrap", "screen.bootstrap"}, {"install", "screen.install"}, {"splash", "screen.splash"},
                 {"interstitial", "screen.interstitial"}, {"options", "screen.options"}};
    for (const auto& k : known)
        if (Fnv1a(k.name, basis) == h) return k.asset;
    return "screen.error";
}

}  // namespace platform

#ifdef PARLON_SANITIZE
// fontconfig keeps its configuration and pattern caches for the life of the process without a
// pointer LeakSanitizer can follow; those are the library's own, not ours.
extern "C" const char* __lsan_default_suppressions() {
    // GIO keeps its session-bus and file-system monitors (the folder dialog's) until exit. GTK's
    // folder dialog, read by a screen reader, loses a few copied cell texts and sort keys of the
    // names in its file list.
    return "leak:libfontconfig.so\nleak:libgio-2.0.so\nleak:gtk_cell_area_apply_attributes\n"
           "leak:g_utf8_collate_key_for_filename\n";
}
#endif
