#include "BlockQueue.h"

#include "AllocHook.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qor::engine
{
BlockQueue::~BlockQueue()
{
    blocks.freeAll();
    spareBlocks.freeAll();
}

BlockQueue::Block* BlockQueue::addBlock (Block* block)
{
    return blocks.append (block);
}

void BlockQueue::retire (Block* block)
{
    if (maxSpareBlocks < 0 || spareBlocks.count() < maxSpareBlocks)
    {
        if (spareBlocks.append (block) != nullptr)
            return;
    }
    // Over the limit, or the spare list cannot grow: give the block back.
    std::free (block);
}

void* BlockQueue::append (const void* source, int numBytes)
{
    if (numBytes < 1 || queuedBytes > INT32_MAX - numBytes)
        return nullptr;

    Block* block = blocks.at (blocks.count() - 1);
    if (block == nullptr || static_cast<std::int64_t> (block->used) + numBytes > block->capacity)
    {
        block = nullptr;
        const int lastSpare = spareBlocks.count() - 1;
        if (Block* spare = spareBlocks.at (lastSpare))
        {
            spareBlocks.removeAt (lastSpare);
            if (spare->capacity >= numBytes)
            {
                spare->used = 0;
                if (addBlock (spare) == nullptr)
                {
                    // Cannot fail: the spare list just gave up that slot.
                    spareBlocks.append (spare);
                    return nullptr;
                }
                block = spare;
            }
            else
            {
                std::free (spare);
            }
        }

        if (block == nullptr)
        {
            const std::int32_t capacity = std::max (numBytes, blockSize);
            block = static_cast<Block*> (engineMalloc (sizeof (Block) + static_cast<std::size_t> (capacity)));
            if (block == nullptr)
                return nullptr;
            block->capacity = capacity;
            block->used = 0;
            if (addBlock (block) == nullptr)
            {
                std::free (block);
                return nullptr;
            }
        }
    }

    unsigned char* destination = block->payload() + block->used;
    if (source != nullptr)
        std::memcpy (destination, source, static_cast<std::size_t> (numBytes));
    else
        std::memset (destination, 0, static_cast<std::size_t> (numBytes));
    block->used += numBytes;
    queuedBytes += numBytes;
    return destination;
}

void BlockQueue::consume (int numBytes)
{
    // A negative count would make `queuedBytes` claim bytes that are not
    // there, so it reads nothing.
    if (numBytes < 0)
        numBytes = 0;

    std::int64_t offset = static_cast<std::int64_t> (readOffset) + numBytes;
    queuedBytes = static_cast<std::int32_t> (std::max<std::int64_t> (0, static_cast<std::int64_t> (queuedBytes) - numBytes));

    for (;;)
    {
        Block* first = blocks.at (0);
        if (first == nullptr)
        {
            offset = 0;
            break;
        }
        if (offset < first->used)
            break;
        offset -= first->used;
        blocks.removeAt (0);
        retire (first);
    }
    readOffset = static_cast<std::int32_t> (offset);
}

int BlockQueue::copyTo (void* destination, int numBytes) const
{
    if (numBytes < 1 || destination == nullptr)
        return 0;

    auto* out = static_cast<unsigned char*> (destination);
    int copied = 0;
    std::int64_t position = readOffset;
    const int numBlocks = blocks.count();
    for (int i = 0; i < numBlocks && copied < numBytes; ++i)
    {
        const Block* block = blocks.at (i);
        if (position >= block->used)
        {
            position -= block->used;
            continue;
        }
        const int chunk = static_cast<int> (std::min<std::int64_t> (block->used - position, numBytes - copied));
        std::memcpy (out + copied, block->payload() + position, static_cast<std::size_t> (chunk));
        copied += chunk;
        position = 0;
    }
    return copied;
}

void BlockQueue::clear()
{
    // Last to first, so that the next append reuses the block that was first.
    for (int i = blocks.count() - 1; i >= 0; --i)
    {
        Block* block = blocks.at (i);
        blocks.removeAt (i);
        retire (block);
    }
    readOffset = 0;
    queuedBytes = 0;
}

bool BlockQueue::reserve (int maxQueuedBytes, int maxAppendBytes)
{
    if (maxQueuedBytes < 1 || maxAppendBytes < 1)
        return true;
    // A block is closed only when the next append does not fit, so each
    // holds at least f = capacity - maxAppendBytes + 1 bytes; only the first
    // block in use (partly read) and the last (partly written) may hold less,
    // but at least a byte each. So k blocks in use hold at least
    // (k - 2) f + 2 unread bytes: k <= ceil(maxQueuedBytes / f) + 1.
    const std::int64_t capacity = std::max<std::int64_t> (blockSize, 2 * static_cast<std::int64_t> (maxAppendBytes));
    if (capacity > INT32_MAX - static_cast<std::int64_t> (sizeof (Block)))
        return false;
    const std::int64_t filled = capacity - maxAppendBytes + 1;
    const std::int64_t needed = (maxQueuedBytes + filled - 1) / filled + 1;

    for (int i = spareBlocks.count() - 1; i >= 0; --i)
    {
        Block* spare = spareBlocks.at (i);
        if (spare->capacity < capacity)
        {
            spareBlocks.removeAt (i);
            std::free (spare);
        }
    }
    bool complete = true;
    while (complete && blocks.count() + spareBlocks.count() < needed)
    {
        auto* block = static_cast<Block*> (engineMalloc (sizeof (Block) + static_cast<std::size_t> (capacity)));
        if (block == nullptr)
        {
            complete = false;
            break;
        }
        block->capacity = static_cast<std::int32_t> (capacity);
        block->used = 0;
        if (spareBlocks.append (block) == nullptr)
        {
            std::free (block);
            complete = false;
        }
    }
    complete = blocks.storage.reserve (static_cast<int> (needed) * static_cast<int> (sizeof (Block*))) && complete;
    complete = spareBlocks.storage.reserve (static_cast<int> (needed) * static_cast<int> (sizeof (Block*))) && complete;
    for (int i = 0; i < spareBlocks.count(); ++i)
    {
        Block* spare = spareBlocks.at (i);
        std::memset (spare->payload(), 0, static_cast<std::size_t> (spare->capacity));
    }
    return complete;
}
} // namespace qor::engine
