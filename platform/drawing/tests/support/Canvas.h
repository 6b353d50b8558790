// Headless drawing for tests: an ARGB image surface as the render target, pixel reads, and PNG
// fixtures written by python3 (write_png.py) into a folder of their own.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

#include "platform/Drawing.h"

namespace drawtest {

struct Pixel {
    uint8_t r, g, b, a;
};

class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Top-left pixel coordinates, as a viewer of the PNG sees them; colours un-premultiplied.
    Pixel At(int x, int y);
    // The smallest box of pixels whose alpha exceeds the threshold; false when none.
    bool InkBox(int& left, int& top, int& right, int& bottom, uint8_t threshold = 0);
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    cairo_t* Cairo() { return m_cr; }
    void Save(const std::string& path);

private:
    cairo_surface_t* m_surface;
    cairo_t* m_cr;
    platform::RenderTarget* m_target;
    int m_width, m_height;
};

// A temporary folder of fixtures, removed at the end; images are looked up there.
class Fixtures {
public:
    Fixtures();
    ~Fixtures();
    // Runs write_png.py; the file name is "<name>" inside the folder.
    void Png(const std::string& name, int width, int height, const std::string& kindAndColours);
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
};

}  // namespace drawtest
