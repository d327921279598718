/*
 * Holds one saved parameter set: storeCurrent overwrites it with the live values, and swap
 * exchanges it with them.
 */
#include "ABStore.h"

namespace qor
{

namespace
{
const ParameterList noParameters;
}

ABStore::ABStore (const ParameterList* parametersToUse)
    : parameters (parametersToUse != nullptr ? parametersToUse : &noParameters)
    , stored ("AB")
{
    saveParametersToXml (*parameters, stored);
}

ABStore::~ABStore() = default;

void ABStore::storeCurrent()
{
    saveParametersToXml (*parameters, stored);
}

void ABStore::swap()
{
    juce::XmlElement current ("Temp");
    // This snapshot must be taken before the load below overwrites the live values it captures.
    saveParametersToXml (*parameters, current);
    loadParametersFromXml (stored, *parameters);
    stored = current;
}

} // namespace qor
