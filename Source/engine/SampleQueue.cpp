#include "SampleQueue.h"

#include <cstring>

namespace qor::engine
{
void* SampleQueue::append (const void* source, int numBytes)
{
    if (numBytes < 1)
        return nullptr;

    // Everything read: start again at the front, so that no byte read earlier
    // can become unread again, even when the growth below fails.
    if (readPosition >= storage.size)
    {
        readPosition = 0;
        storage.resize (0, false);
    }

    const int writeEnd = storage.size;
    const std::int64_t wanted = static_cast<std::int64_t> (writeEnd) + numBytes;
    if (wanted > INT32_MAX)
        return nullptr;
    storage.resize (static_cast<int> (wanted), false);
    if (storage.size != wanted)
        return nullptr;

    unsigned char* destination = storage.data + writeEnd;
    if (source != nullptr)
        std::memcpy (destination, source, static_cast<std::size_t> (numBytes));
    return destination;
}

void SampleQueue::consume (int numBytes)
{
    std::int64_t position = static_cast<std::int64_t> (readPosition) + numBytes;
    if (position < 0)
        position = 0;
    if (position > storage.size)
        position = storage.size;
    readPosition = static_cast<std::int32_t> (position);

    // More than half read: move the unread rest to the front. Doing this only
    // past the half keeps the cost amortised constant per byte.
    if (readPosition > storage.size / 2)
    {
        const int unread = storage.size - readPosition;
        if (unread > 0)
            std::memmove (storage.data, storage.data + readPosition, static_cast<std::size_t> (unread));
        storage.resize (unread, false);
        readPosition = 0;
    }
}

void* SampleQueue::readPointer()
{
    if (readPosition < 0 || readPosition >= storage.size)
        return nullptr;
    return storage.data + readPosition;
}

const void* SampleQueue::readPointer() const
{
    return const_cast<SampleQueue*> (this)->readPointer();
}

int SampleQueue::available() const
{
    return storage.size - readPosition;
}

void SampleQueue::clear()
{
    readPosition = 0;
    storage.resize (0, false);
}
} // namespace qor::engine
