/* The Matter service's instance and the calls the stack makes into it. */
#pragma once

#include "app/clusters/identify-server/identify-server.h"
#include "app/server/Server.h"
#include "credentials/FabricTable.h"
#include "intercom/intercom.h"
#include "kelo/core/semaphore.h"
#include "matter/matter_channel.h"
#include "platform/CHIPDeviceEvent.h"
#include "status_lights/status_lights.h"

/* The host learns of removed fabrics through the fabric table. */
class VykFabricTableDelegate final : public chip::FabricTable::Delegate {
public:
    void OnFabricRemoved(const chip::FabricTable& fabricTable, chip::FabricIndex fabricIndex) override;
};

struct MatterSrv {
    MatterSrv();
    /* Copying is deleted because the instance holds plain pointers to its channels, lights and
       semaphore, which two instances would then share. */
    MatterSrv(const MatterSrv&) = delete;
    MatterSrv& operator=(const MatterSrv&) = delete;

    bool init();
    void run();
    /* Control must not come back from here: returning from a noreturn function is undefined, and
       statements placed after a call to it do not run. */
    [[noreturn]] void deinit();
    CHIP_ERROR init_internal();

    IntercomChannel* m_intercom_ch = nullptr;
    StatusLights* m_status_lights = nullptr;
    KeloSemaphore* m_initialization_received = nullptr;
    chip::CommonCaseDeviceServerInitParams m_server_init_params;
    /* Held by value, so it lasts as long as the instance. The fabric table links its delegates by
       pointer, so this one must not be destroyed while registered. */
    VykFabricTableDelegate m_fabric_delegate;
    ::Identify m_identify;
    MatterChannel* m_channel = nullptr;
};

extern MatterSrv* matter_global_srv;

/* Start the frame with matter_frame_prepare, so that the bytes beyond its payload are 0 as the
   wire format promises. */
void matter_send_frame(MatterSrv* matter, const MatterIntercomFrame* frame);
void matter_send_state_update(MatterSrv* matter, bool state);
void matter_send_current_state(MatterSrv* matter);
void matter_send_fabric_count_update(MatterSrv* matter);
void matter_device_event(const chip::DeviceLayer::ChipDeviceEvent* event, intptr_t arg);
void matter_handle_frame(const void* data, size_t size, void* context);
void matter_start_blinking(::Identify* identify);
void matter_stop_blinking(::Identify* identify);
