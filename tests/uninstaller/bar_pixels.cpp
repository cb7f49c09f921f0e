/*
 * Copies pixels out of a device context and measures a progress bar from them. ReadBarFill asks
 * DcPixels for one row through the middle of the bar and counts the coloured run at its left end.
 */
#include "bar_pixels.h"

#include <cstring>

namespace sweepkit_test
{

std::vector<DWORD> DcPixels(HDC hdc, const RECT& rect)
{
    int cx = rect.right - rect.left, cy = rect.bottom - rect.top;
    std::vector<DWORD> pixels(static_cast<size_t>(cx) * cy);
    HDC hMemory = CreateCompatibleDC(hdc);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = cx;
    // A negative height makes the bitmap top-down, so row 0 of the copy is the top row.
    info.bmiHeader.biHeight = -cy;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* pBits = nullptr;
    HBITMAP hBitmap = CreateDIBSection(hdc, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    if (hBitmap)
    {
        HGDIOBJ hOld = SelectObject(hMemory, hBitmap);
        BitBlt(hMemory, 0, 0, cx, cy, hdc, rect.left, rect.top, SRCCOPY);
        // GDI may batch the blit, so it is flushed before the bits are read directly.
        GdiFlush();
        memcpy(pixels.data(), pBits, pixels.size() * sizeof(DWORD));
        SelectObject(hMemory, hOld);
        DeleteObject(hBitmap);
    }
    DeleteDC(hMemory);
    return pixels;
}

void ReadBarFill(HDC hdc, const RECT& bar, int& nFill, int& nWidth)
{
    nFill = -1;
    nWidth = 0;
    if (bar.right - bar.left < 4)
        return;
    // The bar is filled from the left in a blue highlight colour; the empty part is grey or white.
    int y = (bar.top + bar.bottom) / 2;
    RECT row = {bar.left + 1, y, bar.right - 1, y + 1};
    std::vector<DWORD> pixels = DcPixels(hdc, row);
    // Blue is the low byte, red the third: 0x000078D7 gives 215 - 0, filled; the grey 0x00E6E6E6
    // gives 0, empty.
    auto filled = [](DWORD pixel) { return static_cast<int>(pixel & 0xFF) - static_cast<int>((pixel >> 16) & 0xFF) > 40; };
    nWidth = static_cast<int>(pixels.size());
    nFill = 0;
    while (nFill < nWidth && filled(pixels[nFill]))
        ++nFill;
}

} // namespace sweepkit_test
