#pragma once

// The A-B comparison slot: one parameter set kept beside the live
// parameters. "Copy" (storeCurrent) stores the live set; "A-B" (swap)
// applies the stored set, notifying the host of every parameter, and keeps
// the previous live set instead. Memory only: neither host state nor presets.
//
// The store built before any parameter is registered starts empty (no
// attributes); a swap on an empty store sets every parameter to its own value
// and fills the store, so it acts like "Copy".
//
// Threads: message thread only. Allocates; takes no locks.

#include "ParameterSets.h"

namespace qor
{

class ABStore
{
public:
    // parametersToUse: the processor's list; not owned, must outlive the store.
    explicit ABStore (const ParameterList* parametersToUse);
    ~ABStore();

    void storeCurrent();
    void swap();

    // The stored set (its tag is "AB" until the first swap, then "Temp").
    const juce::XmlElement& getStored() const noexcept { return stored; }

private:
    const ParameterList* parameters;
    juce::XmlElement stored;

    JUCE_DECLARE_NON_COPYABLE (ABStore)
};

} // namespace qor
