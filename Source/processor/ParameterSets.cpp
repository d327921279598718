#include "ParameterSets.h"

#include "NumberFormat.h"
#include "ParamStep.h"

namespace qor
{

namespace
{

bool isXmlNameStart (juce::juce_wchar c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool isXmlName (const juce::String& s) noexcept
{
    if (s.isEmpty() || ! isXmlNameStart (s[0]))
        return false;

    for (auto c : s)
        if (! (isXmlNameStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;

    return true;
}

} // namespace

void saveParametersToXml (const ParameterList& parameters, juce::XmlElement& element)
{
    element.removeAllAttributes();

    for (auto* p : parameters)
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
        {
            jassert (isXmlName (withId->paramID));

            if (isXmlName (withId->paramID))
                element.setAttribute (withId->paramID, formatStateNumber ((double) p->getValue()));
        }
    }
}

void applyParametersFromXml (const juce::XmlElement& element, const ParameterList& parameters, bool notifyHost)
{
    const int count = parameters.size();

    for (int i = 0; i < count; ++i)
    {
        auto* p = parameters[i];
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);

        if (withId == nullptr)
            continue;

        // Read before the attribute: a missing one sets the value it has.
        const float current = p->getValue();
        float v = current;
        bool keep = false;

        if (element.hasAttribute (withId->paramID))
        {
            const auto read = narrowToFloat (readLeadingNumber (element.getStringAttribute (withId->paramID)));

            if (isFiniteSetting (*p, read))
                v = read;
            else
                keep = true;
        }

        // The readers differ here, as the host expects of each: the A-B slot
        // and the presets report every parameter to the host (so a kept value
        // is set and reported again), while a restored host state reports
        // nothing and leaves a kept parameter untouched.
        if (notifyHost)
            p->setValueNotifyingHost (v); // then tells the processor's listeners, the host among them
        else if (! keep)
            p->setValue (v);
    }
}

void loadParametersFromXml (const juce::XmlElement& element, const ParameterList& parameters)
{
    applyParametersFromXml (element, parameters, true);
}

} // namespace qor
