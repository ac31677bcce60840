#include <gtest/gtest.h>

#include <sim_cpu.h>

#include <atomic>
#include <string>

#include "kelo/core/kernel.h"
#include "kelo/core/thread.h"
#include "kelo/core/thread_list.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

std::atomic<bool> spin_stop;

/* Burns processor time until told to stop; each poll costs simulated cycles. */
int32_t spin_body(void*) {
    while(!spin_stop) sim_cpu_poll_cost();
    return 0;
}

int32_t wait_body(void* context) {
    while(!*static_cast<std::atomic<bool>*>(context)) kelo_delay_tick(1);
    return 0;
}

KeloThreadListItem* find_item(KeloThreadList* list, KeloThreadId thread) {
    for(size_t i = 0; i < kelo_thread_list_size(list); i++) {
        KeloThreadListItem* item = kelo_thread_list_get_at(list, i);
        if(item->thread == thread) return item;
    }
    return nullptr;
}

TEST(ThreadListTest, FirstRefreshShowsEveryTaskAtZero) {
    run_firmware([] {
        KeloThreadList* list = kelo_thread_list_alloc();
        EXPECT_TRUE(kelo_thread_enumerate(list));
        /* Init, Test, the idle task and the timer task at least */
        ASSERT_GE(kelo_thread_list_size(list), 4u);
        KeloThreadListItem* me = find_item(list, kelo_thread_get_current_id());
        ASSERT_NE(me, nullptr);
        EXPECT_STREQ(me->name, "Test");
        EXPECT_STREQ(me->state, "Running");
        EXPECT_EQ(me->priority, KeloThreadPriorityNormal);
        EXPECT_EQ(me->stack_size, 16384u);
        /* The simulator's tasks run on host stacks: no figure of the device's stack use. */
        EXPECT_EQ(me->stack_min_free, KELO_THREAD_LIST_NOT_MEASURED);
        EXPECT_NE(me->stack_address, 0u);
        bool saw_idle = false;
        for(size_t i = 0; i < kelo_thread_list_size(list); i++) {
            KeloThreadListItem* item = kelo_thread_list_get_at(list, i);
            EXPECT_EQ(item->cpu, 0.0f) << item->name;
            if(std::string(item->name) == "(-_-)") {
                saw_idle = true;
                EXPECT_STREQ(item->app_id, "system");
            }
        }
        EXPECT_TRUE(saw_idle);
        kelo_thread_list_free(list);
    });
}

/* Three threads of one priority sharing the processor for a second, the refreshing thread
 * asleep above them. */
TEST(ThreadListTest, ThreeSpinningThreadsShareTheProcessorEqually) {
    run_firmware([] {
        spin_stop = false;
        KeloThread* threads[3];
        for(auto& thread : threads) {
            thread = kelo_thread_alloc_ex("Spin", 1024, spin_body, nullptr);
            kelo_thread_set_priority(thread, KeloThreadPriorityLow);
            kelo_thread_start(thread);
        }
        KeloThreadList* list = kelo_thread_list_alloc();
        kelo_delay_ms(10); /* every spinner has run once, so its counter is not 0 */
        kelo_thread_enumerate(list);
        kelo_delay_ms(1000);
        kelo_thread_enumerate(list);

        float total = 0;
        for(KeloThread* thread : threads) {
            KeloThreadListItem* item = find_item(list, kelo_thread_get_id(thread));
            ASSERT_NE(item, nullptr);
            EXPECT_NEAR(item->cpu, 33.3f, 1.0f);
            total += item->cpu;
        }
        EXPECT_NEAR(total, 100.0f, 1.0f);
        EXPECT_GE(kelo_thread_list_get_isr_time(list), 0.0f);
        EXPECT_LT(kelo_thread_list_get_isr_time(list), 0.01f);

        spin_stop = true;
        for(KeloThread* thread : threads) {
            kelo_thread_join(thread);
            kelo_thread_free(thread);
        }
        kelo_thread_list_free(list);
    });
}

/* One tick of handler work in ten ticks between the refreshes. */
TEST(ThreadListTest, InterruptTimeIsItsShareOfTheRunTime) {
    run_firmware([] {
        KeloThreadList* list = kelo_thread_list_alloc();
        kelo_thread_enumerate(list);
        kelo_delay_tick(5);
        kelo_test::run_in_isr([] {
            for(uint32_t i = 0; i < SIM_CYCLES_PER_TICK / SIM_QUANTUM_CYCLES; i++) sim_cpu_poll_cost();
        });
        kelo_delay_tick(4);
        kelo_thread_enumerate(list);
        EXPECT_NEAR(kelo_thread_list_get_isr_time(list), 0.1f, 0.01f);
        kelo_thread_list_free(list);
    });
}

