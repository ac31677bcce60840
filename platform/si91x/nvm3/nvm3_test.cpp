/* The NVM3 store on the default instance over the board's flash: object semantics, repacking,
 * and a power failure at every flash write of a scripted sequence. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "nvm3.h"
#include "si91x_nwp.h"
#include "sim_board.h"

namespace {

// Depth moves between 0 and 1 only while the store pairs its calls; the two hooks below check it
// on each side, and the first test checks that it ends at 0.
int lock_depth = 0;
int lock_entries = 0;

}  // namespace

/* The firmware's lock hooks, as a check that every call brackets its work once. */
extern "C" void nvm3_lockBegin(void) {
    // EXPECT rather than ASSERT, since ASSERT would return from the hook on failure and skip the
    // count below, throwing off the check in nvm3_lockEnd() as well.
    EXPECT_EQ(lock_depth, 0) << "NVM3 took its lock twice";
    lock_depth++;
    lock_entries++;
}

extern "C" void nvm3_lockEnd(void) {
    EXPECT_EQ(lock_depth, 1) << "NVM3 released a lock it did not hold";
    lock_depth--;
}

namespace {

// At namespace scope, so that the lambdas without captures handed to with_store() can use it.
nvm3_Handle_t* const h = nvm3_defaultHandle;

// Reproducible test data: the same size and seed give the same bytes, so a test can rebuild the
// expected value instead of keeping it. The term i >> 8 breaks the 256-byte period of i * 7: with
// seed 1, byte 0 is 31 but byte 256 is 32, so data shifted by 256 bytes does not compare equal. As
// 31 is odd, seeds below 256 all differ in their first byte.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(seed * 31u + i * 7u + (i >> 8));
    return bytes;
}

class Nvm3Test : public ::testing::Test {
protected:
    void SetUp() override {
        sim_board::reset_settings();
        // The flash adapter programs and erases through the network processor, so it has to run
        // before a test opens the store: formatting a new area already writes.
        si91x_nwp_set_running(true);
    }
    void TearDown() override {
        si91x_nwp_set_running(false);
        sim_board::reset_settings();
    }
};

/* Runs `body` on the simulated CPU with the default instance open; closes it afterwards. */
void with_store(const std::function<void()>& body) {
    // ASSERT returns only from the function it stands in. If opening fails, this lambda ends and
    // the body is not run on a closed store; if an ASSERT fails inside the body, only the body
    // ends and the store is still closed below.
    kelo_test::run_firmware([&] {
        ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
        body();
        nvm3_deinitDefault();
    });
}

// Drops the index in RAM and rebuilds it by replaying the log, so the checks after it see what
// reached the flash and not what the handle remembered.
void reopen() {
    ASSERT_EQ(nvm3_deinitDefault(), ECODE_NVM3_OK);
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
}

