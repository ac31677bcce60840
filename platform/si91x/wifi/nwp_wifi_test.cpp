/* The network processor's Wi-Fi model on its own, on the simulated CPU: what its bring-up
 * accepts, and the order of a join's steps. The firmware's part (the network manager's steps
 * and the frame hook) is played here by the test. */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <sim_cpu.h>
#include <task.h>

#include <cstring>
#include <functional>
#include <string>

#include "sim_air.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "sl_wifi_sim.h"

extern "C" {
// The network manager calls these steps, so a call such as sl_net_init in a test comes back into
// this file and goes on from here to the Wi-Fi interface. The configuration arrives untyped: the
// cast holds only because the tests pass a sl_wifi_device_configuration_t.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void* configuration, void*, sl_net_event_handler_t) {
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        sl_wifi_default_event_handler);
}
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t id) {
    sl_net_wifi_client_profile_t profile;
    // The profile is uninitialised until this call fills it, so a failed lookup must return its
    // status before the join reads any field.
    sl_status_t status = sl_net_get_profile(interface, id, &profile);
    return status != SL_STATUS_OK ? status : sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
}
sl_status_t sl_net_wifi_client_down(sl_net_interface_t) {
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t, const void*, void*, sl_net_event_handler_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t, sl_net_profile_id_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
// Received frames are accepted and dropped, since these tests look at bring-up and join only.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t*) {
    return SL_STATUS_OK;
}
}

namespace {

sl_wifi_device_configuration_t good_configuration() {
    sl_wifi_device_configuration_t c{};
    c.boot_option = 49;
    c.band = SL_WIFI_BAND_MODE_2_4GHZ;
    c.region_code = SL_WIFI_REGION_WORLD_DOMAIN;
    // The values are positional, in the member order of sl_wifi_boot_configuration_t; the second,
    // 0x000D, is coex_mode. Reordering the members would silently shift them.
    c.boot_config = {0, 0x000D, 0x00600037, 0x80000001, 0x81001400, 0xA0402080, 0xC0000000, 0x80000000,
                     0xE81E1A50, 0x00186C14, 0x00000001};
    c.ta_pool = {1, 1, 1};
    return c;
}

/* Runs `body` in a task on a freshly booted CPU, in virtual time. */
void on_cpu(std::function<void()> body) {
    // The lambdas below are passed as plain function pointers and cannot capture, so the body
    // reaches the task through this static.
    static std::function<void()> run;
    run = std::move(body);
    sim_cpu_boot(
        [](void*) {
            // The kernel keeps using the control block and stack after the create call, so they
            // need static storage. The depth of 4096 counts StackType_t elements, not bytes.
            static StaticTask_t tcb;
            static StackType_t stack[4096];
            xTaskCreateStatic(
                [](void*) {
                    run();
                    // A failed ASSERT inside the body returns only from the body, so the scheduler
                    // is still ended here.
                    vTaskEndScheduler();
                },
                "Test", 4096, nullptr, 16, stack, &tcb);
            vTaskStartScheduler();
        },
        nullptr);
    // The limit is virtual time: a body that blocks for good shows up as a different result
    // instead of hanging the test.
    ASSERT_EQ(sim_cpu_run_for_ms(600000), SimRunSchedulerEnded);
    sim_cpu_shutdown();
}

TEST(NwpWifi, BringUpAcceptsOnlyTheConfigurationTheRadioFirmwareRuns) {
    on_cpu([] {
        sl_wifi_device_configuration_t c = good_configuration();
        // Only this field differs from the accepted set, so the error text can be checked word for
        // word.
        c.boot_config.coex_mode = 0x0001;
        EXPECT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &c, nullptr, nullptr), SL_STATUS_INVALID_CONFIGURATION);
        EXPECT_EQ(sl_wifi_sim::last_init_error(), "coex_mode is 0x1, the radio firmware runs with 0xD");
        EXPECT_FALSE(sl_wifi_sim::running()) << "the processor counts as running only after its bring-up";
        sl_mac_address_t mac;
        EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_NOT_INITIALIZED);
        sl_wifi_firmware_version_t version;
        EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_NOT_INITIALIZED);

        // The second attempt runs in the same boot, which shows that a refused bring-up does not
        // block a later correct one.
        c = good_configuration();
        EXPECT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &c, nullptr, nullptr), SL_STATUS_OK);
        EXPECT_TRUE(sl_wifi_sim::running());
        EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
        ASSERT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
        EXPECT_EQ(version.chip_id, 0x0b);
        EXPECT_EQ(version.build_num, 2);
        EXPECT_EQ(sl_net_init(SL_NET_WIFI_AP_INTERFACE, &c, nullptr, nullptr), SL_STATUS_NOT_SUPPORTED);
    });
}

TEST(NwpWifi, JoinTakesItsTimeAndLeavesTheCredentialAsHandedOver) {
    // Access points are set up before the CPU boots, starting from an empty air so that none from
    // another test can answer.
    sim_air::clear();
    sim_air::AccessPoint ap;
    ap.ssid = "home";
    ap.passphrase = "correct horse";
    sim_air::add(ap);
    on_cpu([] {
        sl_wifi_device_configuration_t c = good_configuration();
        ASSERT_EQ(sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &c, nullptr, nullptr), SL_STATUS_OK);
        sl_net_wifi_client_profile_t profile{};
        profile.config.security = SL_WIFI_WPA2;
        // This id ties the profile to the passphrase stored below; the two must match for the join
        // to find it.
        profile.config.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
        std::memcpy(profile.config.ssid.value, "home", 4);
        profile.config.ssid.length = 4;
        ASSERT_EQ(sl_net_set_profile(SL_NET_WIFI_CLIENT_INTERFACE, 0, &profile), SL_STATUS_OK);
        char text[] = "correct horse";
        // The length leaves out the terminator: 14 bytes of array give 13 characters.
        ASSERT_EQ(sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK, text,
                                        sizeof(text) - 1),
                  SL_STATUS_OK);
        std::memset(text, 0, sizeof(text));  // the caller may wipe its copy at once
        TickType_t start = xTaskGetTickCount();
        EXPECT_EQ(sl_net_up(SL_NET_WIFI_CLIENT_INTERFACE, 0), SL_STATUS_OK);
        // 300 is the model's default join time in milliseconds, so the exact match relies on
        // virtual time and a tick of one millisecond.
        EXPECT_EQ(xTaskGetTickCount() - start, 300u);
        int32_t rssi = 0;
        EXPECT_EQ(sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi), SL_STATUS_OK);
        EXPECT_EQ(rssi, -55);
        EXPECT_EQ(sl_net_down(SL_NET_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
        EXPECT_EQ(sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi), SL_STATUS_WIFI_NOT_CONNECTED);
        // Id 3 is within SL_NET_PROFILE_COUNT (4) but was never set; the lookup's status comes
        // back through the up step without a join.
        EXPECT_EQ(sl_net_up(SL_NET_WIFI_CLIENT_INTERFACE, 3), SL_STATUS_NOT_INITIALIZED) << "no profile 3";
    });
    EXPECT_FALSE(sim_air::associated());
}

}  // namespace
