/* lwIP's operating-system layer on the core OS layer, and lwIP itself running on it: time-outs
 * in virtual time, the statistics the objects keep, threads that release themselves, and a
 * stack that brings an interface up through its own timers. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"
#include "lwip/ethip6.h"
#include "lwip/init.h"
#include "lwip/memp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "netif/ethernet.h"
#include "testing/lwip_port_testing.h"

using kelo_test::run_firmware;

/* The board's random generator: a fixed sequence here. */
extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    // Static, so the sequence continues from call to call instead of giving the same bytes each
    // time; the fixed seed makes it repeat from one run of the program to the next.
    static std::mt19937 gen(7);
    for(size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(gen());
}

namespace {

TEST(LwipSysArch, MailboxFetchWaitsForItsTimeOutAndStoresNothing) {
    run_firmware([] {
        sys_init();
        sys_mbox_t mbox;
        ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
        // A known non-null value, so the check after the time-out can tell an untouched msg from
        // one overwritten with NULL.
        void* msg = &mbox;
        uint32_t start = kelo_get_tick();
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 25), SYS_ARCH_TIMEOUT);
        // An exact 25 can be expected because time is virtual here and does not depend on the load
        // of the host.
        EXPECT_EQ(kelo_get_tick() - start, 25u);
        EXPECT_EQ(msg, &mbox) << "a time-out stores no message";

        // Two messages fill the queue of 2, and fetching a before b shows that order is kept. The
        // third fetch then finds it empty.
        int a = 1, b = 2;
        sys_mbox_post(&mbox, &a);
        EXPECT_EQ(sys_mbox_trypost(&mbox, &b), ERR_OK);
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 0), 1u);
        EXPECT_EQ(msg, &a);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), 0u);
        EXPECT_EQ(msg, &b);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
        sys_mbox_free(&mbox);
        EXPECT_FALSE(sys_mbox_valid(&mbox));
        // Frees the protection mutex made by sys_init, which the leak check of the run would
        // otherwise find.
        sys_arch_testing_deinit();
    });
}

TEST(LwipSysArch, FullMailboxRefusesATryPostAndCountsIt) {
    run_firmware([] {
        sys_init();
        sys_mbox_t mbox;
        sys_mbox_new(&mbox, 1);
        // lwip_stats is global and may hold counts from earlier tests, so only the increase is
        // compared.
        uint16_t errors = lwip_stats.sys.mbox.err;
        int a = 1;
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_OK);
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_MEM);
        EXPECT_EQ(lwip_stats.sys.mbox.err, errors + 1);
        sys_mbox_free(&mbox);
        sys_arch_testing_deinit();
    });
}

TEST(LwipSysArch, PostFromAnInterruptWakesTheFetcher) {
    run_firmware([] {
        sys_init();
        // These are static because the thread body is passed as a plain function pointer, and a
        // lambda that captures locals cannot become one.
        static sys_mbox_t mbox;
        static int payload = 42;
        static err_t posted;
        sys_mbox_new(&mbox, 1);
        KeloThread* poster = kelo_thread_alloc_ex(
            "Poster", 1024,
            [](void*) -> int32_t {
                // The delay lets the test thread block in the fetch first, so the post has to wake
                // a waiter and not merely leave a message for later.
                kelo_delay_ms(10);
                kelo_test::run_in_isr([] { posted = sys_mbox_trypost_fromisr(&mbox, &payload); });
                return 0;
            },
            nullptr);
        kelo_thread_start(poster);
        void* msg = nullptr;
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 0), 1u);
        EXPECT_EQ(msg, &payload);
        EXPECT_EQ(posted, ERR_OK);
        // This thread was allocated directly, without the self-freeing callback of sys_thread_new,
        // so the test has to join and free it.
        kelo_thread_join(poster);
        kelo_thread_free(poster);
        sys_mbox_free(&mbox);
        sys_arch_testing_deinit();
    });
}

TEST(LwipSysArch, ObjectsCountInTheStatistics) {
    run_firmware([] {
        sys_init();
        stats_syselem before_mutex = lwip_stats.sys.mutex;
        stats_syselem before_mbox = lwip_stats.sys.mbox;
        sys_mutex_t m1, m2;
        sys_mbox_t box;
        sys_mutex_new(&m1);
        sys_mutex_new(&m2);
        sys_mbox_new(&box, 4);
        EXPECT_EQ(lwip_stats.sys.mutex.used, before_mutex.used + 2);
        // The maximum never falls when objects are freed, so earlier tests may have left it
        // higher; hence at least, not equal.
        EXPECT_GE(lwip_stats.sys.mutex.max, before_mutex.used + 2);
        EXPECT_EQ(lwip_stats.sys.mbox.used, before_mbox.used + 1);
        sys_mutex_lock(&m1);
        sys_mutex_unlock(&m1);
        sys_mutex_free(&m1);
        sys_mutex_free(&m2);
        sys_mbox_free(&box);
        EXPECT_EQ(lwip_stats.sys.mutex.used, before_mutex.used);
        EXPECT_EQ(lwip_stats.sys.mbox.used, before_mbox.used);
        sys_arch_testing_deinit();
    });
}

