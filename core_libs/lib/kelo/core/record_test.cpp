/*
 * Exercises opening named records from threads that wait, run out of time or find the record
 * already there, and the misuse that must end in a check failure. Test bodies run inside
 * run_firmware, normally between the creation and removal of a registry. A waiting caller is
 * modelled by an Opener: a helper thread makes the open and writes the result into it, and the
 * test reads it back after joining that thread. The Opener lives on the test's stack, so the join
 * must come before the test body ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelo/core/kernel.h"
#include "kelo/core/mutex.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"
#include "kelo/core/testing/core_testing.h"

using kelo_test::run_firmware;

namespace {

/* A boot with a fresh registry, as kelo_init makes one. */
void run_with_records(const std::function<void()>& body) {
    run_firmware([&] {
        kelo_record_init();
        body();
        // The registry goes only after the body, so a body may leave a record such as "intercom"
        // in it, but its threads must be finished by then.
        kelo_record_deinit();
    });
}

struct Opener {
    const char* name;
    KeloWait timeout;
    void* data;
    uint32_t returned_at;
};

int32_t open_body(void* context) {
    Opener* opener = static_cast<Opener*>(context);
    opener->data = kelo_record_open_ex(opener->name, opener->timeout);
    // Read straight after the open returns, so it gives the tick in which the wait ended.
    opener->returned_at = kelo_get_tick();
    return 0;
}

KeloThread* start_opener(Opener* opener, KeloThreadPriority priority = KeloThreadPriorityNormal) {
    KeloThread* thread = kelo_thread_alloc_ex("Opener", 2048, open_body, opener);
    kelo_thread_set_priority(thread, priority);
    kelo_thread_start(thread);
    return thread;
}

void join_and_free(KeloThread* thread) {
    kelo_thread_join(thread);
    kelo_thread_free(thread);
}

TEST(RecordTest, OpenersThatCameFirstAllReturnWhenTheRecordIsCreated) {
    run_with_records([] {
        int service = 42;
        Opener first = {"intercom", KeloWaitForever, nullptr, 0};
        Opener second = {"intercom", KeloWaitForever, nullptr, 0};
        KeloThread* a = start_opener(&first);
        KeloThread* b = start_opener(&second);
        // Gives both openers time to run and block, so that the creation below has to wake them.
        kelo_delay_ms(50);
        EXPECT_EQ(first.data, nullptr);
        EXPECT_EQ(second.data, nullptr);

        const uint32_t created_at = kelo_get_tick();
        kelo_record_create("intercom", &service);
        join_and_free(a);
        join_and_free(b);
        EXPECT_EQ(first.data, &service);
        EXPECT_EQ(second.data, &service);
        // The first join blocks this thread at once, which lets the woken openers run within the
        // tick of the creation.
        EXPECT_EQ(first.returned_at, created_at);
        EXPECT_EQ(second.returned_at, created_at);

        /* later opens get it at once; every open pairs with a close */
        EXPECT_EQ(kelo_record_open("intercom"), &service);
        EXPECT_EQ(kelo_record_open_ex("intercom", 0), &service);
        // The two waiting opens and the two later ones make four, hence four closes.
        for(int i = 0; i < 4; i++) kelo_record_close("intercom");
    });
}

TEST(RecordTest, OpenWithATimeoutGivesUpWhenNothingIsCreatedInTime) {
    run_with_records([] {
        struct Case {
            KeloWait timeout;
            uint32_t waited;
        };
        // A timeout of 0 must fail within the same tick; the others must use their allowance
        // exactly, neither a tick less nor a tick more.
        const Case cases[] = {{0, 0}, {1, 1}, {100, 100}};
        for(const Case& c : cases) {
            const uint32_t start = kelo_get_tick();
            EXPECT_EQ(kelo_record_open_ex("nvm", c.timeout), nullptr) << c.timeout;
            EXPECT_EQ(kelo_get_tick() - start, c.waited) << c.timeout;
        }
        /* a creation within the time ends the wait with the data */
        int nvm = 1;
        Opener opener = {"nvm", 100, nullptr, 0};
        KeloThread* thread = start_opener(&opener);
        // The opener is already waiting when the record appears, so its data comes through the
        // wait and not from an immediate lookup.
        kelo_delay_ms(30);
        kelo_record_create("nvm", &nvm);
        join_and_free(thread);
        EXPECT_EQ(opener.data, &nvm);
        kelo_record_close("nvm");
    });
}

/* The whole allowance can be used up before the first wait (here on the registry mutex), so
 * the wait is made with 0 left: that ends like any other time-out, with no result. */
TEST(RecordTest, TimeUsedUpBeforeTheWaitIsATimeOut) {
    run_with_records([] {
        KeloMutex* registry = kelo_record_get_mutex();
        ASSERT_EQ(kelo_mutex_acquire(registry, 0), KeloStatusOk);
        // The data starts non-null, so a null at the end proves that the open returned null and
        // open_body stored it.
        Opener opener = {"wifi", 5, reinterpret_cast<void*>(1), 0};
        KeloThread* thread = start_opener(&opener, KeloThreadPriorityHigh);
        kelo_delay_ms(10);
        ASSERT_EQ(kelo_mutex_release(registry), KeloStatusOk);
        join_and_free(thread);
        EXPECT_EQ(opener.data, nullptr);
    });
}

TEST(RecordDeathTest, MisuseIsACheckFailure) {
    // Static, so the lambdas can use it without a capture and still convert to plain function
    // pointers.
    static int data;
    struct Case {
        const char* what;
        void (*body)();
    };
    const Case cases[] = {
        {"second create", [] { kelo_record_create("ble", &data); kelo_record_create("ble", &data); }},
        {"null name", [] { kelo_record_create(nullptr, &data); }},
        {"null data", [] { kelo_record_create("ble", nullptr); }},
        {"close of a name never mentioned", [] { kelo_record_close("cli"); }},
        {"more closes than opens", [] {
             kelo_record_create("cli", &data);
             kelo_record_open("cli");
             kelo_record_close("cli");
             kelo_record_close("cli");
         }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KELO_EXPECT_CRASH(run_with_records(c.body), "\\[Test\\] kelo_check failed");
    }
    // Uses run_firmware directly, so no registry has been created and even an open that would not
    // wait fails the check.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_record_open_ex("cli", 0); }), "\\[Test\\] kelo_check failed");
}

}  // namespace
