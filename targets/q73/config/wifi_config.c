/*
 * Holds one constant structure with the radio's start-up settings and no code, so a change here
 * alters how the radio is configured without touching any logic.
 */
#include "wifi_config.h"

#include <stddef.h>

/* The fields are set by name, so their order does not matter, and a field left out would be zero. */
const sl_wifi_device_configuration_t wifi_config_client = {
    .boot_option = 49,
    .mac_address = NULL, /* the processor's own */
    .band = SL_WIFI_BAND_MODE_2_4GHZ,
    .region_code = SL_WIFI_REGION_WORLD_DOMAIN,
    .boot_config =
        {
            .oper_mode = 0,
            .coex_mode = 0x000D,
            .feature_bit_map = 0x00600037,
            .tcp_ip_feature_bit_map = 0x80000001,
            .custom_feature_bit_map = 0x81001400,
            .ext_custom_feature_bit_map = 0xA0402080,
            .bt_feature_bit_map = 0xC0000000,
            .ext_tcp_ip_feature_bit_map = 0x80000000,
            .ble_feature_bit_map = 0xE81E1A50,
            .ble_ext_feature_bit_map = 0x00186C14,
            .config_feature_bit_map = 0x00000001,
        },
    .ta_pool = {.tx_ratio_in_buffer_pool = 1, .rx_ratio_in_buffer_pool = 1, .global_ratio_in_buffer_pool = 1},
    .efuse_data_type = 0,
    .nwp_fw_image_number = 0,
};