TEST(LwipSysArch, SemaphoreTimesOutAndProtectionNests) {
    run_firmware([] {
        sys_init();
        sys_sem_t sem;
        sys_sem_new(&sem, 0);
        uint32_t start = sys_now();
        EXPECT_EQ(sys_arch_sem_wait(&sem, 40), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(sys_now() - start, 40u);
        // Signalled before anyone waits: the semaphore keeps its count of 1, and the next wait
        // returns at once with the elapsed time, not SYS_ARCH_TIMEOUT.
        sys_sem_signal(&sem);
        EXPECT_NE(sys_arch_sem_wait(&sem, 40), SYS_ARCH_TIMEOUT);
        sys_sem_free(&sem);

        SYS_ARCH_DECL_PROTECT(outer);
        SYS_ARCH_DECL_PROTECT(inner);
        SYS_ARCH_PROTECT(outer);
        // A second acquire by the same thread would never return on a plain mutex, so getting past
        // this line shows that the protection is recursive.
        SYS_ARCH_PROTECT(inner);
        SYS_ARCH_UNPROTECT(inner);
        SYS_ARCH_UNPROTECT(outer);
        sys_arch_testing_deinit();
    });
}

TEST(LwipSysArch, ThreadRunsItsFunctionAndReleasesItself) {
    /* The leak check of the run shows that the thread's object and stack went back. */
    run_firmware([] {
        sys_init();
        static sys_sem_t done;
        static void* seen_arg;
        static std::string seen_appid;
        sys_sem_new(&done, 0);
        // Only the address is compared. The local outlives its use because the test waits for the
        // signal, which the thread sends after storing the pointer.
        int arg = 0;
        sys_thread_new(
            "LwipTestThread",
            [](void* a) {
                seen_arg = a;
                sys_sem_signal(&done);
            },
            &arg, 1024, 3);
        EXPECT_NE(sys_arch_sem_wait(&done, 1000), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(seen_arg, &arg);
        // The signal is sent from inside the thread function, so at this point the thread may
        // still have to return and be cleaned up.
        kelo_delay_ms(5); /* the reaper deletes the finished task */
        sys_sem_free(&done);
        sys_arch_testing_deinit();
    });
}

using LwipSysArchDeathTest = ::testing::Test;

TEST_F(LwipSysArchDeathTest, MisuseCrashesWithTheReport) {
    // The second bracket of the report names the crashing thread, here the test's own. No sys_init
    // is needed, since the size check comes before the allocation.
    KELO_EXPECT_CRASH(run_firmware([] {
                          sys_mbox_t mbox;
                          sys_mbox_new(&mbox, 0);
                      }),
                      "\\[CRASH\\]\\[Test\\] sys_mbox_new: the size must be positive");
    KELO_EXPECT_CRASH(run_firmware([] {
                          sys_init();
                          static sys_mutex_t mutex;
                          sys_mutex_new(&mutex);
                          sys_mutex_lock(&mutex);
                          // Ownership can only be broken from a second thread: the test thread
                          // holds the mutex, Other releases it, and the report therefore names
                          // Other.
                          KeloThread* other = kelo_thread_alloc_ex(
                              "Other", 1024, [](void*) -> int32_t { sys_mutex_unlock(&mutex); return 0; }, nullptr);
                          kelo_thread_start(other);
                          kelo_thread_join(other);
                      }),
                      "\\[CRASH\\]\\[Other\\] sys_mutex_unlock by a thread that does not hold it");
}

TEST_F(LwipSysArchDeathTest, LwipAssertionEndsInTheCrashReport) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          // lwip_init calls sys_init itself. The null pbuf then fails an lwIP
                          // assertion, whose text goes through LWIP_PLATFORM_ASSERT to
                          // lwip_port_assert_failed and into the crash message.
                          lwip_init();
                          pbuf_free(nullptr);
                      }),
                      "\\[CRASH\\]\\[Test\\] p != NULL");
}

