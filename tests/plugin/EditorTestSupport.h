#pragma once

// Shared by the editor tests: the framework's GUI environment, a processor
// whose look is the desktop default, and pixel helpers.
//
// The processor owns the plug-in's look once it has the member `customLook`;
// until then a stand-in look, constructed and made the default just before
// the processor, plays its part.

#include "CustomLook.h"
#include "Editor.h"
#include "Processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace editortest
{

template <typename P, typename = void>
struct OwnsLook : std::false_type
{
};

template <typename P>
struct OwnsLook<P, std::void_t<decltype (std::declval<P&>().customLook)>> : std::true_type
{
};

// One plug-in instance as a host has it: the look, the processor, and an
// editor while the window is open.
class Instance
{
public:
    Instance()
    {
        if constexpr (! OwnsLook<Processor>::value)
        {
            standInLook = std::make_unique<qor::CustomLook>();
            juce::Desktop::getInstance().setDefaultLookAndFeel (standInLook.get());
        }
        processor = std::make_unique<Processor>();
    }

    ~Instance()
    {
        editor.reset();
        processor.reset();
        standInLook.reset();
    }

    qor::CustomLook* look() { return lookOf (*processor); }

    Editor& open()
    {
        editor = std::make_unique<Editor> (*processor);
        return *editor;
    }

    void close() { editor.reset(); }

    std::unique_ptr<qor::CustomLook> standInLook;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;

private:
    template <typename P>
    qor::CustomLook* lookOf (P& p)
    {
        if constexpr (OwnsLook<P>::value)
            return &p.customLook;
        else
            return standInLook.get();
    }
};

inline int channelDifference (juce::Colour a, juce::Colour b)
{
    return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen())
           + std::abs (a.getBlue() - b.getBlue());
}

// Normalised value of each parameter, by index.
inline void setParameters (Processor& processor, float bypass, float type, float mix, float gain)
{
    const auto& params = processor.getParameters();
    params[0]->setValue (bypass);
    params[1]->setValue (type);
    params[2]->setValue (mix);
    params[3]->setValue (gain);
}

} // namespace editortest
