// The BLE stand-in's calls as the firmware sees them, over the board's controller model in
// virtual time: what they answer without the processor, without a connection, with an
// injected failure, and with arguments the controller refuses.
#include "rsi_ble_apis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kelo_test.h"
#include "rsi_bt_common_sim.h"
#include "si91x_nwp.h"
#include "sim_ble_controller.h"

namespace {

// No test here connects this peer, which is what lets the table's calls end in the no-connection
// answer. Some rows also pass it as the payload pointer, where only its first one or two bytes are
// declared as data.
const uint8_t kPeer[6] = {1, 2, 3, 4, 5, 6};

// Pairs a call with its own name, because the name serves twice: it labels a failed check inside a
// loop, and it selects the call for failure injection. A name that differs from the function
// called would break the injection test.
struct Call {
    const char* name;
    std::function<int32_t()> call;
};

// Calls that need a connected peer, with the other arguments fixed so that processor state,
// connection and injected failures decide the answer. A row added here is picked up by both loops
// that walk the table.
const Call kConnectionCalls[] = {
    {"rsi_ble_disconnect", [] { return rsi_ble_disconnect(kPeer); }},
    {"rsi_ble_setphy", [] { return rsi_ble_setphy(kPeer, 2, 2, 0); }},
    {"rsi_ble_set_data_len", [] { return rsi_ble_set_data_len(kPeer, 251, 17040); }},
    {"rsi_ble_set_wo_resp_notify_buf_info", [] { return rsi_ble_set_wo_resp_notify_buf_info(kPeer, 1, 10); }},
    {"rsi_ble_gatt_read_response", [] { return rsi_ble_gatt_read_response(kPeer, 0, 3, 0, 1, kPeer); }},
    {"rsi_ble_gatt_write_response", [] { return rsi_ble_gatt_write_response(kPeer, 0); }},
    {"rsi_ble_att_error_response", [] { return rsi_ble_att_error_response(kPeer, 3, 0x0A, 0x07); }},
    {"rsi_ble_notify_value", [] { return rsi_ble_notify_value(kPeer, 3, 2, kPeer); }},
    {"rsi_ble_indicate_value", [] { return rsi_ble_indicate_value(kPeer, 3, 2, kPeer); }},
    {"rsi_ble_indicate_confirm", [] { return rsi_ble_indicate_confirm(kPeer); }},
    {"rsi_ble_smp_pair_request", [] { return rsi_ble_smp_pair_request(kPeer, 3, 1); }},
    {"rsi_ble_smp_pair_response", [] { return rsi_ble_smp_pair_response(kPeer, 3, 1); }},
    {"rsi_ble_ltk_req_reply", [] { return rsi_ble_ltk_req_reply(kPeer, 0, nullptr); }},
};

// Settings are reset on both sides of a test so that injected failures or advertising state cannot
// carry over. SetUp leaves the processor state alone, so each test sets it before relying on it.
class RsiBle : public ::testing::Test {
protected:
    void SetUp() override { sim_board::ble_reset_settings(); }
    // GoogleTest runs this even after a fatal assertion, so the processor is stopped again however
    // the test ends.
    void TearDown() override {
        sim_board::ble_reset_settings();
        si91x_nwp_set_running(false);
    }
};

TEST_F(RsiBle, LocalAddressOnlyWhileTheProcessorRuns) {
    uint8_t address[RSI_DEV_ADDR_LEN] = {};
    si91x_nwp_set_running(false);
    EXPECT_EQ(rsi_bt_get_local_device_address(address), (int32_t)SL_STATUS_NOT_INITIALIZED);

    si91x_nwp_set_running(true);
    rsi_bt_sim::set_local_address({0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    ASSERT_EQ(rsi_bt_get_local_device_address(address), 0);
    // The address comes back in reverse of the order it was set: 0x10 goes in first and comes out
    // last.
    const uint8_t least_significant_first[] = {0x60, 0x50, 0x40, 0x30, 0x20, 0x10};
    EXPECT_EQ(0, memcmp(address, least_significant_first, sizeof address));
    EXPECT_EQ(rsi_bt_get_local_device_address(nullptr), (int32_t)SL_STATUS_NULL_POINTER);
}

// Without the processor there is no connection either, so the first loop also fixes the
// precedence: not running is reported ahead of no connection.
TEST_F(RsiBle, EveryConnectionCallNeedsTheProcessorAndThePeer) {
    kelo_test::run_firmware([] {
        si91x_nwp_set_running(false);
        for(const Call& c : kConnectionCalls) EXPECT_EQ(c.call(), RSI_ERROR_BLE_NOT_RUNNING) << c.name;
        si91x_nwp_set_running(true);
        for(const Call& c : kConnectionCalls) EXPECT_EQ(c.call(), RSI_ERROR_BLE_NO_CONNECTION) << c.name;
    });
}

TEST_F(RsiBle, AnInjectedFailureAnswersItsCallsAndThenStops) {
    kelo_test::run_firmware([] {
        si91x_nwp_set_running(true);
        for(const Call& c : kConnectionCalls) {
            // The count of 2 is used up by the next two calls. The third falls through to the
            // ordinary no-connection answer, which also shows that an injected result takes
            // precedence over the connection check.
            sim_board::ble_fail_calls(c.name, -77, 2);
            EXPECT_EQ(c.call(), -77) << c.name;
            EXPECT_EQ(c.call(), -77) << c.name;
            EXPECT_EQ(c.call(), RSI_ERROR_BLE_NO_CONNECTION) << c.name;
        }
    });
}

// The steps build on each other: parameters, then data, then enable, then disable. A failed ASSERT
// leaves only the lambda, skipping the steps that depend on it.
TEST_F(RsiBle, AdvertisingRefusesWhatTheControllerCannotSend) {
    kelo_test::run_firmware([] {
        si91x_nwp_set_running(true);
        rsi_ble_ae_adv_params_t params{};
        params.adv_event_prop = 0x13;
        params.primary_adv_intterval_min = 256;
        params.primary_adv_intterval_max = 512;
        params.primary_adv_chnl_map = 7;
        params.adv_tx_power = 127;
        // Starts at a value other than the expected 0, so the later check proves that the call
        // wrote it.
        int8_t power = -1;
        rsi_ble_ae_adv_enable_t enable{1, 1, 0, 0, 0};
        EXPECT_EQ(rsi_ble_start_ae_advertising(&enable), RSI_ERROR_BLE_COMMAND_DISALLOWED) << "no parameters yet";
        ASSERT_EQ(rsi_ble_set_ae_params(&params, &power), RSI_SUCCESS);
        EXPECT_EQ(power, 0);

        rsi_ble_ae_data_t data{};
        data.type = RSI_BLE_AE_ADV_DATA;
        data.operation = RSI_BLE_AE_DATA_COMPLETE;
        data.data_len = 32;
        EXPECT_EQ(rsi_ble_set_ae_data(&data), RSI_ERROR_INVALID_PARAM) << "legacy PDUs carry 31 bytes";
        data.data_len = 31;
        EXPECT_EQ(rsi_ble_set_ae_data(&data), RSI_SUCCESS);

        ASSERT_EQ(rsi_ble_start_ae_advertising(&enable), RSI_SUCCESS);
        EXPECT_TRUE(sim_board::ble_advertising().enabled);
        // These are the same parameters accepted above, so only the running advertising can
        // explain the refusal. The address resolution call is likewise repeated unchanged after
        // the stop, and then succeeds.
        EXPECT_EQ(rsi_ble_set_ae_params(&params, &power), RSI_ERROR_BLE_COMMAND_DISALLOWED) << "while advertising";
        EXPECT_EQ(rsi_ble_set_addr_resolution_enable(1, 900), RSI_ERROR_BLE_COMMAND_DISALLOWED);
        enable.enable = 0;
        ASSERT_EQ(rsi_ble_start_ae_advertising(&enable), RSI_SUCCESS);
        EXPECT_FALSE(sim_board::ble_advertising().enabled);
        EXPECT_EQ(rsi_ble_set_addr_resolution_enable(1, 900), RSI_SUCCESS);
    });
}

TEST_F(RsiBle, TheResolvingListHoldsEightPeers) {
    kelo_test::run_firmware([] {
        si91x_nwp_set_running(true);
        uint8_t size = 0;
        ASSERT_EQ(rsi_ble_get_resolving_list_size(&size), RSI_SUCCESS);
        EXPECT_EQ(size, 8);
        uint8_t irk[16] = {1};
        for(uint8_t i = 0; i < 8; i++) {
            // The loop index in the first byte keeps the eight entries distinct, although they
            // share the same keys.
            uint8_t address[6] = {i, 0, 0, 0, 0, 0xC0};
            EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, 0, address, irk, irk), RSI_SUCCESS);
        }
        // Matches none of the stored addresses, whose first bytes run from 0 to 7, so the refusal
        // is about space and not a duplicate.
        uint8_t ninth[6] = {9};
        EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, 0, ninth, irk, irk), RSI_ERROR_BLE_DB_FULL);
        EXPECT_EQ(rsi_ble_set_privacy_mode(0, ninth, 0), RSI_ERROR_INVALID_PARAM) << "not in the list";
        // The list is still full here, yet the answer is an invalid parameter: the missing key is
        // reported ahead of the lack of space.
        EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, 0, ninth, nullptr, irk), RSI_ERROR_INVALID_PARAM);
        EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_CLEAR, 0, nullptr, nullptr, nullptr), RSI_SUCCESS);
        EXPECT_TRUE(sim_board::ble_resolving_list().empty());
    });
}

}  // namespace
