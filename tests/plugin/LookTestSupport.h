#pragma once

// Shared by the custom look's tests: the fixture that makes a fresh look the
// desktop default, and pixel helpers (the knob angles are the editor's, in
// EditorTestSupport.h).

#include "BinaryData.h"
#include "CustomLook.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>

namespace qor::test
{

class CustomLookTest : public ::testing::Test
{
protected:
    CustomLookTest()
    {
        juce::Desktop::getInstance().setDefaultLookAndFeel (&look);
        // Faces cached while another look was the default would hide ours.
        juce::Typeface::clearTypefaceCache();
    }

    juce::ScopedJuceInitialiser_GUI gui;
    CustomLook look;
};

// Pixel helpers. Components here draw into software images; getPixelAt
// returns unpremultiplied colours.
inline int alphaAt (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y).getAlpha();
}

inline juce::Rectangle<int> opaqueBounds (const juce::Image& image, int minAlpha)
{
    int x0 = image.getWidth(), y0 = image.getHeight(), x1 = -1, y1 = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (alphaAt (image, x, y) >= minAlpha)
            {
                x0 = std::min (x0, x);
                y0 = std::min (y0, y);
                x1 = std::max (x1, x);
                y1 = std::max (y1, y);
            }
    return x1 < 0 ? juce::Rectangle<int>() : juce::Rectangle<int> (x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

// Alpha-weighted centroid of the pixels whose alpha reaches minAlpha, within
// the ring rMin..rMax about (cx, cy).
inline juce::Point<double> alphaCentroid (const juce::Image& image, double cx, double cy, double rMin, double rMax,
                                          int minAlpha)
{
    double sx = 0, sy = 0, sw = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            const double r = std::sqrt (dx * dx + dy * dy);
            const int a = alphaAt (image, x, y);
            if (r >= rMin && r <= rMax && a >= minAlpha)
            {
                sx += a * (x + 0.5);
                sy += a * (y + 0.5);
                sw += a;
            }
        }
    return sw > 0 ? juce::Point<double> (sx / sw, sy / sw) : juce::Point<double> (cx, cy);
}

inline double angleDifference (double a, double b)
{
    return std::remainder (a - b, 2.0 * pi);
}

} // namespace qor::test