TEST_F(Nvm3Test, ObjectsKeepTheirKindAndExactLength) {
    with_store([] {
        std::vector<uint8_t> record = pattern(118, 1);
        ASSERT_EQ(nvm3_writeData(h, 0x10001, record.data(), record.size()), ECODE_NVM3_OK);
        ASSERT_EQ(nvm3_writeCounter(h, 0x10002, 7), ECODE_NVM3_OK);
        // 99 is neither object kind, so a call that reports success without setting the type fails
        // the check below.
        uint32_t type = 99;
        size_t len = 0;
        ASSERT_EQ(nvm3_getObjectInfo(h, 0x10001, &type, &len), ECODE_NVM3_OK);
        EXPECT_EQ(type, NVM3_OBJECTTYPE_DATA);
        EXPECT_EQ(len, 118u);
        ASSERT_EQ(nvm3_getObjectInfo(h, 0x10002, &type, &len), ECODE_NVM3_OK);
        EXPECT_EQ(type, NVM3_OBJECTTYPE_COUNTER);

        // Larger than the 118-byte object, so the 119-byte read in the table stays within the
        // buffer even if the store wrongly accepts it.
        std::vector<uint8_t> out(200);
        // One row per read of the 118-byte object. A whole read must name the exact length, so 117
        // fails as 119 does. A partial read may end at the end of the object: 100 + 18 = 118
        // passes and 100 + 19 does not, and an empty read is accepted at offset 118 but not at
        // 119. In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, which a check of the sum alone would take as
        // inside the object.
        struct Read {
            size_t offset, length;
            bool partial;
            Ecode_t expected;
        } reads[] = {
            {0, 117, false, ECODE_NVM3_ERR_READ_DATA_SIZE},
            {0, 119, false, ECODE_NVM3_ERR_READ_DATA_SIZE},
            {0, 118, false, ECODE_NVM3_OK},
            {100, 18, true, ECODE_NVM3_OK},
            {100, 19, true, ECODE_NVM3_ERR_READ_DATA_SIZE},
            {118, 0, true, ECODE_NVM3_OK},
            {119, 0, true, ECODE_NVM3_ERR_READ_DATA_SIZE},
            {0xFFFFFFF0u, 0x20, true, ECODE_NVM3_ERR_READ_DATA_SIZE}, /* offset + length wraps */
        };
        for(const Read& r : reads) {
            SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
            Ecode_t status = r.partial ? nvm3_readPartialData(h, 0x10001, out.data(), r.offset, r.length)
                                       : nvm3_readData(h, 0x10001, out.data(), r.length);
            EXPECT_EQ(status, r.expected);
            if(status == ECODE_NVM3_OK && r.length) {
                // The buffer still holds the previous read, but stale bytes show: the pattern
                // starts with 31 at offset 0 and with 219 at offset 100.
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + (long)r.length, record.begin() + (long)r.offset));
            }
        }
        uint32_t value = 0;
        EXPECT_EQ(nvm3_readCounter(h, 0x10001, &value), ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER);
        // Asks for 4 bytes, the length of a counter, so that the kind is the only ground for
        // refusal.
        EXPECT_EQ(nvm3_readData(h, 0x10002, out.data(), 4), ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA);
        ASSERT_EQ(nvm3_incrementCounter(h, 0x10002, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 8u);
        // This key was not written before: the increment creates the counter, counting from 0.
        ASSERT_EQ(nvm3_incrementCounter(h, 0x30000, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 1u);

        ASSERT_EQ(nvm3_deleteObject(h, 0x10001), ECODE_NVM3_OK);
        EXPECT_EQ(nvm3_getObjectInfo(h, 0x10001, &type, &len), ECODE_NVM3_ERR_KEY_NOT_FOUND);
        EXPECT_EQ(nvm3_deleteObject(h, 0x10001), ECODE_NVM3_ERR_KEY_NOT_FOUND);

        /* sizes: up to the largest object, and an empty one */
        std::vector<uint8_t> big = pattern(4093, 2);
        // One byte over maxObjectSize. The refused write must leave nothing behind, as the same
        // key takes the 4092-byte object next.
        EXPECT_EQ(nvm3_writeData(h, 0x20, big.data(), 4093), ECODE_NVM3_ERR_WRITE_DATA_SIZE);
        EXPECT_EQ(nvm3_writeData(h, 0x20, big.data(), 4092), ECODE_NVM3_OK);
        // An object of no bytes exists all the same and is counted at the end; with length 0 a
        // null pointer is accepted for writing and reading.
        EXPECT_EQ(nvm3_writeData(h, 0x21, nullptr, 0), ECODE_NVM3_OK);
        EXPECT_EQ(nvm3_readData(h, 0x21, nullptr, 0), ECODE_NVM3_OK);

        /* 20-bit keys */
        EXPECT_EQ(nvm3_writeData(h, 0xFFFFF, record.data(), 4), ECODE_NVM3_OK);
        // One above NVM3_KEY_MAX. Were the extra bit dropped instead of refused, this would create
        // key 0 and the count at the end would be 6.
        EXPECT_EQ(nvm3_writeData(h, 0x100000, record.data(), 4), ECODE_NVM3_ERR_KEY_INVALID);
        EXPECT_EQ(nvm3_writeCounter(h, 0x100000, 1), ECODE_NVM3_ERR_KEY_INVALID);
        EXPECT_EQ(nvm3_readData(h, 0x100000, out.data(), 4), ECODE_NVM3_ERR_KEY_INVALID);
        EXPECT_EQ(nvm3_getObjectInfo(h, 0x1000000, &type, &len), ECODE_NVM3_ERR_KEY_INVALID);
        EXPECT_EQ(nvm3_deleteObject(h, 0x100000), ECODE_NVM3_ERR_KEY_INVALID);

        /* all of it from flash again */
        reopen();
        ASSERT_EQ(nvm3_readCounter(h, 0x10002, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 8u);
        EXPECT_EQ(nvm3_getObjectInfo(h, 0x10001, &type, &len), ECODE_NVM3_ERR_KEY_NOT_FOUND);
        std::vector<uint8_t> back(4092);
        ASSERT_EQ(nvm3_readData(h, 0x20, back.data(), back.size()), ECODE_NVM3_OK);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), big.begin()));
        // Left are 0x10002, 0x30000, 0x20, 0x21 and 0xFFFFF; 0x10001 was deleted and the refused
        // writes created nothing.
        EXPECT_EQ(nvm3_countObjects(h), 5u);
    });
    // Checked after the store is closed, so it also covers the lock of open and close and the
    // calls that returned errors.
    EXPECT_EQ(lock_depth, 0);
}

