// Reading pixels and the progress bar's fill from a device context: the screen's for the test,
// the bar's own window for the paint probe inside Sweepkit.
#pragma once

#include <windows.h>

#include <vector>

namespace sweepkit_test
{

// The pixels of a rectangle of the DC, as 32-bit values, top row first.
std::vector<DWORD> DcPixels(HDC hdc, const RECT& rect);

// The bar as the DC shows it, given the bar's outer rectangle in the DC's coordinates: how many
// pixels of its middle row inside the border are filled, and how many there are.
void ReadBarFill(HDC hdc, const RECT& bar, int& nFill, int& nWidth);

} // namespace sweepkit_test
