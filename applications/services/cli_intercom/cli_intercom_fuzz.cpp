// Messages from the host on the command-line channel, through the channel's receive callback,
// to the service and the shell it opens: Spawn, Data (keys for the line editor and the
// commands), Disconnect, and whatever else a host may send.
//
// An input is a sequence of messages, each a length byte then that many bytes, handed to the
// service as the link's receive thread would, one frame each. After the last one the host
// disconnects; the input is done once the connection has ended, so each input starts from a
// device without a terminal.
#include <cstdint>
#include <string>

#include "cli/cli.h"
#include "cli_commands_common/cli_commands_common.h"
#include "cli_intercom/cli_intercom.h"
#include "cli_intercom/testing/cli_intercom_testing.h"
#include "fake_intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "kelo_fuzz.h"

namespace {

CliIntercom* volatile service = nullptr;

int32_t service_body(void*) {
    service = cli_intercom_alloc();
    kelo_event_loop_run(cli_intercom_get_event_loop(service));
    return 0;
}

// The service as the firmware runs it, with the firmware's own diagnostic commands.
void setup() {
    kelo_record_init();
    fake_intercom::install();
    CliRegistry* registry = cli_registry_alloc();
    struct {
        const char* name;
        CliCommandExecuteCallback callback;
    } const commands[] = {
        {"echo", cli_command_echo},   {"free_blocks", cli_command_free_blocks}, {"log", cli_command_log},
        {"top", cli_command_top},     {"uptime", cli_command_uptime},           {"free", cli_command_free},
    };
    for(const auto& c : commands) {
        cli_registry_add_command_ex(registry, c.name, CliCommandFlagDefault, c.callback, nullptr, 2048);
    }
    kelo_record_create(RECORD_CLI, registry);
    KeloThread* thread = kelo_thread_alloc_ex("CliIntercomSrv", 2048, service_body, nullptr);
    kelo_thread_start(thread);
    while(!service) kelo_delay_tick(1);
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The stand-in link carries up to 70 bytes a frame; a message is at most 64.
    kelo_fuzz::for_each_message(data, size, 70, [](const uint8_t* message, size_t message_size) {
        fake_intercom::host_send(std::string(reinterpret_cast<const char*>(message), message_size));
        fake_intercom::wait_delivered();
        kelo_delay_ms(1);
    });
    kelo_delay_ms(50);
    fake_intercom::host_send(std::string(1, static_cast<char>(cli_intercom_construct_status(
                                                CliIntercomMessageTypeDisconnect, 0))));
    fake_intercom::wait_delivered();
    while(cli_intercom_is_connected(service)) kelo_delay_ms(1);
    fake_intercom::take_sent();
    return 0;
}