TEST_F(Nvm3Test, OverwritesRepackAndAFullStoreRefusesUntilSpaceIsFreed) {
    with_store([] {
        /* 200 overwrites of three 3000-byte objects go round the two banks many times */
        for(uint32_t i = 0; i < 200; i++) {
            // 200 writes of 3000 bytes are 600,000 bytes of data, while a bank has 20,480 (half of
            // 0xA000), so the log must be repacked again and again for these to succeed.
            std::vector<uint8_t> value = pattern(3000, i);
            ASSERT_EQ(nvm3_writeData(h, 0x100 + i % 3, value.data(), value.size()), ECODE_NVM3_OK) << i;
        }
        reopen();
        // The last three writes hit each key once: 197 went to 0x102, 198 to 0x100 and 199 to
        // 0x101. Older values must not come back after the replay.
        for(uint32_t i = 197; i < 200; i++) {
            std::vector<uint8_t> out(3000);
            ASSERT_EQ(nvm3_readData(h, 0x100 + i % 3, out.data(), out.size()), ECODE_NVM3_OK);
            EXPECT_EQ(out, pattern(3000, i)) << i;
        }

        /* live objects fill half the area: the next one does not fit */
        std::vector<uint8_t> value = pattern(4000, 9);
        uint32_t key = 0x200;
        Ecode_t status;
        while((status = nvm3_writeData(h, key, value.data(), value.size())) == ECODE_NVM3_OK) key++;
        // Three objects of 3000 bytes and two of 4000 take 17,000 bytes plus their record
        // overhead; a third of 4000 would pass the 20,480 of a bank. The loop thus ends with `key`
        // at 0x202, the key that was refused and is tried again below.
        EXPECT_EQ(status, ECODE_NVM3_ERR_STORAGE_FULL);
        EXPECT_GE(key - 0x200, 2u);
        /* replacing an object by one of its own size still fits; a deletion makes room */
        EXPECT_EQ(nvm3_writeData(h, 0x200, value.data(), value.size()), ECODE_NVM3_OK);
        ASSERT_EQ(nvm3_deleteObject(h, 0x100), ECODE_NVM3_OK);
        EXPECT_EQ(nvm3_writeData(h, key, value.data(), value.size()), ECODE_NVM3_OK);
        reopen();
        std::vector<uint8_t> out(4000);
        EXPECT_EQ(nvm3_readData(h, key, out.data(), out.size()), ECODE_NVM3_OK);
        EXPECT_EQ(out, value);

        ASSERT_EQ(nvm3_eraseAll(h), ECODE_NVM3_OK);
        EXPECT_EQ(nvm3_countObjects(h), 0u);
        // The deletion must hold in flash too: a replay must not bring the old records back.
        reopen();
        EXPECT_EQ(nvm3_countObjects(h), 0u);
    });
}

