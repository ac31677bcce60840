/* The station's IP interface on its own (no host link, no air): the bring-up's wait for the
 * link-local address, with lwIP running as in the firmware. */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/testing/core_testing.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"
#include "lwip/tcpip.h"
#include "network/network.h"
#include "wifi/testing/wifi_testing.h"

/* The frames have nowhere to go here. */
extern "C" size_t intercom_tx(IntercomChannel*, const void*, size_t, uint32_t) {
    return 0;
}
extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static std::mt19937 gen(3);
    for(size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(gen());
}

namespace {

TEST(WifiNet, BringUpGivesUpWaitingAfter5000MsAndALateSignalDoesNotEndTheNextWait) {
    kelo_test::BootOptions options;
    options.check_heap = false; /* lwIP runs for the rest of the firmware's life */
    kelo_test::run_firmware(
        [] {
            kelo_record_init();
            network_on_system_start();
            kelo_test::LogCapture log;
            static Wifi wifi;
            wifi.tcpip_lock = kelo_semaphore_alloc(1, 0);
            wifi.ipv6_ready_semaphore = kelo_semaphore_alloc(1, 0);
            const uint8_t mac[6] = {0x02, 0x17, 0x91, 0x00, 0x00, 0x01};
            wifi_net_tcpip_init(&wifi, mac);

            /* lwIP's thread, and its address detection with it, is held up for 7 s shortly
             * after the bring-up has begun */
            KeloThread* staller = kelo_thread_alloc_ex(
                "Staller", 1024,
                [](void*) -> int32_t {
                    kelo_delay_ms(100);
                    tcpip_callback([](void*) { kelo_delay_ms(7000); }, nullptr);
                    return 0;
                },
                nullptr);
            kelo_thread_start(staller);
            uint32_t start = kelo_get_tick();
            wifi_net_tcpip_netif_up(&wifi);
            EXPECT_GE(kelo_get_tick() - start, 5000u);
            EXPECT_NE(log.text().find("IPv6 configuration failed in 5000 ms, continuing anyway"), std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("IPv6 link-local addr: FE80::17:91FF:FE00:1"), std::string::npos) << log.text();
            kelo_thread_join(staller);
            kelo_thread_free(staller);
            kelo_delay_ms(3000);

            /* a signal that came when nobody waited any more */
            wifi_net_tcpip_netif_down(&wifi);
            kelo_semaphore_release(wifi.ipv6_ready_semaphore);
            log.clear();
            start = kelo_get_tick();
            wifi_net_tcpip_netif_up(&wifi);
            EXPECT_GE(kelo_get_tick() - start, 900u) << "the bring-up waits for its own address";
            EXPECT_NE(log.text().find("IPv6 address is valid"), std::string::npos) << log.text();
            EXPECT_EQ(log.text().find("IPv6 configuration failed"), std::string::npos) << log.text();
        },
        options);
}

}  // namespace
