#include "ParameterSets.h"

#include "NumberFormat.h"
#include "ParamStep.h"

#include <cmath>

void saveParametersToXml (const ParameterList& parameters, juce::XmlElement& element)
{
    element.removeAllAttributes();

    for (auto* p : parameters)
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
            element.setAttribute (withId->paramID, qor::formatStateNumber ((double) p->getValue()));
}

void loadParametersFromXml (const juce::XmlElement& element, const ParameterList& parameters)
{
    const int count = parameters.size();

    for (int i = 0; i < count; ++i)
    {
        auto* p = parameters[i];
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);

        if (withId == nullptr)
            continue;

        const double current = (double) p->getValue();
        float v = qor::narrowToFloat (element.getDoubleAttribute (withId->paramID, current));

        if (! qor::isFiniteSetting (*p, v))
            v = (float) current;

        // Sets the value, then tells the parameter's and the processor's
        // listeners (the host among them) the index and the value.
        p->setValueNotifyingHost (v);
    }
}