TEST_F(Nvm3Test, MoreObjectsThanTheCacheHoldsAreAllKept) {
    with_store([] {
        /* 500 counters, past the 200 entries of the default instance's cache, and a repack */
        for(uint32_t key = 0; key < 500; key++) ASSERT_EQ(nvm3_writeCounter(h, 0x50000 + key, key * 3), ECODE_NVM3_OK);
        // Gives the even keys a second record, so that the repack has replaced values to drop. The
        // 750 records of 16 bytes take 12,000 bytes and fit one bank, hence the explicit
        // nvm3_repack() below.
        for(uint32_t key = 0; key < 500; key += 2) ASSERT_EQ(nvm3_writeCounter(h, 0x50000 + key, key), ECODE_NVM3_OK);
        ASSERT_EQ(nvm3_repack(h), ECODE_NVM3_OK);
        reopen();
        EXPECT_EQ(nvm3_countObjects(h), 500u);
        for(uint32_t key = 0; key < 500; key++) {
            uint32_t value = 0;
            ASSERT_EQ(nvm3_readCounter(h, 0x50000 + key, &value), ECODE_NVM3_OK) << key;
            // Odd keys keep the first value and even keys have the second: key 3 reads 9, key 4
            // reads 4 and no longer 12.
            EXPECT_EQ(value, key % 2 ? key * 3 : key) << key;
        }
    });
}