TEST(LwipConfiguration, SixteenPoolsInLwipsOrder) {
    /* netstat -s prints one row per pool, by these names. */
    const std::vector<std::string> expected = {
        "RAW_PCB", "UDP_PCB", "TCP_PCB", "TCP_PCB_LISTEN", "TCP_SEG", "FRAG_PBUF", "NETBUF", "NETCONN",
        "TCPIP_MSG_API", "TCPIP_MSG_INPKT", "SYS_TIMEOUT", "ND6_QUEUE", "IP6_REASSDATA", "MLD6_GROUP",
        "PBUF_REF/ROM", "PBUF_POOL"};
    // Asserted before the loop, which indexes memp_pools by the length of the expected list.
    // Options in lwipopts.h decide which pools exist, so switching a feature on or off can change
    // both the count and the order.
    ASSERT_EQ(static_cast<size_t>(MEMP_MAX), expected.size());
    for(size_t i = 0; i < expected.size(); i++) EXPECT_EQ(memp_pools[i]->desc, expected[i]) << i;
    EXPECT_EQ(TCP_MSS, 1440);
    // 1514 is the 14-byte Ethernet header plus the 1500-byte MTU.
    EXPECT_GE(PBUF_POOL_BUFSIZE, 1514) << "a whole frame in one pool buffer";
}

/* ---- The stack on the layer ---- */

struct Captured {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> threads;
};
// Global because lwIP calls the output function through a plain pointer, with no room for a
// context of the test's own.
Captured captured;

err_t capture_output(struct netif*, struct pbuf* p) {
    // A packet may be a chain of pbufs. tot_len covers the whole chain, and the copy flattens it
    // into one frame that stays valid after lwIP frees p.
    std::vector<uint8_t> frame(p->tot_len);
    pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    captured.frames.push_back(frame);
    return ERR_OK;
}

err_t test_netif_init(struct netif* netif) {
    netif->name[0] = 't';
    netif->name[1] = 'x';
    netif->mtu = 1500;
    netif->hwaddr_len = 6;
    const uint8_t mac[6] = {0x02, 0x17, 0x91, 0x00, 0x00, 0x01};
    memcpy(netif->hwaddr, mac, 6);
    // The link-up flag is left out on purpose of the sequence below, where netif_set_link_up
    // reports the link once the address exists.
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_MLD6;
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = capture_output;
    return ERR_OK;
}

TEST(LwipStack, WorkerThreadRunsTimersAndValidatesTheLinkLocalAddress) {
    kelo_test::BootOptions options;
    options.check_heap = false; /* the stack runs for the rest of the firmware's life */
    run_firmware(
        [] {
            static sys_sem_t ready;
            sys_sem_new(&ready, 0);
            // Reaches sys_init through lwip_init, so the test does not call it. The callback runs
            // in the worker thread, so the signal also shows that this thread is up.
            tcpip_init([](void*) { sys_sem_signal(&ready); }, nullptr);
            ASSERT_NE(sys_arch_sem_wait(&ready, 1000), SYS_ARCH_TIMEOUT);
            static struct netif netif;
            // The worker's timers use the same interface state, so calls from another thread must
            // hold the core lock.
            LOCK_TCPIP_CORE();
            netif_add_noaddr(&netif, nullptr, test_netif_init, tcpip_input);
            netif_create_ip6_linklocal_address(&netif, 1);
            netif_set_up(&netif);
            netif_set_link_up(&netif);
            UNLOCK_TCPIP_CORE();

            /* Duplicate address detection: one neighbour solicitation from the unspecified
             * address, then the address is preferred after lwIP's retransmission time. */
            uint32_t start = sys_now();
            while(!ip6_addr_ispreferred(netif_ip6_addr_state(&netif, 0)) && sys_now() - start < 5000) kelo_delay_ms(10);
            // The loop also ends after 5000 ticks, so the state is checked again to tell success
            // from running out of time.
            EXPECT_TRUE(ip6_addr_ispreferred(netif_ip6_addr_state(&netif, 0)));
            bool solicitation = false;
            // Offsets count from the Ethernet header: EtherType at 12, IPv6 next header at 14 + 6
            // = 20, ICMPv6 type at 14 + 40 = 54, so at least 55 bytes are needed. Packets with an
            // extension header before ICMPv6 do not match.
            for(const auto& frame : captured.frames) {
                /* IPv6 EtherType, ICMPv6 next header, type 135 */
                if(frame.size() >= 55 && frame[12] == 0x86 && frame[13] == 0xDD && frame[20] == 58 && frame[54] == 135)
                    solicitation = true;
            }
            EXPECT_TRUE(solicitation) << captured.frames.size() << " frames";
            const ip6_addr_t* addr = netif_ip6_addr(&netif, 0);
            // Derived from the MAC 02:17:91:00:00:01: the 0x02 bit of the first byte is flipped,
            // giving 00, and FF FE goes in the middle. That makes 0017:91FF:FE00:0001 behind
            // FE80::, printed without leading zeros.
            EXPECT_STREQ(ip6addr_ntoa(addr), "FE80::17:91FF:FE00:1");
        },
        options);
}

}  // namespace