/* A thread started between refreshes comes last, at 0; one that ended is gone after the next
 * refresh, and until then its item still reads its own name and id. */
TEST(ThreadListTest, TasksComeAndGoBetweenRefreshes) {
    run_firmware([] {
        KeloThreadList* list = kelo_thread_list_alloc();
        kelo_thread_enumerate(list);
        const size_t before = kelo_thread_list_size(list);

        std::atomic<bool> stop{false};
        KeloThread* worker = kelo_thread_alloc_ex("Worker", 1024, wait_body, &stop);
        kelo_thread_set_appid(worker, "worker_app");
        kelo_thread_start(worker);
        const KeloThreadId worker_id = kelo_thread_get_id(worker);
        kelo_delay_ms(5);
        kelo_thread_enumerate(list);
        ASSERT_EQ(kelo_thread_list_size(list), before + 1);
        KeloThreadListItem* item = kelo_thread_list_get_at(list, before);
        EXPECT_EQ(item->thread, worker_id);
        EXPECT_EQ(item->cpu, 0.0f);

        stop = true;
        kelo_thread_join(worker);
        kelo_thread_free(worker);
        EXPECT_STREQ(item->name, "Worker");
        EXPECT_STREQ(item->app_id, "worker_app");

        kelo_delay_ms(1);
        kelo_thread_enumerate(list);
        EXPECT_EQ(kelo_thread_list_size(list), before);
        EXPECT_EQ(find_item(list, worker_id), nullptr);
        kelo_thread_list_free(list);
    });
}

/* The share arithmetic on hand-made counters: a wrapped counter and a first sample read 0. */
TEST(ThreadListTest, ProcessComputesSharesAndDropsStaleItems) {
    run_firmware([] {
        struct Case {
            uint32_t previous, current;
            float cpu;
        };
        const Case cases[] = {
            {1000, 1250, 25.0f},        /* a quarter of the 1000 cycles */
            {0, 500, 0.0f},             /* first sample */
            {700, 700, 0.0f},           /* did not run */
            {0xFFFFFF00u, 100, 35.6f},  /* 356 cycles across a wrap */
            {100, 0xFFFFFF00u, 0.0f},   /* backwards: far above 200 */
        };
        KeloThreadList* list = kelo_thread_list_alloc();
        kelo_thread_list_process(list, 5000, 7);
        const size_t n = sizeof(cases) / sizeof(cases[0]);
        for(size_t i = 0; i < n; i++) {
            KeloThreadListItem* item = kelo_thread_list_get_or_insert(list, (KeloThreadId)(uintptr_t)(0x100 + i));
            item->counter_previous = cases[i].previous;
            item->counter_current = cases[i].current;
            item->tick = 8;
        }
        KeloThreadListItem* stale = kelo_thread_list_get_or_insert(list, (KeloThreadId)0x999);
        stale->tick = 7;
        EXPECT_EQ(kelo_thread_list_get_or_insert(list, (KeloThreadId)0x100), kelo_thread_list_get_at(list, 0));

        kelo_thread_list_process(list, 6000, 8);
        ASSERT_EQ(kelo_thread_list_size(list), n);
        for(size_t i = 0; i < n; i++) {
            EXPECT_NEAR(kelo_thread_list_get_at(list, i)->cpu, cases[i].cpu, 0.01f) << "case " << i;
        }
        /* the removed handle is new again */
        EXPECT_EQ(kelo_thread_list_get_or_insert(list, (KeloThreadId)0x999)->tick, 0u);
        kelo_thread_list_free(list);
    });
}

TEST(ThreadListDeathTest, MisuseIsACheckFailure) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThreadList* list = kelo_thread_list_alloc();
                          kelo_thread_enumerate(list);
                          kelo_thread_list_get_at(list, kelo_thread_list_size(list));
                      }),
                      "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_thread_enumerate(nullptr); }), "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThreadList* list = kelo_thread_list_alloc();
                          kelo_test::run_in_isr([list] { kelo_thread_enumerate(list); });
                      }),
                      "kelo_check failed");
}

}  // namespace
