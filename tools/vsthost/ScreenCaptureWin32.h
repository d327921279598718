#pragma once

// What the Windows screen shows in a rectangle, every window included, as a
// user sees it: rows of RGB bytes, top row first; empty when the pixels
// cannot be read. Used by the test host and the Windows editor probe.

#include <windows.h>

#include <cstddef>
#include <vector>

namespace vsthost
{
inline std::vector<unsigned char> captureScreenRgb (int left, int top, int width, int height)
{
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof (info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    HDC screen = GetDC (nullptr);
    HDC memory = CreateCompatibleDC (screen);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection (screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::vector<unsigned char> rgb;
    if (bitmap != nullptr && bits != nullptr)
    {
        HGDIOBJ old = SelectObject (memory, bitmap);
        BitBlt (memory, 0, 0, width, height, screen, left, top, SRCCOPY | CAPTUREBLT);
        GdiFlush();
        SelectObject (memory, old);

        const auto* bgra = static_cast<const unsigned char*> (bits);
        const std::size_t count = (std::size_t) width * (std::size_t) height;
        rgb.reserve (count * 3);
        for (std::size_t i = 0; i < count; ++i)
        {
            rgb.push_back (bgra[4 * i + 2]);
            rgb.push_back (bgra[4 * i + 1]);
            rgb.push_back (bgra[4 * i]);
        }
    }
    if (bitmap != nullptr)
        DeleteObject (bitmap);
    DeleteDC (memory);
    ReleaseDC (nullptr, screen);
    return rgb;
}
} // namespace vsthost
