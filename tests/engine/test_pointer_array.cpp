/*
 * Checks PointerArray, an ordered list of pointers kept in a byte buffer whose size is the count
 * times the pointer size. append returns the stored pointer, or null when growth fails. at and
 * removeAt give null or do nothing out of range, and removal shifts later entries down. freeAll
 * and deleteAll release the elements and empty the list but keep the buffer's capacity.
 * ScriptedHeap from the shared test support refuses allocations on demand.
 */
#include "ContainerTestSupport.h"
#include "PointerArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

using namespace qor::engine;
using namespace qor::test;

TEST (PointerArray, AppendAtAndRemoveKeepOrder)
{
    int items[5] = {};
    PointerArray<int> array;
    EXPECT_EQ (array.count(), 0);
    EXPECT_EQ (array.at (0), nullptr);
    array.removeAt (0); // nothing stored: nothing happens
    for (int& item : items)
        EXPECT_EQ (array.append (&item), &item);
    ASSERT_EQ (array.count(), 5);
    EXPECT_EQ (array.storage.size, 5 * static_cast<int> (sizeof (int*)));
    EXPECT_EQ (array.at (-1), nullptr);
    EXPECT_EQ (array.at (5), nullptr);

    array.removeAt (5);
    array.removeAt (-1);
    EXPECT_EQ (array.count(), 5);
    // Each removal shifts the rest down: [0,1,2,3,4] becomes [0,2,3,4], then [2,3,4], then [2,3].
    array.removeAt (1);
    array.removeAt (0);
    array.removeAt (2);
    ASSERT_EQ (array.count(), 2);
    EXPECT_EQ (array.at (0), &items[2]);
    EXPECT_EQ (array.at (1), &items[3]);
    // Removals leave the 4000-byte capacity in place.
    EXPECT_EQ (array.storage.allocatedBytes, 4000);
}

TEST (PointerArray, FailedGrowthLeavesArrayUnchanged)
{
    int a = 0;
    int b = 0;
    PointerArray<int> array;
    ScriptedHeap heap;
    heap.failEverything();
    EXPECT_EQ (array.append (&a), nullptr);
    EXPECT_EQ (array.count(), 0);

    heap.failMalloc = heap.failRealloc = false;
    for (int i = 0; i < 500; ++i) // fills the first 4000 bytes
        array.append (&a);
    heap.failEverything();
    // This append needs new room, so the refusal reaches it and the 500 existing entries survive.
    EXPECT_EQ (array.append (&b), nullptr);
    EXPECT_EQ (array.count(), 500);
    EXPECT_EQ (array.at (499), &a);
}

TEST (PointerArray, FreeAllAndDeleteAllEmptyTheArrayLastToFirst)
{
    PointerArray<void> blocks;
    blocks.freeAll(); // empty: nothing happens
    for (int i = 0; i < 3; ++i)
        blocks.append (std::malloc (16));
    blocks.freeAll();
    EXPECT_EQ (blocks.count(), 0);
    EXPECT_EQ (blocks.storage.allocatedBytes, 4000);

    // Static so the local struct's destructor can reach it without a capture.
    static std::vector<int> destroyed;
    struct Tracked
    {
        int id;
        ~Tracked() { destroyed.push_back (id); }
    };
    destroyed.clear();
    PointerArray<Tracked> objects;
    for (int i = 0; i < 4; ++i)
        objects.append (new Tracked { i });
    objects.deleteAll();
    EXPECT_EQ (objects.count(), 0);
    EXPECT_EQ (destroyed, (std::vector<int> { 3, 2, 1, 0 }));
    EXPECT_EQ (objects.storage.allocatedBytes, 4000);
}
