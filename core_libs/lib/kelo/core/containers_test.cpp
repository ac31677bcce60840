/*
 * Exercises the ordered map, dictionary, intrusive list and array from containers.h. The map is
 * checked against std::map as a reference model, with the same operations applied to both and the
 * results compared after each step. The other tests use small fixed sequences whose outcome can be
 * worked out by hand. Each test builds its own containers, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "kelo/core/containers.h"

namespace {

using Map = KeloOrderedMap<uintptr_t, int>;

// Keeps the order in which for_each visits, so comparing the result with a std::map's entries also
// checks that the walk is in ascending key order.
std::vector<std::pair<uintptr_t, int>> contents(Map& map) {
    std::vector<std::pair<uintptr_t, int>> all;
    map.for_each([&](uintptr_t key, int value) { all.emplace_back(key, value); });
    return all;
}

/* Random inserts and erases against std::map, checking the tree's invariants after every
 * change: exercises leaf and inner splits, borrowing from both sides, merges and the root
 * collapsing, for several key ranges (dense keys collide often, sparse ones rarely). */
class OrderedMapRandomTest : public ::testing::TestWithParam<uintptr_t> {};

TEST_P(OrderedMapRandomTest, MatchesReferenceMap) {
    const uintptr_t key_range = GetParam();
    // The fixed seed gives the same sequence on every run, so a failing step number can be
    // reproduced.
    std::mt19937 random(1234);
    Map map;
    std::map<uintptr_t, int> reference;
    for(int step = 0; step < 4000; step++) {
        uintptr_t key = random() % key_range;
        // About two thirds of the steps insert, so the tree tends to grow while erases are mixed
        // in.
        if(random() % 3 != 0) {
            bool inserted = map.insert(key, step);
            // emplace leaves an existing entry alone, so the value comparison below also requires
            // that a rejected insert keeps the older step number.
            bool expected = reference.emplace(key, step).second;
            ASSERT_EQ(inserted, expected) << "step " << step;
        } else {
            ASSERT_EQ(map.erase(key), reference.erase(key) == 1) << "step " << step;
        }
        map.validate();
        ASSERT_EQ(map.size(), reference.size());
        int* found = map.find(key);
        auto it = reference.find(key);
        ASSERT_EQ(found != nullptr, it != reference.end());
        if(found) {
            ASSERT_EQ(*found, it->second);
        }
    }
    std::vector<std::pair<uintptr_t, int>> expected(reference.begin(), reference.end());
    EXPECT_EQ(contents(map), expected);
    /* drain completely: the tree shrinks back to nothing */
    for(auto& [key, value] : reference) {
        // Only the map under test is erased from; the reference stays intact because the loop is
        // iterating over it.
        ASSERT_TRUE(map.erase(key));
        map.validate();
    }
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.erase(1));
}

// Range 8 holds at most 8 entries and keeps hitting duplicates; with 1u << 30 an erase rarely
// finds its key, so removals come mainly from the final drain.
INSTANTIATE_TEST_SUITE_P(KeyRanges, OrderedMapRandomTest, ::testing::Values(8, 64, 1000, 1u << 30));

TEST(OrderedMapTest, AscendingAndDescendingFills) {
    for(bool ascending : {true, false}) {
        Map map;
        for(uintptr_t i = 0; i < 300; i++) {
            // Ascending keys run 0 to 1196, descending ones 1200 down to 4, so new keys always
            // land at one end of the tree.
            uintptr_t key = ascending ? i * 4 : (300 - i) * 4;
            ASSERT_TRUE(map.insert(key, (int)i));
            map.validate();
        }
        EXPECT_FALSE(map.insert(ascending ? 0 : 4, 99)); /* duplicate: no change */
        EXPECT_EQ(map.size(), 300u);
        // Removes every second key (the multiples of 8), leaving 150 of 300.
        for(uintptr_t i = 0; i < 300; i += 2) ASSERT_TRUE(map.erase(ascending ? i * 4 : (300 - i) * 4));
        map.validate();
        EXPECT_EQ(map.size(), 150u);
    }
}

TEST(DictTest, TextKeysAreCopiedAndComparedByContent) {
    KeloDict<const char*, int, KeloDictTextTraits> dict;
    char name[16] = "intercom";
    *dict.get_or_insert(name) = 7;
    name[0] = 'X'; /* the dictionary holds its own copy */
    EXPECT_EQ(dict.find("Xntercom"), nullptr);
    ASSERT_NE(dict.find("intercom"), nullptr);
    EXPECT_EQ(*dict.find("intercom"), 7);

    /* many keys: growing keeps entries in place */
    int* first = dict.find("intercom");
    for(int i = 0; i < 100; i++) {
        std::string key = "record" + std::to_string(i);
        EXPECT_EQ(*dict.get_or_insert(key.c_str()), 0); /* new entries are zero */
        *dict.get_or_insert(key.c_str()) = i;
    }
    // Callers may hold a value pointer across later inserts; this fails if growth moves entries.
    EXPECT_EQ(dict.find("intercom"), first);
    EXPECT_EQ(dict.size(), 101u);
    EXPECT_EQ(*dict.find("record42"), 42);
    EXPECT_TRUE(dict.erase("record42"));
    EXPECT_FALSE(dict.erase("record42"));
    EXPECT_EQ(dict.find("record42"), nullptr);

    /* the walk visits every entry once */
    int visited = 0, sum = 0;
    dict.for_each([&](const char*, int& value) {
        visited++;
        sum += value;
    });
    EXPECT_EQ(visited, 100);
    // The records sum to 4950; adding 7 for intercom and subtracting the erased 42 gives 4915.
    EXPECT_EQ(sum, 7 + 99 * 100 / 2 - 42);
}

// The link lives inside the element, so the list works on the caller's own objects and returns
// pointers to them.
struct Element {
    int id;
    KeloListLink<Element> link;
};
using ElementList = KeloList<Element, &Element::link>;

std::vector<int> ids(const ElementList& list) {
    std::vector<int> all;
    for(Element* e = list.front(); e; e = ElementList::next(e)) all.push_back(e->id);
    return all;
}

TEST(ListTest, InsertRemoveAndOrder) {
    Element e[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    ElementList list;
    list.push_back(&e[1]);
    list.push_front(&e[0]);
    list.push_back(&e[3]);
    // The list holds 1, 2, 4 here, so this covers linking between two neighbours.
    list.insert_after(&e[1], &e[2]);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3, 4}));
    list.remove(&e[2]);
    EXPECT_FALSE(ElementList::is_linked(&e[2]));
    // Removing the tail must move back() to the previous element.
    list.remove(&e[3]);
    EXPECT_EQ(list.back(), &e[1]);
    EXPECT_EQ(list.pop_front(), &e[0]);
    EXPECT_EQ(ids(list), (std::vector<int>{2}));
    list.remove(&e[1]);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.pop_front(), nullptr);
}

TEST(ArrayTest, EraseKeepsOrder) {
    KeloArray<int> array;
    for(int i = 0; i < 20; i++) array.push_back(i);
    array.erase_at(0);
    // Indexes have already shifted by one: the array starts at 1, so index 5 holds 6. The last
    // erase then drops 19.
    array.erase_at(5);
    array.erase_at(array.size() - 1);
    std::vector<int> all;
    for(size_t i = 0; i < array.size(); i++) all.push_back(array.at(i));
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

}  // namespace
