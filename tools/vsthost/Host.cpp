// vsthost's host side: its state, the audioMaster callback that answers the
// plug-in, and waiting as a host's user-interface thread waits.

#include "Host.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vsthost
{

HostState host;
std::vector<ScheduledSet> scheduledSets;

VstIntPtr VSTCALLBACK audioMaster (AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt)
{
    // With trace on, every call is printed before it is answered, and it goes to stderr so it
    // stays apart from the key=value lines the Instance prints to stdout.
    if (host.trace)
        std::fprintf (stderr, "audioMaster(%p, %d, %d, %" PRIdPTR ", %p, %g)\n", (void*) effect, opcode, index,
                      (std::intptr_t) value, ptr, (double) opt);

    switch (opcode)
    {
        case audioMasterVersion:
            return host.version;
        case audioMasterCurrentId:
            // This is the calling effect's own ID, or 0 when the callback comes with a null
            // effect, as it can before the entry point has returned one.
            return effect != nullptr ? effect->uniqueID : 0;
        case audioMasterIdle:
            return 0;
        // Automation and edit gestures are only counted, so a run can report how many the plug-in
        // sent.
        case audioMasterAutomate:
            ++host.automateCount;
            return 0;
        case audioMasterBeginEdit:
            ++host.beginEditCount;
            return 0;
        case audioMasterEndEdit:
            ++host.endEditCount;
            return 0;
        // Returns the address of the global timeInfo, so the pointer outlives the call, and each
        // call overwrites it. Only tempo (120) and 4/4 are flagged valid; every other field keeps
        // its zero from value-initialisation.
        case audioMasterGetTime:
            host.timeInfo.sampleRate = host.sampleRate;
            host.timeInfo.tempo = 120.0;
            host.timeInfo.timeSigNumerator = 4;
            host.timeInfo.timeSigDenominator = 4;
            host.timeInfo.flags = kVstTempoValid | kVstTimeSigValid;
            return (VstIntPtr) &host.timeInfo;
        case audioMasterGetSampleRate:
            // Returned as an integer, so 44100.0 answers 44100 and any fraction is dropped.
            return (VstIntPtr) host.sampleRate;
        case audioMasterGetBlockSize:
            return host.blockSize;
        case audioMasterGetCurrentProcessLevel:
            return host.processLevel;
        case audioMasterGetVendorString:
            // The string is written only when a buffer is passed; the call reports 1 either way.
            if (ptr != nullptr)
                std::strcpy ((char*) ptr, "kvo");
            return 1;
        case audioMasterGetProductString:
            if (ptr != nullptr)
                std::strcpy ((char*) ptr, "vsthost");
            return 1;
        case audioMasterGetVendorVersion:
            return 1;
        case audioMasterCanDo:
            return 0; // no optional host features, window resizing included
        // Every opcode not answered above, listed or not, is only counted and answered with 0.
        case audioMasterUpdateDisplay:
        case audioMasterIOChanged:
        case audioMasterSizeWindow:
        case audioMasterWantMidi:
        default:
            ++host.otherCallbacks;
            return 0;
    }
}

std::string quoteFourCC (VstInt32 id)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        // Bytes go highest first, so 0x41424344 gives "ABCD". char may be signed, and then bytes
        // of 128 and above are negative, fail the range test and become '?'.
        const char c = (char) ((id >> shift) & 0xff);
        s.push_back (c >= 32 && c < 127 ? c : '?');
    }
    return s;
}

// Waits ms. On Windows the thread that created the plug-in is its message
// thread: JUCE's timers and async calls arrive as window messages there, so
// the wait dispatches them, as a host's user-interface thread does.
void hostWait (double ms)
{
#ifdef _WIN32
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli> (ms);
    for (;;)
    {
        MSG msg;
        // Pending messages are dispatched before the deadline is checked, so even a wait of 0 ms
        // handles what is queued.
        while (PeekMessageA (&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&msg);
            DispatchMessageA (&msg);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - now).count();
        // Sleeps until input arrives or the remaining time runs out. Waiting at least 1 ms keeps a
        // remainder under 1 ms, truncated to 0, from spinning.
        MsgWaitForMultipleObjects (0, nullptr, FALSE, (DWORD) std::max<long long> (1, (long long) left), QS_ALLINPUT);
    }
#else
    // Elsewhere this is a plain sleep and no events are handled.
    std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (ms));
#endif
}

int processingBlockSize()
{
    // The order is processBlockSize if positive, else blockSize if positive, else 1024. With
    // processBlockSize 0 and blockSize 512 the result is 512.
    if (host.processBlockSize > 0)
        return host.processBlockSize;
    return host.blockSize > 0 ? host.blockSize : 1024;
}

} // namespace vsthost