TEST_F(Nvm3Test, WritesNeedTheProcessorReadsDoNot) {
    with_store([] {
        ASSERT_EQ(nvm3_writeCounter(h, 5, 42), ECODE_NVM3_OK);
        si91x_nwp_set_running(false);
        // The adapter's program call fails while the processor is stopped. The reads below still
        // work, as the adapter copies from mapped flash, and they must give 42: a failed write may
        // not change what the index points to.
        EXPECT_EQ(nvm3_writeCounter(h, 5, 43), ECODE_NVM3_ERR_WRITE_FAILED);
        uint32_t value = 0;
        ASSERT_EQ(nvm3_readCounter(h, 5, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 42u);
        si91x_nwp_set_running(true);
        /* the failed write closed the log; the next one repacks and goes on */
        ASSERT_EQ(nvm3_writeCounter(h, 5, 44), ECODE_NVM3_OK);
        reopen();
        ASSERT_EQ(nvm3_readCounter(h, 5, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 44u);
    });
}

TEST_F(Nvm3Test, DamagedRecordsAreSkippedOrEndTheLog) {
    with_store([] {
        // The order of these writes fixes where the records lie, which the byte offsets below rely
        // on: they start at 16, 32 and 48.
        ASSERT_EQ(nvm3_writeCounter(h, 1, 1), ECODE_NVM3_OK);
        ASSERT_EQ(nvm3_writeCounter(h, 2, 2), ECODE_NVM3_OK);
        ASSERT_EQ(nvm3_writeCounter(h, 1, 3), ECODE_NVM3_OK);
    });
    /* bank 0: header (16), then records of 16 bytes: key 1, key 2, key 1 again */
    std::vector<uint8_t> flash = sim_board::flash_contents(SimFlashM4);
    // Offset 56 is the record at 48 plus its tag and length of 4 bytes each, so the flipped bit
    // lies in the data. Tag and length stay intact, and the replay can still step over the record.
    // The flash is changed while the store is closed, so the next open replays the damaged log.
    flash[16 + 32 + 8] ^= 0x01; /* the newest value of key 1: its CRC fails, the older one stands */
    sim_board::set_flash_contents(SimFlashM4, flash);
    with_store([] {
        uint32_t value = 0;
        ASSERT_EQ(nvm3_readCounter(h, 1, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 1u);
        ASSERT_EQ(nvm3_readCounter(h, 2, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 2u);
    });
    // Applied to the same copy, so the damage to the third record remains. Key 1 keeps its value
    // 1, because that record lies before the broken tag.
    flash[16 + 16] = 0x00; /* the tag of key 2: nothing after it can be read as a log */
    sim_board::set_flash_contents(SimFlashM4, flash);
    with_store([] {
        uint32_t value = 0;
        ASSERT_EQ(nvm3_readCounter(h, 1, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(nvm3_readCounter(h, 2, &value), ECODE_NVM3_ERR_KEY_NOT_FOUND);
        /* the next write repacks into the other bank and the store goes on */
        ASSERT_EQ(nvm3_writeCounter(h, 2, 5), ECODE_NVM3_OK);
        reopen();
        ASSERT_EQ(nvm3_readCounter(h, 2, &value), ECODE_NVM3_OK);
        EXPECT_EQ(value, 5u);
    });
}

/* ---- Power failure at every write ---------------------------------------------------- */

using Value = std::optional<std::vector<uint8_t>>; /* nothing: no object */
using State = std::map<uint32_t, Value>;

// A step of the script, carried out twice: by apply() on a model in RAM and by run() on the store.
// Increment and Delete use only the key.
struct Op {
    enum { Write, Counter, Increment, Delete } kind;
    uint32_t key;
    size_t size; /* Write */
    uint32_t value; /* Counter; Write: pattern seed */
};

// Least significant byte first, so 100 becomes 64 00 00 00 in hex. apply() copies these bytes
// straight back into a uint32_t, which needs a little-endian host.
std::vector<uint8_t> counter_bytes(uint32_t value) {
    return {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
}

/* Writes, overwrites, deletions and counters, enough to repack twice (into each bank). */
const std::vector<Op> kScript = {
    {Op::Write, 0xA, 3000, 1},  {Op::Write, 0xB, 3000, 2},  {Op::Write, 0xC, 40, 3},   {Op::Counter, 0xD, 0, 1},
    {Op::Increment, 0xD, 0, 0}, {Op::Write, 0xA, 3000, 4},  {Op::Delete, 0xC, 0, 0},   {Op::Write, 0xB, 3000, 5},
    {Op::Write, 0xA, 3000, 6},  {Op::Write, 0xC, 100, 7},   {Op::Increment, 0xD, 0, 0}, {Op::Write, 0xB, 3000, 8},
    {Op::Write, 0xA, 3000, 9},  {Op::Delete, 0xB, 0, 0},    {Op::Write, 0xA, 10, 10},  {Op::Write, 0xB, 3000, 11},
    {Op::Write, 0xE, 3000, 12}, {Op::Write, 0xB, 3000, 13}, {Op::Write, 0xE, 3000, 14}, {Op::Write, 0xB, 3000, 15},
    {Op::Write, 0xE, 3000, 16}, {Op::Counter, 0xD, 0, 100}, {Op::Write, 0xB, 3000, 17},
};

// The model of what the store should hold after a step. A deletion sets the key to nothing instead
// of removing it from the map, because read_back() also lists absent objects that way and the two
// maps are compared as a whole.
void apply(const Op& op, State& state) {
    switch(op.kind) {
    case Op::Write: state[op.key] = pattern(op.size, op.value); break;
    case Op::Counter: state[op.key] = counter_bytes(op.value); break;
    case Op::Increment: {
        uint32_t v = 0;
        // A key without an object leaves v at 0, matching the store's rule that a missing counter
        // counts from 0.
        if(state[op.key]) std::memcpy(&v, state[op.key]->data(), 4);
        state[op.key] = counter_bytes(v + 1);
        break;
    }
    case Op::Delete: state[op.key] = std::nullopt; break;
    }
}

// Returns the store's result: the run with steady power requires success at each step, while the
// runs with a power cut ignore it, as the interrupted step may fail.
Ecode_t run(const Op& op) {
    switch(op.kind) {
    case Op::Write: {
        std::vector<uint8_t> v = pattern(op.size, op.value);
        return nvm3_writeData(h, op.key, v.data(), v.size());
    }
    case Op::Counter: return nvm3_writeCounter(h, op.key, op.value);
    case Op::Increment: return nvm3_incrementCounter(h, op.key, nullptr);
    case Op::Delete: return nvm3_deleteObject(h, op.key);
    }
    return ECODE_NVM3_ERR_PARAMETER;
}

// Takes only the keys from its argument and asks the store for each. Counters are turned into
// their four bytes, so that both kinds compare with the model as byte strings.
State read_back(const State& keys) {
    State found;
    for(const auto& [key, unused] : keys) {
        uint32_t type;
        size_t len;
        if(nvm3_getObjectInfo(h, key, &type, &len) != ECODE_NVM3_OK) {
            found[key] = std::nullopt;
            continue;
        }
        std::vector<uint8_t> bytes(len);
        if(type == NVM3_OBJECTTYPE_COUNTER) {
            uint32_t v;
            EXPECT_EQ(nvm3_readCounter(h, key, &v), ECODE_NVM3_OK);
            bytes = counter_bytes(v);
        } else {
            EXPECT_EQ(nvm3_readData(h, key, bytes.data(), len), ECODE_NVM3_OK);
        }
        found[key] = bytes;
    }
    return found;
}

TEST_F(Nvm3Test, PowerFailureAtEveryWriteLeavesTheOldOrTheNewValue) {
    // Uses run_firmware() directly instead of with_store(), because the store is opened and closed
    // many times within one run.
    kelo_test::run_firmware([] {
        /* the states before and after each step, over every key the script uses */
        std::vector<State> states(1);
        // Enters each key of the script as absent, so that all states have the same keys and a
        // comparison does not fail over a key that is merely missing from the map.
        for(const Op& op : kScript) states[0][op.key] = std::nullopt;
        for(const Op& op : kScript) {
            // states[i] is what holds before step i and states[i + 1] what holds after it: 23
            // steps give 24 states.
            states.push_back(states.back());
            apply(op, states.back());
        }
        /* the writes the script takes when power holds */
        ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
        sim_board::cut_power_after(0);
        for(const Op& op : kScript) ASSERT_EQ(run(op), ECODE_NVM3_OK);
        // Taken after the whole script has succeeded; it is the upper bound for the cut positions
        // below.
        uint32_t writes = sim_board::flash_writes();
        ASSERT_EQ(read_back(states.back()), states.back());
        nvm3_deinitDefault();
        ASSERT_GT(writes, kScript.size() + 10) << "the script must repack";

        for(double torn : {0.0, 0.5, 0.97}) {
            for(uint32_t cut = 1; cut <= writes; cut++) {
                SCOPED_TRACE(testing::Message() << "power cut at write " << cut << " of " << writes << ", torn "
                                                << torn);
                // Each run starts from erased flash, so the script issues the same writes in the
                // same order and cut number n hits the same write as in the counted run.
                sim_board::erase_flashes();
                sim_board::restore_power();
                ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
                size_t step = 0;
                // Armed only after the store is open, so that formatting the area is not counted,
                // just as in the run that measured `writes`.
                sim_board::cut_power_after(cut, nullptr, torn);
                for(; step < kScript.size(); step++) {
                    run(kScript[step]);
                    // Leaves `step` at the operation during which the power went. The ASSERT below
                    // makes sure this happened, so step is at most 22 and states[step + 1] exists.
                    if(sim_board::power_is_cut()) break;
                }
                ASSERT_TRUE(sim_board::power_is_cut());
                nvm3_deinitDefault();

                /* power back: a new boot opens the store */
                sim_board::restore_power();
                ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
                State found = read_back(states[0]);
                // Whole states are compared, so the other keys must be intact too, even when the
                // cut fell into a repack that was copying them. With a cut in step 5, key 0xA
                // holds pattern 1 or pattern 4, and counter 0xD must read 2 either way.
                EXPECT_TRUE(found == states[step] || found == states[step + 1]) << "step " << step;
                /* and it keeps working */
                std::vector<uint8_t> v = pattern(2000, 77);
                // A new key and a replaced one: after the cut the store must find room past a torn
                // record or repack, and the values must survive another replay.
                ASSERT_EQ(nvm3_writeData(h, 0x77, v.data(), v.size()), ECODE_NVM3_OK);
                ASSERT_EQ(nvm3_writeData(h, 0xA, v.data(), v.size()), ECODE_NVM3_OK);
                reopen();
                std::vector<uint8_t> out(2000);
                ASSERT_EQ(nvm3_readData(h, 0x77, out.data(), out.size()), ECODE_NVM3_OK);
                EXPECT_EQ(out, v);
                ASSERT_EQ(nvm3_readData(h, 0xA, out.data(), out.size()), ECODE_NVM3_OK);
                EXPECT_EQ(out, v);
                nvm3_deinitDefault();
            }
        }
    });
}

}  // namespace
