#pragma once

// Waiting on JUCE's message loop for a condition, never for a fixed time: a
// loaded machine (sanitizers, parallel test processes) may take much longer
// than usual, and the tests must still see the same outcome.

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace qor::test
{
// Runs the message loop until the condition holds; false when it still does
// not after the timeout.
inline bool runUntil (const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds (20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

// Delivers every message queued so far, then the ones those queue, and so on
// for a few generations (a click posts its handler, which posts a change
// notification, which may post another). The queue is first in, first out:
// once a marker posted behind them arrives, they have been handled. A marker
// that never arrives is a test failure.
inline bool settle (int generations = 6)
{
    for (int i = 0; i < generations; ++i)
    {
        auto delivered = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([delivered]
                                         { *delivered = true; });
        if (! runUntil ([delivered]
                        { return delivered->load(); }))
        {
            ADD_FAILURE() << "the message loop did not deliver a posted message";
            return false;
        }
    }
    return true;
}

// Runs the message loop until a one-shot timer of the given period has fired,
// so that every timer due before it (the controls' 33 ms polls) has run too.
inline bool runTimersFor (int milliseconds)
{
    auto fired = std::make_shared<std::atomic<bool>> (false);
    juce::Timer::callAfterDelay (milliseconds, [fired]
                                 { *fired = true; });
    return runUntil ([fired]
                     { return fired->load(); }) &&
        settle();
}
} // namespace qor::test
