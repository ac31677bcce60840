/* The GATT database calls over the simulated network processor (sim_nwp.h): the processor's
 * state is the board's, these only pass the requests on. */
#include "rsi_ble.h"

#include <stddef.h>

#include "sim_nwp_ble.h"

static SimBleUuid sim_uuid_of(const uuid_t* uuid) {
    SimBleUuid out = {0};
    out.size = uuid->size;
    if(uuid->size == 2) {
        out.value16 = uuid->val.val16;
    } else if(uuid->size == 4) {
        out.value16 = (uint16_t)uuid->val.val32;
        out.value32 = uuid->val.val32;
    } else if(uuid->size == 16) {
        /* the processor's 128-bit form: three big-endian numbers, then the last eight bytes
         * pairwise and in two swapped groups */
        const uuid128_t* v = &uuid->val.val128;
        uint8_t* b = out.bytes;
        for(int i = 0; i < 4; i++) b[i] = (uint8_t)(v->data1 >> (24 - 8 * i));
        b[4] = (uint8_t)(v->data2 >> 8);
        b[5] = (uint8_t)v->data2;
        b[6] = (uint8_t)(v->data3 >> 8);
        b[7] = (uint8_t)v->data3;
        static const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
        for(int i = 0; i < 8; i++) b[order[i]] = v->data4[i];
    }
    return out;
}

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response) {
    if(!response) return RSI_ERROR_INVALID_PARAM;
    SimBleUuid uuid = sim_uuid_of(&service_uuid);
    uint32_t id = 0;
    uint16_t start = 0;
    int32_t status = sim_nwp_ble_add_service(&uuid, &id, &start);
    if(status != RSI_SUCCESS) return status;
    /* the handler is opaque to the caller: the service's number, never dereferenced */
    response->serv_handler = (void*)(uintptr_t)id;
    response->start_handle = start;
    return RSI_SUCCESS;
}

int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* attribute) {
    if(!attribute || attribute->data_len > RSI_BLE_ATT_DATA_MAX) return RSI_ERROR_INVALID_PARAM;
    SimBleUuid uuid = sim_uuid_of(&attribute->att_uuid);
    return sim_nwp_ble_add_attribute((uint32_t)(uintptr_t)attribute->serv_handler, attribute->handle, &uuid,
                                     attribute->property, attribute->config_bitmap, attribute->data,
                                     attribute->data_len);
}

int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data) {
    if(data_len > 0 && !data) return RSI_ERROR_INVALID_PARAM;
    return sim_nwp_ble_set_value(handle, data, data_len);
}

void rsi_uint16_to_2bytes(uint8_t* destination, uint16_t value) {
    destination[0] = (uint8_t)value;
    destination[1] = (uint8_t)(value >> 8);
}
