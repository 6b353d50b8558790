/*
 * Draws into an in-memory Cairo surface, reads its pixels back, and supplies PNG files for the
 * image loader to find. A Canvas builds surface, context and render target in that order and
 * releases them in reverse. Fixtures redirects the process-wide image locator to its own folder
 * through s_folder, so the latest one made decides where images are found.
 */
#include "support/Canvas.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace drawtest {
namespace {

std::string s_folder;

std::string Locate(const std::string& name, const std::string& type) {
    return s_folder + "/" + name + (type.empty() ? "" : "." + type);
}

}  // namespace

Canvas::Canvas(int width, int height) : m_width(width), m_height(height) {
    m_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    m_cr = cairo_create(m_surface);
    m_target = new platform::RenderTarget(m_cr, height);
}

Canvas::~Canvas() {
    delete m_target;
    cairo_destroy(m_cr);
    cairo_surface_destroy(m_surface);
}

Pixel Canvas::At(int x, int y) {
    cairo_surface_flush(m_surface);
    const uint8_t* data = cairo_image_surface_get_data(m_surface);
    int stride = cairo_image_surface_get_stride(m_surface);
    uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    uint8_t a = v >> 24;
    // Rounds to nearest: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 gives
    // 0 and avoids the division.
    auto un = [a](uint32_t c) { return uint8_t(a ? (c * 255 + a / 2) / a : 0); };
    return Pixel{un((v >> 16) & 255), un((v >> 8) & 255), un(v & 255), a};
}

bool Canvas::InkBox(int& left, int& top, int& right, int& bottom, uint8_t threshold) {
    // An inverted box, so the first inked pixel sets all four edges; with no ink, right stays -1.
    left = m_width, top = m_height, right = -1, bottom = -1;
    for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x)
            if (At(x, y).a > threshold) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    return right >= 0;
}

void Canvas::Save(const std::string& path) {
    cairo_surface_write_to_png(m_surface, path.c_str());
}

Fixtures::Fixtures() {
    char tmpl[] = "/tmp/parlon-drawing-XXXXXX";
    m_folder = mkdtemp(tmpl);
    s_folder = m_folder;
    platform::SetImageResourceLocator(Locate);
    platform::ResetImageCacheForTesting();
}

Fixtures::~Fixtures() {
    // Frees the cached images: pointers from LoadImage must not be used after this.
    platform::ResetImageCacheForTesting();
    platform::SetImageResourceLocator(nullptr);
    std::filesystem::remove_all(m_folder);
}

void Fixtures::Png(const std::string& name, int width, int height, const std::string& kindAndColours) {
    static const std::string script = DRAWING_TEST_DIR "/write_png.py";
    // The last argument stays unquoted so that the shell splits "solid ff0000ff" into two.
    std::string cmd = "python3 '" + script + "' '" + m_folder + "/" + name + "' " + std::to_string(width) + " " +
                      std::to_string(height) + " " + kindAndColours;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

}  // namespace drawtest
