#pragma once

// A first-in-first-out queue of bytes in a chain of heap blocks.
//
// - Sizes and offsets are bytes. The bytes of one append always lie together
//   in one block; blocks hold at least `blockSize` (65472) payload bytes, so
//   a block with its 8-byte header takes 65480 bytes.
// - Appends never move queued data. A fully read block is retired to
//   `spareBlocks` and reused by a later append, so at a steady block size the
//   queue stops allocating after the first blocks.
// - append() returns null and queues nothing when a block or a list entry
//   cannot be allocated. copyTo() reads without consuming.
// - `queuedBytes` is the number of unread bytes; callers read it directly.
// - No locks; one thread at a time. Never copied.

#include "PointerArray.h"

#include <cstdint>

namespace qor::engine
{
class BlockQueue
{
public:
    // One heap allocation of 8 + capacity bytes: this header, then the payload.
    struct Block
    {
        std::int32_t capacity; // payload bytes allocated
        std::int32_t used;     // payload bytes written so far

        unsigned char* payload() { return reinterpret_cast<unsigned char*> (this) + sizeof (Block); }
        const unsigned char* payload() const { return reinterpret_cast<const unsigned char*> (this) + sizeof (Block); }
    };

    BlockQueue() = default;
    ~BlockQueue();
    BlockQueue (const BlockQueue&) = delete;
    BlockQueue& operator= (const BlockQueue&) = delete;

    // Appends numBytes bytes copied from source, or zeros when source is null.
    // Returns where they were written, or null (nothing queued) when
    // numBytes < 1 or memory runs out.
    void* append (const void* source, int numBytes);

    // Marks numBytes bytes as read (a negative count reads nothing) and
    // retires the blocks read completely.
    void consume (int numBytes);

    // Copies up to numBytes unread bytes, in queue order, without consuming
    // them. Returns the count copied (0 when numBytes < 1).
    int copyTo (void* destination, int numBytes) const;

    // Retires every block; nothing is left unread.
    void clear();

    // Off the audio thread: holds enough blocks, each written once, that
    // appends of up to maxAppendBytes with at most maxQueuedBytes unread need
    // no allocation and touch no fresh pages. Spares too small for that are
    // replaced. Returns false when memory ran out (what could be had stays).
    bool reserve (int maxQueuedBytes, int maxAppendBytes);

    // Appends block to `blocks`; returns it, or null when the list cannot grow.
    Block* addBlock (Block* block);

    PointerArray<Block> blocks;
    PointerArray<Block> spareBlocks;
    std::int32_t readOffset = 0;
    std::int32_t queuedBytes = 0;
    std::int32_t blockSize = 65472;
    std::int32_t maxSpareBlocks = -1;

private:
    void retire (Block* block);
};

static_assert (sizeof (BlockQueue::Block) == 8, "a block's header is two 32-bit fields");
} // namespace qor::engine
